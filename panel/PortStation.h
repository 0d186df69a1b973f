#pragma once

#include <QObject>
#include <QVector>
#include <atomic>
#include <memory>
#include <mutex>

#include "link/COnDebugListener.h"
#include "link/COnInfoListener.h"
#include "link/OperatorStop.h"
#include "panel/ProductionStation.h"
#include "production/SessionLog.h"

class LedgerService;
class LedgerServiceEnds;
class LinkWorker;

// One more port of the production panel, run as the window runs its own: a
// link worker of its own (its thread and serial port), the Write button's
// checks (the table's refusals, the look at the unit before the frame, the
// read back), the window's table and ticks as they were when the operator
// pressed, its units' addresses drawn from the window's MAC ledger through a
// connection of its own, and the window's record file and session log, whose
// lines name this port. Its debug lines go to the window's pane, after its
// port's name.
//
// The GUI thread never waits for the worker, the port or the ledger; the
// worker waits for the GUI thread, where the station's rows live.
//
// The ledger's work (a unit's settle) may show a line in the window's pane
// after the station has gone, so the station's ledger is ended by ends,
// which must not outlive the window.
class PortStation final : public QObject,
                          public ProductionStation,
                          private COnInfoListener,
                          private COnDebugListener
{
public:
    // source: the window's station, whose plan this one takes at every press
    // and whose pane shows this one's lines. ends: where the station's ledger
    // connections end, without the GUI thread waiting for them.
    PortStation(const QString &port, ProductionStation &source, LedgerServiceEnds &ends);
    ~PortStation() override;

    PortStation(const PortStation &) = delete;
    PortStation &operator=(const PortStation &) = delete;

    // ProductionStation. After Shutdown, TakePlan starts a worker and a
    // ledger connection anew.
    void SetRunObserver(RunObserver *observer) override { m_observer = observer; }
    QString PortName() const override { return m_port; }
    void PostDebugLine(const QString &text, int level) override;
    ItemRows &Rows() override;
    bool IsMacAuto() const override { return m_plan.macAuto; }
    QString MacRangeText() const override { return m_plan.rangeText; }
    QString WriteRefusalText() override;
    bool IsRunning() const override;
    bool BeginProductionRun(CommandCode command) override;
    void StopRuns() override;
    WriteReport LastWrite() const override { return m_lastWrite; }
    QString LastPortProblem() const override { return m_portProblem; }
    QByteArray LastRead() const override { return m_lastRead; }
    bool LogUnit(int unit, const UnitReport &report, QString &error) override;
    QString LogFolder() const override { return m_log.Folder(); }
    StationPlan Plan() const override { return m_plan; }
    void TakePlan() override;
    bool WriteUnderWay() const override;
    void Shutdown() override;

private:
    // COnInfoListener, on the worker's thread.
    void OnGetComport(QString &portName, LineSettings &line) override;
    void OnSetComport(QString portName, LineSettings line) override;
    CommandCode OnGetCommand() override { return m_command.load(); }
    void OnGetWriteData(uint8_t *payload, int32_t &payloadLength) override;
    void OnGetReadRange(uint16_t &first, uint16_t &last) override;
    void OnReadData(uint16_t first, uint16_t last, const uint8_t *data, int dataLength) override;
    void OnGetListItem(ListItemContent &out, int row) override;
    void OnModifyListItem(ListItemContent content, int row) override;
    void OnInsertListItem(ListItemContent content, int row) override;
    void OnReserved(uint32_t) override {}
    void OnCommandResult(CommandCode command, int32_t result) override;
    bool OnWantUnitCheck() override { return true; }
    void OnGetCheckRange(uint16_t &first, uint16_t &last) override;
    int OnCheckUnit(uint16_t first, uint16_t last, const uint8_t *unit, int unitLength, uint8_t *payload,
                    int32_t &payloadLength) override;
    void OnWriteFate(WriteFate fate) override;
    void OnOpenPortFail(QString reason) override;
    // COnDebugListener
    void OnDebugInfo(QString line, int level) override;

    template <typename F>
    void OnGuiThread(F &&work)
    {
        RunBlockingOn(this, std::forward<F>(work));
    }

    class GuardedRows;

    ProductionStation &m_source;
    LedgerServiceEnds &m_ends;
    const QString m_port;
    StationPlan m_plan; // GUI thread
    std::unique_ptr<GuardedRows> m_rows;
    SessionLog m_log;
    RunObserver *m_observer = nullptr;

    mutable std::mutex m_lineLock;
    LineSettings m_line; // the worker reads it as a run opens the port
    std::atomic<CommandCode> m_command{kCommandNone};
    std::atomic<bool> m_writing{false};
    std::atomic<bool> m_stopAsked{false}; // Stop pressed since the unit's connect
    OperatorStop m_operatorStop;

    // The worker thread's: the addresses the write under way carries.
    QVector<uint64_t> m_unitMacs;
    bool m_unitMacsAdopted = false; // the unit held them already, so an unsent frame leaves them uncertain
    bool m_settleAfterRecord = false; // acknowledged: settled once the record step is over
    // Tells the ledger what became of the unit's addresses.
    void SettleUnitMacs(WriteFate fate);

    // GUI thread: what the last runs left.
    WriteReport m_lastWrite;
    QByteArray m_lastRead;
    QString m_portProblem;

    std::unique_ptr<LedgerService> m_ledger;
    std::unique_ptr<LinkWorker> m_worker;
};
