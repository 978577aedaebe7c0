// What compiled C++ and the stack-protected libfdt expect from a runtime.
// Static objects live for the whole run and there is no heap, so exit
// handlers are never run and no memory is ever given back.

#include <cstddef>
#include <cstdint>
#include "console/panic.h"
#include "runtime/runtime.h"

namespace {

// Names the failure and the code address it was detected at, then ends the
// boot like a panic.
[[noreturn]] void runtime_failure(const char *what, void *code_address)
{
  runtime_messages << what << " 0x" << Runtime_message_stream::hex
                   << reinterpret_cast<std::uintptr_t>(code_address) << Runtime_message_stream::dec
                   << "\n";
  boot_exit(1);
}

}

extern "C" {

// Identifies this image to __cxa_atexit; there is no other module.
void *__dso_handle = nullptr;

// Destructors of static objects are registered here and never run: the
// boot ends in the kernel or in a reset, never in a program exit.
int __cxa_atexit(void (*)(void *), void *, void *) { return 0; }

// Called through the slot of a pure virtual function in a virtual table, so
// the return address is the call site.
void __cxa_pure_virtual()
{
  runtime_failure("Pure virtual function called from", __builtin_return_address(0));
}

// The canary of libfdt's stack checks. There is no entropy this early; a
// fixed value still catches the overruns such checks are there for.
std::uintptr_t __stack_chk_guard = 0x595e9fbd94fda766ull;

// Called from the epilogue of the function whose canary was overwritten, so
// the return address lies inside that function.
void __stack_chk_fail()
{
  runtime_failure("Stack check failed in the function containing", __builtin_return_address(0));
}
}

// Needed by the deleting destructors of classes with a virtual destructor;
// never called, as no object is ever deleted.
void operator delete(void *) noexcept {}
void operator delete(void *, std::size_t) noexcept {}
