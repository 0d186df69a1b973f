// A factory floor against one MAC ledger: N stations (each a fusemark-cli
// process of its own, with a station name of its own) drive K lines each of
// unpaced virtual production units, all from one MAC range, against
//   (a) one PostgreSQL server this benchmark starts (every commit on its
//       disk), reached through a proxy that holds each chunk back half a
//       round trip each way, as a factory LAN does (--rtt-ms), and
//   (b) one SQLite file on this machine that every station shares.
// The unit is fast, so the ledger is what a unit waits for.
//
// Scenarios (any of them as arguments; all by default, at small sizes):
//   main     units/s, addresses/s and p50/p99 per unit per engine, and the
//            ratio of the two.
//   clients  M processes of L lines that only take and settle addresses,
//            each line a MacSupply on one SharedLedger as the program's
//            lines have them (this program run again in its client mode):
//            reservations/s and p50/p99 per reservation.
//   freeze   one station stopped (SIGSTOP) for a while: the others' rate
//            before and during it, and after.
//   outage   the PostgreSQL server stopped for a while and started again:
//            the stations' rate before, during and after.
// After every run: no address on two units (read back from the units the
// virtual devices took writes for, and from the stations' log lines), and
// every address of a unit that acknowledged its write is 'written' in the
// shared ledger (as `fusemark-cli ledger list --json` reads it). A check
// that fails is printed and makes the exit code 1; the figures are printed
// all the same.
//
// usage: bench_factory [main] [clients] [freeze] [outage] [options]
//        (--help lists the options)

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bench/BenchSupport.h"
#include "bench/DelayProxy.h"
#include "items/ItemRows.h"
#include "items/workbook/WorkbookImport.h"
#include "ledger/LedgerSpec.h"
#include "ledger/MacSupply.h"
#include "ledger/SharedLedger.h"
#include "production/UnitAddressing.h"
#include "sim/VirtualDevice.h"
#include "tests/support/PostgresServer.h"

