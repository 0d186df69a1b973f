// One unit's run as every front end drives it, against the virtual device
// on a pseudo-terminal through a real link worker, with the MAC ledger in a
// real SQLite file and a real record file: what reaches the unit, the pane,
// the report and the ledger for each way the look at the unit, the write
// and the line can go.

#include <QtTest>

#include <QFile>
#include <QMutex>
#include <QMutexLocker>
#include <QTemporaryDir>

#include <atomic>
#include <memory>

#include "items/ItemRows.h"
#include "ledger/LedgerSpec.h"
#include "ledger/MacLedger.h"
#include "ledger/MacSupply.h"
#include "link/COnDebugListener.h"
#include "link/LinkWorker.h"
#include "production/UnitLine.h"
#include "production/UnitRun.h"
#include "sim/VirtualDevice.h"
#include "tests/support/LineTestSupport.h"
#include "tests/support/LedgerTestSupport.h"
#include "tests/support/OtpTestSupport.h"

Q_DECLARE_METATYPE(LastUnit)

namespace {

// The ETH1_MAC_ADDR field is OTP bytes 52..57; the range's first address
// has a zero low byte, so the frame starts at byte 53 while the field's
// byte 52 must still be looked at.
constexpr uint64_t kStart = 0x020000000E00ull;
constexpr uint64_t kEnd = 0x020000000EFFull;
constexpr int kRunTimeoutMs = 30000;

// Strings cross threads here only as whole copies: one shared between the
// worker and the test is counted inside QtCore, out of ThreadSanitizer's
// sight.
QStringList Copy(const QStringList &list)
{
    QStringList copy;
    for (const QString &text : list)
        copy << QString(text.constData(), text.size());
    return copy;
}

// The pane's lines of the write itself, "text level".
class PaneLines final : public COnDebugListener
{
public:
    void OnDebugInfo(QString line, int level) override
    {
        if (!line.startsWith(QLatin1String("WRITE ")) && !line.startsWith(QLatin1String("Unit ")))
            return;
        QMutexLocker lock(&m_mutex);
        m_lines << QStringLiteral("%1 %2").arg(line).arg(level);
    }
    QStringList Take()
    {
        QMutexLocker lock(&m_mutex);
        const QStringList lines = Copy(m_lines);
        m_lines.clear();
        return lines;
    }

private:
    QMutex m_mutex;
    QStringList m_lines;
};

// What a run on the worker shares with the test.
struct Job
{
    std::atomic<bool> stop{false};
    std::atomic<bool> writing{false}; // the write exchange has begun
    std::atomic<int> requestsBeforeWrite{0};
    std::atomic<bool> done{false};
    QMutex mutex;
    QStringList asked; // every exchange the run asked for
    UnitOutcome outcome;
};

// The worker's own session, passed through, noting each exchange; the
// device's fault of a case is on for its one exchange only, so that the
// unit still connects and is let go.
class NotingSession final : public LinkSession
{
public:
    NotingSession(LinkSession &link, VirtualDevice &device, Job &job, const QString &fault)
        : m_link(link), m_device(device), m_job(job), m_fault(fault)
    {
    }

    LinkReply Exchange(const LinkRequest &request, const std::atomic<bool> &stop) override
    {
        {
            QMutexLocker lock(&m_job.mutex);
            m_job.asked << Name(request);
        }
        const bool write = request.kind == LinkRequest::Kind::Write;
        const bool firstRead = request.kind == LinkRequest::Kind::Read && !m_read;
        m_read = m_read || request.kind == LinkRequest::Kind::Read;
        VirtualDeviceFaults faults;
        faults.badChecksum = firstRead && m_fault == QLatin1String("unreadable");
        faults.refuseWrites = write && m_fault == QLatin1String("device refuses");
        faults.silent = write && m_fault == QLatin1String("stop");
        m_device.SetFaults(faults);
        if (write) {
            m_job.requestsBeforeWrite = m_device.RequestCount();
            m_job.writing = true;
        }
        const LinkReply reply = m_link.Exchange(request, stop);
        m_device.SetFaults(VirtualDeviceFaults());
        return reply;
    }
    void Debug(const QString &line, int level) override { m_link.Debug(line, level); }
    bool ShuttingDown() const override { return m_link.ShuttingDown(); }

private:
    static QString Name(const LinkRequest &request)
    {
        switch (request.kind) {
        case LinkRequest::Kind::Connect:
            return QStringLiteral("connect");
        case LinkRequest::Kind::Read:
            return QStringLiteral("read %1..%2").arg(request.first).arg(request.last);
        case LinkRequest::Kind::Write:
            return QStringLiteral("write");
        case LinkRequest::Kind::Disconnect:
            return QStringLiteral("disconnect");
        case LinkRequest::Kind::AwaitDeparture:
            break;
        }
        return QStringLiteral("await departure");
    }

