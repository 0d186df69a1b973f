// One production cycle (connect, write a full payload, read bytes 0..127,
// disconnect) against the virtual device paced at a real line's rate,
// compared with the time the bytes alone need on the wire.
//
// usage: bench_cycle [baud=115200] [cycles=20] [announcement interval ms=200] [check]
//
// With "check" every write first reads the bytes it covers, as the window's
// and the command line's unit check does (here the whole OTP: the write is
// the largest there is).

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSemaphore>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

#include "link/Frame.h"
#include "link/LinkWorker.h"
#include "sim/VirtualDevice.h"

namespace {

constexpr uint16_t kReadFirst = 0;
constexpr uint16_t kReadLast = 127;
// Bytes of its own that the device puts before the OTP bytes of a read reply.
constexpr int kReadReplyPrefix = 4;

// Answers like the window would, without a window; every run's end is
// handed to the waiting main thread.
class BenchListener : public COnInfoListener, public COnDebugListener
{
public:
    std::atomic<CommandCode> command{kCommandNone};
    std::atomic<int> lastResult{0};
    QSemaphore done;
    QString port;

    void OnGetComport(QString &portName, LineSettings &line) override
    {
        portName = port;
        line = LineSettings();
        line.baudRate = baud;
    }
    void OnSetComport(QString, LineSettings) override {}
    CommandCode OnGetCommand() override { return command.load(); }
    void OnGetWriteData(uint8_t *payload, int32_t &payloadLength) override
    {
        // Range 0..255 and all 256 image bytes: the largest write there is.
        payload[0] = 0;
        payload[1] = 0;
        payload[2] = 0xFF;
        payload[3] = 0;
        for (int i = 0; i < 256; ++i)
            payload[4 + i] = uint8_t(1u << (i % 8));
        payloadLength = kMaxPayload;
    }
    void OnGetReadRange(uint16_t &first, uint16_t &last) override
    {
        first = kReadFirst;
        last = kReadLast;
    }
    void OnReadData(uint16_t, uint16_t, const uint8_t *, int) override {}
    void OnGetListItem(ListItemContent &, int) override {}
    void OnModifyListItem(ListItemContent, int) override {}
    void OnInsertListItem(ListItemContent, int) override {}
    void OnReserved(uint32_t) override {}
    void OnCommandResult(CommandCode, int32_t result) override
    {
        lastResult = result;
        done.release();
    }
    void OnDebugInfo(QString, int) override {}
    bool OnWantUnitCheck() override { return check; }

    uint32_t baud = 115200;
    bool check = false;
};

bool RunOne(LinkWorker &worker, BenchListener &listener, CommandCode command)
{
    listener.command = command;
    if (!worker.Start())
        return false;
    // Generous: a run that needs this long has failed anyway.
    if (!listener.done.tryAcquire(1, 10000))
        return false;
    return listener.lastResult.load() == 1;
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

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const uint32_t baud = args.size() > 1 ? args[1].toUInt() : 115200;
    const int cycles = args.size() > 2 ? args[2].toInt() : 20;
    const int announceMs = args.size() > 3 ? args[3].toInt() : 200;
    const bool check = args.size() > 4 && args[4] == QLatin1String("check");
    if (baud == 0 || cycles <= 0 || announceMs <= 0 || (args.size() > 4 && !check)) {
        std::fprintf(stderr, "usage: bench_cycle [baud] [cycles] [announcement interval ms] [check]\n");
        return 2;
    }

    VirtualDevice device;
    VirtualDeviceFaults faults;
    faults.paceAtBaud = true;
    faults.baudRate = baud;
    device.SetFaults(faults);
    // A production line: each disconnect lets the next blank unit come up,
    // and a unit announces itself as soon as it is up, then every period.
    // The first announcement thus lands while the tool finishes the
    // disconnect, as on a real line, and the cycle measures the link.
    device.SetProductionLine(true);
    device.SetAnnounceIntervalMs(announceMs);
    QString error;
    if (!device.Start(&error)) {
        std::fprintf(stderr, "virtual device: %s\n", qPrintable(error));
        return 1;
    }

    BenchListener listener;
    listener.port = device.PortName();
    listener.baud = baud;
    listener.check = check;
    LinkWorker worker(listener, listener);

    const CommandCode commands[] = {kCommandConnect, kCommandWrite, kCommandRead, kCommandDisconnect};
    std::vector<double> times;
    std::vector<double> steps[4];
    int failed = 0;
    for (int i = 0; i < cycles; ++i) {
        QElapsedTimer clock;
        clock.start();
        qint64 stepStart = 0;
        double stepTimes[4];
        bool ok = true;
        // A failed step still lets the cycle end with its disconnect, so the
        // next cycle starts from a unit that announces itself again.
        for (int c = 0; c < 4; ++c) {
            if (!RunOne(worker, listener, commands[c])) {
                std::fprintf(stderr, "cycle %d: command %d failed\n", i + 1, int(commands[c]));
                ok = false;
            }
            const qint64 now = clock.nsecsElapsed();
            stepTimes[c] = double(now - stepStart) / 1e6;
            stepStart = now;
        }
        if (!ok) {
            ++failed;
            continue;
        }
        times.push_back(double(clock.nsecsElapsed()) / 1e6);
        for (int c = 0; c < 4; ++c)
            steps[c].push_back(stepTimes[c]);
    }
    worker.Shutdown();
    if (times.empty()) {
        std::fprintf(stderr, "no cycle succeeded\n");
        return 1;
    }

    const double median = Median(times);
    const int wireBytes = WireBytesPerCycle(check);
    const double wireMs = wireBytes * 10.0 * 1000.0 / baud;

    std::printf("cycles %d at %u baud, announcement every %d ms%s, %d failed\n", cycles, unsigned(baud), announceMs,
                check ? ", unit check before each write" : "", failed);
    std::printf("median cycle %.2f ms (min %.2f, max %.2f)\n", median, *std::min_element(times.begin(), times.end()),
                *std::max_element(times.begin(), times.end()));
    std::printf("median connect %.2f, write %.2f, read %.2f, disconnect %.2f ms\n", Median(steps[0]),
                Median(steps[1]), Median(steps[2]), Median(steps[3]));
    std::printf("wire time %.2f ms (%d bytes, 10 bits each)\n", wireMs, wireBytes);
    std::printf("ratio %.2f\n", median / wireMs);
    return 0;
}
