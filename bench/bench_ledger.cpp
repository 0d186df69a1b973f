// What the MAC ledger costs a unit: reserving its two addresses before the
// frame and settling them after, on an SQLite file and on a PostgreSQL
// server (a throwaway one of this machine, every commit on its disk, unless
// a URI is given). Prints median and 90th percentile per step and per unit.
//
// A ledger a line has used for long holds many addresses, and a unit must
// cost it no more than a new one: with a count of addresses handed out
// before, each ledger is filled with them first (as written, two to a unit).
//
// With addresses handed out before, the SQLite ledger so filled is also
// reported on as an engineer would: fusemark-cli's ledger list (table and
// JSON), list --status uncertain and export --csv, each with its time and the
// program's peak resident memory.
//
// usage: bench_ledger [units=500] [addresses handed out before=0] [postgresql URI]

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <vector>

#include "ledger/LedgerSpec.h"
#include "ledger/MacLedger.h"
#include "tests/support/PostgresServer.h"

namespace {

double Percentile(std::vector<double> values, double share)
{
    std::sort(values.begin(), values.end());
    const size_t at = std::min(values.size() - 1, size_t(share * double(values.size())));
    return values[at];
}

constexpr uint64_t kFirst = 0x020000000000ull;

// Puts count addresses below kFirst into the ledger as written, in one
// transaction of a connection of its own.
bool Fill(const LedgerSpec &spec, qint64 count)
{
    const QString connection = QStringLiteral("bench-fill");
    bool ok = false;
    {
        QSqlDatabase db = AddLedgerConnection(spec, connection);
        ok = db.open() && db.transaction();
        QSqlQuery insert(db);
        ok = ok && insert.prepare(QStringLiteral("INSERT INTO macs (mac, status, station, port, reservation, reserved_at,"
                                                 " settled_at) VALUES (?, 'written', 'before', '/dev/ttyUSB9', ?, ?, ?)"));
        const QString then = QStringLiteral("2026-01-01T00:00:00.000Z");
        for (qint64 i = 0; ok && i < count; ++i) {
            insert.bindValue(0, qint64(kFirst) - count + i);
            insert.bindValue(1, i / 2 + 1);
            insert.bindValue(2, then);
            insert.bindValue(3, then);
            ok = insert.exec();
        }
        if (!ok)
            std::fprintf(stderr, "cannot fill the ledger: %s\n", qPrintable(insert.lastError().text()));
        ok = ok && db.commit();
    }
    QSqlDatabase::removeDatabase(connection);
    return ok;
}

bool Measure(const QString &name, const LedgerSpec &spec, int units, qint64 before)
{
    MacLedger ledger(spec, QStringLiteral("bench"));
    if (!ledger.Open() || (before > 0 && !Fill(spec, before))) {
        std::fprintf(stderr, "%s\n", qPrintable(ledger.Error()));
        return false;
    }
    std::vector<double> reserve, settle, unit;
    const uint64_t first = kFirst;
    for (int i = 0; i < units; ++i) {
        QElapsedTimer clock;
        clock.start();
        QVector<uint64_t> macs;
        if (ledger.Reserve(first, first + 0xffffff, 2, QStringLiteral("/dev/ttyUSB0"), macs)
            != MacLedger::ReserveOutcome::Reserved) {
            std::fprintf(stderr, "%s\n", qPrintable(ledger.Error()));
            return false;
        }
        const qint64 reserved = clock.nsecsElapsed();
        if (!ledger.Settle(macs, MacStatus::Written)) {
            std::fprintf(stderr, "%s\n", qPrintable(ledger.Error()));
            return false;
        }
        const qint64 settled = clock.nsecsElapsed();
        reserve.push_back(double(reserved) / 1e6);
        settle.push_back(double(settled - reserved) / 1e6);
        unit.push_back(double(settled) / 1e6);
    }
    std::printf("%s %s, %d units of 2 addresses, %lld handed out before:\n", qPrintable(name),
                qPrintable(spec.Display()), units, before);
    std::printf("  reserve median %.2f ms, p90 %.2f ms\n", Percentile(reserve, 0.5), Percentile(reserve, 0.9));
    std::printf("  settle  median %.2f ms, p90 %.2f ms\n", Percentile(settle, 0.5), Percentile(settle, 0.9));
    std::printf("  per unit median %.2f ms, p90 %.2f ms\n", Percentile(unit, 0.5), Percentile(unit, 0.9));
    return true;
}

// Runs fusemark-cli (built beside the benchmarks) with arguments, its
// standard output thrown away, and prints its time and peak resident memory.
bool Report(const char *label, const QStringList &arguments)
{
    const QByteArray program = QFile::encodeName(QCoreApplication::applicationDirPath() + QStringLiteral("/../fusemark-cli"));
    std::vector<QByteArray> texts{program};
    for (const QString &argument : arguments)
        texts.push_back(argument.toLocal8Bit());
    std::vector<char *> argv;
    for (QByteArray &text : texts)
        argv.push_back(text.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    QElapsedTimer clock;
    clock.start();
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.constData(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    rusage usage{};
    if (spawned != 0 || ::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "fusemark-cli %s failed\n", qPrintable(arguments.join(u' ')));
        return false;
    }
    std::printf("  %-28s %6.2f s, peak %5.1f MB\n", label,
                double(clock.nsecsElapsed()) / 1e9, double(usage.ru_maxrss) / 1024.0);
    return true;
}

bool Reports(const LedgerSpec &spec, qint64 addresses, const QString &folder)
{
    std::printf("fusemark-cli ledger ... on the sqlite ledger of %lld addresses:\n", static_cast<long long>(addresses));
    const QString ledger = spec.path;
    return Report("list", {"ledger", "list", "--ledger", ledger})
           && Report("list --json", {"ledger", "list", "--json", "--ledger", ledger})
           && Report("list --status uncertain", {"ledger", "list", "--status", "uncertain", "--ledger", ledger})
           && Report("export --csv FILE",
                     {"ledger", "export", "--csv", folder + QStringLiteral("/export.csv"), "--ledger", ledger});
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int units = args.size() > 1 ? args[1].toInt() : 500;
    bool counted = false;
    const qint64 before = args.size() > 2 ? args[2].toLongLong(&counted) : 0;
    const int uriAt = counted ? 3 : 2;
    if (units <= 0 || before < 0 || args.size() > uriAt + 1) {
        std::fprintf(stderr, "usage: bench_ledger [units] [addresses handed out before] [postgresql URI]\n");
        return 2;
    }
    QTemporaryDir dir;
    LedgerSpec spec;
    QString error;
    ParseLedgerSpec(dir.filePath(QStringLiteral("ledger.sqlite")), spec, error);
    if (!Measure(QStringLiteral("sqlite"), spec, units, before) || (before > 0 && !Reports(spec, before + 2 * qint64(units), dir.path())))
        return 1;

    PostgresServer server;
    if (args.size() > uriAt) {
        if (!ParseLedgerSpec(args[uriAt], spec, error)) {
            std::fprintf(stderr, "%s\n", qPrintable(error));
            return 2;
        }
    } else if (PostgresServer::BinDir().isEmpty()) {
        std::printf("postgresql: not installed, not measured\n");
        return 0;
    } else if (!server.Start(error, true) || !server.CreateDatabase(QStringLiteral("bench"), error)
               || !ParseLedgerSpec(server.Uri(QStringLiteral("bench")), spec, error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    return Measure(QStringLiteral("postgresql"), spec, units, before) ? 0 : 1;
}
