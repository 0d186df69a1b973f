#pragma once

#include <QStringList>

// The fusemark-sim program, callable from any main that has made a
// QCoreApplication: starts a virtual unit, prints "port <path>" as its first
// line, serves until SIGINT, SIGTERM or "quit" on standard input ("dump"
// prints the OTP). arguments[0] is the program name, the rest its options
// (--otp-file, --production, --stay-ms, --gone-ms, --announce-ms, --pace, --baud, --refuse-writes,
// --silent, --help). Returns the exit code: 0 done, 1 the device could not
// start, 2 bad options.
int RunSimProgram(const QStringList &arguments);
