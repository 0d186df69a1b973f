// A production run as a line runs it: fusemark-cli provisions units one
// after another from a MAC range (reserve, the unit check's read before
// the write, the write, the verify read, the record, the disconnect) while
// the virtual device, paced at the line's rate, brings the next blank unit
// up after each disconnect and announces it. Compared with the time the
// bytes that crossed the line need on the wire alone.
//
// usage: bench_unit [baud=115200] [units=50] [fusemark-cli=this build's]
//
// Another build's fusemark-cli gives that build's figures on the same line.

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>
#include <vector>

#include "bench/BenchSupport.h"
#include "sim/VirtualDevice.h"

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const uint32_t baud = args.size() > 1 ? args[1].toUInt() : 115200;
    const int units = args.size() > 2 ? args[2].toInt() : 50;
    const QString program = args.size() > 3 ? args[3] : QStringLiteral(FUSEMARK_BINARY_DIR "/fusemark-cli");
    if (baud == 0 || units <= 0) {
        std::fprintf(stderr, "usage: bench_unit [baud] [units] [fusemark-cli]\n");
        return 2;
    }
    QTemporaryDir dir;
    if (!dir.isValid()) {
        std::fprintf(stderr, "no temporary folder\n");
        return 1;
    }
    if (WriteBenchKey(dir.path()).isEmpty())
        return 1;

    // Silent until the program waits for its first unit, so that the run
    // starts with the first announcement.
    VirtualDevice device;
    if (!StartPacedLine(device, baud, 0))
        return 1;

    const QString log = dir.filePath(QStringLiteral("run.jsonl"));
    QProcess cli;
    // Whatever the program keeps per user (settings, a ledger) stays in
    // the temporary folder.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_DATA_HOME"), dir.filePath(QStringLiteral("data")));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("config")));
    cli.setProcessEnvironment(environment);
    cli.setProcessChannelMode(QProcess::MergedChannels);
    cli.start(program,
              {"write", "--port", device.PortName(), "--baud", QString::number(baud), "--workbook",
               QStringLiteral(FUSEMARK_SOURCE_DIR "/examples/otp-map.xlsx"), "--tick-all", "--key",
               dir.filePath(QStringLiteral("key.hex")), "--mac-start", "02:00:00:00:00:00", "--mac-end",
               "02:00:00:00:ff:ff", "--units", QString::number(units), "--verify", "--record",
               dir.filePath(QStringLiteral("record.txt")), "--log", log});
    if (!cli.waitForStarted()) {
        std::fprintf(stderr, "fusemark-cli: %s\n", qPrintable(cli.errorString()));
        return 1;
    }
    // The program's start (workbook, link thread) is no unit's: the clock
    // starts once the first connect has the port and waits.
    QByteArray output;
    while (!output.contains("OpenPort Success!") && cli.waitForReadyRead(10000))
        output += cli.readAll();
    const QString loadBefore = LoadAverage();
    const int64_t bytesBefore = device.WireBytes();
    const QDateTime start = QDateTime::currentDateTimeUtc();
    device.SetAnnounceIntervalMs(200);
    // Generous: a unit that takes this long has failed anyway.
    if (!cli.waitForFinished(units * 10000)) {
        cli.kill();
        std::fprintf(stderr, "fusemark-cli did not finish\n");
        return 1;
    }
    const int64_t wireBytes = device.WireBytes() - bytesBefore;
    output += cli.readAll();
    if (cli.exitCode() != 0) {
        std::fprintf(stderr, "fusemark-cli exit %d:\n%s\n", cli.exitCode(), output.constData());
        return 1;
    }

    // Each unit from the end of the one before (the first from the first
    // announcement) to the end of its own, as its log line stamps it.
    QFile file(log);
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "no log\n");
        return 1;
    }
    std::vector<double> unitMs;
    QDateTime previous = start;
    QDateTime last = start;
    while (!file.atEnd()) {
        const QJsonObject line = QJsonDocument::fromJson(file.readLine()).object();
        if (line.value(QStringLiteral("outcome")).toString() != QLatin1String("ok")) {
            std::fprintf(stderr, "a unit failed\n");
            return 1;
        }
        last = QDateTime::fromString(line.value(QStringLiteral("time")).toString(), Qt::ISODateWithMs);
        unitMs.push_back(double(previous.msecsTo(last)));
        previous = last;
    }
    if (int(unitMs.size()) != units) {
        std::fprintf(stderr, "%d log lines for %d units\n", int(unitMs.size()), units);
        return 1;
    }

    const double totalMs = double(start.msecsTo(last));
    const double wireMs = WireMs(wireBytes, baud);
    const double perMinute = units * 60000.0 / totalMs;
    const double wirePerMinute = units * 60000.0 / wireMs;
    std::printf("bench_unit: %d units at %u baud (all 13 items, key, two MAC addresses, --verify); load before %s, "
                "after %s\n",
                units, unsigned(baud), qPrintable(loadBefore), qPrintable(LoadAverage()));
    std::printf("wire   %7.2f ms a unit (%lld bytes a unit, 10 bits each)\n", wireMs / units,
                static_cast<long long>(wireBytes / units));
    std::printf("unit   p50 %7.2f ms  p90 %7.2f ms  mean %7.2f ms\n", Percentile(unitMs, 50), Percentile(unitMs, 90),
                totalMs / units);
    std::printf("units per minute %.1f, wire-limited %.1f: %.1f%%\n", perMinute, wirePerMinute,
                100.0 * perMinute / wirePerMinute);
    std::printf("ratio %.2f\n", totalMs / wireMs);
    return 0;
}