    LinkSession &m_link;
    VirtualDevice &m_device;
    Job &m_job;
    QString m_fault;
    bool m_read = false;
};

// A line whose log cannot keep the unit's line refuses the burn.
class LineEvents final : public UnitRunEvents
{
public:
    explicit LineEvents(bool logFull) : m_logFull(logFull) {}
    bool MayBurn(QString &why) override
    {
        if (m_logFull)
            why = QStringLiteral("The log is full.");
        return !m_logFull;
    }

private:
    bool m_logFull;
};


QStringList Lines(std::initializer_list<const char *> lines)
{
    QStringList out;
    for (const char *line : lines)
        out << QString::fromUtf8(line);
    return out;
}

QByteArray Bytes(const char *hex) { return QByteArray::fromHex(hex); }

} // namespace

class TestUnitRun : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void run_data();
    void run();
    void lastUnitKnown_data();
    void lastUnitKnown();
    void unitStillInFixture_data();
    void unitStillInFixture();
    void unitSwappedQuickerThanTheSettleTime();

private:
    // A unit's plan: the MAC row from the ledger's range and a byte row at
    // OTP byte 60 that wants 0xF0.
    UnitPlan Plan() const;
    // Runs plan as a job on the worker; with fault "stop", stops it once the
    // write frame is on the line.
    bool RunJob(const UnitPlan &plan, const QString &fault, UnitOutcome &outcome, QStringList &asked);

    QTemporaryDir m_dir;
    LedgerSpec m_spec;
    std::unique_ptr<VirtualDevice> m_device;
    std::unique_ptr<PaneLines> m_pane;
    std::unique_ptr<LinkWorker> m_worker;
    std::shared_ptr<MacSupply> m_supply;
};

void TestUnitRun::init()
{
    QVERIFY(m_dir.isValid());
    QFile::remove(m_dir.filePath(QStringLiteral("ledger.sqlite")));
    QFile::remove(m_dir.filePath(QStringLiteral("RecordMacAdderss.txt")));
    QString error;
    QVERIFY2(ParseLedgerSpec(m_dir.filePath(QStringLiteral("ledger.sqlite")), m_spec, error), qPrintable(error));
    m_device = std::make_unique<VirtualDevice>();
    QVERIFY2(m_device->Start(&error), qPrintable(error));
    m_pane = std::make_unique<PaneLines>();
    m_worker = std::make_unique<LinkWorker>(*m_pane);
    m_supply = std::make_shared<MacSupply>(m_spec, QStringLiteral("station"));
}

void TestUnitRun::cleanup()
{
    m_worker.reset();
    m_supply.reset();
    m_pane.reset();
    m_device.reset();
}

UnitPlan TestUnitRun::Plan() const
{
    UnitPlan plan;
    const int mac = AppendItemRow(plan.rows, {QStringLiteral("463:416"), QString(), QStringLiteral("0x000000000000"),
                                              QStringLiteral("ETH1_MAC_ADDR"), QString()});
    plan.rows.setTicked(mac, true);
    const int byte = AppendItemRow(plan.rows, {QStringLiteral("487:480"), QString(), QStringLiteral("0xF0"),
                                               QStringLiteral("BYTE60"), QString()});
    plan.rows.setTicked(byte, true);
    plan.request.fromLedger = true;
    plan.request.start = kStart;
    plan.request.end = kEnd;
    plan.request.recordPath = m_dir.filePath(QStringLiteral("RecordMacAdderss.txt"));
    plan.request.port = m_device->PortName();
    plan.setting.portName = m_device->PortName();
    return plan;
}