namespace {

using Clock = std::chrono::steady_clock;

const QString kWorkbook = QStringLiteral(FUSEMARK_SOURCE_DIR "/examples/otp-map.xlsx");
// One range for every station, far larger than any run here takes.
const QString kMacStart = QStringLiteral("02:00:00:00:00:00");
const QString kMacEnd = QStringLiteral("02:00:00:ff:ff:ff");
constexpr uint64_t kRangeFirst = 0x020000000000ull;
constexpr uint64_t kRangeLast = 0x020000ffffffull;

QByteArray ReadAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

double MsBetween(const QDateTime &from, const QDateTime &to)
{
    return double(from.msecsTo(to));
}

uint64_t MacValue(QString text)
{
    return text.remove(QLatin1Char(':')).toULongLong(nullptr, 16);
}

// ---------------------------------------------------------------- ledgers

// A ledger as the stations name it and as this benchmark reads it back.
struct Ledger
{
    QString engine;   // "postgresql" or "sqlite"
    QString stations; // --ledger for the stations (through the proxy)
    QString direct;   // --ledger for reading it back (no proxy)
};

struct Context
{
    QString cli;
    QString self;
    QString key;
    QTemporaryDir *dir = nullptr;
    QProcessEnvironment environment; // the password for the server, nothing else of ours
    MemoryItemRows rows;             // the workbook, every row ticked: where a unit's addresses are
    PostgresServer *server = nullptr;
    std::unique_ptr<DelayProxy> proxy;
    int databases = 0;
    bool checksFailed = false;
};

// A new ledger of the engine, of its own for one run.
bool MakeLedger(Context &context, const QString &engine, const QString &name, Ledger &ledger)
{
    ledger.engine = engine;
    if (engine == QLatin1String("sqlite")) {
        ledger.stations = ledger.direct = context.dir->filePath(name + QStringLiteral(".sqlite"));
        return true;
    }
    QString error;
    const QString database = QStringLiteral("%1_%2").arg(name).arg(++context.databases);
    if (!context.server->CreateDatabase(database, error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return false;
    }
    // The password reaches the programs as PGPASSWORD, never on a command line.
    ledger.direct = context.server->Uri(database, QString());
    ledger.stations = QStringLiteral("postgresql://%1@127.0.0.1:%2/%3")
                          .arg(QString::fromLatin1(PostgresServer::kUser))
                          .arg(context.proxy->Port())
                          .arg(database);
    return true;
}

// address -> status, as the ledger's own list tells it.
bool ReadLedger(const Context &context, const Ledger &ledger, QHash<uint64_t, QString> &statuses)
{
    QProcess list;
    list.setProcessEnvironment(context.environment);
    list.setStandardErrorFile(QProcess::nullDevice());
    list.start(context.cli, {"ledger", "list", "--json", "--ledger", ledger.direct});
    QByteArray output;
    while (list.waitForReadyRead(60000))
        output += list.readAllStandardOutput();
    list.waitForFinished(60000);
    output += list.readAllStandardOutput();
    const QJsonDocument document = QJsonDocument::fromJson(output);
    if (list.exitCode() != 0 || !document.isObject()) {
        std::fprintf(stderr, "fusemark-cli ledger list --json --ledger %s failed (exit %d)\n",
                     qPrintable(ledger.direct), list.exitCode());
        return false;
    }
    const QJsonArray macs = document.object().value(QStringLiteral("macs")).toArray();
    for (const QJsonValue &value : macs) {
        const QJsonObject entry = value.toObject();
        statuses.insert(MacValue(entry.value(QStringLiteral("mac")).toString()),
                        entry.value(QStringLiteral("status")).toString());
    }
    return true;
}

// ---------------------------------------------------------------- stations

struct LogLine
{
    QDateTime time;
    int station = 0;
    QString port;
    QStringList macs;
    QString write;
    QString outcome;
};

struct Station
{
    QString name;
    QString log;
    QString output;
    std::vector<std::unique_ptr<VirtualDevice>> devices;
    std::unique_ptr<QProcess> process;
    qint64 pid = 0;
};

struct Floor
{
    std::vector<std::unique_ptr<Station>> stations;
    QDateTime start; // the first announcement
    std::vector<LogLine> lines;
};

// Starts the stations, every unit silent until each station has its ports
// open (its workbook read and its ledger open), then lets the units
// announce themselves: the clock starts there. goneMs > 0: a hand swaps the
// units, each gone that long before the next comes (see kSwapMs).
bool StartFloor(Context &context, const Ledger &ledger, const QString &run, int stations, int lines, int units,
                int goneMs, Floor &floor)
{
    const QString folder = context.dir->filePath(run);
    QDir().mkpath(folder);
    for (int s = 0; s < stations; ++s) {
        auto station = std::make_unique<Station>();
        station->name = QStringLiteral("S%1").arg(s + 1);
        const QString base = QDir(folder).filePath(station->name);
        station->log = base + QStringLiteral(".jsonl");
        station->output = base + QStringLiteral(".out");
        QStringList arguments{"write", "--workbook", kWorkbook, "--tick-all", "--key", context.key,
                              "--mac-start", kMacStart, "--mac-end", kMacEnd, "--units", QString::number(units),
                              "--station", station->name, "--ledger", ledger.stations,
                              "--record", base + QStringLiteral(".record.txt"), "--log", station->log};
        if (goneMs > 0)
            arguments << "--keep-going" << "--settle-ms" << QString::number(goneMs * 2 / 3);
        for (int l = 0; l < lines; ++l) {
            auto device = std::make_unique<VirtualDevice>();
            device->SetProductionLine(true);
            device->SetAnnounceIntervalMs(0);
            if (goneMs > 0)
                device->SetManualLine(0, goneMs);
            QString error;
            if (!device->Start(&error)) {
                std::fprintf(stderr, "virtual device: %s\n", qPrintable(error));
                return false;
            }
            arguments << "--port" << device->PortName();
            station->devices.push_back(std::move(device));
        }
        // A station is a machine of its own: its settings and data folder too.
        QProcessEnvironment environment = context.environment;
        environment.insert(QStringLiteral("XDG_DATA_HOME"), base + QStringLiteral(".data"));
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), base + QStringLiteral(".config"));
        station->process = std::make_unique<QProcess>();
        station->process->setProcessEnvironment(environment);
        station->process->setProcessChannelMode(QProcess::MergedChannels);
        station->process->setStandardOutputFile(station->output);
        station->process->start(context.cli, arguments);
        if (!station->process->waitForStarted()) {
            std::fprintf(stderr, "fusemark-cli: %s\n", qPrintable(station->process->errorString()));
            return false;
        }
        station->pid = station->process->processId();
        floor.stations.push_back(std::move(station));
    }
    const Clock::time_point limit = Clock::now() + std::chrono::seconds(60);
    for (const auto &station : floor.stations) {
        for (;;) {
            if (ReadAll(station->output).count("OpenPort Success!") >= lines)
                break;
            if (station->process->waitForFinished(20) || Clock::now() > limit) {
                std::fprintf(stderr, "station %s did not open its ports:\n%s\n", qPrintable(station->name),
                             ReadAll(station->output).right(3000).constData());
                return false;
            }
        }
    }
    floor.start = QDateTime::currentDateTimeUtc();
    for (const auto &station : floor.stations) {
        for (const auto &device : station->devices)
            device->SetAnnounceIntervalMs(200);
    }
    return true;
}

