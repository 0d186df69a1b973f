// Leases on the shared ledger, on both of its back-ends (an SQLite file and
// a real PostgreSQL server started for this test), and PostgreSQL without a
// lock for the whole ledger.

#include <QtTest>

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <thread>

#include "ledger/LedgerSpec.h"
#include "ledger/MacLedger.h"
#include "tests/support/LedgerTestSupport.h"
#include "tests/support/PostgresServer.h"

namespace {

// 256 addresses, both ends included. The tests that reserve from several threads must fit in here,
// or their last calls no longer return Reserved.
constexpr uint64_t kStart = 0x020000000100ull;
constexpr uint64_t kEnd = 0x0200000001ffull;

using Macs = QVector<uint64_t>;
using Outcome = MacLedger::ReserveOutcome;

// Consecutive addresses in rising order: Seq(kStart + 2, 3) is kStart + 2, + 3 and + 4. A count of
// 0 gives an empty list.
Macs Seq(uint64_t from, int count)
{
    Macs macs;
    for (int i = 0; i < count; ++i)
        macs << from + uint64_t(i);
    return macs;
}

// An entry as a station's journal pushes it.
LedgerEntry Pushed(uint64_t mac, MacStatus status, const QString &port, int unit)
{
    // Station, reservation number and times are fixed, so two pushes built from the same arguments
    // are equal in every field. Tests that push these entries do it through a ledger opened as
    // station-a.
    LedgerEntry entry;
    entry.mac = mac;
    entry.status = status;
    entry.station = QStringLiteral("station-a");
    entry.port = port;
    entry.reservation = 7;
    entry.unit = unit;
    entry.reservedAt = QStringLiteral("2026-12-15T08:00:00.000Z");
    // A reserved entry has no settling time; it stays a null string.
    if (status != MacStatus::Reserved)
        entry.settledAt = QStringLiteral("2026-12-15T08:00:01.000Z");
    return entry;
}

// Every entry as a comparable line.
QStringList Entries(const LedgerSpec &spec)
{
    // An empty status list asks for entries of any status. If the read fails, the error text is
    // returned as the one line, so that the comparison in the test prints it.
    MacLedger reader(spec, QStringLiteral("reader"));
    QVector<LedgerEntry> entries;
    if (!reader.List({}, entries))
        return {reader.Error()};
    // The fields are parted by single spaces, and settleLeasedFurthestWins cuts out fields 3 and 4
    // (counted from 0), the port and the unit. A new field before them, or a station name with a
    // space, would shift that cut.
    QStringList lines;
    for (const LedgerEntry &e : entries)
        lines << QStringLiteral("%1 %2 %3 %4 %5 %6 %7")
                     .arg(QString::number(e.mac, 16), MacStatusName(e.status), e.station, e.port)
                     .arg(e.unit)
                     .arg(e.reservedAt, e.settledAt);
    return lines;
}

} // namespace

