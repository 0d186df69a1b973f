#include "ledger/MacSupply.h"

#include <memory>
#include <tuple>
#include <utility>

MacSupply::MacSupply(const LedgerSpec &spec, const QString &station, bool recordRanges)
    : MacSupply(std::make_shared<SharedLedger>(spec, station), recordRanges)
{
}

MacSupply::MacSupply(std::shared_ptr<SharedLedger> ledger, bool recordRanges)
    : m_ledger(std::move(ledger)), m_recordRanges(recordRanges)
{
}

MacSupply::~MacSupply()
{
    // The result is dropped, as nobody is left to read Error(); addresses that could not be
    // released stay reserved.
    ReleaseUnused();
}

void MacSupply::ReserveAhead(uint64_t start, uint64_t end, int count, const QString &port, int unit)
{
    ReserveAhead(Range{start, end, count, port, unit}, {}, MacStatus::Released);
}

void MacSupply::SettleAndReserveAhead(WriteFate fate, uint64_t start, uint64_t end, int count, const QString &port,
                                      int unit)
{
    QVector<uint64_t> macs;
    MacStatus status = MacStatus::Released;
    // Fate fills macs even when it keeps them for the next unit. Without the clearing they would
    // be settled as Released while still held ahead, and another station could get them.
    if (!Fate(fate, macs, status))
        macs.clear();
    ReserveAhead(Range{start, end, count, port, unit}, macs, status);
}

void MacSupply::ReserveAhead(const Range &range, const QVector<uint64_t> &settle, MacStatus settleTo)
{
    // The comparison leaves the unit number out. After a frame that was never sent, Fate has just
    // put its addresses back ahead, so a next unit with the same range, count and port needs no
    // new reservation. The settle still has to go out.
    if (range.count <= 0 || (m_ahead.valid() && m_aheadRange == range)) {
        if (!settle.isEmpty())
            Settle(settle, settleTo);
        return;
    }
    ReleaseAhead();
    // Two ways to the same result: later work on the ledger's thread reads reserved, while the
    // line waits on ready, which is set only once the transaction is over.
    auto reserved = std::make_shared<UnitMacs>();
    auto ready = std::make_shared<std::promise<UnitMacs>>();
    m_ahead = Ahead{reserved, ready->get_future().share()};
    m_aheadRange = range;
    auto settleError = std::make_shared<QString>();
    const auto reserve = [reserved, settleError, range, settle, settleTo](MacLedger &ledger) {
        // Starts empty in each run and the results are assigned, not added to, because the work
        // may run twice.
        QVector<uint64_t> macs;
        const MacLedger::ReserveOutcome outcome =
            ledger.SettleThenReserve(settle, settleTo, range.start, range.end, range.count, range.port, macs, range.unit);
        // A range used up leaves the settle made; only a ledger that failed
        // fails it too.
        *settleError = outcome == MacLedger::ReserveOutcome::Failed ? SettleFailureText(settle, settleTo, ledger.Error())
                                                                    : QString();
        *reserved = ReservedUnitMacs(ledger, outcome, macs, range.port);
    };
    // With nothing to settle no error is passed, so Settled() does not wait for a mere
    // reservation. If that reservation failed, Take finds out and asks again.
    GiveSettle(reserve, settle.isEmpty() ? nullptr : settleError, [reserved, ready] { ready->set_value(*reserved); });
}

UnitMacs MacSupply::Take(uint64_t start, uint64_t end, const QVector<uint64_t> &held, const QString &port,
                         int number)
{
    UnitMacs unit = TakeNow(start, end, held, port, number);
    QString historyError;
    {
        std::lock_guard<std::mutex> guard(*m_historyLock);
        historyError = std::exchange(*m_historyError, QString());
    }
    if (!historyError.isEmpty())
        unit.note = unit.note.isEmpty() ? historyError : unit.note + QLatin1Char(' ') + historyError;
    // The line goes on from the station's lease while the shared ledger is
    // away; the operator hears of it once, with the unit it came up at. A
    // unit refused for it says so in its own message.
    if (unit.ok) {
        const QString outage = m_ledger->OutageNotice(start, end);
        if (!outage.isEmpty())
            unit.note = unit.note.isEmpty() ? outage : unit.note + QLatin1Char(' ') + outage;
    }
    return unit;
}

