// One production cycle (connect, write a full payload, read bytes 0..127,
// disconnect) against the virtual device paced at a real line's rate,
// compared with the time the bytes alone need on the wire and with a floor
// client that does the same cycle with raw termios calls on one thread.
// The tool's cycles and the floor's take turns, so a change in the
// machine's load falls on both alike.
//
// usage: bench_cycle [baud=115200] [cycles] [announcement interval ms=200] [check] [ledger: "sqlite" or a URI]
//
// cycles: by default 40, or as many as two seconds of wire time hold at a
// high rate, so that the median is not a handful of short cycles' chance.
//
// With "check" every write first reads the bytes it covers, as the window's
// and the command line's unit check does (here the whole OTP: the write is
// the largest there is); the floor then reads them too.
//
// With a ledger named, each write takes its unit's two MAC addresses from it
// as a fusemark-cli line does: reserved ahead on the ledger's thread while
// the cycle before is read back and let go, settled there after the answer
// without anyone waiting.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSemaphore>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <vector>

#include <QTemporaryDir>

#include "bench/BenchSupport.h"
#include "bench/FloorClient.h"
#include "ledger/MacSupply.h"
#include "ledger/UnitMacs.h"
#include "link/Frame.h"
#include "link/LinkExchange.h"
#include "link/LinkWorker.h"
#include "production/UnitRun.h"
#include "sim/VirtualDevice.h"

namespace {

constexpr uint16_t kReadFirst = 0;
constexpr uint16_t kReadLast = 127;
// Bytes of its own that the device puts before the OTP bytes of a read reply.
constexpr int kReadReplyPrefix = 4;
// The range the cycles' MAC addresses come from, with a ledger.
constexpr uint64_t kFirstMac = 0x020000000000ull;
constexpr uint64_t kLastMac = kFirstMac + 0xffffff;

// Range 0..255 and all 256 image bytes: the largest write there is.
QByteArray WritePayload()
{
    QByteArray payload;
    payload.append(char(0)).append(char(0)).append(char(0xFF)).append(char(0));
    for (int i = 0; i < 256; ++i)
        payload.append(char(1u << (i % 8)));
    return payload;
}

// The tool's side: each step of a cycle is one job on the link worker,
// which asks for its exchanges as a unit run does, and whose end is handed
// to the waiting main thread.
class BenchClient final : public COnDebugListener
{
public:
    QSemaphore done;
    QString port;
    QByteArray payload = WritePayload();
    uint32_t baud = 115200;
    bool check = false;
    MacSupply *ledger = nullptr; // the worker's while a job is under way

    // Exchanges of one step, on the worker's thread: true when it went well.
    bool Step(LinkSession &link, CommandCode command)
    {
        const std::atomic<bool> stop{false};
        switch (command) {
        case kCommandConnect: {
            ComportSetting setting;
            setting.portName = port;
            setting.line.baudRate = baud;
            return link.Exchange(LinkRequest::Connect(setting), stop).Ok();
        }
        case kCommandWrite: {
            if (ledger) {
                const UnitMacs unit = ledger->Take(kFirstMac, kLastMac, QVector<uint64_t>(2, 0), port);
                if (!unit.ok)
                    std::fprintf(stderr, "%s\n", qPrintable(unit.message));
            }
            WriteFate fate = WriteFate::NotSent;
            // The unit check reads the bytes the frame covers first.
            if (!check || link.Exchange(LinkRequest::Read(0, 255, true), stop).Ok())
                fate = WriteFateOf(link.Exchange(LinkRequest::Write(payload), stop));
            if (ledger)
                ledger->SettleAndReserveAhead(fate, kFirstMac, kLastMac, 2, port);
            return fate == WriteFate::Acknowledged;
        }
        case kCommandRead:
            return link.Exchange(LinkRequest::Read(kReadFirst, kReadLast), stop).Ok();
        case kCommandDisconnect:
            return link.Exchange(LinkRequest::Disconnect(), stop).Ok();
        default:
            return false;
        }
    }
    void OnDebugInfo(QString, int) override {}

