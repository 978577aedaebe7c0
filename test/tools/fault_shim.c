// Faults for the tools' output files, put in front of the C library with
// LD_PRELOAD: the answers of file systems nobody here made, and a run that
// stops in the middle. ZQ_FAULT holds one or more of, separated by commas:
//   fchmod:ERRNO    fchmod fails (vfat: EPERM, fusefat: ENOSYS, others: EOPNOTSUPP)
//   tmpfile:ERRNO   open with O_TMPFILE fails (EOPNOTSUPP: no unnamed files)
//   pwrite:ERRNO    pwrite fails (ENOSPC: a full disk)
//   stall           ftruncate never returns, until the run is killed
// ERRNO is one of the names in `errors` below.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

static const struct
{
  const char *name;
  int code;
} errors[] = {{"EPERM", EPERM},   {"ENOSYS", ENOSYS}, {"EOPNOTSUPP", EOPNOTSUPP},
              {"ENOSPC", ENOSPC}, {"EACCES", EACCES}, {"EIO", EIO}};

// The error ZQ_FAULT gives the call `call`; 0 for none.
static int fault(const char *call)
{
  const char *spec = getenv("ZQ_FAULT");
  size_t n = strlen(call);
  for (const char *at = spec; at && *at; at = strchr(at, ','), at = at ? at + 1 : NULL)
    if (strncmp(at, call, n) == 0 && at[n] == ':')
      for (size_t i = 0; i < sizeof errors / sizeof errors[0]; ++i)
        {
          size_t len = strlen(errors[i].name);
          if (strncmp(at + n + 1, errors[i].name, len) == 0
              && (at[n + 1 + len] == ',' || at[n + 1 + len] == '\0'))
            return errors[i].code;
        }
  return 0;
}

static int stalls(void)
{
  const char *spec = getenv("ZQ_FAULT");
  return spec && strstr(spec, "stall") != NULL;
}

#define NEXT(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

int fchmod(int fd, mode_t mode)
{
  int code = fault("fchmod");
  if (code)
    {
      errno = code;
      return -1;
    }
  return NEXT(fchmod)(fd, mode);
}

static int open_with(int (*real)(const char *, int, ...), const char *path, int flags,
                     mode_t mode)
{
  int code = (flags & O_TMPFILE) == O_TMPFILE ? fault("tmpfile") : 0;
  if (code)
    {
      errno = code;
      return -1;
    }
  return real(path, flags, mode);
}

int open(const char *path, int flags, ...)
{
  va_list args;
  va_start(args, flags);
  mode_t mode = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, mode_t) : 0;
  va_end(args);
  return open_with(NEXT(open), path, flags, mode);
}

int open64(const char *path, int flags, ...)
{
  va_list args;
  va_start(args, flags);
  mode_t mode = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, mode_t) : 0;
  va_end(args);
  return open_with(NEXT(open64), path, flags, mode);
}

static ssize_t pwrite_with(ssize_t (*real)(int, const void *, size_t, off_t), int fd,
                           const void *buf, size_t n, off_t at)
{
  int code = fault("pwrite");
  if (code)
    {
      errno = code;
      return -1;
    }
  return real(fd, buf, n, at);
}

ssize_t pwrite(int fd, const void *buf, size_t n, off_t at)
{
  return pwrite_with(NEXT(pwrite), fd, buf, n, at);
}

ssize_t pwrite64(int fd, const void *buf, size_t n, off_t at)
{
  return pwrite_with(NEXT(pwrite64), fd, buf, n, at);
}

static int truncate_with(int (*real)(int, off_t), int fd, off_t size)
{
  while (stalls())
    pause();
  return real(fd, size);
}

int ftruncate(int fd, off_t size) { return truncate_with(NEXT(ftruncate), fd, size); }

int ftruncate64(int fd, off_t size) { return truncate_with(NEXT(ftruncate64), fd, size); }
