// Soak run: provisioning cycles (connect, write two MAC rows, read back,
// disconnect) against a production line of virtual units, with a fault
// injected at random into some step of many cycles. Prints what happened,
// the process's descriptors, threads and memory before and after, and checks
// the MAC record file against what the tool and the units say was written,
// and every address a unit holds against the MAC ledger: an address in two
// units, or in a unit and not in the ledger as written or uncertain, fails
// the soak and is named.
//
// usage: bench_soak [cycles=1000] [seed=time] [ledger=a new SQLite file]

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMap>
#include <QSemaphore>
#include <QSet>
#include <QTemporaryDir>

#include <atomic>
#include <cstdio>
#include <memory>
#include <random>
#include <unistd.h>

#include "image/PreBurnCheck.h"
#include "image/ReadBackDecoder.h"
#include "ledger/LedgerService.h"
#include "ledger/LedgerSpec.h"
#include "ledger/UnitMacs.h"
#include "image/WriteImageBuilder.h"
#include "items/ItemRows.h"
#include "link/Frame.h"
#include "link/LinkExchange.h"
#include "link/LinkWorker.h"
#include "production/UnitRun.h"
#include "items/NumberText.h"
#include "mac/MacAddress.h"
#include "mac/MacProvisioner.h"
#include "sim/VirtualDevice.h"

namespace {

const char *const kStepNames[] = {"connect", "write", "read", "disconnect"};
const CommandCode kSteps[] = {kCommandConnect, kCommandWrite, kCommandRead, kCommandDisconnect};
// Longer than any run may take (a 5000 ms answer window and a drain bound).
constexpr int kHangMs = 9000;

int CountEntries(const char *dir)
{
    return int(QDir(QString::fromLatin1(dir)).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).size());
}

long RssKiB()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields[1].toLong() * (::sysconf(_SC_PAGESIZE) / 1024) : -1;
}

class AutoRange : public MacRangeView
{
public:
    bool IsAutoMode() const override { return true; }
    QString StartEditText() const override { return QStringLiteral("02 : 00 : 00 : 00 : 00 : 01"); }
    QString EndEditText() const override { return QStringLiteral("02 : 00 : 00 : ff : ff : ff"); }
    void ResetEdits() override {}
    void ShowMessage(const QString &text) override { std::printf("message: %s\n", qPrintable(text)); }
};

// The tool's part without a window: each step is a job on the link worker
// that asks for its exchanges as a unit run does, with write payloads from
// the table through the codec; each step's end is handed to the main
// thread, which alone records and advances, as a line's thread does.
class SoakClient final : public COnDebugListener
{
public:
    explicit SoakClient(ItemRows &rows) : m_rows(rows) {}

    // The unit's addresses, given after the unit check's read as the tool gives them.
    LedgerService *ledger = nullptr;
    UnitRequest request;
    UnitMacs addresses; // the last write step's
    WriteFate fate = WriteFate::NotSent;
    QString port;

    // One step's exchanges on the worker's thread: true when it went well.
    bool Step(LinkSession &link, CommandCode command, const std::atomic<bool> &stop)
    {
        switch (command) {
        case kCommandConnect: {
            ComportSetting setting;
            setting.portName = port;
            return link.Exchange(LinkRequest::Connect(setting), stop).Ok();
        }
        case kCommandWrite:
            return Write(link, stop);
        case kCommandRead: {
            const LinkReply reply = link.Exchange(LinkRequest::Read(kReadFirst, kReadLast), stop);
            if (reply.Ok())
                DecodeReadBack(m_rows, kReadFirst, kReadLast, reinterpret_cast<const uint8_t *>(reply.bytes.constData()),
                               int(reply.bytes.size()));
            return reply.Ok();
        }
        case kCommandDisconnect:
            return link.Exchange(LinkRequest::Disconnect(), stop).Ok();
        default:
            return false;
        }
    }
    void OnDebugInfo(QString, int) override {}

private:
    // As the tool does: a unit is judged before it is burnt, and what became
    // of its frame decides its addresses' fate.
    bool Write(LinkSession &link, const std::atomic<bool> &stop)
    {
        fate = WriteFate::NotSent;
        uint8_t payload[kMaxPayload] = {};
        int32_t length = 0;
        BuildWritePayload(m_rows, payload, length);
        uint16_t first = uint16_t(payload[0] | (payload[1] << 8));
        uint16_t last = uint16_t(payload[2] | (payload[3] << 8));
        UnitCheckRange(m_rows, first, last);
        const LinkReply unit = link.Exchange(LinkRequest::Read(first, last, true), stop);
        if (!unit.Ok())
            return false;
        const auto *bytes = reinterpret_cast<const uint8_t *>(unit.bytes.constData());
        addresses = AddressUnit(
            m_rows, request, [this](const auto &work) { return ledger->Call(work); }, first, bytes,
            int(unit.bytes.size()));
        if (!addresses.ok) {
            std::printf("unit not addressed: %s\n", qPrintable(addresses.message));
            return false;
        }
        if (!addresses.macs.isEmpty())
            BuildWritePayload(m_rows, payload, length);
        if (CheckUnitForWrite(m_rows, first, bytes, int(unit.bytes.size()), payload, length).Refused())
            return false;
        fate = WriteFateOf(
            link.Exchange(LinkRequest::Write(QByteArray(reinterpret_cast<const char *>(payload), length)), stop));
        return fate == WriteFate::Acknowledged;
    }