void Interrupt(Floor &floor)
{
    for (const auto &station : floor.stations) {
        if (station->process->state() != QProcess::NotRunning)
            ::kill(pid_t(station->pid), SIGINT);
    }
}

// Waits for every station to end (a station that does not is killed and
// said so) and reads the logs. False when a station could not be waited for.
bool FinishFloor(Floor &floor, int waitMs)
{
    bool ok = true;
    const Clock::time_point limit = Clock::now() + std::chrono::milliseconds(waitMs);
    for (int s = 0; s < int(floor.stations.size()); ++s) {
        Station &station = *floor.stations[size_t(s)];
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - Clock::now()).count();
        if (!station.process->waitForFinished(int(std::max<int64_t>(1000, left)))) {
            std::fprintf(stderr, "station %s did not end; killed\n", qPrintable(station.name));
            ::kill(pid_t(station.pid), SIGCONT);
            station.process->kill();
            station.process->waitForFinished(5000);
            ok = false;
        }
        QFile log(station.log);
        if (!log.open(QIODevice::ReadOnly))
            continue;
        while (!log.atEnd()) {
            const QJsonObject object = QJsonDocument::fromJson(log.readLine()).object();
            LogLine line;
            line.time = QDateTime::fromString(object.value(QStringLiteral("time")).toString(), Qt::ISODateWithMs);
            line.station = s;
            line.port = object.value(QStringLiteral("port")).toString();
            for (const QJsonValue &mac : object.value(QStringLiteral("mac")).toArray())
                line.macs << mac.toString();
            line.write = object.value(QStringLiteral("write")).toString();
            line.outcome = object.value(QStringLiteral("outcome")).toString();
            floor.lines.push_back(line);
        }
    }
    std::sort(floor.lines.begin(), floor.lines.end(),
              [](const LogLine &a, const LogLine &b) { return a.time < b.time; });
    return ok;
}

QString StationTail(const Floor &floor)
{
    QString text;
    for (const auto &station : floor.stations) {
        if (station->process->exitCode() == 0)
            continue;
        const QList<QByteArray> lines = ReadAll(station->output).split('\n');
        QStringList errors;
        for (const QByteArray &line : lines) {
            if (line.contains("failed") || line.contains("ledger") || line.contains("cannot"))
                errors << QString::fromLocal8Bit(line);
        }
        text += QStringLiteral("  %1 exit %2; its last words:\n    %3\n")
                    .arg(station->name)
                    .arg(station->process->exitCode())
                    .arg(QStringList(errors.mid(std::max(0, int(errors.size()) - 4))).join(QStringLiteral("\n    ")));
    }
    return text;
}

// The addresses on two units, as the units have them: each unit a device
// took writes for is put together from them, and its MAC fields read as the
// program reads a unit's.
int DevicesDuplicates(const Context &context, const Floor &floor, int &burnt)
{
    QHash<uint64_t, int> units;
    for (const auto &station : floor.stations) {
        for (const auto &device : station->devices) {
            std::map<int, QByteArray> images;
            for (const VirtualDeviceWrite &write : device->AcceptedWrites()) {
                QByteArray &image = images[write.unit];
                if (image.isEmpty())
                    image = QByteArray(256, '\0');
                for (int i = 0; i < write.data.size() && write.first + i < 256; ++i)
                    image[write.first + i] = char(image[write.first + i] | write.data[i]);
            }
            for (const auto &[unit, image] : images) {
                const QVector<uint64_t> macs = HeldUnitMacs(context.rows, 0, reinterpret_cast<const uint8_t *>(image.constData()), 256);
                for (uint64_t mac : macs) {
                    if (mac != 0)
                        ++units[mac];
                }
            }
        }
    }
    int twice = 0;
    for (int count : std::as_const(units))
        twice += count > 1 ? 1 : 0;
    burnt = int(units.size());
    return twice;
}

// The same from the log lines: an address in two lines, unless the second
// is the same unit taken again at once (the lines of one port in a row with
// the same addresses: a unit that held them takes them again).
int LogDuplicates(const Floor &floor)
{
    QHash<uint64_t, int> lines;
    QHash<QString, QStringList> lastOfPort;
    for (const LogLine &line : floor.lines) {
        if (line.macs.isEmpty())
            continue;
        const QString port = QStringLiteral("%1 %2").arg(line.station).arg(line.port);
        if (lastOfPort.value(port) == line.macs)
            continue;
        lastOfPort.insert(port, line.macs);
        for (const QString &mac : line.macs)
            ++lines[MacValue(mac)];
    }
    int twice = 0;
    for (int count : std::as_const(lines))
        twice += count > 1 ? 1 : 0;
    return twice;
}