// init gives a test with data rows a new ledger in m_spec, on the back-end that the row's tag
// starts with. postgresNoGlobalLock has no rows and makes its ledger itself. The PostgreSQL server
// is started once for the whole run, and tests are kept apart by a database of their own.
class TstLeases : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    PostgresServer m_server;
    // True only once the server has started; until then FreshSpec refuses a PostgreSQL ledger and
    // prints m_postgresError.
    bool m_postgres = false;
    QString m_postgresError;
    // Counted up for each ledger made, on either back-end, so the names leases1, leases2 and so on
    // never repeat and no test meets an earlier one's entries.
    int m_databases = 0;
    LedgerSpec m_spec; // the running test's fresh ledger

    // Yields a spec for a ledger that has no tables yet. versionTwoLedger depends on that, as its
    // own CREATE TABLE statements would fail on a ledger already set up.
    bool FreshSpec(const QString &backend, LedgerSpec &spec)
    {
        QString error;
        const QString name = QStringLiteral("leases%1").arg(++m_databases);
        if (backend == QLatin1String("sqlite"))
            return ParseLedgerSpec(m_dir.filePath(name + QStringLiteral(".sqlite")), spec, error);
        if (!m_postgres) {
            qWarning("%s", qPrintable(m_postgresError));
            return false;
        }
        if (!m_server.CreateDatabase(name, error)) {
            qWarning("%s", qPrintable(error));
            return false;
        }
        return ParseLedgerSpec(m_server.Uri(name), spec, error);
    }

    // init goes by the row's tag and does not fetch the column, so a tag has to begin with the
    // back-end's name.
    static void AddBackends()
    {
        QTest::addColumn<QString>("backend");
        QTest::newRow("sqlite") << QStringLiteral("sqlite");
        QTest::newRow("postgresql") << QStringLiteral("postgresql");
    }

    // Runs plain SQL past MacLedger, to build a state that MacLedger itself would not write. The
    // first statement that fails stops the rest; those before it are not undone.
    static bool ExecOnLedger(const LedgerSpec &spec, const QStringList &statements)
    {
        const QString connection = QStringLiteral("test-statements");
        bool ok = false;
        {
            QSqlDatabase db = AddLedgerConnection(spec, connection);
            ok = db.open();
            QSqlQuery query(db);
            for (const QString &statement : statements) {
                if (ok && !query.exec(statement)) {
                    qWarning("%s", qPrintable(query.lastError().text()));
                    ok = false;
                }
            }
        }
        // db and query must be gone before this call, which is why they live in the block above:
        // Qt warns about a connection removed while still in use, and queries left on it stop
        // working.
        QSqlDatabase::removeDatabase(connection);
        return ok;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // Without PostgreSQL the run goes on: m_postgres stays false, the SQLite rows are tested
        // and init skips the others. An installed server that does not start is a failure instead,
        // and a failure here ends the whole run.
        if (PostgresServer::BinDir().isEmpty())
            return;
        m_postgres = m_server.Start(m_postgresError);
        QVERIFY2(m_postgres, qPrintable(m_postgresError));
    }

    void init()
    {
        // The tag is null in a test without data rows. The byte array is then empty, matches
        // neither back-end, and no ledger is made.
        const QByteArray row = QTest::currentDataTag();
        for (const char *backend : {"sqlite", "postgresql"}) {
            // A prefix is compared, not the whole tag, because settleLeasedFurthestWins has tags
            // such as "sqlite, leased, written".
            if (!row.startsWith(backend))
                continue;
            if (row.startsWith("postgresql") && PostgresServer::BinDir().isEmpty())
                QSKIP("PostgreSQL is not installed");
            QVERIFY(FreshSpec(QString::fromLatin1(backend), m_spec));
        }
    }

    // A ledger of version 2 is read as it is when only read (it holds no
    // lease), and brought up to date when written: its reservation numbers
    // go on past the highest it holds.
    void versionTwoLedger_data() { AddBackends(); }
    void versionTwoLedger()
    {
        // The version 2 tables are written out by hand and have to stay as they are when the
        // current schema changes. The one entry has reservation 130 and unit 4, the values that
        // the checks below build on.
        QVERIFY(ExecOnLedger(
            m_spec,
            {QStringLiteral("CREATE TABLE ledger_schema (version INTEGER NOT NULL)"),
             QStringLiteral("INSERT INTO ledger_schema (version) VALUES (2)"),
             QStringLiteral("CREATE TABLE mac_ranges (first_mac BIGINT NOT NULL, last_mac BIGINT NOT NULL, low_water "
                            "BIGINT NOT NULL, applied_at TEXT NOT NULL, applied_by TEXT NOT NULL, PRIMARY KEY "
                            "(first_mac, last_mac))"),
             QStringLiteral("CREATE TABLE macs (mac BIGINT NOT NULL PRIMARY KEY, status TEXT NOT NULL CHECK (status IN "
                            "('reserved', 'written', 'uncertain', 'released')), station TEXT NOT NULL, port TEXT NOT "
                            "NULL, reservation BIGINT NOT NULL, reserved_at TEXT NOT NULL, settled_at TEXT, unit "
                            "INTEGER)"),
             QStringLiteral("CREATE INDEX macs_status ON macs (status)"),
             QStringLiteral("INSERT INTO macs VALUES (%1, 'written', 'old', 'p', 130, '2026-01-01T00:00:00.000Z', "
                            "'2026-01-01T00:00:01.000Z', 4)")
                 .arg(kStart)}));
        {
            // The reader has to come before the writer: once the station below has reserved, the
            // ledger is no longer at version 2, and this would test nothing.
            MacLedger reader(m_spec, QStringLiteral("reader"));
            reader.SetReadOnly(true);
            // Starts with one element, so that the empty list checked below shows that Leases
            // cleared it and did not just leave it alone.
            QVector<LeaseInfo> leases{LeaseInfo()};
            QVERIFY2(reader.Leases(leases), qPrintable(reader.Error()));
            QVERIFY(leases.isEmpty());
            QVector<LedgerEntry> entries;
            QVERIFY2(reader.List({}, entries), qPrintable(reader.Error()));
            QCOMPARE(entries.size(), 1);
            QCOMPARE(entries[0].unit, 4);
        }
        MacLedger ledger(m_spec, QStringLiteral("station"));
        Macs macs;
        // kStart is already written, so this takes kStart + 1, under reservation 130 + 1 = 131. It
        // is not settled, yet the lease after it starts at kStart + 2: a reserved address is not
        // free either.
        QCOMPARE(ledger.Reserve(kStart, kEnd, 1, QStringLiteral("p"), macs), Outcome::Reserved);
        QVector<LedgerEntry> entries;
        QVERIFY(ledger.Lookup(macs, entries));
        QCOMPARE(entries.size(), 1);
        QCOMPARE(entries[0].reservation, qint64(131));
        qint64 lease = 0;
        QCOMPARE(ledger.TakeLease(kStart, kEnd, 3, QStringLiteral("station#1"), lease, macs), Outcome::Reserved);
        QCOMPARE(macs, Seq(kStart + 2, 3));
    }

    // Two holders leasing from the same range at once, and stations
    // reserving from it and from a range overlapping it meanwhile: no
    // address is in two hands, and every one handed out is held.
    void holdersNeverShare_data() { AddBackends(); }
    void holdersNeverShare()
    {
        // Together 2 * 10 * 9 + 2 * 10 * 2 = 220 addresses, which leaves 36 of the 256. With much
        // higher counts the range would run out and the threads would stop early.
        constexpr int kHolders = 2;
        constexpr int kStations = 2;
        constexpr int kRounds = 10;
        const LedgerSpec spec = m_spec;
        // Both lists get their full size before a thread starts and are not copied until all are
        // joined. Each thread writes its own slot without a lock; a resize or a detach would move
        // the slots under the others.
        QVector<Macs> got(kHolders + kStations);
        QVector<QString> errors(kHolders + kStations);
        std::vector<std::thread> threads;
        for (int h = 0; h < kHolders; ++h) {
            // The index is captured by value because the loop goes on changing it. A QVERIFY in
            // here would only return from the lambda, so a thread notes its error and stops, and
            // the checks follow after the join.
            threads.emplace_back([&, h] {
                MacLedger ledger(spec, QStringLiteral("station-%1").arg(h));
                for (int round = 0; round < kRounds; ++round) {
                    qint64 lease = 0;
                    Macs macs;
                    if (ledger.TakeLease(kStart, kEnd, 9, QStringLiteral("station-%1#1").arg(h), lease, macs)
                            != Outcome::Reserved
                        || lease <= 0 || macs.size() != 9) {
                        errors[h] = ledger.Error();
                        return;
                    }
                    got[h] += macs;
                }
            });
        }
        for (int s = kHolders; s < kHolders + kStations; ++s) {
            threads.emplace_back([&, s] {
                MacLedger ledger(spec, QStringLiteral("station-%1").arg(s));
                // Station 2 reserves from kStart and station 3 from kStart + 40, up to the same
                // end. The ledger therefore sees two different ranges that share addresses, and
                // may not treat them as independent.
                const uint64_t from = s % 2 ? kStart + 40 : kStart;
                for (int round = 0; round < kRounds; ++round) {
                    Macs macs;
                    // Settled at once, so that at the end "written" counts the stations' addresses
                    // and "reserved" the holders'.
                    if (ledger.Reserve(from, kEnd, 2, QStringLiteral("port"), macs) != Outcome::Reserved
                        || !ledger.Settle(macs, MacStatus::Written)) {
                        errors[s] = ledger.Error();
                        return;
                    }
                    got[s] += macs;
                }
            });
        }
        for (std::thread &thread : threads)
            thread.join();
        // Each thread's addresses are compared with those of the threads before it and join the
        // set afterwards. An address that one thread got twice passes that check, but makes the
        // set smaller than the total compared below.
        QSet<uint64_t> all;
        for (int i = 0; i < got.size(); ++i) {
            QVERIFY2(errors[i].isEmpty(), qPrintable(errors[i]));
            for (const uint64_t mac : got[i])
                QVERIFY2(!all.contains(mac), qPrintable(QString::number(mac, 16)));
            all += QSet<uint64_t>(got[i].begin(), got[i].end());
        }
        QCOMPARE(all.size(), kHolders * kRounds * 9 + kStations * kRounds * 2);
        const QStringList statuses = Statuses(spec);
        // As many ledger entries as addresses handed out: none was marked as held without reaching
        // a thread.
        QCOMPARE(statuses.size(), all.size());
        QCOMPARE(statuses.count(QStringLiteral("reserved")), kHolders * kRounds * 9);
        QCOMPARE(statuses.count(QStringLiteral("written")), kStations * kRounds * 2);
        MacLedger reader(spec, QStringLiteral("reader"));
        QVector<LeaseInfo> leases;
        QVERIFY2(reader.Leases(leases), qPrintable(reader.Error()));
        // Ten leases for each holder: a holder's new lease does not join its earlier ones, and
        // each still holds its own 9.
        QCOMPARE(leases.size(), kHolders * kRounds);
        for (const LeaseInfo &lease : leases) {
            QCOMPARE(lease.held, qint64(9));
            QCOMPARE(lease.holder, lease.station + QStringLiteral("#1"));
            // first and last are the range that was asked for, not the lowest and highest address
            // leased; they are the same for all twenty leases.
            QCOMPARE(lease.first, kStart);
            QCOMPARE(lease.last, kEnd);
        }
    }

    // A lease whose units were settled, then ended, gives its unused
    // addresses back, and the next lease starts at them; what the units
    // took stays as they left it. A range with fewer left than asked
    // leases what is left.
    void endedLeaseGivesBack_data() { AddBackends(); }
    void endedLeaseGivesBack()
    {
        MacLedger ledger(m_spec, QStringLiteral("station-a"));
        qint64 lease = 0;
        Macs macs;
        QCOMPARE(ledger.TakeLease(kStart, kEnd, 10, QStringLiteral("station-a#1"), lease, macs), Outcome::Reserved);
        QCOMPARE(macs, Seq(kStart, 10));
        // Of the ten leased, + 0 and + 5 become written and + 1 uncertain, which leaves 10 - 3 = 7
        // reserved. The pushed entry for + 2 is itself reserved and changes nothing in that count.
        QVERIFY2(ledger.SettleLeased({Pushed(kStart, MacStatus::Written, QStringLiteral("/dev/ttyA"), 1),
                                      Pushed(kStart + 1, MacStatus::Uncertain, QStringLiteral("/dev/ttyA"), 2),
                                      Pushed(kStart + 2, MacStatus::Reserved, QStringLiteral("/dev/ttyA"), 3),
                                      Pushed(kStart + 5, MacStatus::Written, QStringLiteral("/dev/ttyB"), 1)}),
                 qPrintable(ledger.Error()));
        QVector<LeaseInfo> leases;
        QVERIFY(ledger.Leases(leases));
        QCOMPARE(leases.size(), 1);
        // Still reserved under it: the one a unit holds and the six unused.
        QCOMPARE(leases[0].held, qint64(7));
        // The holder names what it did not use. Address + 2 is left out because a unit has it, and
        // it stays reserved after the lease has ended.
        Macs unused = Seq(kStart + 3, 2) + Seq(kStart + 6, 4);
        QVERIFY2(ledger.EndLease(lease, unused), qPrintable(ledger.Error()));
        QCOMPARE(Statuses(m_spec), QStringList({"written", "uncertain", "reserved", "released", "released", "written",
                                                 "released", "released", "released", "released"}));
        QVERIFY(ledger.Leases(leases));
        // The lease is no longer listed although + 2 is still reserved.
        QVERIFY(leases.isEmpty());
        // Set to true first, so that the false below must come from the call. RenewLease itself
        // returns true: asking worked, and the answer is that the lease is gone.
        bool held = true;
        QVERIFY(ledger.RenewLease(lease, held));
        QVERIFY(!held);

        // The next holder starts at the lowest given back.
        MacLedger other(m_spec, QStringLiteral("station-b"));
        qint64 next = 0;
        QCOMPARE(other.TakeLease(kStart, kEnd, 4, QStringLiteral("station-b#1"), next, macs), Outcome::Reserved);
        // The number of an ended lease is not used again, so a late call with the old number
        // cannot hit the new lease.
        QVERIFY(next > lease);
        // A lease takes the lowest free addresses and need not be in one piece: + 5 is written and
        // is passed over.
        QCOMPARE(macs, Macs({kStart + 3, kStart + 4, kStart + 6, kStart + 7}));
        // A plain reservation goes on after them.
        Macs reserved;
        QCOMPARE(other.Reserve(kStart, kEnd, 1, QStringLiteral("/dev/ttyC"), reserved), Outcome::Reserved);
        QCOMPARE(reserved, Macs{kStart + 8});

        // The rest of the range, fewer than asked: leased all the same.
        const uint64_t left = kEnd - (kStart + 9) + 1;
        // 247 addresses are left (256 less the first 9) and 252 are asked for. The outcome is
        // RangeUsedUp even though a lease is given, so a caller has to look at the addresses too.
        QCOMPARE(other.TakeLease(kStart, kEnd, int(left) + 5, QStringLiteral("station-b#1"), next, macs),
                 Outcome::RangeUsedUp);
        QCOMPARE(macs.size(), qsizetype(left));
        QCOMPARE(macs.constFirst(), kStart + 9);
        QVERIFY(next > 0);
        // The same outcome with nothing left: the list is emptied and the lease number set to 0,
        // which tells this case from the one before.
        QCOMPARE(other.TakeLease(kStart, kEnd, 1, QStringLiteral("station-b#1"), next, macs), Outcome::RangeUsedUp);
        QVERIFY(macs.isEmpty());
        QCOMPARE(next, qint64(0));
    }

    // A lease of many addresses goes to the ledger in statements of several
    // sizes: each address lands once, with its own entry, and the unused
    // ones given back in scattered runs are the next lease's first.
    void largeLease_data() { AddBackends(); }
    void largeLease()
    {
        constexpr int kCount = 1000;
        MacLedger ledger(m_spec, QStringLiteral("station-a"));
        qint64 lease = 0;
        Macs macs;
        // A range of 4096 of its own, as 1000 addresses do not fit between kStart and kEnd.
        QCOMPARE(ledger.TakeLease(kStart, kStart + 4095, kCount, QStringLiteral("station-a#1"), lease, macs),
                 Outcome::Reserved);
        QCOMPARE(macs, Seq(kStart, kCount));
        QVector<LedgerEntry> pushed;
        Macs unused;
        // In each four addresses the first two are written, the third is uncertain and the fourth
        // unused: 750 entries to push and 250 single addresses to give back, no two of them
        // adjacent. The unit i + 1 differs for each, so an entry that landed on the wrong address
        // shows.
        for (int i = 0; i < kCount; ++i) {
            if (i % 4 == 3) {
                unused << macs[i];
                continue;
            }
            pushed << Pushed(macs[i], i % 4 == 2 ? MacStatus::Uncertain : MacStatus::Written,
                             QStringLiteral("/dev/ttyA"), i + 1);
        }
        QVERIFY2(ledger.SettleLeased(pushed), qPrintable(ledger.Error()));
        QVERIFY2(ledger.EndLease(lease, unused), qPrintable(ledger.Error()));
        QVector<LedgerEntry> entries;
        QVERIFY(ledger.List({}, entries));
        QCOMPARE(entries.size(), kCount);
        // The entries come in rising order of address, so entry i belongs to macs[i]. An address
        // given back has unit 0, as no unit ever had it.
        for (int i = 0; i < kCount; ++i) {
            const MacStatus expected = i % 4 == 3 ? MacStatus::Released
                                       : i % 4 == 2 ? MacStatus::Uncertain
                                                    : MacStatus::Written;
            QCOMPARE(entries[i].mac, macs[i]);
            QCOMPARE(entries[i].status, expected);
            QCOMPARE(entries[i].unit, expected == MacStatus::Released ? 0 : i + 1);
        }
        // 300 is more than the 250 given back: those come first, then 50 never handed out, from
        // kStart + 1000 on.
        QCOMPARE(ledger.TakeLease(kStart, kStart + 4095, 300, QStringLiteral("station-a#1"), lease, macs),
                 Outcome::Reserved);
        QCOMPARE(Macs(macs.mid(0, 250)), unused);
        QCOMPARE(Macs(macs.mid(250)), Seq(kStart + kCount, 50));
    }

    // The journal's entries pushed to the shared ledger: the furthest
    // status wins (written is never made uncertain, nor uncertain reserved),
    // and a push made again changes nothing.
    void settleLeasedFurthestWins_data()
    {
        QTest::addColumn<QString>("backend");
        QTest::addColumn<MacStatus>("before");
        QTest::addColumn<MacStatus>("pushed");
        QTest::addColumn<MacStatus>("after");
        for (const char *backend : {"sqlite", "postgresql"}) {
            // Puts the back-end's name at the front of the tag, where init looks for it.
            const auto row = [&](const char *name, MacStatus before, MacStatus pushed, MacStatus after) {
                QTest::addRow("%s, %s", backend, name) << QString::fromLatin1(backend) << before << pushed << after;
            };
            row("leased, written", MacStatus::Reserved, MacStatus::Written, MacStatus::Written);
            row("leased, uncertain", MacStatus::Reserved, MacStatus::Uncertain, MacStatus::Uncertain);
            // Pushing "released" does not free a leased address; giving back goes through
            // EndLease.
            row("leased, released", MacStatus::Reserved, MacStatus::Released, MacStatus::Reserved);
            row("written, uncertain", MacStatus::Written, MacStatus::Uncertain, MacStatus::Written);
            row("written, reserved", MacStatus::Written, MacStatus::Reserved, MacStatus::Written);
            row("uncertain, reserved", MacStatus::Uncertain, MacStatus::Reserved, MacStatus::Uncertain);
            row("uncertain, written", MacStatus::Uncertain, MacStatus::Written, MacStatus::Written);
        }
    }

    void settleLeasedFurthestWins()
    {
        QFETCH(MacStatus, before);
        QFETCH(MacStatus, pushed);
        QFETCH(MacStatus, after);
        MacLedger ledger(m_spec, QStringLiteral("station-a"));
        qint64 lease = 0;
        Macs macs;
        QCOMPARE(ledger.TakeLease(kStart, kEnd, 2, QStringLiteral("station-a#1"), lease, macs), Outcome::Reserved);
        // TakeLease already leaves the address reserved. Any other starting status is reached by a
        // first push, as unit 1 on /dev/ttyA, so that its port and unit differ from those of the
        // push under test.
        if (before != MacStatus::Reserved)
            QVERIFY(ledger.SettleLeased({Pushed(kStart, before, QStringLiteral("/dev/ttyA"), 1)}));
        // The second address goes from reserved to written in every row. It shows that an entry
        // whose status loses does not hold up the rest of the same push.
        const QVector<LedgerEntry> push{Pushed(kStart, pushed, QStringLiteral("/dev/ttyB"), 2),
                                        Pushed(kStart + 1, MacStatus::Written, QStringLiteral("/dev/ttyB"), 2)};
        QVERIFY2(ledger.SettleLeased(push), qPrintable(ledger.Error()));
        const QStringList once = Entries(m_spec);
        QCOMPARE(Statuses(m_spec), QStringList({MacStatusName(after), QStringLiteral("written")}));
        // The port and unit are the pushed entry's where its status won.
        QCOMPARE(once[0].section(u' ', 3, 4), after == pushed ? QStringLiteral("/dev/ttyB 2")
                                              : before == MacStatus::Reserved ? QStringLiteral(" 0")
                                                                              : QStringLiteral("/dev/ttyA 1"));
        // Whole lines are compared, times included, so a repeated push may not even touch the
        // settling time.
        QVERIFY(ledger.SettleLeased(push));
        QCOMPARE(Entries(m_spec), once);
    }

    // An engineer's release of a station that will not come back: what its
    // leases still held becomes uncertain (never handed out again), what
    // it settled stays, other stations' leases go on, and the holder hears
    // that its lease is no longer held.
    void releasedLeaseLeavesUncertain_data() { AddBackends(); }
    void releasedLeaseLeavesUncertain()
    {
        MacLedger a(m_spec, QStringLiteral("station-a"));
        MacLedger b(m_spec, QStringLiteral("station-b"));
        qint64 leaseA = 0;
        qint64 leaseB = 0;
        Macs macs;
        // station-a gets + 0 to + 3 and station-b + 4 and + 5. One of station-a's is then written,
        // so its release has three left to make uncertain.
        QCOMPARE(a.TakeLease(kStart, kEnd, 4, QStringLiteral("station-a#1"), leaseA, macs), Outcome::Reserved);
        QCOMPARE(b.TakeLease(kStart, kEnd, 2, QStringLiteral("station-b#1"), leaseB, macs), Outcome::Reserved);
        QVERIFY(a.SettleLeased({Pushed(kStart, MacStatus::Written, QStringLiteral("/dev/ttyA"), 1)}));

        MacLedger engineer(m_spec, QStringLiteral("engineer"));
        int ended = 0;
        qint64 uncertain = 0;
        // The leases are found by the station's name, and the ledger used here is opened under
        // another name: the release needs nothing from the station itself.
        QVERIFY2(engineer.ReleaseLeases(QStringLiteral("station-a"), ended, uncertain), qPrintable(engineer.Error()));
        QCOMPARE(ended, 1);
        QCOMPARE(uncertain, qint64(3));
        QCOMPARE(Statuses(m_spec), QStringList({"written", "uncertain", "uncertain", "uncertain", "reserved", "reserved"}));
        bool held = true;
        // The holder learns of the release from held, not from a failed call.
        QVERIFY2(a.RenewLease(leaseA, held), qPrintable(a.Error()));
        QVERIFY(!held);
        QVERIFY(b.RenewLease(leaseB, held));
        QVERIFY(held);
        QVector<LeaseInfo> leases;
        QVERIFY(engineer.Leases(leases));
        QCOMPARE(leases.size(), 1);
        QCOMPARE(leases[0].lease, leaseB);
        // The station coming back after all gives nothing back of it.
        QVERIFY(a.EndLease(leaseA, Seq(kStart + 1, 3)));
        QCOMPARE(Statuses(m_spec), QStringList({"written", "uncertain", "uncertain", "uncertain", "reserved", "reserved"}));
        // Released again: nothing is left to release.
        QVERIFY(engineer.ReleaseLeases(QStringLiteral("station-a"), ended, uncertain));
        QCOMPARE(ended, 0);
        QCOMPARE(uncertain, qint64(0));
    }

    // PostgreSQL: a station holding its range's lock (inside a transaction
    // of several lines' work) keeps no station of another range waiting;
    // stations of one range, each on a connection of its own, never get
    // the same address nor the same reservation number.
    void postgresNoGlobalLock()
    {
        // init made no ledger for this test, as it has no data tag, so the check for PostgreSQL
        // and the ledger are both here.
        if (PostgresServer::BinDir().isEmpty())
            QSKIP("PostgreSQL is not installed");
        QVERIFY(FreshSpec(QStringLiteral("postgresql"), m_spec));
        // The first address after kEnd, so the two ranges have none in common.
        const uint64_t other = kEnd + 1;
        MacLedger holder(m_spec, QStringLiteral("station-a"));
        MacLedger elsewhere(m_spec, QStringLiteral("station-b"));
        Macs held;
        Macs there;
        Macs leased;
        qint64 lease = 0;
        // Both start as Failed, so that work that was never run does not pass for a success.
        Outcome reserved = Outcome::Failed;
        Outcome took = Outcome::Failed;
        // The second function works through another ledger while holder's transaction is still
        // open with its range locked. If that lock covered the whole ledger, elsewhere would wait
        // for a transaction that cannot end before elsewhere is done.
        holder.Together({[&] { holder.Reserve(kStart, kEnd, 1, QStringLiteral("p"), held); },
                         [&] {
                             reserved = elsewhere.Reserve(other, other + 99, 2, QStringLiteral("p"), there);
                             took = elsewhere.TakeLease(other, other + 99, 3, QStringLiteral("station-b#1"), lease,
                                                        leased);
                         }});
        QCOMPARE(reserved, Outcome::Reserved);
        QCOMPARE(took, Outcome::Reserved);
        QCOMPARE(held, Macs{kStart});
        QCOMPARE(there, Seq(other, 2));
        QCOMPARE(leased, Seq(other + 2, 3));

        // 6 * 30 = 180 addresses, and with the one that holder reserved 181 of the 256.
        constexpr int kThreads = 6;
        constexpr int kUnits = 30;
        QVector<Macs> got(kThreads);
        QVector<QSet<qint64>> numbers(kThreads);
        QVector<QString> errors(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                MacLedger ledger(m_spec, QStringLiteral("station-%1").arg(t));
                // Threads 0 and 3 start at kStart + 20, the others at kStart, so this too mixes
                // two overlapping ranges.
                const uint64_t from = t % 3 == 0 ? kStart + 20 : kStart;
                for (int unit = 0; unit < kUnits; ++unit) {
                    Macs macs;
                    if (ledger.Reserve(from, kEnd, 1, QStringLiteral("port"), macs) != Outcome::Reserved) {
                        errors[t] = ledger.Error();
                        return;
                    }
                    got[t] += macs;
                }
                // Reserve does not return the reservation number, so each thread reads the numbers
                // of its addresses back from the ledger.
                QVector<LedgerEntry> entries;
                if (!ledger.Lookup(got[t], entries))
                    errors[t] = ledger.Error();
                for (const LedgerEntry &entry : entries)
                    numbers[t] << entry.reservation;
            });
        }
        for (std::thread &thread : threads)
            thread.join();
        // Starts with the address holder reserved above, which no thread may get.
        QSet<uint64_t> all{kStart};
        QSet<qint64> allNumbers;
        for (int t = 0; t < kThreads; ++t) {
            QVERIFY2(errors[t].isEmpty(), qPrintable(errors[t]));
            // 30 different numbers for 30 calls: no two reservations of one thread share a number.
            // The check on allNumbers does the same across threads.
            QCOMPARE(numbers[t].size(), kUnits);
            for (const uint64_t mac : got[t])
                QVERIFY2(!all.contains(mac), qPrintable(QString::number(mac, 16)));
            all += QSet<uint64_t>(got[t].begin(), got[t].end());
            QVERIFY(!allNumbers.intersects(numbers[t]));
            allNumbers += numbers[t];
        }
        // Also catches an address given twice to one thread, which the check against the earlier
        // threads does not see.
        QCOMPARE(all.size(), 1 + kThreads * kUnits);
    }
};

// Runs without a GUI but still creates a QCoreApplication, which Qt SQL needs to load its database
// drivers.
QTEST_GUILESS_MAIN(TstLeases)
#include "tst_leases.moc"
