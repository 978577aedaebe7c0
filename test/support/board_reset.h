#pragma once
// Thrown where a test board resets: the end of every failed boot in a host run.

struct Board_reset
{
};