bool TestUnitRun::RunJob(const UnitPlan &plan, const QString &fault, UnitOutcome &outcome, QStringList &asked)
{
    auto job = std::make_shared<Job>();
    VirtualDevice *const device = m_device.get();
    UnitSupply *const supply = m_supply.get(); // the test's until the job is done
    const bool posted = m_worker->Post([job, device, supply, plan, fault](LinkSession &link) {
        NotingSession session(link, *device, *job, fault);
        LineEvents events(fault == QLatin1String("log full"));
        UnitRun run(session, supply, events, job->stop);
        UnitOutcome out = run.Run(plan, nullptr);
        {
            QMutexLocker lock(&job->mutex);
            job->outcome = out;
        }
        job->done = true;
    });
    if (!posted)
        return false;
    if (fault == QLatin1String("stop")) {
        // The frame has left and its answer is awaited.
        if (!QTest::qWaitFor([&] { return job->writing.load(); }, kRunTimeoutMs)
            || !device->WaitForRequests(job->requestsBeforeWrite + 1, kRunTimeoutMs))
            return false;
        job->stop = true;
    }
    if (!QTest::qWaitFor([&] { return job->done.load(); }, kRunTimeoutMs))
        return false;
    QMutexLocker lock(&job->mutex);
    outcome = job->outcome;
    asked = Copy(job->asked);
    return true;
}

// What each way of the look, the write and the line's own refusals leaves
// on the unit, in the pane, in the report and in the ledger.
void TestUnitRun::run_data()
{
    QTest::addColumn<QString>("unit");   // the unit's OTP before the run (see OtpFromSpec)
    QTest::addColumn<bool>("verify");
    QTest::addColumn<QString>("fault");  // what goes wrong, on the device or at the station
    QTest::addColumn<QStringList>("asked"); // the exchanges the run asked for
    QTest::addColumn<QStringList>("pane");
    QTest::addColumn<QByteArray>("burnt");  // the bytes the unit took from OTP byte 53 on; empty: none
    // check write record verify disconnect ledger, then the verdict
    QTest::addColumn<QString>("steps");
    QTest::addColumn<QString>("reason"); // a part of the report's reason; empty: none
    QTest::addColumn<bool>("unavailable");
    QTest::addColumn<QStringList>("ledger"); // the statuses once the line has ended

    const QStringList lookAndWrite{"connect", "read 0..127", "write", "read 0..127", "disconnect"};
    const QStringList lookOnly{"connect", "read 0..127", "disconnect"};
    const QStringList written = Lines({"WRITE Start...... 5", "WRITE Success! 4"});
    const QStringList checkFail = Lines({"WRITE Start...... 5", "Unit Check Fail! 2", "WRITE Fail! 2"});
    const QStringList writeFail = Lines({"WRITE Start...... 5", "WRITE Fail! 2"});
    const QByteArray asBuilt = Bytes("0e000000020000f0");

    QTest::newRow("unit passes the look: written as built")
        << "" << true << "" << lookAndWrite << written << asBuilt << "ok ok ok ok ok ok ok" << "" << false
        << QStringList{"written"};
    QTest::newRow("unit holds some bits: only the missing ones")
        << "60:30" << true << "" << lookAndWrite << written << Bytes("0e000000020000c0") << "ok ok ok ok ok ok ok"
        << "" << false << QStringList{"written"};
    // Without the read back the look reads only what the rows' fields
    // span: the MAC field's zero byte 52 among them.
    QTest::newRow("look widened to the MAC field's zero byte")
        << "" << false << "" << QStringList{"connect", "read 52..60", "write", "disconnect"} << written << asBuilt
        << "ok ok ok skipped ok ok ok" << "" << false << QStringList{"written"};
    QTest::newRow("a stamp in the MAC field's zero byte refuses")
        << "52:01" << false << "" << QStringList{"connect", "read 52..60", "disconnect"} << checkFail << QByteArray()
        << "conflict failed skipped skipped ok ok failed" << "ETH1_MAC_ADDR" << false << QStringList{"released"};
    QTest::newRow("conflicting bit: refused, addresses released")
        << "60:01" << true << "" << lookOnly << checkFail << QByteArray()
        << "conflict failed skipped skipped ok ok failed" << "BYTE60" << false << QStringList{"released"};
    QTest::newRow("unit cannot be read")
        << "" << true << "unreadable" << lookOnly
        << Lines({"WRITE Start...... 5", "Unit Read Fail! 2", "WRITE Fail! 2"}) << QByteArray()
        << "failed failed skipped skipped ok ok failed" << "nothing was burnt" << false << QStringList{};
    QTest::newRow("device refuses the write")
        << "" << true << "device refuses" << QStringList{"connect", "read 0..127", "write", "disconnect"} << writeFail
        << QByteArray() << "ok failed skipped skipped ok ok failed" << "the unit refused it" << false
        << QStringList{"uncertain"};
    QTest::newRow("stopped while the answer is awaited")
        << "" << true << "stop" << QStringList{"connect", "read 0..127", "write", "disconnect"} << writeFail
        << QByteArray() << "ok failed skipped skipped ok ok uncertain" << "may hold the new values" << false
        << QStringList{"uncertain"};
    QTest::newRow("record file cannot be written")
        << "" << true << "record" << lookOnly << checkFail << QByteArray()
        << "skipped failed skipped skipped ok ok failed" << "could not be recorded" << true << QStringList{};
    QTest::newRow("log cannot keep the unit's line")
        << "" << true << "log full" << lookOnly << writeFail << QByteArray()
        << "ok failed skipped skipped ok ok failed" << "The log is full." << true << QStringList{"released"};
}

