#pragma once

#include <QByteArray>
#include <QEventLoop>
#include <QObject>
#include <QSocketNotifier>

#include <atomic>
#include <memory>

#include "link/COnDebugListener.h"
#include "link/COnInfoListener.h"
#include "link/ComportSetting.h"
#include "ledger/UnitMacs.h"
#include "link/LinkWorker.h"

class ItemRows;

class HeadlessLink;

// SIGINT (Ctrl-C) and SIGTERM act as Stop Connect on every HeadlessLink of
// the process, on whatever thread each runs, while the watch is held. It is
// made by the first Hold(), which must come from the program's main thread;
// a signal is seen there whenever that thread's event loop runs, and by any
// link as it starts a run. A link made after a signal starts out stopped.
class StopSignals
{
public:
    static std::shared_ptr<StopSignals> Hold();
    ~StopSignals();

    StopSignals(const StopSignals &) = delete;
    StopSignals &operator=(const StopSignals &) = delete;

    // Takes in the signals that arrived: the first says "stopping", and each
    // stops every link.
    static void Take();

private:
    friend class HeadlessLink;
    StopSignals();
    static void Enlist(HeadlessLink *link);
    static void Discharge(HeadlessLink *link);

    std::unique_ptr<QSocketNotifier> m_notifier;
};

// The window's side of the link without a window: the listeners work on a
// table of rows, debug lines go to standard output, and each run is waited
// for in the event loop of the thread that made the link, one at a time.
// SIGINT and SIGTERM act as Stop Connect (see StopSignals): the waiting run
// gives up, and the caller ends with a disconnect. The link's lines carry the
// output prefix of the thread that made it (OutputPrefixScope).
class HeadlessLink final : public COnInfoListener, public COnDebugListener
{
public:
    HeadlessLink(ItemRows &rows, const ComportSetting &setting);
    ~HeadlessLink() override;

    HeadlessLink(const HeadlessLink &) = delete;
    HeadlessLink &operator=(const HeadlessLink &) = delete;

    // Carries out one command and returns its outcome. After an interrupt
    // only a disconnect still runs; any other command fails at once.
    bool Run(CommandCode command);

    // Connect; a connect given up on an interrupt is followed by the
    // disconnect run that Stop Connect starts, since the port stays open for it.
    bool Connect();

    bool Interrupted() const { return m_interrupted.load(); }
    // Stop Connect from any thread: the run under way gives up, and only a
    // disconnect runs from now on.
    void Interrupt();

    // One whole visit: connect, read, disconnect. read tells whether the read
    // brought its bytes; the result whether the visit as a whole went well
    // (the read, the disconnect, and no interrupt).
    bool ReadVisit(bool &read);

    // The bytes the last successful read brought, from the read range's
    // first byte on.
    QByteArray LastRead() const { return m_lastRead; }

    // The range a read asks for; kReadFirst..kReadLast unless set.
    void SetReadRange(uint16_t first, uint16_t last);

    // Whether a write looks at the unit first (the default) and refuses over
    // a conflict; a refusal prints the conflict message on standard error.
    void SetUnitCheck(bool on) { m_unitCheck = on; }
    // The unit check's read also takes in first..last, so that its bytes
    // can stand for a read of them.
    void CoverInUnitCheck(uint16_t first, uint16_t last);
    // The bytes the last unit check read, from the first byte of its range.
    QByteArray LastCheckRead() const { return m_checkRead; }
    uint16_t LastCheckFirst() const { return m_checkFirst; }
    // Gives the unit its MAC addresses from the bytes the check read, before
    // the check judges it: called on the caller's thread while the run
    // waits; the payload is built again from the rows when it gave any. A
    // unit it refuses is not written (its message on standard error). Null
    // for none.
    using UnitAddressing = std::function<UnitMacs(uint16_t first, const uint8_t *unit, int unitLength)>;
    void SetUnitAddressing(UnitAddressing addressing) { m_addressing = std::move(addressing); }
    // What the last write run's unit check found, and what became of its frame.
    enum class UnitCheck { Skipped, NotRead, Passed, Refused };
    UnitCheck LastUnitCheck() const { return m_unitCheckResult.load(); }
    WriteFate LastWriteFate() const { return m_writeFate.load(); }

    // COnInfoListener
    void OnGetComport(QString &portName, LineSettings &line) override;
    void OnSetComport(QString portName, LineSettings line) override;
    CommandCode OnGetCommand() override;
    void OnGetWriteData(uint8_t *payload, int32_t &payloadLength) override;
    void OnGetReadRange(uint16_t &first, uint16_t &last) override;
    void OnReadData(uint16_t first, uint16_t last, const uint8_t *data, int dataLength) override;
    void OnGetListItem(ListItemContent &out, int row) override;
    void OnModifyListItem(ListItemContent content, int row) override;
    void OnInsertListItem(ListItemContent content, int row) override;
    void OnReserved(uint32_t value) override;
    void OnCommandResult(CommandCode command, int32_t result) override;
    bool OnWantUnitCheck() override;
    void OnGetCheckRange(uint16_t &first, uint16_t &last) override;
    int OnCheckUnit(uint16_t first, uint16_t last, const uint8_t *unit, int unitLength, uint8_t *payload,
                    int32_t &payloadLength) override;
    void OnWriteFate(WriteFate fate) override;
    void OnOpenPortFail(QString reason) override;

    // COnDebugListener
    void OnDebugInfo(QString line, int level) override;

private:
    // Delivered on the caller's thread.
    void Finish(int32_t result);

    // The rows are touched by the worker only while the caller waits for the
    // run, so the two threads never use them at once.
    ItemRows &m_rows;
    ComportSetting m_setting;
    std::atomic<CommandCode> m_command{kCommandNone};
    std::atomic<bool> m_interrupted{false};
    // Counts the runs started, so that a stop meant for one run never ends
    // the disconnect that follows it.
    std::atomic<uint64_t> m_runs{0};
    QString m_prefix;
    QByteArray m_lastRead;
    uint16_t m_readFirst;
    uint16_t m_readLast;
    bool m_unitCheck = true;
    bool m_cover = false;
    uint16_t m_coverFirst = 0;
    uint16_t m_coverLast = 0;
    QByteArray m_checkRead;
    uint16_t m_checkFirst = 0;
    UnitAddressing m_addressing;
    std::atomic<WriteFate> m_writeFate{WriteFate::NotSent};
    std::atomic<UnitCheck> m_unitCheckResult{UnitCheck::Skipped};
    QEventLoop *m_loop = nullptr;
    bool m_done = false;
    bool m_outcome = false;
    QObject m_context; // lives on the caller's thread; results are delivered to it
    std::shared_ptr<StopSignals> m_signals;
    LinkWorker m_worker;
};