// Prints the checks of a run; false (and the run's checks failed) when one
// does not hold.
bool Check(Context &context, const Ledger &ledger, const Floor &floor)
{
    int burnt = 0;
    const int devices = DevicesDuplicates(context, floor, burnt);
    const int logs = LogDuplicates(floor);
    QHash<uint64_t, QString> statuses;
    const bool read = ReadLedger(context, ledger, statuses);
    int acknowledged = 0;
    int unacknowledged = 0;
    std::map<QString, int> notWritten;
    std::map<QString, int> others; // of units whose write got no acknowledgement
    for (const LogLine &line : floor.lines) {
        const bool ok = line.write == QLatin1String("ok");
        for (const QString &mac : line.macs) {
            const QString status = statuses.value(MacValue(mac), QStringLiteral("absent"));
            if (!ok) {
                ++unacknowledged;
                ++others[status];
                continue;
            }
            ++acknowledged;
            if (status != QLatin1String("written"))
                ++notWritten[status];
        }
    }
    const auto tell = [](const std::map<QString, int> &counts, int &sum) {
        QStringList kinds;
        for (const auto &[status, count] : counts) {
            sum += count;
            kinds << QStringLiteral("%1 %2").arg(count).arg(status);
        }
        return kinds;
    };
    int missing = 0;
    int otherSum = 0;
    const QStringList kinds = tell(notWritten, missing);
    const QStringList otherKinds = tell(others, otherSum);
    std::printf("  check: %d addresses burnt into units; on two units: %d by the units, %d by the log lines "
                "(must be 0)\n",
                burnt, devices, logs);
    if (read)
        std::printf("  check: of %d addresses in log lines whose write was acknowledged, %d not 'written' in the "
                    "ledger%s%s (must be 0)\n",
                    acknowledged, missing, kinds.isEmpty() ? "" : ": ", qPrintable(kinds.join(QStringLiteral(", "))));
    if (read && unacknowledged > 0)
        std::printf("  %d addresses in log lines of units whose write was not acknowledged: %s\n", unacknowledged,
                    qPrintable(otherKinds.join(QStringLiteral(", "))));
    const bool ok = read && devices == 0 && logs == 0 && missing == 0;
    if (!ok) {
        std::printf("  CHECK FAILED\n");
        context.checksFailed = true;
    }
    return ok;
}

int Count(const std::vector<LogLine> &lines, const QDateTime &from, const QDateTime &to, int skipStation,
          const char *outcome)
{
    int count = 0;
    for (const LogLine &line : lines) {
        if (line.time >= from && line.time < to && line.station != skipStation
            && line.outcome == QLatin1String(outcome))
            ++count;
    }
    return count;
}

double Rate(const std::vector<LogLine> &lines, const QDateTime &from, const QDateTime &to, int skipStation = -1)
{
    const double seconds = MsBetween(from, to) / 1000.0;
    return seconds > 0 ? Count(lines, from, to, skipStation, "ok") / seconds : 0;
}

// ---------------------------------------------------------------- main figures

struct MainFigures
{
    bool ok = false;
    double unitsPerS = 0;
};

MainFigures RunMain(Context &context, const QString &engine, int stations, int lines, int units)
{
    MainFigures figures;
    Ledger ledger;
    Floor floor;
    if (!MakeLedger(context, engine, QStringLiteral("main"), ledger)
        || !StartFloor(context, ledger, QStringLiteral("main-") + engine, stations, lines, units, 0, floor))
        return figures;
    const bool ended = FinishFloor(floor, 60000 + units * 2000);
    std::map<QString, std::vector<LogLine>> ports;
    int ok = 0;
    int addresses = 0;
    QDateTime last = floor.start;
    for (const LogLine &line : floor.lines) {
        ports[QStringLiteral("%1 %2").arg(line.station).arg(line.port)].push_back(line);
        if (line.outcome == QLatin1String("ok")) {
            ++ok;
            addresses += int(line.macs.size());
        }
        last = std::max(last, line.time);
    }
    // Each unit from the end of the one before on its port (the first from
    // the first announcement) to its own log line.
    std::vector<double> unitMs;
    for (const auto &[port, portLines] : ports) {
        QDateTime previous = floor.start;
        for (const LogLine &line : portLines) {
            unitMs.push_back(MsBetween(previous, line.time));
            previous = line.time;
        }
    }
    const double seconds = MsBetween(floor.start, last) / 1000.0;
    const int expected = stations * lines * units;
    figures.unitsPerS = seconds > 0 ? ok / seconds : 0;
    std::printf("%-10s %d units ok of %d in %.1f s: %7.1f units/s, %7.1f addresses/s; per unit p50 %6.1f ms, "
                "p99 %6.1f ms\n",
                qPrintable(engine), ok, expected, seconds, figures.unitsPerS, seconds > 0 ? addresses / seconds : 0,
                Percentile(unitMs, 50), Percentile(unitMs, 99));
    if (ok != expected || !ended)
        std::printf("%s", qPrintable(StationTail(floor)));
    figures.ok = Check(context, ledger, floor) && ok == expected && ended;
    return figures;
}