    // When the worker took the job up and handed its result over, and the
    // result; the main thread reads them only after the semaphore.
    std::chrono::steady_clock::time_point startedAt;
    std::chrono::steady_clock::time_point resultAt;
    bool result = false;
};

// Microseconds from the main thread's post of a job to the worker taking
// it up, and from the worker's result to the main thread having it.
std::vector<double> g_handIn;
std::vector<double> g_handBack;

bool RunOne(LinkWorker &worker, BenchClient &client, CommandCode command)
{
    const auto start = std::chrono::steady_clock::now();
    const bool posted = worker.Post([&client, command](LinkSession &link) {
        client.startedAt = std::chrono::steady_clock::now();
        client.result = client.Step(link, command);
        client.resultAt = std::chrono::steady_clock::now();
        client.done.release();
    });
    if (!posted)
        return false;
    // Generous: a job that needs this long has failed anyway.
    if (!client.done.tryAcquire(1, 10000))
        return false;
    const auto end = std::chrono::steady_clock::now();
    using Us = std::chrono::duration<double, std::micro>;
    g_handIn.push_back(Us(client.startedAt - start).count());
    g_handBack.push_back(Us(end - client.resultAt).count());
    return client.result;
}

int WireBytesPerCycle(bool check)
{
    const int frame = kFrameOverhead;
    const int announcement = frame + 1;
    const int connect = (frame + 1) * 2;
    const int write = (frame + kMaxPayload) + (frame + 1);
    const int read = (frame + 4) + (frame + kReadReplyPrefix + (kReadLast - kReadFirst + 1));
    const int disconnect = (frame + 1) * 2;
    const int unitCheck = check ? (frame + 4) + (frame + kReadReplyPrefix + 256) : 0;
    return announcement + connect + unitCheck + write + read + disconnect;
}

// Cycle times in ms, and how many cycles failed.
struct Series
{
    std::vector<double> ms;
    int failed = 0;
    void Print(const char *name, const char *note) const
    {
        std::printf("%-6s p50 %7.2f ms  p90 %7.2f ms  %s\n", name, Percentile(ms, 50), Percentile(ms, 90), note);
    }
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const uint32_t baud = args.size() > 1 ? args[1].toUInt() : 115200;
    const int announceMs = args.size() > 3 ? args[3].toInt() : 200;
    int next = 4;
    const bool check = args.size() > next && args[next] == QLatin1String("check");
    if (check)
        ++next;
    const QString ledgerArg = args.size() > next ? args[next++] : QString();
    const int cycles = args.size() > 2 ? args[2].toInt()
                                       : std::max(40, int(2000.0 / std::max(WireMs(WireBytesPerCycle(check), baud), 1.0)));
    if (baud == 0 || cycles <= 0 || announceMs <= 0 || args.size() > next) {
        std::fprintf(stderr, "usage: bench_cycle [baud] [cycles] [announcement interval ms] [check] [sqlite|URI]\n");
        return 2;
    }
    QTemporaryDir dir;
    std::unique_ptr<MacSupply> ledger;
    if (!ledgerArg.isEmpty()) {
        LedgerSpec spec;
        QString specError;
        const QString text = ledgerArg == QLatin1String("sqlite") ? dir.filePath(QStringLiteral("ledger.sqlite")) : ledgerArg;
        if (!ParseLedgerSpec(text, spec, specError)) {
            std::fprintf(stderr, "%s\n", qPrintable(specError));
            return 2;
        }
        {
            // Opened (and made) here, so that no cycle pays for it.
            MacLedger opener(spec, QStringLiteral("bench"));
            if (!opener.Open()) {
                std::fprintf(stderr, "%s\n", qPrintable(opener.Error()));
                return 1;
            }
        }
        ledger = std::make_unique<MacSupply>(spec, QStringLiteral("bench"));
        std::printf("ledger %s\n", qPrintable(spec.Display()));
    }

    // The next unit's first announcement lands while the client finishes
    // the disconnect, as on a real line, and the cycle measures the link.
    VirtualDevice device;
    if (!StartPacedLine(device, baud, announceMs))
        return 1;

    BenchClient client;
    client.port = device.PortName();
    client.baud = baud;
    client.check = check;
    client.ledger = ledger.get();
    LinkWorker worker(client);
    FloorClient floor(device.PortName(), baud);

