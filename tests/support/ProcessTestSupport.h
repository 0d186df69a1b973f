#pragma once

#include <QProcess>
#include <QString>

#include <csignal>

// What a program run by a test left behind.
struct ProcessRun
{
    int exitCode = -1; // -1 when it crashed, never started or was killed
    QString out;
    QString err;
};

// Sends a signal to a program still running. One already gone has no
// process id, and kill(0) would signal the test's own process group.
inline bool SignalProcess(const QProcess &process, int signal)
{
    const qint64 pid = process.processId();
    return process.state() == QProcess::Running && pid > 0 && ::kill(pid_t(pid), signal) == 0;
}

// Waits for a started program to end and collects its output; one that has
// not ended within timeoutMs is killed.
inline ProcessRun FinishProcess(QProcess &process, int timeoutMs = 60000)
{
    ProcessRun run;
    // Events handled while the test waited may already have seen the end.
    if (process.state() != QProcess::NotRunning && !process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished();
        run.err = QStringLiteral("(did not end within %1 ms)").arg(timeoutMs);
        return run;
    }
    if (process.error() == QProcess::FailedToStart) {
        run.err = process.program() + QStringLiteral(": ") + process.errorString();
        return run;
    }
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = QString::fromUtf8(process.readAllStandardOutput());
    run.err = QString::fromUtf8(process.readAllStandardError());
    return run;
}

// Runs a program to its end.
inline ProcessRun RunProcess(const QString &program, const QStringList &arguments,
                             const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment(),
                             int timeoutMs = 60000)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    process.waitForStarted();
    return FinishProcess(process, timeoutMs);
}
