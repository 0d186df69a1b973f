#pragma once

#include <QString>
#include <QVector>

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "ledger/SharedLedger.h"
#include "ledger/UnitMacs.h"
#include "mac/MacAddressSource.h"
#include "production/UnitSupply.h"

// One production line's MAC addresses, from the ledger on a thread of its
// own (shared with the process's other lines, see SharedLedger), so that no
// wait for the disk stands between two requests on the line: the next
// unit's addresses are reserved while this unit is read back and let go and
// the next one announces itself, and what became of a unit's frame is
// settled meanwhile.
//
// The addresses reserved ahead are the line's alone from the moment they are
// on the disk: no other station can take them, so a unit that takes them
// never finds them taken. They are reserved before the unit's frame is
// built, as every reservation is; Take waits for a reservation still on its
// way. A line holds at most one unit's addresses ahead. A unit that holds
// addresses of its own (see TakeUnitMacs) leaves them for the next unit, and
// so does a unit whose frame never left. A line that ends releases what it
// reserved ahead and never used; one that crashes leaves them reserved,
// which hands them to nobody.
//
// Used by one thread at a time (the line's, or its link worker while the
// line waits for it). As an address source it answers before it returns:
// the addresses the line's next unit will get.
class MacSupply final : public MacAddressSource, public UnitSupply
{
public:
    // recordRanges: as LedgerAddressSource's. A ledger of the line's own.
    MacSupply(const LedgerSpec &spec, const QString &station, bool recordRanges = true);
    // The ledger shared with other lines.
    explicit MacSupply(std::shared_ptr<SharedLedger> ledger, bool recordRanges = true);
    // Releases what was reserved ahead and never used, and lets the work
    // given finish.
    ~MacSupply() override;

    MacSupply(const MacSupply &) = delete;
    MacSupply &operator=(const MacSupply &) = delete;

    // Reserves count addresses of [start, end] at port for the next unit,
    // in turn after the work given before (so after the last unit's settle);
    // nothing when they are held already. Addresses held for another range
    // are released first. unit: the number the next unit will have; the
    // unit that takes them gets its own written on them if it differs.
    void ReserveAhead(uint64_t start, uint64_t end, int count, const QString &port, int unit = 0);
    // Settle(fate) and ReserveAhead in one transaction of the ledger's, so
    // that the two wait for the ledger's lock and the disk once.
    void SettleAndReserveAhead(WriteFate fate, uint64_t start, uint64_t end, int count, const QString &port,
                               int unit = 0);

    // TakeUnitMacs: the addresses reserved ahead for this range and port
    // when the unit holds none of its own, else reserved now (so a range
    // found used up, or a ledger that failed, is told for the unit at hand,
    // as it stands at that moment).
    UnitMacs Take(uint64_t start, uint64_t end, const QVector<uint64_t> &held, const QString &port,
                  int unit = 0) override;
    // TakeGivenMacs for a unit whose MAC rows hold typed addresses; what
    // becomes of them is settled as for Take, and a frame that never left
    // frees them (they are the unit's rows', not the line's).
    UnitMacs TakeGiven(const QVector<uint64_t> &given, const QVector<uint64_t> &held, const QString &port,
                       bool force, int unit = 0) override;
    // UnitSupply: Settle, or SettleAndReserveAhead for the next unit.
    void Settle(WriteFate fate, const NextUnit &next) override;
    // UnitSupply: stopped, the work this line gave the ledger so far ends
    // (SharedLedger::Interrupt, with this supply as its owner).
    void SetStopped(bool stopped) override;
    void RecordUnit(const UnitHistory &record) override;

    // What became of the frame that carried the addresses last taken. The
    // ledger is told on its thread and nobody waits for it; addresses that
    // never left and were not the unit's own are kept for the next unit
    // instead.
    void Settle(WriteFate fate);
    // Waits for every settle given so far; false, with Error(), when the
    // ledger could not be told (the addresses then stay reserved).
    bool Settled() override;

    // Releases what was reserved ahead and never used, and waits for it;
    // false, with Error(), when the ledger could not be told: they stay
    // reserved, which hands them to nobody.
    bool ReleaseUnused();

    QString Error() const override { return m_error; }
    MacAddressSource::Answer NextAddresses(uint64_t start, uint64_t end, int count) override
    {
        return Free(start, end, count, false);
    }
    LedgerSpec Spec() const { return m_ledger->Spec(); }
    const QString &Station() const { return m_ledger->Station(); }
    const std::shared_ptr<SharedLedger> &Ledger() const { return m_ledger; }
    bool RecordsRanges() const { return m_recordRanges; }

    // MacAddressSource: the next unit's addresses (those reserved ahead for
    // the range, once on the disk), else the range's lowest free ones.
    void ApplyRange(uint64_t first, uint64_t last, int count, Done done) override;
    void FindFree(uint64_t first, uint64_t last, int count, Done done) override;

private:
    struct Range
    {
        uint64_t start = 0;
        uint64_t end = 0;
        int count = 0;
        QString port;
        int unit = 0; // the unit number the addresses were reserved with; no part of the range
        bool operator==(const Range &other) const
        {
            return start == other.start && end == other.end && count == other.count && port == other.port;
        }
    };
    // The addresses reserved ahead: what the reservation got, written by
    // it on the ledger's thread (where a release given after it reads
    // them), and the same for the line once it is on the disk.
    struct Ahead
    {
        std::shared_ptr<UnitMacs> reserved;
        std::shared_future<UnitMacs> ready;
        bool valid() const { return ready.valid(); }
    };
    void ReleaseAhead();
    // Take, but for the word of an outage of the shared ledger.
    UnitMacs TakeNow(uint64_t start, uint64_t end, const QVector<uint64_t> &held, const QString &port, int number);
    // What the fate makes of the addresses last taken: false when the ledger
    // need not be told (none taken, or kept for the next unit).
    bool Fate(WriteFate fate, QVector<uint64_t> &macs, MacStatus &status);
    void Settle(const QVector<uint64_t> &macs, MacStatus status);
    // Gives write work whose settle outcome (an error, or empty) the work
    // leaves in error, for Settled(). fate: the work only tells what became
    // of a unit's frame, and a stop of the line does not end it.
    void GiveSettle(std::function<void(MacLedger &)> work, std::shared_ptr<QString> error,
                    std::function<void()> answered = {}, bool fate = false);
    void ReserveAhead(const Range &range, const QVector<uint64_t> &settle, MacStatus settleTo);
    MacAddressSource::Answer Free(uint64_t first, uint64_t last, int count, bool record);

    std::shared_ptr<SharedLedger> m_ledger;
    bool m_recordRanges;
    // The next unit's addresses; valid while some are held ahead (or their
    // reservation is on its way).
    Ahead m_ahead;
    Range m_aheadRange;
    // The addresses last taken, until their frame's fate is known.
    QVector<uint64_t> m_taken;
    Range m_takenRange;
    bool m_takenAdopted = false;
    bool m_takenGiven = false; // typed into the rows, not from a range
    // Settles on their way: each ends with the ledger's error, or empty.
    std::vector<std::future<QString>> m_settles;
    // The line stopped (any thread sets it): a unit waiting for its
    // addresses reserved ahead gets none rather than asking again.
    std::atomic<bool> m_stopped{false};
    QString m_error;
    // Why the last unit's record could not be kept, written on the ledger's
    // thread; told once with the next unit's addresses.
    std::shared_ptr<QString> m_historyError = std::make_shared<QString>();
    std::shared_ptr<std::mutex> m_historyLock = std::make_shared<std::mutex>();
};
