#pragma once
// The one way a boot ends other than entering the kernel: message, key, reset.

// What the board shows once a boot has stopped: the message that closes
// an assertion's report, and the prompt before the reset.
constexpr char assertion_message[] = "Assertion";
constexpr char reboot_prompt[] = "Key press reboots...";

[[noreturn]] void panic(const char *format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void assert_fail(const char *expression, const char *file, int line,
                              const char *function);
[[noreturn]] void boot_exit(int status);
[[noreturn]] void reboot_platform();

// Where a consistency check lives, as its report names it: the source path,
// the line and the full function signature of the original check.
struct Assert_site
{
  const char *file;
  int line;
  const char *function;
};

// Checks a condition; on failure reports the given expression text.
inline void check(bool condition, const char *expression, const Assert_site &site)
{
  if (!condition)
    assert_fail(expression, site.file, site.line, site.function);
}
