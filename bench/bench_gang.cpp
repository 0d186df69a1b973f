// Gang programming as a line runs it: one fusemark-cli process drives 1, 2
// and 4 ports at once, each port a virtual production line paced at the
// line's rate, the same number of units on every port, all from one MAC
// range. The wire, not the processor, should be the limit: four ports
// should take little longer than one.
//
// usage: bench_gang [baud=115200] [units per port=20] [fusemark-cli=this build's]

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>
#include <memory>
#include <vector>

#include "bench/BenchSupport.h"
#include "sim/VirtualDevice.h"

namespace {

struct GangFigures
{
    bool ok = false;
    double wallMs = 0; // from the first announcement to the last unit's log line
    double wireMs = 0; // the busiest port's bytes on the wire alone
};

GangFigures RunGang(int ports, uint32_t baud, int units, const QString &program, QTemporaryDir &dir)
{
    GangFigures figures;
    // Silent until the program waits on every port, so that the run starts
    // with the first announcements.
    std::vector<std::unique_ptr<VirtualDevice>> devices;
    QStringList arguments{"write", "--baud", QString::number(baud), "--workbook",
                          QStringLiteral(FUSEMARK_SOURCE_DIR "/examples/otp-map.xlsx"), "--tick-all", "--key",
                          dir.filePath(QStringLiteral("key.hex")), "--mac-start", "02:00:00:00:00:00", "--mac-end",
                          "02:00:00:00:ff:ff", "--units", QString::number(units), "--verify"};
    for (int port = 0; port < ports; ++port) {
        devices.push_back(std::make_unique<VirtualDevice>());
        if (!StartPacedLine(*devices.back(), baud, 0))
            return figures;
        arguments << "--port" << devices.back()->PortName();
    }
    const QString name = QStringLiteral("gang%1").arg(ports);
    const QString log = dir.filePath(name + QStringLiteral(".jsonl"));
    arguments << "--record" << dir.filePath(name + QStringLiteral(".txt")) << "--log" << log;

    QProcess cli;
    // Whatever the program keeps per user (settings, a ledger) stays in
    // the temporary folder.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_DATA_HOME"), dir.filePath(QStringLiteral("data")));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("config")));
    cli.setProcessEnvironment(environment);
    cli.setProcessChannelMode(QProcess::MergedChannels);
    cli.start(program, arguments);
    if (!cli.waitForStarted()) {
        std::fprintf(stderr, "fusemark-cli: %s\n", qPrintable(cli.errorString()));
        return figures;
    }
    // The program's start (workbook, threads) is no unit's: the clock starts
    // once every port's first connect has its port and waits.
    QByteArray output;
    while (output.count("OpenPort Success!") < ports && cli.waitForReadyRead(10000))
        output += cli.readAll();
    std::vector<int64_t> bytesBefore;
    for (const auto &device : devices)
        bytesBefore.push_back(device->WireBytes());
    const QDateTime start = QDateTime::currentDateTimeUtc();
    for (const auto &device : devices)
        device->SetAnnounceIntervalMs(200);
    // Generous: a unit that takes this long has failed anyway.
    if (!cli.waitForFinished(units * 10000)) {
        cli.kill();
        std::fprintf(stderr, "fusemark-cli did not finish\n");
        return figures;
    }
    int64_t busiest = 0;
    for (size_t i = 0; i < devices.size(); ++i)
        busiest = std::max(busiest, devices[i]->WireBytes() - bytesBefore[i]);
    output += cli.readAll();
    if (cli.exitStatus() != QProcess::NormalExit || cli.exitCode() != 0) {
        std::fprintf(stderr, "fusemark-cli exit %d:\n%s\n", cli.exitCode(), output.right(4000).constData());
        return figures;
    }

    QFile file(log);
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "no log\n");
        return figures;
    }
    QDateTime last = start;
    int lines = 0;
    while (!file.atEnd()) {
        const QJsonObject line = QJsonDocument::fromJson(file.readLine()).object();
        if (line.value(QStringLiteral("outcome")).toString() != QLatin1String("ok")) {
            std::fprintf(stderr, "a unit failed\n");
            return figures;
        }
        last = std::max(last, QDateTime::fromString(line.value(QStringLiteral("time")).toString(), Qt::ISODateWithMs));
        ++lines;
    }
    if (lines != ports * units) {
        std::fprintf(stderr, "%d log lines for %d units\n", lines, ports * units);
        return figures;
    }
    figures.ok = true;
    figures.wallMs = double(start.msecsTo(last));
    figures.wireMs = WireMs(busiest, baud);
    return figures;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const uint32_t baud = args.size() > 1 ? args[1].toUInt() : 115200;
    const int units = args.size() > 2 ? args[2].toInt() : 20;
    const QString program = args.size() > 3 ? args[3] : QStringLiteral(FUSEMARK_BINARY_DIR "/fusemark-cli");
    if (baud == 0 || units <= 0) {
        std::fprintf(stderr, "usage: bench_gang [baud] [units per port] [fusemark-cli]\n");
        return 2;
    }
    QTemporaryDir dir;
    if (!dir.isValid() || WriteBenchKey(dir.path()).isEmpty())
        return 1;

    std::printf("bench_gang: %d units a port at %u baud (all 13 items, key, two MAC addresses, --verify); load "
                "before %s\n",
                units, unsigned(baud), qPrintable(LoadAverage()));
    double oneMs = 0;
    double fourMs = 0;
    for (int ports : {1, 2, 4}) {
        const GangFigures figures = RunGang(ports, baud, units, program, dir);
        if (!figures.ok)
            return 1;
        std::printf("%d port%s  wall %8.1f ms  units per minute %7.1f  (%6.1f a port; the wire alone allows %.1f)\n",
                    ports, ports == 1 ? " " : "s", figures.wallMs, ports * units * 60000.0 / figures.wallMs,
                    units * 60000.0 / figures.wallMs, units * 60000.0 / figures.wireMs);
        if (ports == 1)
            oneMs = figures.wallMs;
        if (ports == 4)
            fourMs = figures.wallMs;
    }
    std::printf("load after %s\n", qPrintable(LoadAverage()));
    std::printf("ratio 4 ports : 1 port %.2f (goal at most 1.30)\n", fourMs / oneMs);
    return 0;
}
