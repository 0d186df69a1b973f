// The MAC ledger on both of its back-ends: an SQLite file and a real
// PostgreSQL server started for this test.

#include <QtTest>

#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSettings>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <cerrno>
#include <cstring>
#include <future>
#include <memory>
#include <thread>
#include <unistd.h>

#include "ledger/LedgerExport.h"
#include "ledger/LedgerService.h"
#include "ledger/LedgerSpec.h"
#include "ledger/MacLedger.h"
#include "ledger/MacSupply.h"
#include "ledger/UnitMacs.h"
#include "mac/DataPaths.h"
#include "tests/support/LedgerUriTestSupport.h"
#include "tests/support/LedgerTestSupport.h"
#include "tests/support/PostgresServer.h"
#include "tests/support/SilentServer.h"

Q_DECLARE_METATYPE(MacStatus)

namespace {

constexpr uint64_t kStart = 0x020000000010ull;
constexpr uint64_t kEnd = 0x02000000001full;

using Macs = QVector<uint64_t>;

Macs Seq(uint64_t from, int count)
{
    Macs macs;
    for (int i = 0; i < count; ++i)
        macs << from + uint64_t(i);
    return macs;
}


} // namespace

class TstLedger : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    PostgresServer m_server;
    bool m_postgres = false;
    QString m_postgresError;
    int m_databases = 0;

    // A ledger nobody has used yet on the given back-end.
    bool FreshSpec(const QString &backend, LedgerSpec &spec)
    {
        QString error;
        const QString name = QStringLiteral("ledger%1").arg(++m_databases);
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

    void AddBackends()
    {
        QTest::addColumn<QString>("backend");
        QTest::newRow("sqlite") << QStringLiteral("sqlite");
        QTest::newRow("postgresql") << QStringLiteral("postgresql");
    }

    // The fresh ledger of the running test, for the tests run on both back-ends.
    LedgerSpec m_spec;

    // A server of the test's own, which the test may stop and start again,
    // with a ledger database on it.
    static bool ServerOfItsOwn(PostgresServer &server, LedgerSpec &spec, QString &error)
    {
        return server.Start(error) && server.CreateDatabase(QStringLiteral("macs"), error)
               && ParseLedgerSpec(server.Uri(QStringLiteral("macs")), spec, error);
    }

    // Runs statements on the ledger through a connection of the test's own.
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
        QSqlDatabase::removeDatabase(connection);
        return ok;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // The ledger as a station uses it without leases, PostgreSQL's too;
        // the leases' journal has tests of its own (tst_journal).
        std::unique_ptr<QSettings> settings = OpenUserSettings();
        settings->setValue(QStringLiteral("ledger/leases"), QStringLiteral("off"));
        settings->sync();
        if (PostgresServer::BinDir().isEmpty())
            return;
        m_postgres = m_server.Start(m_postgresError);
        QVERIFY2(m_postgres, qPrintable(m_postgresError));
    }

    // A row named after a back-end gets a ledger of its own on it; the
    // PostgreSQL rows are skipped only where PostgreSQL is not installed.
    void init()
    {
        const QByteArray row = QTest::currentDataTag();
        for (const char *backend : {"sqlite", "postgresql"}) {
            if (!row.startsWith(backend))
                continue;
            if (row.startsWith("postgresql") && PostgresServer::BinDir().isEmpty())
                QSKIP("PostgreSQL is not installed");
            QVERIFY(FreshSpec(QString::fromLatin1(backend), m_spec));
        }
    }

    // Names as the list shows them: nothing that could steer a terminal or
    // pass for another name reaches it as it is; ordinary text, accents and
    // emoji included, stays as it is. The JSON form of the same names reads
    // back as the names themselves and holds no control character.
    void namesShownEscaped_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("shown");
        QTest::newRow("plain") << "line-3 /dev/ttyUSB0" << "line-3 /dev/ttyUSB0";
        QTest::newRow("accents and emoji") << QString::fromUtf8("Zürich \xF0\x9F\x98\x80") << QString::fromUtf8("Zürich \xF0\x9F\x98\x80");
        QTest::newRow("escape sequence") << "a\x1b[2Jb" << "a\\x1b[2Jb";
        QTest::newRow("bell, tab, line feed") << "\x07\t\n" << "\\x07\\x09\\x0a";
        QTest::newRow("DEL and C1 CSI") << QStringView(u"x\u007f\u009by").toString() << "x\\x7f\\x9by";
        QTest::newRow("right-to-left override") << QStringView(u"abc\u202Egpj.exe").toString() << "abc\\u{202e}gpj.exe";
        QTest::newRow("line separator") << QStringView(u"a\u2028b").toString() << "a\\u{2028}b";
        QTest::newRow("lone surrogate") << QString(QChar(0xD800)) << "\\u{d800}";
        QTest::newRow("backslash") << "C:\\x1b" << "C:\\\\x1b";
    }

    void namesShownEscaped()
    {
        QFETCH(QString, name);
        QFETCH(QString, shown);
        QCOMPARE(VisibleText(name), shown);
        if (name.contains(QChar(0xD800)))
            return; // not text JSON can carry
        const QByteArray json = "[" + JsonString(name) + "]";
        QJsonParseError error{};
        QCOMPARE(QJsonDocument::fromJson(json, &error).array().at(0).toString(), name);
        QCOMPARE(error.error, QJsonParseError::NoError);
        const QString text = QString::fromUtf8(json);
        QVERIFY2(std::none_of(text.cbegin(), text.cend(), [](QChar c) { return c.category() == QChar::Other_Control; }),
                 json.constData());
    }

    void specs_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("postgres");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("database");
        QTest::addColumn<QString>("display"); // or the error, when it fails
        QTest::addColumn<bool>("ok");

        QTest::newRow("full uri") << "postgresql://line:s3cret@db.example:5433/macs" << true << "db.example" << 5433
                                  << "line" << "s3cret" << "macs" << "postgresql://line@db.example:5433/macs" << true;
        QTest::newRow("short scheme, no password, default port")
            << "postgres://line@10.0.0.5/macs" << true << "10.0.0.5" << -1 << "line" << "" << "macs"
            << "postgresql://line@10.0.0.5/macs" << true;
        QTest::newRow("escaped password with @ and /")
            << "postgresql://line:p%40ss%2Fw0rd@host/macs" << true << "host" << -1 << "line" << "p@ss/w0rd" << "macs"
            << "postgresql://line@host/macs" << true;
        QTest::newRow("ipv6 host") << "postgresql://line@[::1]:5432/macs" << true << "::1" << 5432 << "line" << ""
                                   << "macs" << "postgresql://line@[::1]:5432/macs" << true;
        QTest::newRow("socket folder and options")
            << "postgresql://%2Frun%2Fpostgresql/macs?sslmode=disable&connect_timeout=2" << true << "/run/postgresql"
            << -1 << "" << "" << "macs" << "postgresql://%2Frun%2Fpostgresql/macs?sslmode=disable&connect_timeout=2"
            << true;
        QTest::newRow("password as parameter") << "postgresql://line@host/macs?password=hush" << true << "host" << -1
                                               << "line" << "hush" << "macs" << "postgresql://line@host/macs" << true;
        QTest::newRow("file path") << "/srv/line/ledger.sqlite" << false << "" << -1 << "" << "" << ""
                                   << "/srv/line/ledger.sqlite" << true;
        QTest::newRow("empty") << "  " << false << "" << -1 << "" << "" << "" << "no ledger named" << false;
        QTest::newRow("other scheme") << "mysql://root:pw@host/db" << false << "" << -1 << "" << "" << ""
                                      << "a file path or a URI that starts postgresql://" << false;
        QTest::newRow("bad port") << "postgresql://line:pw@host:99999/macs" << false << "" << -1 << "" << "" << ""
                                  << "port must be a number from 1 to 65535" << false;
        QTest::newRow("option value with @ and a blank")
            << "postgresql://line@host/macs?application_name=a%40b" << true << "host" << -1 << "line" << "" << "macs"
            << "postgresql://line@host/macs?application_name=a%40b" << true;
        QTest::newRow("file whose name holds @") << "/srv/line/macs@2026.sqlite" << false << "" << -1 << "" << ""
                                                 << "" << "/srv/line/macs@2026.sqlite" << true;
        QTest::newRow("several hosts") << "postgresql://line@a,b/macs" << false << "" << -1 << "" << "" << ""
                                       << "several hosts" << false;
        QTest::newRow("unknown parameter") << "postgresql://line@host/macs?sslpassword=x" << false << "" << -1 << ""
                                           << "" << "" << "a parameter that Fusemark does not pass on" << false;
        QTest::newRow("parameter that would split the options")
            << "postgresql://line@host/macs?application_name=a%20b" << false << "" << -1 << "" << "" << ""
            << "holds a blank" << false;
        QTest::newRow("bad escape in the password") << "postgresql://line:pw%zz@host/macs" << false << "" << -1 << ""
                                                    << "" << "" << "without two hex digits" << false;
    }

    void specs()
    {
        QFETCH(QString, text);
        QFETCH(bool, ok);
        QFETCH(QString, display);
        LedgerSpec spec;
        QString error;
        QCOMPARE(ParseLedgerSpec(text, spec, error), ok);
        if (!ok) {
            QVERIFY2(error.contains(display), qPrintable(error));
            QVERIFY(!error.contains(QLatin1String("pw")) || text.startsWith(QLatin1String("mysql")));
            return;
        }
        QTEST(spec.kind == LedgerSpec::Postgres, "postgres");
        QTEST(spec.host, "host");
        QTEST(spec.port, "port");
        QTEST(spec.user, "user");
        QTEST(spec.password, "password");
        QTEST(spec.database, "database");
        QCOMPARE(spec.Display(), display);
        if (!spec.password.isEmpty())
            QVERIFY(!spec.Display().contains(spec.password));
        // What is shown and kept reads back as the same ledger.
        LedgerSpec again;
        QVERIFY2(ParseLedgerSpec(display, again, error), qPrintable(error));
        QCOMPARE(again.Display(), display);
        QCOMPARE(again.host, spec.host);
        QCOMPARE(again.options, spec.options);
    }

    // No part of a password comes out of the parser's error, the ledger's
    // display form or the reason a connection failed; a URI libpq would read
    // otherwise than it looks is refused.
    void hostileUris_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("secret");
        QTest::addColumn<bool>("parses");
        for (const HostileLedgerUri &uri : HostileLedgerUris())
            QTest::newRow(uri.name) << uri.text << uri.secret << uri.parses;
    }

    void hostileUris()
    {
        QFETCH(QString, text);
        QFETCH(QString, secret);
        QFETCH(bool, parses);
        LedgerSpec spec;
        QString error;
        QCOMPARE(ParseLedgerSpec(text, spec, error), parses);
        QCOMPARE(ShownPartOf(error, secret), QString());
        if (!parses) {
            QVERIFY(!error.isEmpty());
            QVERIFY(spec.password.isEmpty() && spec.path.isEmpty());
            return;
        }
        QCOMPARE(spec.password, secret);
        QCOMPARE(spec.host, QStringLiteral("/nonexistent-fusemark-socket"));
        QCOMPARE(ShownPartOf(spec.Display(), secret), QString());
        MacLedger ledger(spec, QStringLiteral("station"));
        QVERIFY(!ledger.Open());
        QVERIFY2(ledger.Error().contains(QLatin1String("cannot connect")), qPrintable(ledger.Error()));
        QVERIFY2(ShownPartOf(ledger.Error(), secret).isEmpty(), qPrintable(ledger.Error()));
    }

    // What becomes of an address after its unit decides whether any station
    // may hand it out again: only a released one comes back.
    void fateDecidesReuse_data()
    {
        QTest::addColumn<QString>("backend");
        QTest::addColumn<int>("fate"); // -1: never settled, as after a crash
        QTest::addColumn<bool>("reused");
        for (const char *backend : {"sqlite", "postgresql"}) {
            const auto row = [&](const char *fate, int value, bool reused) {
                QTest::addRow("%s, %s", backend, fate) << QString::fromLatin1(backend) << value << reused;
            };
            row("left reserved", -1, false);
            row("written", int(MacStatus::Written), false);
            row("uncertain", int(MacStatus::Uncertain), false);
            row("released", int(MacStatus::Released), true);
        }
    }

    void fateDecidesReuse()
    {
        QFETCH(int, fate);
        QFETCH(bool, reused);
        const LedgerSpec &spec = m_spec;
        Macs first;
        {
            MacLedger ledger(spec, QStringLiteral("station-a"));
            QCOMPARE(ledger.Reserve(kStart, kEnd, 2, QStringLiteral("/dev/ttyA"), first), MacLedger::ReserveOutcome::Reserved);
            QCOMPARE(first, Seq(kStart, 2));
            if (fate >= 0)
                QVERIFY2(ledger.Settle(first, MacStatus(fate)), qPrintable(ledger.Error()));
        }
        // Another station, after the first has gone: a restart changes nothing.
        MacLedger other(spec, QStringLiteral("station-b"));
        Macs free;
        QVERIFY2(other.ApplyRange(kStart, kEnd, 2, free), qPrintable(other.Error()));
        QCOMPARE(free, reused ? Seq(kStart, 2) : Seq(kStart + 2, 2));
        Macs next;
        QCOMPARE(other.Reserve(kStart, kEnd, 3, QStringLiteral("/dev/ttyB"), next), MacLedger::ReserveOutcome::Reserved);
        QCOMPARE(next, reused ? Seq(kStart, 3) : Seq(kStart + 2, 3));
        QVector<LedgerEntry> entries;
        QVERIFY(other.Lookup(first, entries));
        QCOMPARE(entries.size(), 2);
        QCOMPARE(entries.first().station, reused ? QStringLiteral("station-b") : QStringLiteral("station-a"));
    }

    // A released address in the middle is handed out before the addresses
    // above it; a late acknowledgement settles an address made uncertain
    // meanwhile, and nothing comes after written.
    void releasedHoleAndLateSettle_data() { AddBackends(); }
    void releasedHoleAndLateSettle()
    {
        const LedgerSpec &spec = m_spec;
        MacLedger ledger(spec, QStringLiteral("station"));
        Macs a, b, c;
        QCOMPARE(ledger.Reserve(kStart, kEnd, 2, QStringLiteral("p"), a), MacLedger::ReserveOutcome::Reserved);
        QCOMPARE(ledger.Reserve(kStart, kEnd, 2, QStringLiteral("p"), b), MacLedger::ReserveOutcome::Reserved);
        QVERIFY(ledger.Settle(a, MacStatus::Written));
        QVERIFY(ledger.Settle(b, MacStatus::Released));
        // The written pair stays written whatever comes late for it.
        QVERIFY(ledger.Settle(a, MacStatus::Released));
        QCOMPARE(ledger.Reserve(kStart, kEnd, 3, QStringLiteral("p"), c), MacLedger::ReserveOutcome::Reserved);
        QCOMPARE(c, Macs({kStart + 2, kStart + 3, kStart + 4}));
        QVector<LedgerEntry> written;
        QVERIFY(ledger.List({MacStatus::Written}, written));
        QCOMPARE(written.size(), 2);
        QCOMPARE(written.first().mac, kStart);
    }

    // A report's walk over more entries than one page holds: every entry
    // once, ascending, however the database pages and filters them; a
    // status asked twice counts once; a visit that stops ends the walk,
    // which is no failure.
    void walkAcrossPages_data() { AddBackends(); }
    void walkAcrossPages()
    {
        constexpr int kCount = 10000;
        MacLedger ledger(m_spec, QStringLiteral("station"));
        Macs free;
        QVERIFY2(ledger.ApplyRange(kStart, kStart + kCount - 1, 1, free), qPrintable(ledger.Error()));
        QVERIFY(ExecOnLedger(m_spec, {QStringLiteral(
                                         "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < %1)"
                                         " INSERT INTO macs (mac, status, station, port, reservation, reserved_at)"
                                         " SELECT %2 + i, CASE i % 3 WHEN 0 THEN 'written' WHEN 1 THEN 'uncertain'"
                                         " ELSE 'released' END, 's', 'p', i, 't' FROM n")
                                         .arg(kCount - 1)
                                         .arg(kStart)}));
        const auto walk = [&](const QVector<MacStatus> &statuses, int stopAfter, Macs &macs) {
            macs.clear();
            return ledger.ForEachEntry(statuses, [&](const LedgerEntry &entry) {
                macs << entry.mac;
                return macs.size() != stopAfter;
            });
        };
        Macs macs;
        QVERIFY2(walk({}, 0, macs), qPrintable(ledger.Error()));
        QCOMPARE(macs, Seq(kStart, kCount));
        QVERIFY(walk({MacStatus::Released, MacStatus::Uncertain, MacStatus::Released}, 0, macs));
        QCOMPARE(macs.size(), kCount / 3 * 2);
        QVERIFY(std::all_of(macs.cbegin(), macs.cend(), [](uint64_t mac) { return (mac - kStart) % 3 != 0; }));
        QVERIFY(std::is_sorted(macs.cbegin(), macs.cend()));
        QVector<LedgerEntry> uncertain;
        QVERIFY(ledger.List({MacStatus::Uncertain}, uncertain));
        QCOMPARE(uncertain.size(), kCount / 3);
        QCOMPARE(uncertain.last().mac, kStart + kCount - 3);
        QVERIFY(walk({}, 5000, macs));
        QCOMPARE(macs, Seq(kStart, 5000));
    }

    // A line's supply around a unit that holds addresses handed out before
    // without a sure answer: the unit takes them again and the addresses
    // reserved ahead wait for the next unit; refused after all, it leaves
    // them uncertain (it holds them), never free. Addresses a unit never
    // sent go to the next unit, and what is left unused when the line ends
    // is free again.
    void supplyAroundHeldAddresses_data() { AddBackends(); }
    void supplyAroundHeldAddresses()
    {
        const QString port = QStringLiteral("/dev/ttyA");
        Macs lost;
        {
            MacLedger earlier(m_spec, QStringLiteral("station"));
            QCOMPARE(earlier.Reserve(kStart, kEnd, 2, port, lost), MacLedger::ReserveOutcome::Reserved);
            QVERIFY(earlier.Settle(lost, MacStatus::Uncertain));
        }
        MacSupply supply(m_spec, QStringLiteral("station"));
        supply.ReserveAhead(kStart, kEnd, 2, port);
        UnitMacs unit = supply.Take(kStart, kEnd, lost, port);
        QVERIFY2(unit.ok && unit.adopted, qPrintable(unit.message));
        QCOMPARE(unit.macs, lost);
        supply.Settle(WriteFate::NotSent);
        QVERIFY2(supply.Settled(), qPrintable(supply.Error()));

        unit = supply.Take(kStart, kEnd, Macs(2, 0), port);
        QVERIFY(unit.ok && !unit.adopted);
        QCOMPARE(unit.macs, Seq(kStart + 2, 2));
        supply.SettleAndReserveAhead(WriteFate::NotSent, kStart, kEnd, 2, port);
        unit = supply.Take(kStart, kEnd, Macs(2, 0), port);
        QCOMPARE(unit.macs, Seq(kStart + 2, 2));
        supply.SettleAndReserveAhead(WriteFate::Acknowledged, kStart, kEnd, 2, port);
        QVERIFY2(supply.ReleaseUnused(), qPrintable(supply.Error()));

        QCOMPARE(Statuses(m_spec), QStringList({"uncertain", "uncertain", "written", "written", "released", "released"}));
    }

    // A station that reserves again at a port it left reservations at (its
    // run ended before their outcome was known) makes them uncertain; other
    // ports and other stations keep theirs.
    void orphansBecomeUncertain_data() { AddBackends(); }
    void orphansBecomeUncertain()
    {
        const LedgerSpec &spec = m_spec;
        Macs crashed, otherPort, otherStation, next;
        {
            MacLedger a(spec, QStringLiteral("a"));
            MacLedger b(spec, QStringLiteral("b"));
            QCOMPARE(a.Reserve(kStart, kEnd, 2, QStringLiteral("/dev/ttyA"), crashed), MacLedger::ReserveOutcome::Reserved);
            QCOMPARE(a.Reserve(kStart, kEnd, 1, QStringLiteral("/dev/ttyB"), otherPort), MacLedger::ReserveOutcome::Reserved);
            QCOMPARE(b.Reserve(kStart, kEnd, 1, QStringLiteral("/dev/ttyA"), otherStation), MacLedger::ReserveOutcome::Reserved);
        }
        MacLedger restarted(spec, QStringLiteral("a"));
        QCOMPARE(restarted.Reserve(kStart, kEnd, 1, QStringLiteral("/dev/ttyA"), next), MacLedger::ReserveOutcome::Reserved);
        QCOMPARE(restarted.OrphansSettled(), 2);
        QCOMPARE(next, Macs{kStart + 4});
        QCOMPARE(Statuses(spec), QStringList({"uncertain", "uncertain", "reserved", "reserved", "reserved"}));
    }

    // A ledger made before reservations were numbered through an index
    // gets it when it is opened, and goes on where it was.
    void ledgerMadeBeforeGoesOn_data() { AddBackends(); }
    void ledgerMadeBeforeGoesOn()
    {
        Macs first, next;
        {
            MacLedger before(m_spec, QStringLiteral("station"));
            QCOMPARE(before.Reserve(kStart, kEnd, 2, QStringLiteral("p"), first), MacLedger::ReserveOutcome::Reserved);
        }
        QVERIFY(ExecOnLedger(m_spec, {QStringLiteral("DROP INDEX macs_reservation")}));
        MacLedger ledger(m_spec, QStringLiteral("station"));
        QCOMPARE(ledger.Reserve(kStart, kEnd, 2, QStringLiteral("q"), next), MacLedger::ReserveOutcome::Reserved);
        QCOMPARE(next, Seq(kStart + 2, 2));
        QVector<LedgerEntry> entries;
        QVERIFY(ledger.Lookup({first.first(), next.first()}, entries));
        QCOMPARE(entries.size(), 2);
        QCOMPARE(entries[1].reservation, entries[0].reservation + 1);
        QVERIFY(ExecOnLedger(m_spec, {QStringLiteral("DROP INDEX macs_reservation")}));
    }

    // A ledger of the first version (no unit numbers) is read as it is by a
    // station that may only read it, and brought up to date, rows kept, by
    // one that writes: its old addresses are of no known unit, new ones get
    // theirs, and it is of the version this program makes.
    void versionOneLedgerMigrates_data() { AddBackends(); }
    void versionOneLedgerMigrates()
    {
        QVERIFY(ExecOnLedger(
            m_spec,
            {QStringLiteral("CREATE TABLE ledger_schema (version INTEGER NOT NULL)"),
             QStringLiteral("INSERT INTO ledger_schema (version) VALUES (1)"),
             QStringLiteral("CREATE TABLE mac_ranges (first_mac BIGINT NOT NULL, last_mac BIGINT NOT NULL, low_water "
                            "BIGINT NOT NULL, applied_at TEXT NOT NULL, applied_by TEXT NOT NULL, PRIMARY KEY "
                            "(first_mac, last_mac))"),
             QStringLiteral("CREATE TABLE macs (mac BIGINT NOT NULL PRIMARY KEY, status TEXT NOT NULL CHECK (status IN "
                            "('reserved', 'written', 'uncertain', 'released')), station TEXT NOT NULL, port TEXT NOT "
                            "NULL, reservation BIGINT NOT NULL, reserved_at TEXT NOT NULL, settled_at TEXT)"),
             QStringLiteral("CREATE INDEX macs_status ON macs (status)"),
             QStringLiteral("INSERT INTO macs VALUES (%1, 'written', 'old', 'p', 130, '2026-01-01T00:00:00.000Z', "
                            "'2026-01-01T00:00:01.000Z')")
                 .arg(kStart)}));
        QVector<LedgerEntry> entries;
        {
            MacLedger reader(m_spec, QStringLiteral("reader"));
            reader.SetReadOnly(true);
            QVERIFY2(reader.List({}, entries), qPrintable(reader.Error()));
            QCOMPARE(entries.size(), 1);
            QCOMPARE(entries[0].unit, 0);
            // And taken into another ledger as it is.
            LedgerSpec other;
            QVERIFY(FreshSpec(QStringLiteral("sqlite"), other));
            MacLedger into(other, QStringLiteral("station"));
            ImportReport report;
            QVERIFY2(into.ImportFrom(reader, report), qPrintable(into.Error()));
            QCOMPARE(report.taken, qint64(1));
        }
        MacLedger ledger(m_spec, QStringLiteral("station"));
        Macs macs;
        QCOMPARE(ledger.Reserve(kStart, kEnd, 1, QStringLiteral("p"), macs, 7), MacLedger::ReserveOutcome::Reserved);
        QCOMPARE(macs, Macs{kStart + 1});
        QVERIFY(ledger.List({}, entries));
        QCOMPARE(entries.size(), 2);
        QCOMPARE(entries[0].station, QStringLiteral("old"));
        QCOMPARE(entries[0].status, MacStatus::Written);
        QCOMPARE(entries[0].reservation, qint64(130));
        QCOMPARE(entries[0].unit, 0);
        QCOMPARE(entries[1].unit, 7);
        // The version is the one this program makes: a ledger it makes anew
        // reads the same.
        const QString connection = QStringLiteral("schema-version");
        int version = 0;
        {
            QSqlDatabase db = AddLedgerConnection(m_spec, connection);
            QVERIFY(db.open());
            QSqlQuery query(db);
            QVERIFY(query.exec(QStringLiteral("SELECT version FROM ledger_schema")) && query.next());
            version = query.value(0).toInt();
        }
        QSqlDatabase::removeDatabase(connection);
        QCOMPARE(version, 4);
    }

    // Every way a unit takes addresses keeps its number with them: reserved
    // for it, reserved ahead for it, reserved ahead for the unit expected
    // next and taken by a later one (which writes its own), typed, held
    // again. A list shows them, and an export writes none where none is
    // known (another ledger's addresses taken in).
    void unitNumbersKept_data() { AddBackends(); }
    void unitNumbersKept()
    {
        const QString port = QStringLiteral("/dev/ttyA");
        const auto shared = std::make_shared<SharedLedger>(m_spec, QStringLiteral("station"));
        {
            MacSupply supply(shared);
            supply.ReserveAhead(kStart, kEnd, 2, port, 1);
            UnitMacs unit = supply.Take(kStart, kEnd, Macs(2, 0), port, 1);
            QCOMPARE(unit.macs, Seq(kStart, 2));
            supply.Settle(WriteFate::Acknowledged, {kStart, kEnd, 2, port, 2});
            unit = supply.Take(kStart, kEnd, Macs(2, 0), port, 2);
            QCOMPARE(unit.macs, Seq(kStart + 2, 2));
            // Unit 3 did not take what was reserved ahead for it (it held its
            // own); unit 4 does.
            supply.Settle(WriteFate::NoAnswer, {kStart, kEnd, 2, port, 3});
            unit = supply.Take(kStart, kEnd, Seq(kStart + 2, 2), port, 3);
            QVERIFY(unit.adopted);
            supply.Settle(WriteFate::Acknowledged);
            unit = supply.Take(kStart, kEnd, Macs(2, 0), port, 4);
            QCOMPARE(unit.macs, Seq(kStart + 4, 2));
            supply.Settle(WriteFate::Acknowledged);
            unit = supply.TakeGiven({kEnd}, {0}, port, false, 5);
            QVERIFY2(unit.ok, qPrintable(unit.message));
            supply.Settle(WriteFate::Acknowledged);
            QVERIFY2(supply.Settled(), qPrintable(supply.Error()));
        }
        MacLedger ledger(m_spec, QStringLiteral("reader"));
        QVector<LedgerEntry> entries;
        QVERIFY(ledger.List({}, entries));
        QList<int> units;
        for (const LedgerEntry &entry : entries)
            units << entry.unit;
        QCOMPARE(units, QList<int>({1, 1, 3, 3, 4, 4, 5}));
        QCOMPARE(QJsonDocument::fromJson(LedgerJsonEntry(entries[0])).object().value("unit").toInt(), 1);

        LedgerSpec other;
        QVERIFY(FreshSpec(QStringLiteral("sqlite"), other));
        MacLedger into(other, QStringLiteral("station"));
        ImportReport report;
        QVERIFY2(into.ImportFrom(ledger, report), qPrintable(into.Error()));
        QVERIFY(into.List({}, entries));
        QCOMPARE(entries.size(), 7);
        QVERIFY(QJsonDocument::fromJson(LedgerJsonEntry(entries[0])).object().value("unit").isNull());
        QVERIFY(LedgerCsvLine(entries[0]).contains(",/dev/ttyA,,"));
    }

    // The last addresses go to a unit that needs exactly them; a unit that
    // needs more gets none, and the range is not touched.
    void rangeUsedUp_data() { AddBackends(); }
    void rangeUsedUp()
    {
        const LedgerSpec &spec = m_spec;
        MacLedger ledger(spec, QStringLiteral("station"));
        const uint64_t last = kStart + 4;
        Macs macs;
        QCOMPARE(ledger.Reserve(kStart, last, 2, QStringLiteral("p"), macs), MacLedger::ReserveOutcome::Reserved);
        QCOMPARE(ledger.Reserve(kStart, last, 2, QStringLiteral("p"), macs), MacLedger::ReserveOutcome::Reserved);
        QCOMPARE(ledger.Reserve(kStart, last, 2, QStringLiteral("p"), macs), MacLedger::ReserveOutcome::RangeUsedUp);
        QVERIFY(macs.isEmpty());
        QVERIFY(ledger.Error().contains(QLatin1String("fewer than 2 addresses are left")));
        QCOMPARE(ledger.Reserve(kStart, last, 1, QStringLiteral("p"), macs), MacLedger::ReserveOutcome::Reserved);
        QCOMPARE(macs, Macs{last});
        Macs free;
        QVERIFY(ledger.FreeAddresses(kStart, last, 2, free));
        QVERIFY(free.isEmpty());
    }

    // A station that holds a range's lock and does nothing more (stopped,
    // asleep, cut off) holds the others of that range for a bounded time
    // only: their reservation gives up naming the ledger and the lock,
    // nothing is reserved, and once the lock is let go the next one goes on.
    void heldLockEndsInBoundedTime_data()
    {
        QTest::addColumn<QString>("backend");
        QTest::newRow("postgresql") << QStringLiteral("postgresql");
    }
    void heldLockEndsInBoundedTime()
    {
        MacLedger ledger(m_spec, QStringLiteral("station"));
        Macs macs;
        QCOMPARE(ledger.Reserve(kStart, kStart + 9, 1, QStringLiteral("p"), macs), MacLedger::ReserveOutcome::Reserved);
        {
            QSqlDatabase holder = AddLedgerConnection(m_spec, QStringLiteral("holder"));
            QVERIFY2(holder.open(), qPrintable(holder.lastError().text()));
            QVERIFY(holder.transaction());
            QSqlQuery lock(holder);
            QVERIFY2(lock.exec(QStringLiteral("SELECT low_water FROM mac_ranges FOR UPDATE")),
                     qPrintable(lock.lastError().text()));
            QElapsedTimer waited;
            waited.start();
            QCOMPARE(ledger.Reserve(kStart, kStart + 9, 1, QStringLiteral("p"), macs), MacLedger::ReserveOutcome::Failed);
            // Bounded, not timed: without a bound the call never returns
            // (five tries of a 5 s lock wait here).
            QVERIFY2(waited.elapsed() < 120000, qPrintable(QString::number(waited.elapsed())));
            QVERIFY2(ledger.Error().contains(m_spec.Display()), qPrintable(ledger.Error()));
            QVERIFY2(ledger.Error().contains(QLatin1String("cannot lock the range: another station holds the ledger's lock")),
                     qPrintable(ledger.Error()));
            lock.finish();
            holder.rollback();
            holder.close();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("holder"));
        QCOMPARE(ledger.Reserve(kStart, kStart + 9, 1, QStringLiteral("p"), macs), MacLedger::ReserveOutcome::Reserved);
        QCOMPARE(macs, Macs{kStart + 1});
    }

    // Stations at once, each with its own connection, two of them through a
    // range that overlaps the others'; two more are lines of one process
    // that share one connection, whose transactions carry both lines' work:
    // no address twice, none skipped.
    void concurrentStations_data() { AddBackends(); }
    void concurrentStations()
    {
        const LedgerSpec &spec = m_spec;
        constexpr int kStations = 4;
        constexpr int kLines = 2;
        constexpr int kUnits = 25;
        const uint64_t first = 0x0a0000000000ull;
        const uint64_t last = first + 400;
        QVector<Macs> got(kStations + kLines);
        QVector<QString> errors(kStations + kLines);
        std::vector<std::thread> threads;
        const auto shared = std::make_shared<SharedLedger>(spec, QStringLiteral("lines"));
        for (int line = kStations; line < kStations + kLines; ++line) {
            threads.emplace_back([&, line] {
                MacSupply supply(shared);
                const QString port = QStringLiteral("/dev/ttyS%1").arg(line);
                const uint64_t from = line % 2 ? first + 50 : first;
                supply.ReserveAhead(from, last, 2, port);
                for (int unit = 0; unit < kUnits; ++unit) {
                    const UnitMacs macs = supply.Take(from, last, Macs(2, 0), port);
                    if (!macs.ok) {
                        errors[line] = macs.message;
                        return;
                    }
                    got[line] += macs.macs;
                    const WriteFate fate = unit % 5 ? WriteFate::Acknowledged : WriteFate::NoAnswer;
                    if (unit + 1 < kUnits)
                        supply.SettleAndReserveAhead(fate, from, last, 2, port);
                    else
                        supply.Settle(fate);
                    if (!supply.Settled()) {
                        errors[line] = supply.Error();
                        return;
                    }
                }
            });
        }
        for (int s = 0; s < kStations; ++s) {
            threads.emplace_back([&, s] {
                MacLedger ledger(spec, QStringLiteral("station-%1").arg(s));
                const uint64_t from = s % 2 ? first + 50 : first;
                for (int unit = 0; unit < kUnits; ++unit) {
                    Macs macs;
                    if (ledger.Reserve(from, last, 2, QStringLiteral("port"), macs)
                            != MacLedger::ReserveOutcome::Reserved
                        || !ledger.Settle(macs, unit % 5 ? MacStatus::Written : MacStatus::Uncertain)) {
                        errors[s] = ledger.Error();
                        return;
                    }
                    got[s] += macs;
                }
            });
        }
        for (std::thread &thread : threads)
            thread.join();
        constexpr int kAll = kStations + kLines;
        QSet<uint64_t> all;
        for (int s = 0; s < kAll; ++s) {
            QVERIFY2(errors[s].isEmpty(), qPrintable(errors[s]));
            QCOMPARE(got[s].size(), 2 * kUnits);
            for (const uint64_t mac : got[s])
                QVERIFY2(!all.contains(mac), qPrintable(QString::number(mac, 16)));
            all += QSet<uint64_t>(got[s].begin(), got[s].end());
        }
        MacLedger reader(spec, QStringLiteral("reader"));
        QVector<LedgerEntry> entries;
        QVERIFY(reader.List({}, entries));
        QCOMPARE(entries.size(), kAll * kUnits * 2);
        // The lower range's stations filled it from its start without a gap.
        QVector<LedgerRange> ranges;
        QVERIFY(reader.Summary(ranges));
        QCOMPARE(ranges.size(), 2);
        QCOMPARE(ranges[0].first, first);
        QCOMPARE(ranges[0].handedOut(), qint64(kAll * kUnits * 2));
        QCOMPARE(ranges[0].uncertain, qint64(kAll * 5 * 2));
        QCOMPARE(ranges[0].left, uint64_t(401 - kAll * kUnits * 2));
        QCOMPARE(*std::max_element(all.cbegin(), all.cend()), first + kAll * kUnits * 2 - 1);
    }

    // Several lines' work in one transaction (group commit) keeps each
    // call's own outcome. A statement the database refuses undoes that call
    // alone; a transaction the database loses as a whole (rolled back
    // midway, or refused at its commit) runs every call again on its own.
    // Either way the other calls' work is on the disk, a line's settle came
    // before its next reservation, a range used up registered nothing, and
    // the refused settle left its addresses reserved.
    void togetherKeepsEachOutcome_data()
    {
        QTest::addColumn<QString>("backend");
        QTest::addColumn<bool>("whole");
        for (const char *backend : {"sqlite", "postgresql"}) {
            QTest::addRow("%s, a statement refused", backend) << QString::fromLatin1(backend) << false;
            QTest::addRow("%s, the transaction lost", backend) << QString::fromLatin1(backend) << true;
        }
    }

    void togetherKeepsEachOutcome()
    {
        QFETCH(QString, backend);
        QFETCH(bool, whole);
        MacLedger ledger(m_spec, QStringLiteral("station"));
        Macs held;
        QCOMPARE(ledger.Reserve(kStart, kEnd, 2, QStringLiteral("/dev/ttyA"), held), MacLedger::ReserveOutcome::Reserved);
        const QString refused = QString::number(held.first());
        QStringList refuse;
        if (backend == QLatin1String("sqlite")) {
            refuse << QStringLiteral("CREATE TRIGGER refuse BEFORE UPDATE ON macs WHEN NEW.mac = %1 AND "
                                     "NEW.status = 'written' BEGIN SELECT RAISE(%2, 'the test refuses it'); END")
                          .arg(refused, whole ? QStringLiteral("ROLLBACK") : QStringLiteral("ABORT"));
        } else {
            refuse << QStringLiteral("CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF "
                                     "NEW.mac = %1 AND NEW.status = 'written' THEN RAISE EXCEPTION 'the test "
                                     "refuses it'; END IF; RETURN NEW; END $$")
                          .arg(refused)
                   << (whole ? QStringLiteral("CREATE CONSTRAINT TRIGGER refuse AFTER UPDATE ON macs DEFERRABLE "
                                              "INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION refuse()")
                             : QStringLiteral("CREATE TRIGGER refuse BEFORE UPDATE ON macs FOR EACH ROW EXECUTE "
                                              "FUNCTION refuse()"));
        }
        QVERIFY(ExecOnLedger(m_spec, refuse));

        using Outcome = MacLedger::ReserveOutcome;
        Macs lineB, lineC, nextB;
        Outcome outcomeB{}, outcomeC{}, nextOutcomeB{};
        bool settled = true;
        QString settleError;
        ledger.Together({
            [&] { outcomeB = ledger.Reserve(kStart, kEnd, 2, QStringLiteral("/dev/ttyB"), lineB); },
            [&] {
                settled = ledger.Settle(held, MacStatus::Written);
                settleError = ledger.Error();
            },
            [&] { outcomeC = ledger.Reserve(kEnd - 1, kEnd, 3, QStringLiteral("/dev/ttyC"), lineC); },
            [&] {
                nextOutcomeB = ledger.SettleThenReserve(lineB, MacStatus::Written, kStart, kEnd, 2,
                                                        QStringLiteral("/dev/ttyB"), nextB);
            },
        });
        QCOMPARE(outcomeB, Outcome::Reserved);
        QCOMPARE(lineB, Seq(kStart + 2, 2));
        QVERIFY(!settled);
        QVERIFY2(settleError.contains(QLatin1String("the test refuses it")), qPrintable(settleError));
        QCOMPARE(outcomeC, Outcome::RangeUsedUp);
        QVERIFY(lineC.isEmpty());
        QCOMPARE(nextOutcomeB, Outcome::Reserved);
        QCOMPARE(nextB, Seq(kStart + 4, 2));

        QCOMPARE(Statuses(m_spec), QStringList({"reserved", "reserved", "written", "written", "reserved", "reserved"}));
        MacLedger reader(m_spec, QStringLiteral("reader"));
        QVector<LedgerRange> ranges;
        QVERIFY(reader.Summary(ranges));
        QCOMPARE(ranges.size(), 1);
    }

    // Work given while the shared connection is busy goes into one
    // transaction: a line's reservation ahead and its release (the line's
    // count changed) in it free the very addresses that reservation got,
    // and another line's reservation in it gets its own.
    void linesShareOneTransaction_data() { AddBackends(); }
    void linesShareOneTransaction()
    {
        const auto shared = std::make_shared<SharedLedger>(m_spec, QStringLiteral("station"));
        std::promise<void> gate;
        const std::shared_future<void> open = gate.get_future().share();
        shared->Alone([open](MacLedger &) { open.wait(); }, [] {});
        MacSupply a(shared);
        MacSupply b(shared);
        const QString portA = QStringLiteral("/dev/ttyA");
        const QString portB = QStringLiteral("/dev/ttyB");
        a.ReserveAhead(kStart, kEnd, 2, portA);
        a.ReserveAhead(kStart, kEnd, 3, portA);
        b.ReserveAhead(kStart, kEnd, 1, portB);
        gate.set_value();
        const UnitMacs unitA = a.Take(kStart, kEnd, Macs(3, 0), portA);
        const UnitMacs unitB = b.Take(kStart, kEnd, Macs(1, 0), portB);
        QVERIFY2(unitA.ok && unitB.ok, qPrintable(unitA.message + unitB.message));
        QCOMPARE(unitA.macs, Seq(kStart, 3));
        QCOMPARE(unitB.macs, Macs{kStart + 3});
        a.Settle(WriteFate::Acknowledged);
        b.Settle(WriteFate::Acknowledged);
        QVERIFY2(a.Settled() && b.Settled(), qPrintable(a.Error() + b.Error()));
        QCOMPARE(Statuses(m_spec), QStringList(4, QStringLiteral("written")));
    }

    // A unit read back settles what it holds; what it does not hold stays
    // open, and an address the ledger never gave out is taken in as written.
    void resolve_data() { AddBackends(); }
    void resolve()
    {
        const LedgerSpec &spec = m_spec;
        MacLedger ledger(spec, QStringLiteral("station"));
        Macs lost, crashed, elsewhere;
        QCOMPARE(ledger.Reserve(kStart, kEnd, 2, QStringLiteral("/dev/ttyA"), lost), MacLedger::ReserveOutcome::Reserved);
        QVERIFY(ledger.Settle(lost, MacStatus::Uncertain));
        QCOMPARE(ledger.Reserve(kStart, kEnd, 2, QStringLiteral("/dev/ttyA"), crashed), MacLedger::ReserveOutcome::Reserved);
        QCOMPARE(ledger.Reserve(kStart, kEnd, 2, QStringLiteral("/dev/ttyB"), elsewhere), MacLedger::ReserveOutcome::Reserved);
        QVERIFY(ledger.Settle(elsewhere, MacStatus::Uncertain));

        const uint64_t stranger = 0x020000000099ull;
        ResolveReport report;
        QVERIFY2(ledger.Resolve({lost[0], lost[1], stranger}, QStringLiteral("/dev/ttyA"), report), qPrintable(ledger.Error()));
        QCOMPARE(report.settled, lost);
        QCOMPARE(report.unknown, Macs{stranger});
        // The reservation a crash left behind at that port may be in the unit
        // or not: it is uncertain from now on.
        QCOMPARE(report.stillOpen.size(), 2);
        QCOMPARE(report.stillOpen[0].mac, crashed[0]);
        QCOMPARE(report.stillOpen[0].status, MacStatus::Uncertain);
        QCOMPARE(ledger.OrphansSettled(), 2);
        // Read again: nothing left to settle.
        QVERIFY(ledger.Resolve({lost[0]}, QStringLiteral("/dev/ttyA"), report));
        QCOMPARE(report.alreadyWritten, Macs{lost[0]});
        QVERIFY(report.settled.isEmpty());
        QVector<LedgerEntry> uncertain;
        QVERIFY(ledger.List({MacStatus::Uncertain}, uncertain));
        QCOMPARE(uncertain.size(), 4);
        QCOMPARE(uncertain[2].port, QStringLiteral("/dev/ttyB"));
        Macs next;
        QCOMPARE(ledger.Reserve(stranger - 1, stranger + 1, 2, QStringLiteral("p"), next), MacLedger::ReserveOutcome::Reserved);
        QCOMPARE(next, Macs({stranger - 1, stranger + 1}));
    }

    // Ledgers that cannot serve: each says what is wrong in words, and none
    // turns into an empty ledger that would start the range over.
    void unusableSqlite_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("message");
        const QString dir = m_dir.path();
        QTest::newRow("not a database") << dir + "/notes.txt" << "is not a MAC ledger: the file is not an SQLite database";
        QTest::newRow("a folder") << dir << "it is a folder or a device, not a file";
        QTest::newRow("missing folder") << dir + "/no/such/ledger.sqlite" << "the folder";
        QTest::newRow("file system that cannot hold it") << "/proc/version" << "cannot be opened for writing";
        QTest::newRow("read-only file") << dir + "/read-only.sqlite" << "cannot be";
        QTest::newRow("another program's database") << dir + "/other.sqlite" << "the database holds other tables (contacts)";
        QTest::newRow("made by a newer program") << dir + "/newer.sqlite" << "was made by a newer Fusemark";
    }

    void unusableSqlite()
    {
        QFETCH(QString, path);
        QFETCH(QString, message);
        {
            QFile notes(m_dir.filePath(QStringLiteral("notes.txt")));
            QVERIFY(notes.open(QIODevice::WriteOnly));
            notes.write(QByteArray(4096, 'x'));
        }
        for (const char *name : {"other.sqlite", "newer.sqlite"}) {
            const QString connection = QStringLiteral("setup");
            {
                QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
                db.setDatabaseName(m_dir.filePath(QLatin1String(name)));
                QVERIFY(db.open());
                QSqlQuery query(db);
                if (QLatin1String(name) == QLatin1String("other.sqlite"))
                    QVERIFY(query.exec(QStringLiteral("CREATE TABLE IF NOT EXISTS contacts (name TEXT)")));
                else
                    QVERIFY(query.exec(QStringLiteral("CREATE TABLE IF NOT EXISTS ledger_schema (version INTEGER)"))
                            && query.exec(QStringLiteral("DELETE FROM ledger_schema"))
                            && query.exec(QStringLiteral("INSERT INTO ledger_schema VALUES (99)")));
            }
            QSqlDatabase::removeDatabase(connection);
        }
        LedgerSpec spec;
        QString error;
        QVERIFY(ParseLedgerSpec(path, spec, error));
        if (path.endsWith(QLatin1String("read-only.sqlite"))) {
            if (::geteuid() == 0)
                QSKIP("root writes a read-only file all the same");
            MacLedger maker(spec, QStringLiteral("station"));
            QVERIFY(maker.Open());
            maker.Close();
            QVERIFY(QFile::setPermissions(path, QFileDevice::ReadOwner));
        }
        MacLedger ledger(spec, QStringLiteral("station"));
        Macs macs;
        QCOMPARE(ledger.Reserve(kStart, kEnd, 2, QStringLiteral("p"), macs), MacLedger::ReserveOutcome::Failed);
        QVERIFY2(ledger.Error().contains(message), qPrintable(ledger.Error()));
        QVERIFY(macs.isEmpty());
        QVERIFY(!ledger.IsOpen());
        QVERIFY(!QFile::exists(m_dir.filePath(QStringLiteral("no"))));
        QCOMPARE(QFile(m_dir.filePath(QStringLiteral("notes.txt"))).size(), qint64(4096));
    }

    // The default ledger when the user's data folder cannot be made: the
    // message names the file, the folder and why, never "MAC ledger :".
    void dataFolderCannotBeMade()
    {
        const QByteArray kept = qgetenv("XDG_DATA_HOME");
        const auto restore = qScopeGuard([kept] { qputenv("XDG_DATA_HOME", kept); });
        const QString blocker = m_dir.filePath(QStringLiteral("a-file-not-a-folder"));
        QFile file(blocker);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        qputenv("XDG_DATA_HOME", QFile::encodeName(blocker + QStringLiteral("/data")));
        const LedgerSpec spec = DefaultLedgerSpec();
        QCOMPARE(spec.path, blocker + QStringLiteral("/data/fusemark/mac-ledger.sqlite"));
        MacLedger ledger(spec, QStringLiteral("station"));
        QVERIFY(!ledger.Open());
        QCOMPARE(ledger.Error(), QStringLiteral("MAC ledger %1: cannot be created: Cannot create the folder %2: %3")
                                     .arg(spec.path, blocker + QStringLiteral("/data/fusemark"),
                                          QString::fromLocal8Bit(std::strerror(ENOTDIR))));
    }

    void unusablePostgres_data()
    {
        QTest::addColumn<QString>("uri");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("passwordRefused");
        if (!m_postgres)
            return;
        QTest::newRow("wrong password") << m_server.Uri(QStringLiteral("postgres"), QStringLiteral("Wr0ng-Secret"))
                                        << "the server refused the user or password" << true;
        QTest::newRow("no password") << m_server.Uri(QStringLiteral("postgres"), QString())
                                     << "the server refused the user or password" << true;
        QTest::newRow("nobody listening") << QStringLiteral("postgresql://fusemark:Wr0ng-Secret@127.0.0.1:%1/macs")
                                                 .arg(m_server.Port() == 1 ? 2 : 1)
                                          << "cannot connect" << false;
        QTest::newRow("no such database") << m_server.Uri(QStringLiteral("nosuchdb")) << "nosuchdb" << false;
    }

    void unusablePostgres()
    {
        if (PostgresServer::BinDir().isEmpty())
            QSKIP("PostgreSQL is not installed");
        QFETCH(QString, uri);
        QFETCH(QString, message);
        QFETCH(bool, passwordRefused);
        // libpq would otherwise find a password of the user running the test.
        qputenv("PGPASSFILE", m_dir.filePath(QStringLiteral("no-pgpass")).toLocal8Bit());
        qunsetenv("PGPASSWORD");
        LedgerSpec spec;
        QString error;
        QVERIFY(ParseLedgerSpec(uri, spec, error));
        MacLedger ledger(spec, QStringLiteral("station"));
        QVERIFY(!ledger.Open());
        QVERIFY2(ledger.Error().contains(message), qPrintable(ledger.Error()));
        QCOMPARE(ledger.PasswordRefused(), passwordRefused);
        QVERIFY(!ledger.Error().contains(QLatin1String("Wr0ng-Secret")));
        QVERIFY(!ledger.Error().contains(QLatin1String(PostgresServer::kPassword)));
        if (passwordRefused) {
            ledger.SetPassword(QString::fromLatin1(PostgresServer::kPassword));
            QVERIFY2(ledger.Open(), qPrintable(ledger.Error()));
        }
    }

    // A server that goes away fails the call in bounded time, and the same
    // ledger object works again once the server is back.
    void serverGoneAndBack()
    {
        if (PostgresServer::BinDir().isEmpty())
            QSKIP("PostgreSQL is not installed");
        PostgresServer server;
        LedgerSpec spec;
        QString error;
        QVERIFY2(ServerOfItsOwn(server, spec, error), qPrintable(error));
        MacLedger ledger(spec, QStringLiteral("station"));
        Macs macs;
        QCOMPARE(ledger.Reserve(kStart, kEnd, 1, QStringLiteral("p"), macs), MacLedger::ReserveOutcome::Reserved);
        server.Stop();
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(ledger.Reserve(kStart, kEnd, 1, QStringLiteral("p"), macs), MacLedger::ReserveOutcome::Failed);
        QVERIFY(clock.elapsed() < 20000);
        QVERIFY(!ledger.Error().contains(QLatin1String(PostgresServer::kPassword)));
        QVERIFY2(server.Resume(error), qPrintable(error));
        QCOMPARE(ledger.Reserve(kStart, kEnd, 1, QStringLiteral("p"), macs), MacLedger::ReserveOutcome::Reserved);
        QCOMPARE(macs, Macs{kStart + 1});
    }

    // The window's ledger on a server that takes connections and never
    // answers: the work queued behind the attempt that waits out its
    // connect time-out is told the same reason at once, a settle in the
    // operator's words; work given after that tries the server again.
    void queuedWorkSharesOneFailedConnect()
    {
        SilentServer silent;
        QVERIFY(silent.IsListening());
        LedgerSpec spec;
        QString error;
        QVERIFY(ParseLedgerSpec(silent.LedgerUri(QStringLiteral("line:Wr0ng-Secret"), QStringLiteral("connect_timeout=2")),
                                spec, error));
        QObject context;
        LedgerService service(&context, spec, QStringLiteral("station"));
        QStringList answers;
        const auto ask = [&] {
            service.FindFree(kStart, kEnd, 2, [&](const MacAddressSource::Answer &answer) {
                answers << (answer.ok ? QStringLiteral("ok") : answer.error);
            });
        };
        ask();
        // The link worker's reservation, waiting on a thread of its own.
        std::future<UnitMacs> reserved = std::async(std::launch::async, [&] {
            return service.Call([](MacLedger &ledger) { return TakeUnitMacs(ledger, kStart, kEnd, Macs(2, 0), QStringLiteral("p")); });
        });
        auto told = std::make_shared<std::promise<QString>>();
        service.PostSettle(Seq(kStart, 2), WriteFate::Acknowledged, false,
                           [told](const QString &text) { told->set_value(text); });
        std::future<QString> settle = told->get_future();
        ask();
        QTRY_COMPARE_WITH_TIMEOUT(answers.size(), 2, 30000);
        QVERIFY2(answers.first().contains(QLatin1String("cannot connect")), qPrintable(answers.first()));
        QCOMPARE(answers.last(), answers.first());
        const UnitMacs unit = reserved.get();
        QVERIFY(!unit.ok);
        QCOMPARE(unit.message, answers.first());
        const QString settleText = settle.get();
        QVERIFY2(settleText.contains(QLatin1String("stay reserved")) && settleText.endsWith(answers.first()),
                 qPrintable(settleText));
        for (const QString &text : {answers.first(), settleText})
            QVERIFY(!text.contains(QLatin1String("Wr0ng-Secret")));
        const int queued = silent.Connections();
        QVERIFY(queued > 0);

        answers.clear();
        ask();
        QTRY_COMPARE_WITH_TIMEOUT(answers.size(), 1, 30000);
        QVERIFY2(answers.first().contains(QLatin1String("cannot connect")), qPrintable(answers.first()));
        // One piece of work alone tried the server as often as the four
        // queued together did.
        QCOMPARE(silent.Connections(), 2 * queued);
    }

    // The window's ledger on a server that stops: work refused meanwhile
    // changes nothing (a unit's reserved addresses stay reserved), and once
    // the server is back the next work is served, by the same service.
    void serverBackServesTheNextWork()
    {
        if (PostgresServer::BinDir().isEmpty())
            QSKIP("PostgreSQL is not installed");
        PostgresServer server;
        LedgerSpec spec;
        QString error;
        QVERIFY2(ServerOfItsOwn(server, spec, error), qPrintable(error));
        QObject context;
        LedgerService service(&context, spec, QStringLiteral("station"));
        const auto reserve = [&] {
            return service.Call([](MacLedger &ledger) { return TakeUnitMacs(ledger, kStart, kEnd, Macs(2, 0), QStringLiteral("p")); });
        };
        UnitMacs unit = std::async(std::launch::async, reserve).get();
        QVERIFY2(unit.ok, qPrintable(unit.message));
        QCOMPARE(unit.macs, Seq(kStart, 2));

        server.Stop();
        QStringList refused;
        service.PostSettle(unit.macs, WriteFate::Acknowledged, false, [&](const QString &text) {
            PostTo(&context, [&refused, text] { refused << text; });
        });
        service.FindFree(kStart, kEnd, 2, [&](const MacAddressSource::Answer &answer) { refused << answer.error; });
        QTRY_COMPARE_WITH_TIMEOUT(refused.size(), 2, 30000);
        QVERIFY2(refused.first().contains(QLatin1String("stay reserved")), qPrintable(refused.join(u'|')));
        QVERIFY2(refused.last().contains(QLatin1String("cannot connect")), qPrintable(refused.join(u'|')));

        QVERIFY2(server.Resume(error), qPrintable(error));
        unit = std::async(std::launch::async, reserve).get();
        QVERIFY2(unit.ok, qPrintable(unit.message));
        QCOMPARE(unit.macs, Seq(kStart + 2, 2));
        // The port's next unit counted the first unit's addresses uncertain.
        QCOMPARE(Statuses(spec), QStringList({"uncertain", "uncertain", "reserved", "reserved"}));
    }
};

QTEST_GUILESS_MAIN(TstLedger)
#include "tst_ledger.moc"
