// What a lease costs a station across the factory's network: a PostgreSQL
// ledger (this machine's throwaway server, every commit on its disk), first
// straight, then through a proxy that holds every chunk back half a round
// trip, so that each statement waits one round trip as on a LAN. Per round:
// a lease of a block of addresses taken, the block's units settled into it
// (half written, a quarter uncertain) as a journal pushes them, and the
// lease ended with the rest given back. Prints each step's median both ways,
// and what the network adds in round trips: the target is a few tens of
// milliseconds for a thousand addresses at 1 ms, a few dozen statements
// whatever the lease's size.
//
// usage: bench_lease [rounds=10] [addresses per lease=1000] [round trip ms=1]

#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <memory>
#include <cstdio>
#include <vector>

#include "bench/DelayProxy.h"
#include "ledger/LedgerSpec.h"
#include "ledger/MacLedger.h"
#include "tests/support/PostgresServer.h"

namespace {

constexpr uint64_t kFirst = 0x020000000000ull;

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void Print(const char *step, const std::vector<double> &direct, const std::vector<double> &far, double rttMs)
{
    const double near = Median(direct);
    const double across = Median(far);
    std::printf("  %-30s median %6.1f ms here, %6.1f ms across (slowest %6.1f): the network adds %5.1f ms,"
                " about %.0f round trips\n",
                step, near, across, *std::max_element(far.begin(), far.end()), across - near,
                rttMs > 0 ? std::max(0.0, across - near) / rttMs : 0.0);
}

struct Times
{
    std::vector<double> take;
    std::vector<double> settle;
    std::vector<double> end;
};

// A ledger through the server at port, in a range of its own.
struct Station
{
    std::unique_ptr<MacLedger> ledger;
    uint64_t first = 0;
    uint64_t last = 0;
    Times times;

    bool Open(int port, QString &error)
    {
        static int stations = 0;
        // The throwaway server's own login, never a real one.
        LedgerSpec spec;
        const QString uri = QStringLiteral("postgresql://%1:%2@127.0.0.1:%3/macs")
                                .arg(QString::fromLatin1(PostgresServer::kUser),
                                     QString::fromLatin1(PostgresServer::kPassword))
                                .arg(port);
        if (!ParseLedgerSpec(uri, spec, error))
            return false;
        ledger = std::make_unique<MacLedger>(spec, QStringLiteral("bench"));
        first = kFirst + (uint64_t(++stations) << 24);
        last = first + 0xffffff;
        if (ledger->Open())
            return true;
        error = ledger->Error();
        return false;
    }

    // One lease taken, three quarters of it settled, the rest given back.
    bool Round(int count, bool counted, QString &error)
    {
        QElapsedTimer timer;
        qint64 lease = 0;
        QVector<uint64_t> macs;
        timer.start();
        if (ledger->TakeLease(first, last, count, QStringLiteral("bench#1"), lease, macs)
            != MacLedger::ReserveOutcome::Reserved) {
            error = ledger->Error();
            return false;
        }
        const double took = double(timer.nsecsElapsed()) / 1e6;
        QVector<LedgerEntry> entries;
        const QString now = QStringLiteral("2026-12-15T08:00:00.000Z");
        for (int i = 0; i < count * 3 / 4; ++i) {
            LedgerEntry entry;
            entry.mac = macs[i];
            entry.status = i % 3 == 2 ? MacStatus::Uncertain : MacStatus::Written;
            entry.station = QStringLiteral("bench");
            entry.port = QStringLiteral("/dev/ttyUSB%1").arg(i % 4);
            entry.reservation = i / 2 + 1;
            entry.unit = i / 2 + 1;
            entry.reservedAt = entry.settledAt = now;
            entries << entry;
        }
        timer.start();
        if (!ledger->SettleLeased(entries)) {
            error = ledger->Error();
            return false;
        }
        const double settled = double(timer.nsecsElapsed()) / 1e6;
        timer.start();
        if (!ledger->EndLease(lease, macs.mid(count * 3 / 4))) {
            error = ledger->Error();
            return false;
        }
        const double ended = double(timer.nsecsElapsed()) / 1e6;
        if (counted) {
            times.take.push_back(took);
            times.settle.push_back(settled);
            times.end.push_back(ended);
        }
        return true;
    }
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 10;
    const int count = argc > 2 ? std::max(4, atoi(argv[2])) : 1000;
    const double rttMs = argc > 3 ? std::max(0.0, atof(argv[3])) : 1.0;

    PostgresServer server;
    QString error;
    if (PostgresServer::BinDir().isEmpty() || !server.Start(error, true)
        || !server.CreateDatabase(QStringLiteral("macs"), error)) {
        std::fprintf(stderr, "no PostgreSQL server: %s\n", qPrintable(error));
        return 1;
    }
    DelayProxy proxy(server.Port(), rttMs);
    if (!proxy.Start(error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    std::printf("Leases of %d addresses, %d rounds, PostgreSQL on this machine, then through %.1f ms round trips\n",
                count, rounds, rttMs);
    // The same rounds straight to the server and through the proxy, taking
    // turns so that the machine's other work weighs on both alike: the
    // difference is what the network adds, its number of round trips.
    Station direct;
    Station far;
    if (!direct.Open(server.Port(), error) || !far.Open(proxy.Port(), error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    // Round 0 prepares the statements on each connection; it is not counted.
    for (int round = 0; round <= rounds; ++round) {
        if (!direct.Round(count, round > 0, error) || !far.Round(count, round > 0, error)) {
            std::fprintf(stderr, "%s\n", qPrintable(error));
            return 1;
        }
    }
    Print("TakeLease", direct.times.take, far.times.take, rttMs);
    Print(qPrintable(QStringLiteral("SettleLeased (%1 entries)").arg(count * 3 / 4)), direct.times.settle, far.times.settle, rttMs);
    Print(qPrintable(QStringLiteral("EndLease (%1 given back)").arg(count - count * 3 / 4)), direct.times.end, far.times.end, rttMs);
    return 0;
}
