#include "panel/PortStation.h"

#include <QDebug>

#include "image/PreBurnCheck.h"
#include "image/ReadBackDecoder.h"
#include "image/WriteImageBuilder.h"
#include "items/WriteCheck.h"
#include "ledger/LedgerService.h"
#include "ledger/UnitMacs.h"
#include "link/LinkWorker.h"
#include "link/ThreadHandover.h"
#include "mac/MacAddress.h"
#include "mac/MacRecordFile.h"

namespace {

// A line of this port among the lines of every port in the one pane.
QString PortLine(const QString &port, const QString &text) { return QStringLiteral("[%1] %2").arg(port, text); }

} // namespace

// The station's table lives on the GUI thread; the worker reaches each row
// there, as it reaches the window's table, so the two never touch it at once.
class PortStation::GuardedRows final : public ItemRows
{
public:
    explicit GuardedRows(QObject *home) : m_home(home) {}

    // Runs work where the table lives and gives its result.
    template <typename F>
    auto On(F work) const
    {
        using Result = decltype(work());
        if constexpr (std::is_void_v<Result>) {
            RunBlockingOn(m_home, work);
        } else {
            Result result{};
            RunBlockingOn(m_home, [&] { result = work(); });
            return result;
        }
    }

    int rowCount() const override { return On([&] { return table.rowCount(); }); }
    QString text(int row, int column) const override { return On([&] { return table.text(row, column); }); }
    void setText(int row, int column, const QString &text) override
    {
        On([&] { table.setText(row, column, text); });
    }
    bool isTicked(int row) const override { return On([&] { return table.isTicked(row); }); }
    void setTicked(int row, bool ticked) override { On([&] { table.setTicked(row, ticked); }); }
    void insertRow(int row) override { On([&] { table.insertRow(row); }); }
    void removeRow(int row) override { On([&] { table.removeRow(row); }); }
    void removeAllRows() override { On([&] { table.removeAllRows(); }); }

    MemoryItemRows table; // GUI thread

private:
    QObject *m_home;
};

PortStation::PortStation(const QString &port, ProductionStation &source, LedgerServiceEnds &ends)
    : m_source(source), m_ends(ends), m_port(port), m_rows(std::make_unique<GuardedRows>(this))
{
    TakePlan();
}

PortStation::~PortStation()
{
    // The worker goes before what it calls into. The ledger's last settles
    // are still made, on a dead server after its connect time-out, which the
    // window does not wait for.
    Shutdown();
    m_ends.End(std::move(m_ledger));
}

void PortStation::Shutdown()
{
    // The ledger stays: its thread may still be settling, and the GUI thread
    // does not wait for it before the station goes.
    // The worker's end waits with the event loop running, and what that loop
    // handles may end this station again (the panel lets its idle ports go
    // after every unit): the worker is out of reach before the wait, so a
    // second end finds nothing to end and never destroys one still ending.
    if (const std::unique_ptr<LinkWorker> worker = std::move(m_worker))
        worker->Shutdown();
}

void PortStation::TakePlan()
{
    m_plan = m_source.Plan();
    m_rows->table = m_plan.rows;
    m_log = SessionLog(m_plan.logFolder);
    {
        std::lock_guard<std::mutex> guard(m_lineLock);
        m_line = m_plan.line;
    }
    // A station shut down while the panel was closed starts anew.
    if (!m_worker)
    {
        COnInfoListener &info = *this;
        COnDebugListener &debug = *this;
        m_worker = std::make_unique<LinkWorker>(info, debug);
    }
    if (!m_ledger) {
        m_ledger = std::make_unique<LedgerService>(this, m_plan.ledger, m_plan.station);
        return;
    }
    const LedgerSpec held = m_ledger->Spec();
    if (held.Display() != m_plan.ledger.Display() || held.password != m_plan.ledger.password)
        m_ledger->SetSpec(m_plan.ledger);
}

ItemRows &PortStation::Rows() { return m_rows->table; }

QString PortStation::WriteRefusalText() { return WriteRefusal(m_rows->table); }

bool PortStation::IsRunning() const { return m_worker && m_worker->IsRunning(); }

bool PortStation::BeginProductionRun(CommandCode command)
{
    if (!m_worker)
        return false;
    if (command == kCommandConnect) {
        m_portProblem.clear();
        m_stopAsked = false;
    }
    if (command == kCommandWrite) {
        m_lastWrite = WriteReport();
        m_lastWrite.check = kStepSkipped;
        m_lastWrite.written = m_rows->table;
        m_writing = true;
    }
    m_command.store(command);
    if (m_worker->Start())
        return true;
    m_writing = false;
    return false;
}

void PortStation::StopRuns()
{
    if (!m_worker)
        return;
    m_stopAsked = true;
    if (m_worker->IsRunning()) {
        if (m_command.load() != kCommandWrite)
            m_operatorStop.Raise();
        m_worker->RequestStop();
    }
    // The disconnect waits its turn behind the run just told to stop.
    m_command.store(kCommandDisconnect);
    m_worker->Start();
}

void PortStation::OnDebugInfo(QString line, int level)
{
    m_operatorStop.Show(line, level, [this](const QString &text, int shown) { PostDebugLine(text, shown); });
}

bool PortStation::WriteUnderWay() const { return m_writing.load() && IsRunning(); }

bool PortStation::LogUnit(int unit, const UnitReport &report, QString &error)
{
    return m_log.Append(UnitLogLine(m_port, unit, report), error);
}

// ---- the worker's side ----

void PortStation::OnGetComport(QString &portName, LineSettings &line)
{
    std::lock_guard<std::mutex> guard(m_lineLock);
    portName = m_port;
    line = m_line;
}

// The port is the station's; there is no dialog to change it.
void PortStation::OnSetComport(QString, LineSettings) {}