// ---------------------------------------------------------------- faults

// In the fault runs a line's units are swapped by hand: a unit leaves the
// fixture as it is let go and the next one comes this long after. A line
// whose unit failed waits for the port to fall silent before it takes
// another (a failed blank unit looks like every blank one), and a line of
// units that came without a pause would never give it that silence.
constexpr int kSwapMs = 60;

// A long run (more units than the time allows) with an event in its middle:
// the stations' rate before it, during it and after it, then Ctrl-C for
// every station.
template <typename Begin, typename End>
bool RunFault(Context &context, const QString &engine, const QString &name, int stations, int lines,
              double settleS, double faultS, double afterS, int skipDuring, Begin begin, End end)
{
    Ledger ledger;
    Floor floor;
    if (!MakeLedger(context, engine, name, ledger)
        || !StartFloor(context, ledger, name + QLatin1Char('-') + engine, stations, lines, 1000000, kSwapMs, floor))
        return false;
    const auto sleep = [](double seconds) { QThread::usleep(static_cast<unsigned long>(seconds * 1e6)); };
    sleep(settleS);
    const QDateTime warm = floor.start.addMSecs(qint64(settleS * 500)); // the first half is the warm-up
    const QDateTime faultAt = QDateTime::currentDateTimeUtc();
    const bool begun = begin(floor);
    sleep(faultS);
    const QDateTime endAt = QDateTime::currentDateTimeUtc();
    const bool ended = end(floor);
    sleep(afterS);
    const QDateTime stopAt = QDateTime::currentDateTimeUtc();
    Interrupt(floor);
    const bool finished = FinishFloor(floor, 30000);

    const double before = Rate(floor.lines, warm, faultAt, skipDuring);
    const double during = Rate(floor.lines, faultAt, endAt, skipDuring);
    const double after = Rate(floor.lines, endAt, stopAt, skipDuring);
    QDateTime firstAfter;
    for (const LogLine &line : floor.lines) {
        if (line.time >= endAt && line.outcome == QLatin1String("ok") && line.station != skipDuring) {
            firstAfter = line.time;
            break;
        }
    }
    const char *who = skipDuring >= 0 ? "the others'" : "the stations'";
    std::printf("%-10s %s units/s before %7.1f, during %7.1f (%.0f%%), after %7.1f; first unit ok %s after it "
                "ended\n",
                qPrintable(engine), who, before, during, before > 0 ? 100.0 * during / before : 0.0, after,
                firstAfter.isValid() ? qPrintable(QStringLiteral("%1 s").arg(MsBetween(endAt, firstAfter) / 1000.0, 0, 'f', 2))
                                     : "never");
    std::map<QString, int> outcomes;
    for (const LogLine &line : floor.lines)
        ++outcomes[line.outcome];
    QStringList counts;
    for (const auto &[outcome, count] : outcomes)
        counts << QStringLiteral("%1 %2").arg(count).arg(outcome);
    std::printf("  units logged: %s\n", qPrintable(counts.join(QStringLiteral(", "))));
    if (!begun || !ended || !finished)
        std::printf("  the fault could not be made or the stations did not end: figures incomplete\n");
    return Check(context, ledger, floor) && begun && ended && finished;
}

bool RunFreeze(Context &context, const QString &engine, int stations, int lines, double freezeS)
{
    return RunFault(
        context, engine, QStringLiteral("freeze"), stations, lines, 8, freezeS, 6, 0,
        [](Floor &floor) { return ::kill(pid_t(floor.stations.front()->pid), SIGSTOP) == 0; },
        [](Floor &floor) { return ::kill(pid_t(floor.stations.front()->pid), SIGCONT) == 0; });
}

bool RunOutage(Context &context, int stations, int lines, double outageS)
{
    return RunFault(
        context, QStringLiteral("postgresql"), QStringLiteral("outage"), stations, lines, 8, outageS, 12, -1,
        [&context](Floor &) {
            context.server->Stop();
            return !context.server->IsRunning();
        },
        [&context](Floor &) {
            QString error;
            if (context.server->Resume(error))
                return true;
            std::fprintf(stderr, "the server did not start again: %s\n", qPrintable(error));
            return false;
        });
}

// ---------------------------------------------------------------- clients