    const QString loadBefore = LoadAverage();
    const CommandCode commands[] = {kCommandConnect, kCommandWrite, kCommandRead, kCommandDisconnect};
    Series tool;
    Series floorBytes;
    Series floorWhole;
    std::vector<double> steps[4];

    const auto toolCycle = [&](int i) {
        QElapsedTimer clock;
        clock.start();
        qint64 stepStart = 0;
        double stepTimes[4];
        bool ok = true;
        // A failed step still lets the cycle end with its disconnect, so the
        // next cycle starts from a unit that announces itself again.
        for (int c = 0; c < 4; ++c) {
            if (!RunOne(worker, client, commands[c])) {
                std::fprintf(stderr, "tool cycle %d: command %d failed\n", i + 1, int(commands[c]));
                ok = false;
            }
            const qint64 now = clock.nsecsElapsed();
            stepTimes[c] = double(now - stepStart) / 1e6;
            stepStart = now;
        }
        if (!ok) {
            ++tool.failed;
            return;
        }
        if (i < 0)
            return;
        tool.ms.push_back(double(clock.nsecsElapsed()) / 1e6);
        for (int c = 0; c < 4; ++c)
            steps[c].push_back(stepTimes[c]);
    };
    const auto floorCycle = [&](int i, bool bytePerWrite, Series &series) {
        QElapsedTimer clock;
        clock.start();
        QString why;
        if (!floor.Cycle(client.payload, kReadFirst, kReadLast, bytePerWrite, check, why)) {
            std::fprintf(stderr, "floor cycle %d: %s failed\n", i + 1, qPrintable(why));
            ++series.failed;
            return;
        }
        if (i < 0)
            return;
        series.ms.push_back(double(clock.nsecsElapsed()) / 1e6);
    };
    // Round -1 is not timed: the worker's thread starts, and the device's
    // and each client's first cycle finds nothing warm.
    for (int i = -1; i < cycles; ++i) {
        // Each client follows each other one equally often.
        for (int k = 0; k < 3; ++k) {
            switch ((i + 3 + k) % 3) {
            case 0: toolCycle(i); break;
            case 1: floorCycle(i, true, floorBytes); break;
            default: floorCycle(i, false, floorWhole); break;
            }
        }
    }
    worker.Shutdown();
    if (ledger && !ledger->ReleaseUnused())
        std::fprintf(stderr, "%s\n", qPrintable(ledger->Error()));
    if (tool.ms.empty() || floorBytes.ms.empty()) {
        std::fprintf(stderr, "no cycle succeeded\n");
        return 1;
    }

    const int wireBytes = WireBytesPerCycle(check);
    const double wireMs = WireMs(wireBytes, baud);
    const double toolP50 = Percentile(tool.ms, 50);
    const double floorP50 = Percentile(floorBytes.ms, 50);
    std::printf("bench_cycle: %d cycles each at %u baud, announcement every %d ms%s; load before %s, after %s\n",
                cycles, unsigned(baud), announceMs, check ? ", unit check before each write" : "",
                qPrintable(loadBefore), qPrintable(LoadAverage()));
    std::printf("wire   %7.2f ms a cycle (%d bytes, 10 bits each)\n", wireMs, wireBytes);
    tool.Print("tool", "(LinkWorker, four jobs)");
    std::printf("       p50 connect %.2f, write %.2f, read %.2f, disconnect %.2f ms\n", Percentile(steps[0], 50),
                Percentile(steps[1], 50), Percentile(steps[2], 50), Percentile(steps[3], 50));
    std::printf("       p50 hand-over to the worker %.0f us, back %.0f us (two a job, eight a cycle)\n",
                Percentile(g_handIn, 50), Percentile(g_handBack, 50));
    floorBytes.Print("floor", "(raw termios, one thread, write frame one byte per write)");
    floorWhole.Print("floor1", "(the same, write frame in one write)");
    std::printf("one byte per write costs %.2f ms a cycle at the floor (p50)\n",
                floorP50 - Percentile(floorWhole.ms, 50));
    std::printf("failed cycles: tool %d, floor %d, floor1 %d\n", tool.failed, floorBytes.failed, floorWhole.failed);
    std::printf("ratio to floor %.2f\n", toolP50 / floorP50);
    std::printf("ratio %.2f\n", toolP50 / wireMs);
    return 0;
}