UnitMacs MacSupply::TakeNow(uint64_t start, uint64_t end, const QVector<uint64_t> &held, const QString &port,
                            int number)
{
    const Range range{start, end, int(held.size()), port, number};
    m_taken.clear();
    m_takenRange = range;
    m_takenAdopted = false;
    m_takenGiven = false;
    UnitMacs unit;
    // A unit that holds addresses of its own takes them; the ones held ahead
    // wait for the next unit. A blank unit (the line's usual one) needs no
    // question for it.
    if (!held.isEmpty() && !held.contains(0)) {
        bool decided = false;
        std::tie(decided, unit) = m_ledger->Call(
            [held, port, number](MacLedger &ledger) {
                UnitMacs adopted;
                const bool decided = AdoptUnitMacs(ledger, held, port, adopted, number);
                return std::make_pair(decided, adopted);
            },
            true, this);
        if (decided) {
            m_takenAdopted = unit.ok;
            if (unit.ok)
                m_taken = unit.macs;
            return unit;
        }
    }
    if (m_ahead.valid() && m_aheadRange == range) {
        unit = m_ahead.ready.get();
        m_ahead = {};
        // The line stopped while its unit waited for them: it asks no more.
        if (!unit.ok && m_stopped.load())
            return unit;
        if (unit.ok) {
            m_taken = unit.macs;
            // Reserved for the unit expected next, taken by another (that
            // one held addresses of its own, or its frame never left): the
            // ledger gets this unit's number with them, on its way.
            if (number > 0 && number != m_aheadRange.unit) {
                const QVector<uint64_t> macs = unit.macs;
                m_ledger->Write([macs, number](MacLedger &ledger) { ledger.NumberUnit(macs, number); }, [] {}, this);
            }
            return unit;
        }
        // Reserved ahead, the range was used up or the ledger failed: asked
        // again now, for this unit.
    }
    ReleaseAhead();
    unit = m_ledger->Call(
        [start, end, count = range.count, port, number](MacLedger &ledger) {
            return ReserveUnitMacs(ledger, start, end, count, port, number);
        },
        true, this);
    if (unit.ok)
        m_taken = unit.macs;
    return unit;
}

UnitMacs MacSupply::TakeGiven(const QVector<uint64_t> &given, const QVector<uint64_t> &held, const QString &port,
                             bool force, int number)
{
    m_taken.clear();
    m_takenRange = Range();
    m_takenAdopted = false;
    m_takenGiven = true;
    const UnitMacs unit = m_ledger->Call(
        [given, held, port, force, number](MacLedger &ledger) {
            return TakeGivenMacs(ledger, given, held, port, force, number);
        },
        true, this);
    if (unit.ok)
        m_taken = unit.macs;
    return unit;
}

bool MacSupply::Fate(WriteFate fate, QVector<uint64_t> &macs, MacStatus &status)
{
    // Nothing was taken, the last take failed, or the fate was told already: the exchange below
    // empties m_taken, so a second call changes nothing.
    if (m_taken.isEmpty())
        return false;
    macs = std::exchange(m_taken, {});
    // Adopted addresses are the unit's own and given ones its rows', so neither may pass to
    // another unit. With a set already held ahead there is no room for a second, and the ledger is
    // told to release these instead.
    if (fate == WriteFate::NotSent && !m_takenAdopted && !m_takenGiven && !m_ahead.valid()) {
        // Never sent and still the line's: the next unit takes them.
        auto kept = std::make_shared<UnitMacs>();
        // The ledger still has them as reserved and is not asked. The promise is fulfilled at
        // once, so the next Take gets them without waiting.
        kept->macs = macs;
        std::promise<UnitMacs> ready;
        ready.set_value(*kept);
        m_ahead = Ahead{kept, ready.get_future().share()};
        // Carries the number of the unit that did not use them, which lets Take see that the next
        // unit's differs.
        m_aheadRange = m_takenRange;
        return false;
    }
    status = MacStatusAfter(fate, m_takenAdopted);
    return true;
}

void MacSupply::Settle(WriteFate fate)
{
    QVector<uint64_t> macs;
    MacStatus status = MacStatus::Released;
    if (Fate(fate, macs, status))
        Settle(macs, status);
}

