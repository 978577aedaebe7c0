// The constructor runner: the image has no C library start-up to do it.

#include "runtime/runtime.h"

namespace {

using Constructor = void (*)();

}

// Bounds set by mk/bootstrap.lds. Hidden, so that they are reached
// PC-relative and need no relocation of their own.
#define ARRAY_BOUNDS(name)                                                                         \
  extern "C" Constructor name##_start[] __attribute__((visibility("hidden")));                     \
  extern "C" Constructor name##_end[] __attribute__((visibility("hidden")))

ARRAY_BOUNDS(__preinit_array);
ARRAY_BOUNDS(__ctors);
ARRAY_BOUNDS(__init_array);

#undef ARRAY_BOUNDS

namespace {

void run(Constructor *begin, Constructor *end)
{
  for (Constructor *c = begin; c != end; ++c)
    if (*c)
      (*c)();
}

}

void run_constructors()
{
  run(__preinit_array_start, __preinit_array_end);
  run(__ctors_start, __ctors_end);
  run(__init_array_start, __init_array_end);
}
