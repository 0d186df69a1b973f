/*
 * Runs work on a ledger that can be exchanged while earlier work is still under way. The ledger
 * and its memo of a failed opening travel together as one target, which m_lock guards and callers
 * copy out before they use it. Run consults the memo, so that work queued behind a failed opening
 * gets the same reason without another attempt. Replaced targets and ended services are let go on
 * threads of their own, and the destructors wait for those threads.
 */
#include "ledger/LedgerService.h"

#include "ledger/UnitMacs.h"

#include <algorithm>
#include <chrono>

LedgerService::LedgerService(QObject *context, LedgerSpec spec, QString station)
    : m_context(context), m_station(std::move(station)), m_spec(std::move(spec))
{
    m_target = {std::make_shared<SharedLedger>(m_spec, m_station), std::make_shared<Memo>()};
}

// The life flag is cleared first, under its own lock, before the target is dropped and the endings
// are waited for.
LedgerService::~LedgerService()
{
    {
        std::lock_guard<std::mutex> guard(m_life->lock);
        m_life->alive = false;
    }
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_target = Target();
    }
    for (std::future<void> &ending : m_ending)
        ending.wait();
}

LedgerSpec LedgerService::Spec() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_spec;
}

LedgerService::Target LedgerService::Current() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_target;
}

std::shared_ptr<SharedLedger> LedgerService::Shared() const { return Current().ledger; }

void LedgerService::SetSpec(const LedgerSpec &spec)
{
    Target before;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_spec = spec;
        // The new ledger starts with a memo of its own, so a refusal by the old one is not passed
        // on to work for the new one.
        before = std::exchange(m_target, Target{std::make_shared<SharedLedger>(spec, m_station), std::make_shared<Memo>()});
    }
    // The work given before is still for the ledger it was given for (a
    // unit's settle goes where its reservation went); that connection ends
    // once it is done, and the caller does not wait for it.
    m_ending.erase(std::remove_if(m_ending.begin(), m_ending.end(),
                                  [](const std::future<void> &ending) {
                                      // Only finished endings are erased, because destroying a
                                      // future from std::async blocks until its task is done.
                                      return ending.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
                                  }),
                   m_ending.end());
    m_ending.push_back(std::async(std::launch::async, [before = std::move(before)]() mutable { before = Target(); }));
}

void LedgerService::SetPassword(const QString &password)
{
    Target target;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_spec.password = password;
        target = m_target;
    }
    // Called on a copy of the target after m_lock is released. The memo is cleared along with the
    // change of password, so a refusal met under the old one does not stand in the way of the next
    // attempt.
    target.ledger->Alone(
        [password, memo = target.memo](MacLedger &ledger) {
            ledger.SetPassword(password);
            *memo = Memo();
        },
        [] {});
}

void LedgerService::Run(Memo &memo, const std::atomic<uint64_t> &givenSoFar, uint64_t given, MacLedger &ledger,
                        const std::function<void(MacLedger &)> &work)
{
    // Work is numbered as it is given. If number 5 fails to open the ledger while 7 is the latest
    // given, 6 and 7 are refused with the same reason and 8 tries again.
    if (given <= memo.refusedThrough) {
        ledger.Refusing(memo.refusal, {[&] { work(ledger); }});
        return;
    }
    const int failures = ledger.OpenFailures();
    work(ledger);
    // Only a failed opening is remembered; work that fails on an open ledger leaves the memo as it
    // was.
    if (ledger.OpenFailures() == failures)
        return;
    // Everything given while this attempt was under way, a press that
    // queued behind it included, is told the same reason at once.
    memo.refusedThrough = givenSoFar.load();
    memo.refusal = ledger.Error();
}

void LedgerService::SetRecordFile(const QString &path)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_recordFile = path;
}

void LedgerService::ApplyRange(uint64_t first, uint64_t last, int count, Done done)
{
    QString record;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        record = m_recordFile;
    }
    // The record path was copied at the time of the call, so a later SetRecordFile does not affect
    // a request already given.
    Ask([=](MacLedger &ledger) { return LedgerFreeAddresses(ledger, first, last, count, true, record); },
        std::move(done));
}

void LedgerService::FindFree(uint64_t first, uint64_t last, int count, Done done)
{
    Ask([=](MacLedger &ledger) { return LedgerFreeAddresses(ledger, first, last, count, false); }, std::move(done));
}

void LedgerService::PostSettle(QVector<uint64_t> macs, WriteFate fate, bool adopted,
                               std::function<void(const QString &)> tell)
{
    // With no addresses nothing is posted and tell is not called. Otherwise tell is called only
    // when the settle fails, from within the posted work, so it must hold a callable function.
    if (macs.isEmpty())
        return;
    const MacStatus status = MacStatusAfter(fate, adopted);
    Post([macs = std::move(macs), status, tell = std::move(tell)](MacLedger &ledger) {
        if (!ledger.Settle(macs, status))
            tell(SettleFailureText(macs, status, ledger.Error()));
    });
}

LedgerServiceEnds::~LedgerServiceEnds()
{
    for (std::future<void> &ending : m_ending)
        ending.wait();
}

void LedgerServiceEnds::End(std::unique_ptr<LedgerService> service)
{
    if (!service)
        return;
    // std::function needs a callable that can be copied, which a unique_ptr capture would prevent,
    // so a shared_ptr holds it. The reset runs the service's destructor, with its waiting, on the
    // other thread.
    auto shared = std::make_shared<std::unique_ptr<LedgerService>>(std::move(service));
    EndWork([shared] { shared->reset(); });
}

void LedgerServiceEnds::EndWork(std::function<void()> work)
{
    // Those that have ended are let go, so a long session keeps none.
    m_ending.erase(std::remove_if(m_ending.begin(), m_ending.end(),
                                  [](const std::future<void> &ending) {
                                      return ending.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
                                  }),
                   m_ending.end());
    m_ending.push_back(std::async(std::launch::async, std::move(work)));
}