void MacSupply::GiveSettle(std::function<void(MacLedger &)> work, std::shared_ptr<QString> error,
                           std::function<void()> answered, bool fate)
{
    std::shared_ptr<std::promise<QString>> settled;
    if (error) {
        settled = std::make_shared<std::promise<QString>>();
        m_settles.push_back(settled->get_future());
    }
    // A unit's fate alone is told whatever the line does: a stop ends waits
    // for addresses (and the release of those reserved ahead, which stay
    // reserved, handed to nobody), never the record of what became of a
    // frame that left, which would stay reserved as after a crash.
    const void *owner = fate ? nullptr : this;
    m_ledger->Write(
        std::move(work),
        [settled, error, answered = std::move(answered)] {
            if (answered)
                answered();
            if (settled)
                settled->set_value(*error);
        },
        owner);
}

void MacSupply::Settle(const QVector<uint64_t> &macs, MacStatus status)
{
    auto error = std::make_shared<QString>();
    GiveSettle(
        [error, macs, status](MacLedger &ledger) {
            *error = ledger.Settle(macs, status) ? QString() : SettleFailureText(macs, status, ledger.Error());
        },
        error, {}, true);
}

bool MacSupply::Settled()
{
    bool ok = true;
    for (std::future<QString> &settle : m_settles) {
        // Every future is read even after a failure, since each is a settle to wait for; of
        // several errors the last one stays in m_error.
        const QString error = settle.get();
        if (!error.isEmpty()) {
            m_error = error;
            ok = false;
        }
    }
    m_settles.clear();
    return ok;
}

void MacSupply::ReleaseAhead()
{
    if (!m_ahead.valid())
        return;
    // Only addresses that are on the disk are released: the work runs after
    // their reservation's, on the same thread, and at worst in the same
    // transaction, so it reads what the reservation got without waiting
    // for its answer.
    const std::shared_ptr<UnitMacs> reserved = std::exchange(m_ahead, {}).reserved;
    auto error = std::make_shared<QString>();
    GiveSettle(
        [error, reserved](MacLedger &ledger) {
            const bool released = !reserved->ok || ledger.Settle(reserved->macs, MacStatus::Released);
            *error = released ? QString() : SettleFailureText(reserved->macs, MacStatus::Released, ledger.Error());
        },
        error);
}

bool MacSupply::ReleaseUnused()
{
    ReleaseAhead();
    bool ok = Settled();
    // The work runs in turn: once this call is answered the last unit's
    // record is in, or its failure is known.
    m_ledger->Call([](MacLedger &) { return true; }, false);
    std::lock_guard<std::mutex> guard(*m_historyLock);
    if (!m_historyError->isEmpty()) {
        m_error = std::exchange(*m_historyError, QString());
        ok = false;
    }
    return ok;
}

MacAddressSource::Answer MacSupply::Free(uint64_t first, uint64_t last, int count, bool record)
{
    if (!record && m_ahead.valid() && m_aheadRange.start == first && m_aheadRange.end == last
        && m_aheadRange.count == count) {
        const UnitMacs next = m_ahead.ready.get();
        if (next.ok) {
            MacAddressSource::Answer answer;
            answer.ok = true;
            answer.free = next.macs;
            return answer;
        }
    }
    return m_ledger->Call(
        [first, last, count, record = record && m_recordRanges](MacLedger &ledger) {
            return LedgerFreeAddresses(ledger, first, last, count, record);
        },
        false, this);
}

void MacSupply::SetStopped(bool stopped)
{
    m_stopped = stopped;
    if (stopped)
        m_ledger->Interrupt(this);
}

void MacSupply::RecordUnit(const UnitHistory &record)
{
    UnitHistory kept = record;
    kept.station = m_ledger->Station();
    // Unlike a unit's fate, a record ends with a stop of the line: Ctrl-C
    // on a ledger another station holds locked ends the program at once,
    // and the record is lost, never the unit's addresses.
    m_ledger->Write(
        [kept, error = m_historyError, lock = m_historyLock](MacLedger &ledger) {
            if (ledger.AddUnitHistory(kept) || ledger.Stopped())
                return;
            std::lock_guard<std::mutex> guard(*lock);
            *error = QStringLiteral("The unit's record could not be kept in the ledger's history: ") + ledger.Error();
        },
        [] {}, this);
}

void MacSupply::ApplyRange(uint64_t first, uint64_t last, int count, Done done)
{
    done(Free(first, last, count, true));
}

void MacSupply::FindFree(uint64_t first, uint64_t last, int count, Done done)
{
    done(Free(first, last, count, false));
}

void MacSupply::Settle(WriteFate fate, const NextUnit &next)
{
    if (next.count > 0)
        SettleAndReserveAhead(fate, next.start, next.end, next.count, next.port, next.unit);
    else
        Settle(fate);
}
