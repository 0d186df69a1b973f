#pragma once

#include <cstdint>

// The window's current command, read by the link worker at the start and the
// end of every run.
using CommandCode = int32_t;

enum : CommandCode {
    kCommandNone = 0,
    kCommandWrite = 1,
    kCommandRead = 2,
    kCommandConnect = 3,
    kCommandDisconnect = 4
};
