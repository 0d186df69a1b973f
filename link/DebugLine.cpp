/*
 * Trims debug lines and writes them to a stream whole, one thread at a time.
 */
#include "link/DebugLine.h"

#include <QByteArray>
#include <mutex>

QString CapDebugLine(const QString &text)
{
    if (text.size() <= kMaxDebugLineChars)
        return text;
    int n = kMaxDebugLineChars;
    // A high surrogate at index 254 would lose its partner, so 254 characters are kept.
    if (text.at(n - 1).isHighSurrogate())
        --n;
    return text.left(n);
}

void WriteConsoleLine(FILE *stream, const QString &text)
{
    static std::mutex lock;
    const QByteArray bytes = text.toUtf8() + '\n';
    std::lock_guard<std::mutex> guard(lock);
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}
