#include "cli/GangRun.h"

#include "cli/CliOutput.h"
#include "cli/CommandLine.h"
#include "cli/LinkClient.h"
#include "threading/ThreadHandover.h"

#include <QEventLoop>
#include <QThread>

#include <atomic>
#include <memory>
#include <vector>

QVector<int> RunPortLines(const QStringList &prefixes, const std::function<int(int line)> &run)
{
    // One line runs where the program has always run it, on this thread,
    // with everything it holds (a ledger's database connection among them).
    if (prefixes.size() == 1) {
        const OutputPrefixScope scope(prefixes.constFirst());
        return {run(0)};
    }
    // Held before any line starts, so that the watch lives on this thread,
    // whose event loop below sees a signal whatever the lines are doing.
    const std::shared_ptr<StopSignals> watch = StopSignals::Hold();
    const int count = int(prefixes.size());
    std::vector<std::atomic<int>> codes(static_cast<size_t>(count));
    std::vector<std::unique_ptr<QThread>> threads;
    QEventLoop loop;
    int running = count;
    for (int line = 0; line < count; ++line) {
        codes[size_t(line)] = kExitLinkFailed;
        const QString prefix = prefixes.at(line);
        threads.emplace_back(QThread::create([&run, &codes, line, prefix] {
            const OutputPrefixScope scope(prefix);
            codes[size_t(line)] = run(line);
            // Qt's wait for the thread's end orders all the line did before
            // the caller goes on, but with a futex ThreadSanitizer cannot see.
            HandoverRelease(&codes[size_t(line)]);
        }));
        QObject::connect(threads.back().get(), &QThread::finished, &loop, [&] {
            if (--running == 0)
                loop.quit();
        });
        threads.back()->start();
    }
    if (running > 0)
        loop.exec();
    QVector<int> result;
    for (int line = 0; line < count; ++line) {
        threads[size_t(line)]->wait();
        HandoverAcquire(&codes[size_t(line)]);
        result << codes[size_t(line)].load();
    }
    return result;
}

int GangExitCode(const QVector<int> &lines)
{
    if (lines.contains(kExitBadInput))
        return kExitBadInput;
    if (lines.contains(kExitUnavailable))
        return kExitUnavailable;
    return lines.contains(kExitLinkFailed) ? kExitLinkFailed : kExitDone;
}
