// A station's leases on a shared PostgreSQL ledger: the lines hand out
// addresses from a local journal, a lease outlives a process killed while it
// held it, the lines go on while the server is gone and stop when the lease
// is used up, and through all of it no address is on two units.

#include <QtTest>

#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>

#include <cstdio>
#include <future>
#include <memory>
#include <set>

#include "ledger/LedgerSpec.h"
#include "ledger/MacLedger.h"
#include "ledger/MacSupply.h"
#include "ledger/SharedLedger.h"
#include "mac/DataPaths.h"
#include "tests/support/PostgresServer.h"
#include "tests/support/ProcessTestSupport.h"

namespace {

constexpr uint64_t kStart = 0x020000001000ull;
constexpr uint64_t kEnd = kStart + 4095;
constexpr int kPerUnit = 2;
const char *const kChildLedger = "FUSEMARK_JOURNAL_CHILD_LEDGER";
const char *const kChildStation = "FUSEMARK_JOURNAL_CHILD_STATION";
const char *const kChildHome = "FUSEMARK_JOURNAL_CHILD_HOME";

using Macs = QVector<uint64_t>;

QString Port()
{
    return QStringLiteral("ttyA");
}

UnitMacs TakeUnit(MacSupply &supply, int unit)
{
    return supply.Take(kStart, kEnd, Macs(kPerUnit, 0), Port(), unit);
}

// Settings and data in home, for this program and the child it runs.
void UseHome(const QString &home)
{
    qputenv("XDG_CONFIG_HOME", (home + QStringLiteral("/config")).toUtf8());
    qputenv("XDG_DATA_HOME", (home + QStringLiteral("/data")).toUtf8());
}

void Say(const QString &line)
{
    std::fputs(qPrintable(line + QLatin1Char('\n')), stdout);
    std::fflush(stdout);
}

QString Hex(const Macs &macs)
{
    QStringList hex;
    for (const uint64_t mac : macs)
        hex << QString::number(mac, 16);
    return hex.join(QLatin1Char(' '));
}

Macs FromHex(const QString &text)
{
    Macs macs;
    for (const QString &hex : text.split(QLatin1Char(' '), Qt::SkipEmptyParts))
        macs << hex.toULongLong(nullptr, 16);
    return macs;
}

// The child: two units written, a third reserved and never settled, then it
// waits to be killed holding its lease, most of it unused.
int RunChild()
{
    UseHome(qEnvironmentVariable(kChildHome));
    LedgerSpec spec;
    QString error;
    if (!ParseLedgerSpec(qEnvironmentVariable(kChildLedger), spec, error)) {
        Say(QStringLiteral("failed: ") + error);
        return 1;
    }
    auto shared = std::make_shared<SharedLedger>(spec, qEnvironmentVariable(kChildStation));
    MacSupply supply(shared);
    for (int unit = 1; unit <= 3; ++unit) {
        const UnitMacs taken = TakeUnit(supply, unit);
        if (!taken.ok) {
            Say(QStringLiteral("failed: ") + taken.message);
            return 1;
        }
        if (unit == 3) {
            Say(QStringLiteral("reserved ") + Hex(taken.macs));
            break;
        }
        supply.Settle(WriteFate::Acknowledged);
        if (!supply.Settled()) {
            Say(QStringLiteral("failed: ") + supply.Error());
            return 1;
        }
        Say(QStringLiteral("written ") + Hex(taken.macs));
    }
    Say(QStringLiteral("ready"));
    for (;;)
        QThread::sleep(1);
}

// The shared ledger's status of each address, as another connection reads it.
QStringList StatusesOf(const LedgerSpec &spec, const Macs &macs)
{
    MacLedger reader(spec, QStringLiteral("reader"));
    QVector<LedgerEntry> entries;
    if (!reader.Lookup(macs, entries))
        return {reader.Error()};
    QStringList statuses;
    for (const uint64_t mac : macs) {
        QString status = QStringLiteral("none");
        for (const LedgerEntry &entry : entries)
            if (entry.mac == mac)
                status = MacStatusName(entry.status);
        statuses << status;
    }
    return statuses;
}

int CountWith(const LedgerSpec &spec, MacStatus status)
{
    MacLedger reader(spec, QStringLiteral("reader"));
    QVector<LedgerEntry> entries;
    return reader.List({status}, entries) ? int(entries.size()) : -1;
}

bool AllDistinct(const Macs &macs)
{
    return std::set<uint64_t>(macs.cbegin(), macs.cend()).size() == size_t(macs.size());
}

} // namespace

