#include "cli/CliOutput.h"

#include <cstdio>
#include <mutex>

namespace {

constexpr int kMaxDebugChars = 255;

std::mutex g_outputLock;

void WriteLine(FILE *stream, const QString &line)
{
    const QByteArray bytes = line.toUtf8() + '\n';
    std::lock_guard<std::mutex> guard(g_outputLock);
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

} // namespace

void PrintLine(const QString &line)
{
    WriteLine(stdout, line);
}

void PrintDebugLine(const QString &line)
{
    int n = int(qMin<qsizetype>(line.size(), kMaxDebugChars));
    if (n < line.size() && line.at(n - 1).isHighSurrogate())
        --n;
    WriteLine(stdout, line.left(n));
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
