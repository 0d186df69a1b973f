#include "ledger/MacSupply.h"

#include <memory>

namespace {

template <typename T>
std::shared_future<T> Ready(T value)
{
    std::promise<T> promise;
    promise.set_value(std::move(value));
    return promise.get_future().share();
}

} // namespace

// Answers are waited for where they are asked, never delivered to a context.
MacSupply::MacSupply(const LedgerSpec &spec, const QString &station, bool recordRanges)
    : m_service(nullptr, spec, station), m_station(station), m_recordRanges(recordRanges)
{
}

MacSupply::~MacSupply()
{
    ReleaseUnused();
}

void MacSupply::ReserveAhead(uint64_t start, uint64_t end, int count, const QString &port)
{
    ReserveAhead(Range{start, end, count, port}, {}, MacStatus::Released);
}

void MacSupply::SettleAndReserveAhead(WriteFate fate, uint64_t start, uint64_t end, int count, const QString &port)
{
    QVector<uint64_t> macs;
    MacStatus status = MacStatus::Released;
    if (!Fate(fate, macs, status))
        macs.clear();
    ReserveAhead(Range{start, end, count, port}, macs, status);
}

void MacSupply::ReserveAhead(const Range &range, const QVector<uint64_t> &settle, MacStatus settleTo)
{
    if (range.count <= 0 || (m_ahead.valid() && m_aheadRange == range)) {
        if (!settle.isEmpty())
            Settle(settle, settleTo);
        return;
    }
    ReleaseAhead();
    auto reserved = std::make_shared<std::promise<UnitMacs>>();
    m_ahead = reserved->get_future().share();
    m_aheadRange = range;
    std::shared_ptr<std::promise<QString>> settled = settle.isEmpty() ? nullptr : Settling();
    m_service.Post([reserved, settled, range, settle, settleTo](MacLedger &ledger) {
        QVector<uint64_t> macs;
        const MacLedger::ReserveOutcome outcome =
            ledger.SettleThenReserve(settle, settleTo, range.start, range.end, range.count, range.port, macs);
        // A range used up leaves the settle made; only a ledger that failed
        // fails it too.
        if (settled)
            settled->set_value(outcome == MacLedger::ReserveOutcome::Failed ? ledger.Error() : QString());
        reserved->set_value(ReservedUnitMacs(ledger, outcome, macs, range.port));
    });
}

UnitMacs MacSupply::Take(uint64_t start, uint64_t end, const QVector<uint64_t> &held, const QString &port)
{
    const Range range{start, end, int(held.size()), port};
    m_taken.clear();
    m_takenRange = range;
    m_takenAdopted = false;
    UnitMacs unit;
    // A unit that holds addresses of its own takes them; the ones held ahead
    // wait for the next unit. A blank unit (the line's usual one) needs no
    // question for it.
    const bool holdsSome = !held.isEmpty() && !held.contains(0);
    if (holdsSome && m_service.Call([&](MacLedger &ledger) { return AdoptUnitMacs(ledger, held, port, unit); })) {
        m_takenAdopted = unit.ok;
        if (unit.ok)
            m_taken = unit.macs;
        return unit;
    }
    if (m_ahead.valid() && m_aheadRange == range) {
        unit = m_ahead.get();
        m_ahead = {};
        if (unit.ok) {
            m_taken = unit.macs;
            return unit;
        }
        // Reserved ahead, the range was used up or the ledger failed: asked
        // again now, for this unit.
    }
    ReleaseAhead();
    unit = m_service.Call([&](MacLedger &ledger) { return ReserveUnitMacs(ledger, start, end, range.count, port); });
    if (unit.ok)
        m_taken = unit.macs;
    return unit;
}

bool MacSupply::Fate(WriteFate fate, QVector<uint64_t> &macs, MacStatus &status)
{
    if (m_taken.isEmpty())
        return false;
    macs = std::exchange(m_taken, {});
    if (fate == WriteFate::NotSent && !m_takenAdopted && !m_ahead.valid()) {
        // Never sent and still the line's: the next unit takes them.
        UnitMacs kept;
        kept.macs = macs;
        m_ahead = Ready(kept);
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

std::shared_ptr<std::promise<QString>> MacSupply::Settling()
{
    auto promise = std::make_shared<std::promise<QString>>();
    m_settles.push_back(promise->get_future());
    return promise;
}

void MacSupply::Settle(const QVector<uint64_t> &macs, MacStatus status)
{
    const auto promise = Settling();
    m_service.Post([promise, macs, status](MacLedger &ledger) {
        promise->set_value(ledger.Settle(macs, status) ? QString() : ledger.Error());
    });
}

bool MacSupply::Settled()
{
    bool ok = true;
    for (std::future<QString> &settle : m_settles) {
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
    // Only addresses that are on the disk are released; the work runs after
    // their reservation, so it need not wait for it here.
    const std::shared_future<UnitMacs> ahead = std::exchange(m_ahead, {});
    const auto promise = Settling();
    m_service.Post([promise, ahead](MacLedger &ledger) {
        const UnitMacs unit = ahead.get();
        const bool released = !unit.ok || ledger.Settle(unit.macs, MacStatus::Released);
        promise->set_value(released ? QString() : ledger.Error());
    });
}

bool MacSupply::ReleaseUnused()
{
    ReleaseAhead();
    return Settled();
}

MacAddressSource::Answer MacSupply::Free(uint64_t first, uint64_t last, int count, bool record)
{
    if (!record && m_ahead.valid() && m_aheadRange.start == first && m_aheadRange.end == last
        && m_aheadRange.count == count) {
        const UnitMacs next = m_ahead.get();
        if (next.ok) {
            MacAddressSource::Answer answer;
            answer.ok = true;
            answer.free = next.macs;
            return answer;
        }
    }
    return m_service.Call(
        [&](MacLedger &ledger) { return LedgerFreeAddresses(ledger, first, last, count, record && m_recordRanges); });
}

void MacSupply::ApplyRange(uint64_t first, uint64_t last, int count, Done done)
{
    done(Free(first, last, count, true));
}

void MacSupply::FindFree(uint64_t first, uint64_t last, int count, Done done)
{
    done(Free(first, last, count, false));
}
