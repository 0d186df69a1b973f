#pragma once

#include <QString>
#include <QVector>

#include <functional>

// Several ports driven at once by one process: each port line runs on a
// thread of its own (which makes its own link, and with it the link's worker
// thread and serial port), while the program's main thread watches for
// Ctrl-C, which stops every line's waiting step.

// Runs run(line) for lines 0 .. prefixes.size() - 1 at once, each on its own
// thread, whose lines of output start with prefixes[line] (none when empty),
// and waits for all of them; a single line runs on the calling thread. Each
// line's exit code, in order.
QVector<int> RunPortLines(const QStringList &prefixes, const std::function<int(int line)> &run);

// The run's exit code from its lines': bad input over a failure over done.
int GangExitCode(const QVector<int> &lines);