    ItemRows &m_rows;
};

enum class Fault { None, Noise, Split, Checksum, Other, Unrelated, Refuse, HangUp, Storm, Endless, Stale, Silent };
const char *const kFaultNames[] = {"none",      "noise",  "split",   "checksum", "other", "unrelated",
                                   "refuse",    "hangup", "storm",   "endless",  "stale", "silent"};

// Record lines of the MAC rows as a unit holds them after a write.
QStringList MacLinesOf(const ItemRows &rows, const VirtualDeviceWrite &write)
{
    uint8_t otp[16] = {};
    for (int i = 0; i < write.data.size() && write.first + i < 16; ++i)
        otp[write.first + i] = uint8_t(write.data[i]);
    QStringList lines;
    for (int row = 0; row < rows.rowCount(); ++row) {
        if (!IsMacItemRow(rows, row))
            continue;
        QString text = QStringLiteral("0x0");
        DecodeRowText(rows.text(row, kColBit), 0, otp, 16, text);
        lines << MacRecordLine(text);
    }
    return lines;
}

// The addresses of the MAC rows as a unit's OTP holds them.
QVector<uint64_t> MacsOf(const ItemRows &rows, const QByteArray &otp)
{
    QVector<uint64_t> macs;
    for (int row = 0; row < rows.rowCount(); ++row) {
        if (!IsMacItemRow(rows, row))
            continue;
        QString text = QStringLiteral("0x0");
        DecodeRowText(rows.text(row, kColBit), 0, reinterpret_cast<const uint8_t *>(otp.constData()), int(otp.size()),
                      text);
        const uint64_t mac = uint64_t(HexOrDecimalToInt64(text)) & 0xFFFFFFFFFFFFull;
        if (mac != 0)
            macs << mac;
    }
    return macs;
}

