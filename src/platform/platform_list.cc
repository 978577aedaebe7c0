// The supported boards, in probing order. The Raspberry Pi 5 comes first:
// its probe recognises its processor exactly, while the Raspberry Pi 3/4
// board takes every other processor and rejects the unknown ones in init.
#include "platform/rpi.h"
#include "platform/rpi5.h"

namespace {
Platform_rpi5 rpi5;
Platform_rpi rpi;
}

Platform *const platform_list[] = {&rpi5, &rpi};
const unsigned platform_list_size = sizeof platform_list / sizeof platform_list[0];
