#pragma once

#include <QString>
#include <cstdint>

// Serial line settings. Parity and stop bits are the line-state codes of the
// original tool: parity 0 none, 1 odd, 2 even, 3 mark, 4 space; stop bits 0 one,
// 1 one and a half, 2 two.
struct LineSettings
{
    uint32_t baudRate = 115200;
    uint8_t byteSize = 8;
    uint8_t parity = 0;
    uint8_t stopBits = 0;
};

// The port's device path (for example /dev/ttyUSB0) with its line settings.
// The window owns one; the worker and the port dialog get copies.
struct ComportSetting
{
    QString portName;
    LineSettings line;
};

// The device a port path stands for, links followed as far as they lead, so
// that two names of one port are seen to be one.
QString PortIdentity(const QString &path);
