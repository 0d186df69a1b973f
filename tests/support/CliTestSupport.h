#pragma once

#include <QCoreApplication>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <sys/resource.h>

#include "link/Frame.h"
#include "sim/VirtualDevice.h"
#include "tests/support/ProcessTestSupport.h"

// fusemark-cli as the tests run it: the real program, built beside them.

inline QString CliPath()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/../fusemark-cli");
}

struct CliResult
{
    int exitCode = -1; // -1: it crashed or did not end in time
    QStringList out;   // standard output, one line each
    QString err;

    // Why a run failed, for a test's message: QtTest cuts a message short, and
    // a long run's cause comes after all its progress lines.
    QString Why() const
    {
        constexpr int kTail = 700;
        return QStringLiteral("exit code %1: %2%3")
            .arg(exitCode)
            .arg(err.size() > kTail ? QStringLiteral("…") : QString(), err.right(kTail));
    }
};

// The exit code a run should have ended with; a wrong one shows the run's
// standard error (a sanitizer's report too), not two numbers alone.
#define COMPARE_EXIT(result, expected)                                                                        \
    QVERIFY2((result).exitCode == (expected),                                                                  \
             qPrintable(QStringLiteral("wanted exit code %1, got ").arg(expected) + (result).Why()))

// The lines of a program's output, one each, without those about stale
// frames skipped: on a slow machine a unit's late announcement can cross a
// request, and the link rightly skips it; that says nothing of the run's steps.
inline QStringList OutputLines(const QString &text)
{
    QStringList lines = text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    lines.removeIf([](const QString &line) { return line.contains(QLatin1String("Stale Frame Skipped: ")); });
    return lines;
}

inline CliResult Finish(QProcess &cli, int timeoutMs = 30000)
{
    const ProcessRun run = FinishProcess(cli, timeoutMs);
    CliResult result;
    result.exitCode = run.exitCode;
    result.out = OutputLines(run.out);
    result.err = run.err;
    return result;
}

// A sanitizer reserves terabytes of address space for its shadow memory, so
// a program built with one cannot be held to a cap.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kCanCapMemory = false;
#else
constexpr bool kCanCapMemory = true;
#endif

// memoryCap: the program's address space in bytes, as a production machine's
// memory would bound it; 0 for none.
inline CliResult RunCli(const QStringList &arguments, quint64 memoryCap = 0)
{
    QProcess cli;
    if (memoryCap != 0 && kCanCapMemory) {
        cli.setChildProcessModifier([memoryCap] {
            const rlimit cap{rlim_t(memoryCap), rlim_t(memoryCap)};
            setrlimit(RLIMIT_AS, &cap);
        });
    }
    cli.start(CliPath(), arguments);
    return Finish(cli);
}

// With announcements off, the test decides when the next unit is on the line:
// it announces until the program has sent its connect request.
inline bool Announce(VirtualDevice &device)
{
    const int before = device.RequestCount();
    for (int attempt = 0; attempt < 50; ++attempt) {
        device.Inject(BuildFrame(kKindAnnounce, kCmdConnect, QByteArray(1, '\0')));
        if (device.WaitForRequests(before + 1, 200))
            return true;
    }
    return false;
}