void PortStation::OnGetWriteData(uint8_t *payload, int32_t &payloadLength)
{
    BuildWritePayload(*m_rows, payload, payloadLength);
}

void PortStation::OnGetReadRange(uint16_t &first, uint16_t &last)
{
    first = kReadFirst;
    last = kReadLast;
}

void PortStation::OnReadData(uint16_t first, uint16_t last, const uint8_t *data, int dataLength)
{
    DecodeReadBack(*m_rows, first, last, data, dataLength);
    const QByteArray bytes(reinterpret_cast<const char *>(data), qMax(0, dataLength));
    OnGuiThread([&] { m_lastRead = bytes; });
}

void PortStation::OnGetListItem(ListItemContent &out, int row) { out = ItemRowContent(*m_rows, row); }

void PortStation::OnModifyListItem(ListItemContent content, int row)
{
    OnGuiThread([&] { SetItemRowContent(m_rows->table, row, content); });
}

void PortStation::OnInsertListItem(ListItemContent content, int row)
{
    OnGuiThread([&] { m_rows->table.insertRow(row); });
    OnModifyListItem(content, row);
}

void PortStation::OnGetCheckRange(uint16_t &first, uint16_t &last)
{
    OnGuiThread([&] { UnitCheckRange(m_rows->table, first, last); });
}

int PortStation::OnCheckUnit(uint16_t first, uint16_t, const uint8_t *unit, int unitLength, uint8_t *payload,
                             int32_t &payloadLength)
{
    // The unit's addresses, reserved now, go into its rows and its frame; a
    // unit whose addresses cannot be reserved or recorded is not written.
    UnitRequest request;
    OnGuiThread([&] {
        request.fromLedger = m_plan.macAuto;
        request.start = m_plan.macStart;
        request.end = m_plan.macEnd;
        request.rangeRefusal = m_plan.rangeRefusal;
        request.recordPath = m_plan.recordPath;
        request.logPath = m_log.PathFor(QDate::currentDate());
    });
    request.port = m_port;
    const UnitMacs addresses = AddressUnit(
        *m_rows, request, [this](const auto &work) { return m_ledger->Call(work); }, first, unit, unitLength);
    if (!addresses.note.isEmpty())
        OnDebugInfo(addresses.note, 3);
    if (!addresses.ok) {
        OnGuiThread([&] { m_lastWrite.refusal = addresses.message; });
        return 0;
    }
    m_unitMacs = addresses.macs;
    m_unitMacsAdopted = addresses.adopted;
    if (!m_unitMacs.isEmpty())
        BuildWritePayload(*m_rows, payload, payloadLength);
    int send = 1;
    OnGuiThread([&] {
        // The rows as the frame carries them, with the unit's own addresses.
        m_lastWrite.written = m_rows->table;
        send = m_lastWrite.JudgeUnit(m_rows->table, first, unit, unitLength, payload, payloadLength) ? 1 : 0;
    });
    return send;
}

void PortStation::SettleUnitMacs(WriteFate fate)
{
    // Nobody waits for the settle: the ledger's thread does it before this
    // station's next reservation. The station may be gone when the settle
    // is made; the window is not.
    ProductionStation *window = &m_source;
    m_ledger->PostSettle(std::exchange(m_unitMacs, {}), fate, m_unitMacsAdopted,
                         [window, port = m_port](const QString &failure) {
                             window->PostDebugLine(PortLine(port, failure), 2);
                         });
}

void PortStation::OnWriteFate(WriteFate fate)
{
    // An acknowledged unit's addresses wait for its record line.
    m_settleAfterRecord = fate == WriteFate::Acknowledged;
    if (!m_settleAfterRecord)
        SettleUnitMacs(fate);
    OnGuiThread([&] { m_lastWrite.NoteFate(fate); });
}

void PortStation::OnCommandResult(CommandCode command, int32_t result)
{
    // The unit's addresses reach the record file here, on the worker, so the
    // GUI thread never waits for the disk; the unit counts once they are there.
    const bool written = command == kCommandWrite && result != 0;
    RecordOutcome record;
    QString path;
    if (written) {
        MemoryItemRows rows;
        OnGuiThread([&] {
            rows = m_rows->table;
            path = m_plan.recordPath;
        });
        // Under this port's "WRITE Success!", as the window's own port has it.
        const QString macs = MacsWrittenLine(rows);
        if (!macs.isEmpty())
            OnDebugInfo(macs, 4);
        record = AppendMacRecordWaiting(
            AppendMacRecord(rows, path), rows, path, [this] { return m_stopAsked.load(); },
            [this](const QString &waiting) { OnDebugInfo(waiting, 3); });
        if (record.status == RecordOutcome::Failed)
            OnDebugInfo(record.error, 2);
    }
    if (std::exchange(m_settleAfterRecord, false))
        SettleUnitMacs(FateAfterRecord(WriteFate::Acknowledged, record));
    // A write told to stop ends as whatever it ends as; the next run is not a write.
    m_writing = false;
    if (command == kCommandDisconnect)
        m_operatorStop.End();
    OnGuiThread([&] {
        if (written) {
            if (m_lastWrite.fate == WriteReport::Fate::Unknown)
                m_lastWrite.fate = WriteReport::Fate::Acknowledged;
            m_lastWrite.record = record;
            m_lastWrite.recordPath = path;
        }
        if (m_observer)
            m_observer->OnRunEnded(command, result);
    });
}

void PortStation::OnOpenPortFail(QString reason)
{
    OnGuiThread([&] { m_portProblem = reason; });
    qWarning().noquote() << reason;
}

void PortStation::PostDebugLine(const QString &text, int level)
{
    m_source.PostDebugLine(PortLine(m_port, text), level);
}
