#pragma once
// The one console device and the sink under the standard streams.

class Uart;

void set_console_device(Uart *device); // nullptr: output dropped, no key input
Uart *console_device();

// Write primitive under descriptors 1 and 2: every "\n" reaches the device as
// "\r\n", one device call per byte. Always takes the whole count.
long console_write(int descriptor, const char *bytes, unsigned long count);

// One key from the console device, polled; -1 when there is no device.
int console_read_key();

// Error code of the last failed runtime call (errno style).
extern int console_errno;
