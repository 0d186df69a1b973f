/*
 * Sends the program's console text on: the print functions for both streams end in one helper that
 * puts the calling thread's prefix before the text. The prefix is thread-local and a scope object
 * restores the outer one, while the switch that diverts debug lines is one atomic for the whole
 * process.
 */
#include "cli/CliOutput.h"

#include "link/DebugLine.h"

#include <atomic>


namespace {

std::atomic<bool> g_debugToStandardError{false};
thread_local QString t_prefix;

void WriteLine(FILE *stream, const QString &text)
{
    if (t_prefix.isEmpty()) {
        WriteConsoleLine(stream, text);
        return;
    }
    QString prefixed = text;
    // With the prefix "A: ", the text "x\ny" goes out as "A: x\nA: y" in a single call.
    prefixed.replace(QLatin1Char('\n'), QLatin1Char('\n') + t_prefix);
    WriteConsoleLine(stream, t_prefix + prefixed);
}

} // namespace

OutputPrefixScope::OutputPrefixScope(const QString &prefix) : m_outer(t_prefix)
{
    t_prefix = prefix;
}

OutputPrefixScope::~OutputPrefixScope()
{
    t_prefix = m_outer;
}

QString CurrentOutputPrefix()
{
    return t_prefix;
}

void PrintLine(const QString &line)
{
    WriteLine(stdout, line);
}

void PrintDebugLine(const QString &line)
{
    // The cap applies before the prefix goes on, so a prefix doesn't use up the line's allowance.
    WriteLine(g_debugToStandardError.load() ? stderr : stdout, CapDebugLine(line));
}

void SendDebugLinesToStandardError(bool on)
{
    g_debugToStandardError = on;
}

void PrintMessage(const QString &text)
{
    WriteLine(stderr, text);
}

void PrintError(const QString &text)
{
    WriteLine(stderr, QStringLiteral("fusemark-cli: ") + text);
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