class TstJournal : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_home;
    PostgresServer m_server;
    int m_databases = 0;

    bool FreshLedger(PostgresServer &server, LedgerSpec &spec)
    {
        QString error;
        const QString name = QStringLiteral("journal%1").arg(++m_databases);
        if (!server.CreateDatabase(name, error) || !ParseLedgerSpec(server.Uri(name), spec, error)) {
            qWarning("%s", qPrintable(error));
            return false;
        }
        return true;
    }

private slots:
    void initTestCase()
    {
        if (PostgresServer::BinDir().isEmpty())
            QSKIP("PostgreSQL is not installed");
        QVERIFY(m_home.isValid());
        // Not the test's usual home: a child run of this program empties
        // that one as it starts.
        UseHome(m_home.path());
        QString error;
        QVERIFY2(m_server.Start(error), qPrintable(error));
        // Small leases, so that the tests go through many of them.
        std::unique_ptr<QSettings> settings = OpenUserSettings();
        settings->setValue(QStringLiteral("ledger/leaseMin"), 8);
        settings->setValue(QStringLiteral("ledger/leaseMax"), 8);
        settings->sync();
    }

    // Lines of one station take their units' addresses from its leases,
    // the panel's count of addresses left holds the leases' unused ones, and
    // once the station ends the shared ledger holds every address taken as
    // its unit's fate left it, the unused ones given back.
    void linesReserveFromLeases()
    {
        LedgerSpec spec;
        QVERIFY(FreshLedger(m_server, spec));
        auto shared = std::make_shared<SharedLedger>(spec, QStringLiteral("lines"));
        QVERIFY(shared->Leases());
        const auto line = [&shared](int port) {
            MacSupply supply(shared);
            QPair<Macs, Macs> written; // acknowledged, no answer
            for (int unit = 1; unit <= 20; ++unit) {
                const UnitMacs taken = supply.Take(kStart, kEnd, Macs(kPerUnit, 0), QStringLiteral("tty%1").arg(port), unit);
                if (!taken.ok) {
                    qWarning("%s", qPrintable(taken.message));
                    return QPair<Macs, Macs>();
                }
                const bool answered = unit % 5 != 0;
                supply.Settle(answered ? WriteFate::Acknowledged : WriteFate::NoAnswer);
                (answered ? written.first : written.second) += taken.macs;
            }
            return supply.Settled() ? written : QPair<Macs, Macs>();
        };
        std::vector<std::future<QPair<Macs, Macs>>> lines;
        for (int port = 0; port < 3; ++port)
            lines.push_back(std::async(std::launch::async, line, port));
        Macs acknowledged;
        Macs uncertain;
        for (auto &done : lines) {
            const QPair<Macs, Macs> written = done.get();
            QCOMPARE(written.first.size() + written.second.size(), 20 * kPerUnit);
            acknowledged += written.first;
            uncertain += written.second;
        }
        const Macs all = acknowledged + uncertain;
        QVERIFY(AllDistinct(all));
        const uint64_t left = shared->Call(
            [](MacLedger &ledger) {
                uint64_t free = 0;
                return ledger.CountFree(kStart, kEnd, free) ? free : uint64_t(0);
            },
            false);
        QCOMPARE(left, kEnd - kStart + 1 - uint64_t(all.size()));

        shared.reset();
        QCOMPARE(StatusesOf(spec, acknowledged), QStringList(acknowledged.size(), QStringLiteral("written")));
        QCOMPARE(StatusesOf(spec, uncertain), QStringList(uncertain.size(), QStringLiteral("uncertain")));
        QCOMPARE(CountWith(spec, MacStatus::Reserved), 0);
    }

    // Units that hold addresses of their own with leases: one holding
    // addresses handed out before without a sure answer (by a run without
    // leases) takes them again; a typed address unused in the station's
    // lease is the station's to burn; a typed address on another unit is
    // refused naming the shared ledger, not the station's journal.
    void unitsWithAddressesOfTheirOwn()
    {
        LedgerSpec spec;
        QVERIFY(FreshLedger(m_server, spec));
        const QString station = QStringLiteral("held");
        Macs lost;
        {
            MacLedger earlier(spec, station);
            QCOMPARE(earlier.Reserve(kStart, kEnd, kPerUnit, Port(), lost), MacLedger::ReserveOutcome::Reserved);
            QVERIFY(earlier.Settle(lost, MacStatus::Uncertain));
        }
        auto shared = std::make_shared<SharedLedger>(spec, station);
        Macs written = lost;
        {
            MacSupply supply(shared);
            UnitMacs unit = supply.Take(kStart, kEnd, lost, Port(), 1);
            QVERIFY2(unit.ok && unit.adopted, qPrintable(unit.message));
            QCOMPARE(unit.macs, lost);
            supply.Settle(WriteFate::Acknowledged);

            unit = TakeUnit(supply, 2);
            QVERIFY2(unit.ok, qPrintable(unit.message));
            QCOMPARE(unit.macs, Macs({kStart + 2, kStart + 3}));
            written += unit.macs;
            supply.Settle(WriteFate::Acknowledged);

            unit = supply.TakeGiven({kStart + 5}, {0}, Port(), false, 3);
            QVERIFY2(unit.ok, qPrintable(unit.message));
            QCOMPARE(unit.macs, Macs{kStart + 5});
            written += unit.macs;
            supply.Settle(WriteFate::Acknowledged);

            unit = supply.TakeGiven({kStart + 2}, {0}, Port(), false, 4);
            QVERIFY(!unit.ok && unit.conflict);
            QVERIFY2(unit.message.contains(spec.Display()) && !unit.message.contains(QLatin1String(".sqlite")),
                     qPrintable(unit.message));
            QVERIFY2(supply.Settled(), qPrintable(supply.Error()));
        }
        shared.reset();
        QCOMPARE(StatusesOf(spec, written), QStringList(written.size(), QStringLiteral("written")));
        QCOMPARE(CountWith(spec, MacStatus::Reserved), 0);
    }

    // A process killed while it holds a lease, with units written and one
    // reserved: the next start of the station takes up its journal, brings
    // in what it settled, goes on with the same lease and counts the unit
    // left reserved as uncertain.
    void leaseOutlivesKilledProcess()
    {
        LedgerSpec spec;
        QVERIFY(FreshLedger(m_server, spec));
        const QString station = QStringLiteral("killed");
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromLatin1(kChildLedger), m_server.Uri(QStringLiteral("journal%1").arg(m_databases)));
        environment.insert(QString::fromLatin1(kChildStation), station);
        environment.insert(QString::fromLatin1(kChildHome), m_home.path());
        child.setProcessEnvironment(environment);
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QCoreApplication::applicationFilePath(), {});
        Macs written;
        Macs reserved;
        QString said;
        while (!said.contains(QLatin1String("ready\n")) && !said.contains(QLatin1String("failed"))) {
            QVERIFY2(child.waitForReadyRead(30000), qPrintable(said));
            said += QString::fromUtf8(child.readAll());
        }
        for (const QString &line : said.split(QLatin1Char('\n'))) {
            if (line.startsWith(QLatin1String("written ")))
                written += FromHex(line.mid(8));
            else if (line.startsWith(QLatin1String("reserved ")))
                reserved = FromHex(line.mid(9));
        }
        QVERIFY2(written.size() == 2 * kPerUnit && reserved.size() == kPerUnit, qPrintable(said));
        QVERIFY(SignalProcess(child, SIGKILL));
        FinishProcess(child);

        auto shared = std::make_shared<SharedLedger>(spec, station);
        Macs next;
        {
            MacSupply supply(shared);
            const UnitMacs unit = TakeUnit(supply, 4);
            QVERIFY2(unit.ok, qPrintable(unit.message));
            QVERIFY2(unit.note.contains(QLatin1String("uncertain now")), qPrintable(unit.note));
            next = unit.macs;
            supply.Settle(WriteFate::Acknowledged);
            QVERIFY2(supply.Settled(), qPrintable(supply.Error()));
        }
        // The same lease goes on (its first eight addresses, six of them
        // taken): its next addresses, not a new lease's.
        QCOMPARE(next, Macs({reserved.last() + 1, reserved.last() + 2}));
        shared.reset();
        QCOMPARE(StatusesOf(spec, written), QStringList(written.size(), QStringLiteral("written")));
        QCOMPARE(StatusesOf(spec, reserved), QStringList(reserved.size(), QStringLiteral("uncertain")));
        QCOMPARE(StatusesOf(spec, next), QStringList(next.size(), QStringLiteral("written")));
        QCOMPARE(CountWith(spec, MacStatus::Reserved), 0);
    }

    // The server stops: the line goes on from the lease and says once that
    // the ledger is unreachable and how many addresses are left; the lease
    // used up, a unit is refused for that reason. The server back, what the
    // line settled meanwhile reaches it and a new lease is taken, without a
    // restart; no address is on two units.
    void outageGoesOnFromTheLease()
    {
        PostgresServer server;
        QString error;
        QVERIFY2(server.Start(error), qPrintable(error));
        LedgerSpec spec;
        QVERIFY(FreshLedger(server, spec));
        auto shared = std::make_shared<SharedLedger>(spec, QStringLiteral("outage"));
        Macs all;
        Macs acknowledged;
        {
            MacSupply supply(shared);
            int number = 0;
            const auto take = [&] {
                const UnitMacs unit = TakeUnit(supply, ++number);
                if (unit.ok) {
                    all += unit.macs;
                    acknowledged += unit.macs;
                    supply.Settle(WriteFate::Acknowledged);
                }
                return unit;
            };
            UnitMacs unit = take();
            QVERIFY2(unit.ok, qPrintable(unit.message));
            QVERIFY(supply.Settled());

            server.Stop();
            QStringList notes;
            unit = take();
            QVERIFY2(unit.ok, qPrintable(unit.message));
            notes << unit.note;
            // What the line settled cannot be brought in: the keeper finds out.
            QTRY_VERIFY_WITH_TIMEOUT(shared->UnreachableSince().isValid(), 20000);
            for (int units = 0; units < 1000 && (unit = take()).ok; ++units)
                notes << unit.note;
            QVERIFY(!unit.ok);
            QVERIFY(unit.unavailable);
            QVERIFY2(unit.message.contains(QLatin1String("unreachable since"))
                         && unit.message.endsWith(QLatin1String(": 0 addresses left in this station's lease")),
                     qPrintable(unit.message));
            QVERIFY(!unit.message.contains(QLatin1String(PostgresServer::kPassword)));
            const QStringList told = notes.filter(QStringLiteral("unreachable since"));
            QCOMPARE(told.size(), 1);
            QVERIFY2(told.first().contains(QLatin1String("addresses left in this station's lease")),
                     qPrintable(told.first()));
            QVERIFY(supply.Settled());

            QVERIFY2(server.Resume(error), qPrintable(error));
            QTRY_VERIFY_WITH_TIMEOUT(!shared->UnreachableSince().isValid(), 20000);
            QTRY_COMPARE_WITH_TIMEOUT(StatusesOf(spec, acknowledged),
                                      QStringList(acknowledged.size(), QStringLiteral("written")), 20000);
            unit = take();
            QVERIFY2(unit.ok, qPrintable(unit.message));
            QVERIFY(unit.note.isEmpty());
            QVERIFY(supply.Settled());
        }
        shared.reset();
        QVERIFY(AllDistinct(all));
        QCOMPARE(StatusesOf(spec, all), QStringList(all.size(), QStringLiteral("written")));
        QCOMPARE(CountWith(spec, MacStatus::Reserved), 0);
    }
};

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (qEnvironmentVariableIsSet(kChildLedger))
        return RunChild();
    TstJournal test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_journal.moc"
