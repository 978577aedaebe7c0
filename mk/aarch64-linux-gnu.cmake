# Toolchain file of the AArch64 sub-build (mk/aarch64): Debian's cross
# compiler and binutils for aarch64-linux-gnu. The freestanding image and
# payloads take their own flags per target; the test programs run under
# qemu-user link the cross C library statically.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(ZQ_CROSS aarch64-linux-gnu-)
set(CMAKE_C_COMPILER ${ZQ_CROSS}gcc)
set(CMAKE_CXX_COMPILER ${ZQ_CROSS}g++)
set(CMAKE_ASM_COMPILER ${ZQ_CROSS}gcc)

# Nothing of the build machine's own libraries or headers.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
