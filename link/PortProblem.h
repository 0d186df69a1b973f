#pragma once

#include <QSerialPort>
#include <QString>

// Why a serial port could not be opened, as one sentence for the operator:
// "cannot open /dev/ttyUSB0: " and the cause. Qt folds a busy port and one the
// user may not open into the same error, and a directory into an unknown one,
// so the path is looked at as well (never opened: opening a real adapter can
// pulse its modem lines and reset the unit behind it). error and systemText
// are the port's error() and errorString() after the failed open.
QString PortOpenFailure(const QString &portName, QSerialPort::SerialPortError error, const QString &systemText);

// Why path is no serial port this program may take, from what it names
// alone (it is not opened: opening some devices does something, and a
// terminal is not to be touched): "no such port", "not a serial port (a
// regular file)", "not a serial port (it is the terminal this program runs
// in)"... Empty for a serial device, or a pseudo-terminal (the virtual
// device uses one) that is not this program's own terminal.
QString SerialDeviceProblem(const QString &path);

// The same, from the errno of a failed open or set-up of the port.
QString PortOpenFailure(const QString &portName, int systemError);