QString MacName(uint64_t mac)
{
    return MacEditText(mac).remove(QLatin1Char(' '));
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int cycles = args.size() > 1 ? args[1].toInt() : 1000;
    const quint64 seed = args.size() > 2 ? args[2].toULongLong() : quint64(QDateTime::currentMSecsSinceEpoch());
    if (cycles <= 0) {
        std::fprintf(stderr, "usage: bench_soak [cycles] [seed]\n");
        return 2;
    }
    std::printf("seed %llu\n", static_cast<unsigned long long>(seed));
    std::mt19937_64 rng(seed);
    QTemporaryDir dir;
    const QString recordPath = dir.filePath(QString::fromLatin1(RecordFileName));
    LedgerSpec spec;
    QString specError;
    if (!ParseLedgerSpec(args.size() > 3 ? args[3] : dir.filePath(QStringLiteral("ledger.sqlite")), spec, specError)) {
        std::fprintf(stderr, "%s\n", qPrintable(specError));
        return 2;
    }
    // Counted before the ledger's own connection is open: it is closed
    // again before the end is counted (a database file shared by two
    // connections of one process is let go only with the last).
    const int fdStart = CountEntries("/proc/self/fd");
    const int threadStart = CountEntries("/proc/self/task");
    MacLedger ledger(spec, QStringLiteral("soak"));
    if (!ledger.Open()) {
        std::fprintf(stderr, "%s\n", qPrintable(ledger.Error()));
        return 1;
    }
    LedgerAddressSource source(ledger);
    int ledgerFailures = 0;

    int fdWarm = 0, threadWarm = 0, fdLast = 0, threadLast = 0;
    long rssWarm = 0, rssLast = 0;
    const int warmUp = std::max(1, cycles / 10);

    int successes[4] = {};
    int hangs = 0;
    QMap<QString, int> failures;
    // Per successful write: the unit and the lines it must leave in the record.
    QList<QPair<int, QStringList>> recorded;
    int recordFailures = 0;
    QElapsedTimer clock;
    clock.start();
    MemoryItemRows rows;
    QVector<VirtualDeviceWrite> deviceWrites;
    {
        AppendItemRow(rows, {QStringLiteral("47:0"), QString(), QString(), QStringLiteral("ETH0_MAC_ADDR"), QString()});
        AppendItemRow(rows, {QStringLiteral("95:48"), QString(), QString(), QStringLiteral("ETH1_MAC_ADDR"), QString()});
        AppendItemRow(rows, {QStringLiteral("100"), QString(), QStringLiteral("0x1"), QStringLiteral("LOCK"), QString()});
        for (int row = 0; row < rows.rowCount(); ++row)
            rows.setTicked(row, true);
        AutoRange range;
        MacProvisioner provisioner;
        provisioner.SetAddressSource(&source);
        provisioner.ApplyMacRange(range, rows);

        VirtualDevice device;
        device.SetProductionLine(true);
        device.SetAnnounceIntervalMs(20);
        QString error;
        if (!device.Start(&error)) {
            std::fprintf(stderr, "virtual device: %s\n", qPrintable(error));
            return 1;
        }
        SoakClient client(rows);
        client.port = device.PortName();
        QObject context;
        LedgerService service(&context, spec, QStringLiteral("soak"));
        client.ledger = &service;
        client.request.fromLedger = true;
        client.request.start = MacFromEditText(range.StartEditText());
        client.request.end = MacFromEditText(range.EndEditText());
        client.request.recordPath = recordPath;
        LinkWorker worker(client);

        // One step; a step that outlives kHangMs is stopped and counted.
        QSemaphore done;
        auto run = [&](CommandCode command) {
            const auto stop = std::make_shared<std::atomic<bool>>(false);
            bool result = false;
            if (!worker.Post([&, stop, command](LinkSession &link) {
                    result = client.Step(link, command, *stop);
                    done.release();
                }))
                return false;
            if (!done.tryAcquire(1, kHangMs)) {
                ++hangs;
                stop->store(true);
                done.acquire();
            }
            return result;
        };
        auto replug = [&] {
            device.Stop();
            device.Start();
            client.port = device.PortName();
            client.request.port = client.port;
        };
        client.request.port = client.port;

        for (int cycle = 0; cycle < cycles; ++cycle) {
            // Half the cycles run clean; a fault hits one step of the rest.
            std::uniform_int_distribution<int> pick(0, 99);
            const int roll = pick(rng);
            Fault fault = Fault::None;
            if (roll >= 50)
                fault = roll == 99 ? Fault::Silent : Fault(1 + (roll - 50) % 10);
            int step = std::uniform_int_distribution<int>(0, 3)(rng);
            if (fault == Fault::Refuse)
                step = 1;
            // A unit that never announces keeps Connect waiting by design,
            // until Stop Connect: that is no fault of the link.
            if (fault == Fault::Silent && step == 0)
                step = 1 + std::uniform_int_distribution<int>(0, 2)(rng);

            bool hungUp = false;
            bool connected = false;
            for (int s = 0; s < 4; ++s) {
                if (s > 0 && !connected)
                    break;
                client.addresses = UnitMacs();
                VirtualDeviceFaults faults;
                if (s == step && fault != Fault::None) {
                    faults.noiseBytes = fault == Fault::Noise ? 500 : 0;
                    faults.replyByteGapMs = fault == Fault::Split ? 1 : 0;
                    faults.badChecksum = fault == Fault::Checksum;
                    faults.answerForOtherCommand = fault == Fault::Other;
                    faults.unrelatedFrameFirst = fault == Fault::Unrelated;
                    faults.refuseWrites = fault == Fault::Refuse;
                    faults.hangUpMidAnswer = fault == Fault::HangUp;
                    faults.announceStorm = fault == Fault::Storm;
                    faults.endlessNoise = fault == Fault::Endless;
                    faults.silent = fault == Fault::Silent;
                    hungUp = fault == Fault::HangUp;
                    if (fault == Fault::Stale)
                        device.Inject(QByteArray::fromHex("FFFE02030100000131FFFE"));
                }
                device.SetFaults(faults);
                const bool ok = run(kSteps[s]);
                device.SetFaults(VirtualDeviceFaults());
                if (kSteps[s] == kCommandWrite
                    && !ledger.Settle(client.addresses.macs,
                                      MacStatusAfter(client.fate, client.addresses.adopted))) {
                    std::printf("ledger: %s\n", qPrintable(ledger.Error()));
                    ++ledgerFailures;
                }
                if (ok) {
                    ++successes[s];
                } else {
                    // Keyed by the fault's own step; a later step that fails
                    // in its wake says so, and a failure with no fault at all
                    // stands out.
                    QString key = QStringLiteral("%1 at %2").arg(kFaultNames[int(fault)], kStepNames[step]);
                    if (fault == Fault::None)
                        key = QStringLiteral("no fault");
                    else if (s > step)
                        key = QStringLiteral("after ") + key;
                    else if (s < step)
                        key = QStringLiteral("before ") + key;
                    failures[QStringLiteral("%1: %2").arg(kStepNames[s], key)]++;
                }
                if (s == 0)
                    connected = ok;
                if (s == 1 && ok) {
                    QStringList lines;
                    for (int row = 0; row < rows.rowCount(); ++row)
                        if (IsMacItemRow(rows, row))
                            lines << MacRecordLine(rows.text(row, kColWrite));
                    recorded.append({device.UnitNumber(), lines});
                    if (provisioner.AfterSuccessfulWrite(range, rows, recordPath).status != RecordOutcome::Recorded)
                        ++recordFailures;
                }
            }
            // The operator plugs in again a unit that lost power or that was
            // never let go; a production line only moves on after a disconnect.
            if (hungUp || device.IsConnected())
                replug();

            if (cycle + 1 == warmUp) {
                fdWarm = CountEntries("/proc/self/fd");
                threadWarm = CountEntries("/proc/self/task");
                rssWarm = RssKiB();
            }
        }
        fdLast = CountEntries("/proc/self/fd");
        threadLast = CountEntries("/proc/self/task");
        rssLast = RssKiB();
        worker.Shutdown();
        deviceWrites = device.AcceptedWrites();
    }
    ledger.Close(); // opened again below to be asked
    const int fdEnd = CountEntries("/proc/self/fd");
    const int threadEnd = CountEntries("/proc/self/task");

    // The record file against the tool's successes and the units' own log.
    QStringList fileLines;
    QFile record(recordPath);
    if (record.open(QIODevice::ReadOnly))
        fileLines = QString::fromLatin1(record.readAll()).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    QStringList expected;
    for (const auto &entry : recorded)
        expected += entry.second;
    const bool fileMatches = fileLines == expected;
    const bool distinct = QSet<QString>(fileLines.begin(), fileLines.end()).size() == fileLines.size();

    QMap<int, QList<QStringList>> unitWrites;
    for (const VirtualDeviceWrite &write : deviceWrites)
        unitWrites[write.unit].append(MacLinesOf(rows, write));
    int successNotOnUnit = 0;
    QSet<int> successUnits;
    for (const auto &entry : recorded) {
        successUnits.insert(entry.first);
        if (!unitWrites.value(entry.first).contains(entry.second))
            ++successNotOnUnit;
    }
    // Units that took a write the tool counted as failed (its answer lost).
    int unrecordedUnits = 0;
    int theirMacsRecorded = 0;
    for (auto it = unitWrites.cbegin(); it != unitWrites.cend(); ++it) {
        if (successUnits.contains(it.key()))
            continue;
        ++unrecordedUnits;
        for (const QStringList &lines : it.value())
            for (const QString &line : lines)
                theirMacsRecorded += fileLines.contains(line) ? 1 : 0;
    }

    // Every address a unit holds, as the OR of every write it took: once in
    // one unit only, and in the ledger as written or uncertain.
    QMap<int, QByteArray> unitOtp;
    for (const VirtualDeviceWrite &write : deviceWrites) {
        QByteArray &otp = unitOtp[write.unit];
        otp.resize(256, '\0');
        for (int i = 0; i < write.data.size() && write.first + i < 256; ++i)
            otp[write.first + i] = char(otp[write.first + i] | write.data[i]);
    }
    QMap<uint64_t, QList<int>> holders;
    for (auto it = unitOtp.cbegin(); it != unitOtp.cend(); ++it)
        for (const uint64_t mac : MacsOf(rows, it.value()))
            holders[mac] << it.key();
    QStringList macFaults;
    QVector<LedgerEntry> known;
    if (!ledger.Lookup(QVector<uint64_t>(holders.keyBegin(), holders.keyEnd()), known)) {
        macFaults << QStringLiteral("the ledger cannot be read: ") + ledger.Error();
    }
    QMap<uint64_t, MacStatus> status;
    for (const LedgerEntry &entry : known)
        status.insert(entry.mac, entry.status);
    for (auto it = holders.cbegin(); it != holders.cend(); ++it) {
        QStringList units;
        for (const int unit : it.value())
            units << QString::number(unit);
        if (it.value().size() > 1)
            macFaults << QStringLiteral("%1 is in units %2").arg(MacName(it.key()), units.join(QStringLiteral(", ")));
        if (!status.contains(it.key()))
            macFaults << QStringLiteral("%1 (unit %2) is not in the ledger").arg(MacName(it.key()), units.join(QStringLiteral(", ")));
        else if (status.value(it.key()) != MacStatus::Written && status.value(it.key()) != MacStatus::Uncertain)
            macFaults << QStringLiteral("%1 (unit %2) is %3 in the ledger")
                             .arg(MacName(it.key()), units.join(QStringLiteral(", ")), MacStatusName(status.value(it.key())));
    }
    QVector<LedgerEntry> uncertain;
    ledger.List({MacStatus::Uncertain}, uncertain);

    std::printf("cycles %d in %.1f s\n", cycles, double(clock.elapsed()) / 1000.0);
    std::printf("successes: connect %d, write %d, read %d, disconnect %d\n", successes[0], successes[1],
                successes[2], successes[3]);
    std::printf("runs stopped after %d ms (hangs): %d\n", kHangMs, hangs);
    std::printf("failures by step and fault:\n");
    for (auto it = failures.cbegin(); it != failures.cend(); ++it)
        std::printf("  %-36s %d\n", qPrintable(it.key()), it.value());
    std::printf("file descriptors: start %d, after warm-up %d, last cycle %d, end %d\n", fdStart, fdWarm, fdLast, fdEnd);
    std::printf("threads: start %d, after warm-up %d, last cycle %d, end %d\n", threadStart, threadWarm, threadLast,
                threadEnd);
    std::printf("resident memory: after warm-up (%d cycles) %ld KiB, end %ld KiB\n", warmUp, rssWarm, rssLast);
    std::printf("record file: %lld lines for %lld successful writes, %s, %s; record failures %d\n",
                static_cast<long long>(fileLines.size()), static_cast<long long>(recorded.size()),
                fileMatches ? "exactly their MACs in order" : "MISMATCH", distinct ? "no MAC twice" : "DUPLICATES",
                recordFailures);
    std::printf("successful writes not found in the unit's own log: %d\n", successNotOnUnit);
    std::printf("units that took a write whose answer was lost (not recorded): %d; their MACs recorded for a later "
                "unit: %d\n",
                unrecordedUnits, theirMacsRecorded);
    std::printf("ledger %s: %lld addresses in %lld units, %lld uncertain, ledger failures %d, faults %lld\n",
                qPrintable(spec.Display()), static_cast<long long>(holders.size()),
                static_cast<long long>(unitOtp.size()), static_cast<long long>(uncertain.size()), ledgerFailures,
                static_cast<long long>(macFaults.size()));
    for (const QString &fault : macFaults)
        std::printf("  MAC fault: %s\n", qPrintable(fault));
    const bool ok = fileMatches && distinct && successNotOnUnit == 0 && recordFailures == 0 && hangs == 0
        && fdEnd == fdStart && threadEnd == threadStart && macFaults.isEmpty() && ledgerFailures == 0;
    std::printf("soak %s\n", ok ? "ok" : "FAILED");
    return ok ? 0 : 1;
}