// Client mode: one station's process of lines that only take addresses and
// settle them written, as fast as the ledger lets them, from the moment the
// file go is there for seconds. Prints "ready" once the ledger is open, then
// each reservation's time (from the one before on its line) as "r <ms>".
int RunClient(const QString &ledgerText, const QString &station, int lines, double seconds, const QString &go)
{
    LedgerSpec spec;
    QString error;
    if (!ParseLedgerSpec(ledgerText, spec, error)) {
        std::printf("error %s\n", qPrintable(error));
        return 2;
    }
    auto shared = std::make_shared<SharedLedger>(spec, station);
    if (!shared->Call([](MacLedger &ledger) { return ledger.Open() ? QString() : ledger.Error(); }, false).isEmpty()) {
        std::printf("error the ledger did not open\n");
        return 3;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    while (!QFile::exists(go))
        QThread::usleep(1000);
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(qint64(seconds * 1000));
    std::vector<std::vector<double>> times(static_cast<size_t>(lines));
    std::vector<QString> errors(static_cast<size_t>(lines));
    std::vector<std::thread> threads;
    for (int l = 0; l < lines; ++l) {
        threads.emplace_back([&, l] {
            const QString port = QStringLiteral("line%1").arg(l + 1);
            MacSupply supply(shared);
            supply.ReserveAhead(kRangeFirst, kRangeLast, 2, port);
            UnitSupply::NextUnit next;
            next.start = kRangeFirst;
            next.end = kRangeLast;
            next.count = 2;
            next.port = port;
            Clock::time_point last = Clock::now();
            while (Clock::now() < end) {
                const UnitMacs unit = supply.Take(kRangeFirst, kRangeLast, QVector<uint64_t>(2, 0), port);
                if (!unit.ok) {
                    errors[size_t(l)] = unit.message;
                    break;
                }
                const Clock::time_point now = Clock::now();
                if (now > end)
                    break; // counts only what the run's time held
                times[size_t(l)].push_back(std::chrono::duration<double, std::milli>(now - last).count());
                last = now;
                supply.Settle(WriteFate::Acknowledged, next);
            }
            if (!supply.Settled() && errors[size_t(l)].isEmpty())
                errors[size_t(l)] = supply.Error();
            supply.ReleaseUnused();
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    int code = 0;
    for (int l = 0; l < lines; ++l) {
        for (double ms : times[size_t(l)])
            std::printf("r %.3f\n", ms);
        if (!errors[size_t(l)].isEmpty()) {
            std::printf("error %s\n", qPrintable(QString(errors[size_t(l)]).replace(QLatin1Char('\n'), QLatin1Char(' '))));
            code = 3;
        }
    }
    return code;
}

bool RunClients(Context &context, const QString &engine, int clients, int lines, double seconds)
{
    Ledger ledger;
    if (!MakeLedger(context, engine, QStringLiteral("clients"), ledger))
        return false;
    const QString folder = context.dir->filePath(QStringLiteral("clients-") + engine);
    QDir().mkpath(folder);
    const QString go = QDir(folder).filePath(QStringLiteral("go"));
    std::vector<std::unique_ptr<QProcess>> processes;
    std::vector<QString> outputs;
    for (int c = 0; c < clients; ++c) {
        const QString station = QStringLiteral("C%1").arg(c + 1);
        outputs.push_back(QDir(folder).filePath(station + QStringLiteral(".out")));
        auto process = std::make_unique<QProcess>();
        QProcessEnvironment environment = context.environment;
        environment.insert(QStringLiteral("XDG_DATA_HOME"), QDir(folder).filePath(station + QStringLiteral(".data")));
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), QDir(folder).filePath(station + QStringLiteral(".config")));
        process->setProcessEnvironment(environment);
        process->setStandardOutputFile(outputs.back());
        process->setStandardErrorFile(outputs.back() + QStringLiteral(".err"));
        process->start(context.self, {"--client", ledger.stations, "--station", station, "--client-lines",
                                      QString::number(lines), "--client-seconds", QString::number(seconds), "--go", go});
        if (!process->waitForStarted()) {
            std::fprintf(stderr, "%s: %s\n", qPrintable(context.self), qPrintable(process->errorString()));
            return false;
        }
        processes.push_back(std::move(process));
    }
    const Clock::time_point limit = Clock::now() + std::chrono::seconds(60);
    for (size_t c = 0; c < processes.size(); ++c) {
        for (;;) {
            if (ReadAll(outputs[c]).contains("ready"))
                break;
            if (processes[c]->waitForFinished(20) || Clock::now() > limit) {
                std::fprintf(stderr, "client %zu did not start: %s\n", c + 1, ReadAll(outputs[c]).right(2000).constData());
                return false;
            }
        }
    }
    QFile started(go);
    if (!started.open(QIODevice::WriteOnly)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(go));
        return false;
    }
    std::vector<double> times;
    QStringList errors;
    for (size_t c = 0; c < processes.size(); ++c) {
        if (!processes[c]->waitForFinished(int(seconds * 1000) + 60000)) {
            processes[c]->kill();
            processes[c]->waitForFinished(5000);
            errors << QStringLiteral("client %1 did not end; killed").arg(c + 1);
        }
        const QList<QByteArray> lines = ReadAll(outputs[c]).split('\n');
        for (const QByteArray &line : lines) {
            if (line.startsWith("r "))
                times.push_back(line.mid(2).toDouble());
            else if (line.startsWith("error "))
                errors << QStringLiteral("client %1: %2").arg(c + 1).arg(QString::fromUtf8(line.mid(6)));
        }
    }
    std::printf("%-10s %d x %d lines for %.0f s: %8.1f reservations/s; per reservation p50 %6.2f ms, p99 %6.2f ms\n",
                qPrintable(engine), clients, lines, seconds, double(times.size()) / seconds, Percentile(times, 50),
                Percentile(times, 99));
    for (const QString &error : std::as_const(errors).mid(0, 5))
        std::printf("  %s\n", qPrintable(error));
    return errors.isEmpty();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "A factory floor of fusemark-cli stations against one MAC ledger (PostgreSQL through a delaying proxy,\n"
        "and one SQLite file): throughput, latency and never an address on two units, in normal running,\n"
        "for ledger clients alone, and through a frozen station and a server outage."));
    parser.addHelpOption();
    parser.addPositionalArgument(QStringLiteral("scenario"), QStringLiteral("main, clients, freeze, outage (default: all)"));
    const auto option = [&parser](const char *name, const char *text, const char *value, const char *fallback) {
        parser.addOption({QString::fromLatin1(name), QStringLiteral("%1 (default %2).").arg(QLatin1String(text), QLatin1String(fallback)),
                          QString::fromLatin1(value), QString::fromLatin1(fallback)});
    };
    option("stations", "Station processes", "n", "4");
    option("lines", "Lines (ports) a station", "k", "2");
    option("units", "Units a line in the main figures", "n", "100");
    option("rtt-ms", "Round trip of the network between stations and the server", "ms", "1");
    option("clients", "Ledger client processes; the server takes 60 connections", "m", "25");
    option("client-lines", "Lines a ledger client", "l", "4");
    option("client-seconds", "How long the ledger clients run", "s", "10");
    option("freeze-s", "How long a station is frozen", "s", "6");
    option("outage-s", "How long the server is stopped", "s", "8");
    option("engines", "Engines, comma-separated", "list", "postgresql,sqlite");
    option("cli", "The fusemark-cli to run", "path", FUSEMARK_BINARY_DIR "/fusemark-cli");
    parser.addOption({QStringLiteral("keep-files"),
                      QStringLiteral("Keep the stations' logs, outputs, records and ledger files, and say where.")});
    // The client mode, run by this program itself.
    parser.addOption({QStringLiteral("client"), QStringLiteral("Run as one ledger client of LEDGER."), QStringLiteral("ledger")});
    option("station", "The client's station name", "name", "C1");
    parser.addOption({QStringLiteral("go"), QStringLiteral("The client starts once this file is there."),
                      QStringLiteral("file")});
    parser.process(app);

    if (parser.isSet(QStringLiteral("client")))
        return RunClient(parser.value(QStringLiteral("client")), parser.value(QStringLiteral("station")),
                         parser.value(QStringLiteral("client-lines")).toInt(),
                         parser.value(QStringLiteral("client-seconds")).toDouble(), parser.value(QStringLiteral("go")));

    QStringList scenarios = parser.positionalArguments();
    const QStringList known{"main", "clients", "freeze", "outage"};
    if (scenarios.isEmpty())
        scenarios = known;
    const int stations = parser.value(QStringLiteral("stations")).toInt();
    const int lines = parser.value(QStringLiteral("lines")).toInt();
    const int units = parser.value(QStringLiteral("units")).toInt();
    const double rttMs = parser.value(QStringLiteral("rtt-ms")).toDouble();
    const int clients = parser.value(QStringLiteral("clients")).toInt();
    const int clientLines = parser.value(QStringLiteral("client-lines")).toInt();
    const double clientSeconds = parser.value(QStringLiteral("client-seconds")).toDouble();
    const double freezeS = parser.value(QStringLiteral("freeze-s")).toDouble();
    const double outageS = parser.value(QStringLiteral("outage-s")).toDouble();
    const QStringList engines = parser.value(QStringLiteral("engines")).split(QLatin1Char(','), Qt::SkipEmptyParts);
    for (const QString &scenario : std::as_const(scenarios)) {
        if (!known.contains(scenario)) {
            std::fprintf(stderr, "unknown scenario %s (main, clients, freeze, outage)\n", qPrintable(scenario));
            return 2;
        }
    }
    for (const QString &engine : engines) {
        if (engine != QLatin1String("postgresql") && engine != QLatin1String("sqlite")) {
            std::fprintf(stderr, "unknown engine %s (postgresql, sqlite)\n", qPrintable(engine));
            return 2;
        }
    }
    if (stations <= 0 || lines <= 0 || units <= 0 || rttMs < 0 || clients <= 0 || clientLines <= 0
        || clientSeconds <= 0 || freezeS <= 0 || outageS <= 0 || engines.isEmpty()) {
        std::fprintf(stderr, "every count and time must be above 0 (see --help)\n");
        return 2;
    }

    QTemporaryDir dir;
    if (parser.isSet(QStringLiteral("keep-files"))) {
        dir.setAutoRemove(false);
        std::printf("the runs' files are kept in %s\n", qPrintable(dir.path()));
    }
    Context context;
    context.dir = &dir;
    context.cli = parser.value(QStringLiteral("cli"));
    context.self = QCoreApplication::applicationFilePath();
    context.key = dir.isValid() ? WriteBenchKey(dir.path()) : QString();
    if (context.key.isEmpty())
        return 1;
    const WorkbookImportResult imported = ImportWorkbook(kWorkbook, context.rows);
    if (imported.outcome != WorkbookImportResult::Imported) {
        std::fprintf(stderr, "%s: %s\n", qPrintable(kWorkbook), qPrintable(imported.error));
        return 1;
    }
    for (int row = 0; row < context.rows.rowCount(); ++row)
        context.rows.setTicked(row, true);
    context.environment = QProcessEnvironment::systemEnvironment();
    context.environment.insert(QStringLiteral("PGPASSWORD"), QString::fromLatin1(PostgresServer::kPassword));

    PostgresServer server;
    QStringList wanted = engines;
    if (wanted.contains(QLatin1String("postgresql"))) {
        QString error;
        if (PostgresServer::BinDir().isEmpty()) {
            std::printf("postgresql: not installed, not measured\n");
            wanted.removeAll(QStringLiteral("postgresql"));
        } else if (!server.Start(error, true)) {
            std::fprintf(stderr, "%s\n", qPrintable(error));
            return 1;
        } else {
            context.server = &server;
            context.proxy = std::make_unique<DelayProxy>(server.Port(), rttMs);
            if (!context.proxy->Start(error)) {
                std::fprintf(stderr, "%s\n", qPrintable(error));
                return 1;
            }
        }
    }

    const QString network = context.server ? QStringLiteral("; stations reach the PostgreSQL server (durable) "
                                                            "through a %1 ms round trip")
                                                 .arg(rttMs, 0, 'f', 1)
                                           : QString();
    std::printf("bench_factory: %s%s; units unpaced (all 13 items, key, two MAC addresses); load before %s\n",
                qPrintable(context.cli), qPrintable(network), qPrintable(LoadAverage()));
    bool ok = true;
    if (scenarios.contains(QLatin1String("main"))) {
        std::printf("== main: %d stations x %d lines x %d units\n", stations, lines, units);
        std::map<QString, double> rates;
        for (const QString &engine : std::as_const(wanted)) {
            const MainFigures figures = RunMain(context, engine, stations, lines, units);
            ok = figures.ok && ok;
            rates[engine] = figures.unitsPerS;
        }
        if (rates.count(QStringLiteral("postgresql")) && rates.count(QStringLiteral("sqlite")) && rates[QStringLiteral("sqlite")] > 0)
            std::printf("ratio postgresql/sqlite units/s %.2f (goal 1.00: as fast as the file)\n",
                        rates[QStringLiteral("postgresql")] / rates[QStringLiteral("sqlite")]);
    }
    if (scenarios.contains(QLatin1String("clients"))) {
        std::printf("== clients: %d processes x %d lines, only taking and settling addresses\n", clients, clientLines);
        for (const QString &engine : std::as_const(wanted))
            ok = RunClients(context, engine, clients, clientLines, clientSeconds) && ok;
    }
    if (scenarios.contains(QLatin1String("freeze"))) {
        std::printf("== freeze: station S1 of %d stopped (SIGSTOP) for %.0f s\n", stations, freezeS);
        for (const QString &engine : std::as_const(wanted))
            ok = RunFreeze(context, engine, stations, lines, freezeS) && ok;
    }
    if (scenarios.contains(QLatin1String("outage")) && context.server) {
        std::printf("== outage: the PostgreSQL server stopped for %.0f s, then started again\n", outageS);
        ok = RunOutage(context, stations, lines, outageS) && ok;
    }
    std::printf("load after %s\n", qPrintable(LoadAverage()));
    return ok && !context.checksFailed ? 0 : 1;
}