void TestUnitRun::run()
{
    QFETCH(QString, unit);
    QFETCH(bool, verify);
    QFETCH(QString, fault);
    QFETCH(QByteArray, burnt);
    QFETCH(QString, reason);

    m_device->SetOtp(OtpFromSpec(unit));
    UnitPlan plan = Plan();
    plan.verify = verify;
    if (fault == QLatin1String("record")) {
        // Its folder is a file: the record can never be made.
        QFile plain(m_dir.filePath(QStringLiteral("plain")));
        QVERIFY(plain.open(QIODevice::WriteOnly));
        plan.request.recordPath = m_dir.filePath(QStringLiteral("plain/RecordMacAdderss.txt"));
    }

    UnitOutcome outcome;
    QStringList asked;
    QVERIFY(RunJob(plan, fault, outcome, asked));
    QTEST(asked, "asked");
    QTEST(m_pane->Take(), "pane");

    const QVector<VirtualDeviceWrite> writes = m_device->AcceptedWrites();
    QCOMPARE(writes.size(), burnt.isEmpty() ? 0 : 1);
    if (!burnt.isEmpty()) {
        QCOMPARE(writes[0].first, 53);
        QCOMPARE(writes[0].data.toHex(), burnt.toHex());
    }

    const UnitReport &report = outcome.report;
    const QString steps = QStringList{report.check, report.write, report.record, report.verify, report.disconnect,
                                      report.ledger, OutcomeName(report.Verdict())}
                              .join(u' ');
    QTEST(steps, "steps");
    if (reason.isEmpty())
        QCOMPARE(report.reason, QString());
    else
        QVERIFY2(report.reason.contains(reason), qPrintable(report.reason));
    QTEST(outcome.unavailable, "unavailable");
    QVERIFY(outcome.attempted);

    // Only a unit that took its write has a record line, after which its
    // address is written.
    QVector<uint64_t> recorded;
    RecordedMacs(plan.request.recordPath, recorded);
    QCOMPARE(recorded, report.write == kStepOk ? QVector<uint64_t>{kStart} : QVector<uint64_t>{});

    // The line ends: what it held for a next unit is free again.
    m_supply.reset();
    QTEST(Statuses(m_spec), "ledger");
}

// How a line knows its last unit again while it is still in the fixture.
void TestUnitRun::lastUnitKnown_data()
{
    QTest::addColumn<LastUnit>("last");
    QTest::addColumn<int>("unitFirst");
    QTest::addColumn<QByteArray>("unit"); // the look's read, from unitFirst on
    QTest::addColumn<QVector<uint64_t>>("held");
    QTest::addColumn<bool>("is");

    LastUnit written;
    written.macs = {kStart};
    written.first = 52;
    written.after = Bytes("000e000000020000f0");
    LastUnit failed;
    failed.first = 52;
    failed.before = Bytes("000000000000000001");
    const QByteArray read = OtpFromSpec("60:01").left(128);

    QTest::newRow("same addresses, bytes changed since")
        << written << 0 << OtpFromSpec("52:000e00000002 60:f1").left(128) << QVector<uint64_t>{kStart} << true;
    QTest::newRow("same bytes as the failed unit where both were read")
        << failed << 0 << read << QVector<uint64_t>{0} << true;
    QTest::newRow("another unit") << failed << 0 << OtpFromSpec("60:02").left(128) << QVector<uint64_t>{0} << false;
    QTest::newRow("another unit's addresses")
        << written << 0 << OtpFromSpec("52:010e00000002 60:f0").left(128) << QVector<uint64_t>{kStart + 1} << false;
    QTest::newRow("no byte read by both") << failed << 200 << Bytes("00000000") << QVector<uint64_t>{0} << false;
}

