#pragma once

#include <QString>
#include <QVector>

#include <cstdint>
#include <functional>
#include <mutex>

class ItemRows;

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

// The MAC range that the lines of a gang draw from, one unit's addresses at
// a time and never the same address twice.
class SharedMacRange
{
public:
    SharedMacRange(uint64_t start, uint64_t end) : m_next(start), m_end(end) {}

    // The next count addresses, in order, or false (none taken) when fewer
    // are left. last tells whether they end the range.
    bool Take(int count, QVector<uint64_t> &macs, bool &last);

private:
    std::mutex m_lock;
    uint64_t m_next;
    uint64_t m_end;
};

// Puts a unit's addresses into the ticked MAC rows, in table order.
void PutUnitAddresses(ItemRows &rows, const QVector<uint64_t> &macs);
