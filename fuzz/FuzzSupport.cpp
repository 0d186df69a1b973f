/*
 * Turns fuzz input into the two forms the targets need, a file on disk and a QString.
 */
#include "fuzz/FuzzSupport.h"

#include <QDir>
#include <QFile>
#include <unistd.h>

QString FuzzInputFile(const char *suffix, const QByteArray &bytes)
{
    static const QString directory = QDir(QStringLiteral("/dev/shm")).exists() ? QStringLiteral("/dev/shm")
                                                                                : QDir::tempPath();
    // The process id keeps fuzzers running side by side from overwriting each other's file; the
    // suffix ends the name as its extension.
    const QString path = QStringLiteral("%1/fusemark-fuzz-%2%3").arg(directory).arg(getpid()).arg(QLatin1String(suffix));
    QFile file(path);
    FUZZ_CHECK(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    FUZZ_CHECK(file.write(bytes) == bytes.size());
    file.close();
    return path;
}

QString FuzzText(const std::string &bytes)
{
    return QString::fromUtf8(bytes.data(), qsizetype(bytes.size()));
}