void TestUnitRun::lastUnitKnown()
{
    QFETCH(LastUnit, last);
    QFETCH(int, unitFirst);
    QFETCH(QByteArray, unit);
    QFETCH(QVector<uint64_t>, held);
    QTEST(last.Is(uint16_t(unitFirst), unit, held), "is");
}

void TestUnitRun::unitStillInFixture_data()
{
    QTest::addColumn<bool>("refused"); // the device refuses the first unit's write: a blank unit failed
    QTest::newRow("unit written") << false;
    QTest::newRow("blank unit failed") << true;
}

// The unit just done, still in the fixture on a manual line, is let go and
// waited for until it leaves, with nothing written; the next unit that
// comes is another one and is written.
void TestUnitRun::unitStillInFixture()
{
    QFETCH(bool, refused);
    const int quietMs = 300;
    m_device->SetProductionLine(true);
    m_device->SetManualLine(2000, 4000);
    UnitPlan plan = Plan();
    plan.departureQuietMs = quietMs;
    plan.next = UnitPlan::Next::Always;
    UnitLine line;
    QStringList steps;
    UnitLine::Handlers handlers;
    handlers.step = [&steps](UnitStep step) { steps << QString::number(int(step)); };
    line.SetHandlers(handlers);

    VirtualDeviceFaults faults;
    faults.refuseWrites = refused;
    m_device->SetFaults(faults);
    const UnitOutcome first = line.Run(*m_worker, plan, m_supply, true);
    QVERIFY(first.attempted);
    QCOMPARE(first.report.write, refused ? kStepFailed : kStepOk);
    m_device->SetFaults(VirtualDeviceFaults());
    const int writes = m_device->AcceptedWrites().size();

    steps.clear();
    const UnitOutcome again = line.Run(*m_worker, plan, m_supply, false);
    QVERIFY(again.stillThere);
    QVERIFY(!again.attempted);
    QVERIFY(!again.report.stopped);
    QCOMPARE(again.report.write, kStepSkipped);
    QCOMPARE(m_device->AcceptedWrites().size(), writes);
    QVERIFY(steps.contains(QString::number(int(UnitStep::RemoveUnit))));
    // It ended once the unit had left, before the next one came.
    QVERIFY(!m_device->UnitPresent());
    QCOMPARE(m_device->UnitNumber(), 1);

    const UnitOutcome next = line.Run(*m_worker, plan, m_supply, false);
    QVERIFY(!next.stillThere);
    QCOMPARE(next.report.write, kStepOk);
    QCOMPARE(m_device->UnitNumber(), 2);
    QCOMPARE(m_device->AcceptedWrites().size(), writes + 1);
    QCOMPARE(m_device->AcceptedWrites().last().unit, 2);
}

// A handler swaps the unit with a gap shorter than the settle time: the port
// never falls silent long enough, yet the line takes the new unit once it
// looks again, in the same run, and writes it.
void TestUnitRun::unitSwappedQuickerThanTheSettleTime()
{
    m_device->SetProductionLine(true);
    m_device->SetManualLine(1500, 100);
    UnitPlan plan = Plan();
    plan.departureQuietMs = 1000;
    UnitLine line;
    QStringList steps;
    UnitLine::Handlers handlers;
    handlers.step = [&steps](UnitStep step) { steps << QString::number(int(step)); };
    line.SetHandlers(handlers);

    const UnitOutcome first = line.Run(*m_worker, plan, m_supply, true);
    QCOMPARE(first.report.write, kStepOk);
    const UnitOutcome next = line.Run(*m_worker, plan, m_supply, false);
    QVERIFY(steps.contains(QString::number(int(UnitStep::RemoveUnit))));
    QVERIFY(!next.stillThere);
    QVERIFY(next.attempted);
    QCOMPARE(next.report.write, kStepOk);
    QCOMPARE(m_device->AcceptedWrites().size(), 2);
    QCOMPARE(m_device->AcceptedWrites().last().unit, 2);
}

QTEST_MAIN(TestUnitRun)
#include "tst_unitrun.moc"
