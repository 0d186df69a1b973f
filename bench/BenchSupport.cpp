/*
 * Turns benchmark timings into percentiles and byte counts into wire time, and prepares what a run
 * needs: the load average, a paced virtual device and a key file.
 */
#include "bench/BenchSupport.h"

#include <QDir>
#include <QFile>

#include "sim/VirtualDevice.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

double Percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const double rank = std::ceil(p / 100.0 * double(values.size()));
    // The rank counts from 1, so 40 values at p 50 give rank 20 and index 19. The clamp lifts p 0,
    // whose rank is 0, to the smallest value.
    const size_t index = size_t(std::clamp(rank, 1.0, double(values.size()))) - 1;
    return values[index];
}

QString LoadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("unknown");
    const QList<QByteArray> fields = file.readLine().split(' ');
    if (fields.size() < 3)
        return QStringLiteral("unknown");
    return QString::fromLatin1(fields[0] + ' ' + fields[1] + ' ' + fields[2]);
}

double WireMs(int64_t bytes, uint32_t baud)
{
    // For example, 1152 bytes at 115200 baud take 100 ms. A baud of 0 gives 0 instead of a
    // division by zero.
    return baud ? double(bytes) * 10.0 * 1000.0 / double(baud) : 0;
}

bool StartPacedLine(VirtualDevice &device, uint32_t baud, int announceMs)
{
    VirtualDeviceFaults faults;
    faults.paceAtBaud = true;
    faults.baudRate = baud;
    // Pacing, line mode and interval are set before Start, so they hold from the first unit on.
    device.SetFaults(faults);
    device.SetProductionLine(true);
    device.SetAnnounceIntervalMs(announceMs);
    QString error;
    if (device.Start(&error))
        return true;
    std::fprintf(stderr, "virtual device: %s\n", qPrintable(error));
    return false;
}

QString WriteBenchKey(const QString &folder)
{
    const QString path = QDir(folder).filePath(QStringLiteral("key.hex"));
    QFile key(path);
    if (!key.open(QIODevice::WriteOnly)
        || key.write("00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF\r\n") < 0) {
        std::fprintf(stderr, "cannot write the key file %s\n", qPrintable(path));
        return QString();
    }
    return path;
}
