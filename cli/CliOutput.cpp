#include "cli/CliOutput.h"

#include "link/DebugLine.h"

#include <atomic>


void PrintLine(const QString &line)
{
    WriteConsoleLine(stdout, line);
}

namespace {
std::atomic<bool> g_debugToStandardError{false};
}

void PrintDebugLine(const QString &line)
{
    WriteConsoleLine(g_debugToStandardError.load() ? stderr : stdout, CapDebugLine(line));
}

void SendDebugLinesToStandardError(bool on)
{
    g_debugToStandardError = on;
}

void PrintMessage(const QString &text)
{
    WriteConsoleLine(stderr, text);
}

void PrintError(const QString &text)
{
    WriteConsoleLine(stderr, QStringLiteral("fusemark-cli: ") + text);
}

void PrintColumns(const QVector<QStringList> &lines)
{
    QVector<qsizetype> widths;
    for (const QStringList &cells : lines) {
        widths.resize(qMax(widths.size(), cells.size()));
        for (int i = 0; i < cells.size(); ++i)
            widths[i] = qMax(widths[i], cells[i].size());
    }
    for (const QStringList &cells : lines) {
        QString line;
        for (int i = 0; i < cells.size(); ++i)
            line += i + 1 < cells.size() ? cells[i].leftJustified(widths[i] + 2) : cells[i];
        // An empty last cell leaves no blanks behind.
        while (line.endsWith(QLatin1Char(' ')))
            line.chop(1);
        PrintLine(line);
    }
}
