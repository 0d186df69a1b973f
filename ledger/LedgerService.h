#pragma once

#include <QObject>
#include <QThread>

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include "ledger/MacLedger.h"
#include "production/WriteFate.h"
#include "threading/ThreadHandover.h"
#include "mac/MacAddressSource.h"

// A MAC ledger on a thread of its own, for a program whose GUI thread must
// never wait for a database that may be on a dead server: the GUI thread
// only asks and is answered later; the link worker, which may wait, calls
// and waits. The thread runs one piece of work at a time, in the order given,
// so a unit's settle always comes before the next unit's reservation.
//
// The ledger thread never waits for another thread, so any thread may wait
// for it.
//
// A ledger that cannot be reached is tried once for the work queued at that
// moment: when an attempt to open it fails (a dead server takes its connect
// time-out), the work given before the failure is refused at once with the
// same reason rather than each piece waiting out the time-out again in turn.
// Work given after it tries again, so a server that comes back is used.
class LedgerService final : public MacAddressSource
{
public:
    // Answers to questions asked through Ask or as a MacAddressSource go to
    // context's thread; none is delivered once context is gone.
    LedgerService(QObject *context, LedgerSpec spec, QString station);
    // Lets the work already given finish (a call to a dead server may take
    // its connect time-out), closes the ledger and ends the thread.
    ~LedgerService() override;

    LedgerService(const LedgerService &) = delete;
    LedgerService &operator=(const LedgerService &) = delete;

    // Any thread.
    LedgerSpec Spec() const;
    // The ledger for the work given from now on; the one before is closed
    // once the work given before is done.
    void SetSpec(const LedgerSpec &spec);
    void SetPassword(const QString &password);
    // The record file whose addresses every range applied from now on takes
    // in first (see LedgerFreeAddresses). Any thread.
    void SetRecordFile(const QString &path);

    // Runs work(MacLedger &) on the ledger's thread and returns its result.
    // For the link worker; never from context's thread.
    template <typename Work>
    auto Call(Work work) -> std::invoke_result_t<Work, MacLedger &>
    {
        using Result = std::invoke_result_t<Work, MacLedger &>;
        const uint64_t given = ++m_given;
        if constexpr (std::is_void_v<Result>) {
            RunBlockingOn(m_home, [&] { Run(given, [&](MacLedger &ledger) { work(ledger); }); });
        } else {
            Result result{};
            RunBlockingOn(m_home, [&] { Run(given, [&](MacLedger &ledger) { result = work(ledger); }); });
            return result;
        }
    }

    // Runs work(MacLedger &) on the ledger's thread; then done(result) on
    // context's thread.
    template <typename Work, typename Done>
    void Ask(Work work, Done done)
    {
        QObject *context = m_context;
        const uint64_t given = ++m_given;
        PostTo(m_home, [this, context, given, work = std::move(work), done = std::move(done)]() mutable {
            std::invoke_result_t<Work, MacLedger &> result{};
            Run(given, [&](MacLedger &ledger) { result = work(ledger); });
            PostTo(context, [done = std::move(done), result = std::move(result)]() mutable { done(result); });
        });
    }

    // Runs work(MacLedger &) on the ledger's thread; nobody waits for it.
    template <typename Work>
    void Post(Work work)
    {
        const uint64_t given = ++m_given;
        PostTo(m_home, [this, given, work = std::move(work)]() mutable { Run(given, work); });
    }

    // Tells the ledger what became of the frame that carried a unit's
    // addresses (adopted: the unit held them already); nobody waits for it.
    // A settle the ledger refuses is told, in the operator's words, through
    // tell on the ledger's thread.
    void PostSettle(QVector<uint64_t> macs, WriteFate fate, bool adopted, std::function<void(const QString &)> tell);

    // MacAddressSource, asked on context's thread.
    void ApplyRange(uint64_t first, uint64_t last, int count, Done done) override;
    void FindFree(uint64_t first, uint64_t last, int count, Done done) override;

private:
    // The ledger's thread only.
    MacLedger &Ledger();
    // Runs the piece of work that was given as the given-th, refused at once
    // when it was given before an attempt to open the ledger failed.
    void Run(uint64_t given, const std::function<void(MacLedger &)> &work);
    // The work given from now on is for a ledger not tried yet.
    void ForgetRefusal();

    QObject *m_context;
    QThread m_thread;
    QObject *m_home; // lives on m_thread; work is posted to it
    QString m_station;
    mutable std::mutex m_specLock;
    LedgerSpec m_spec; // the latest given, for Spec()
    QString m_recordFile;
    std::unique_ptr<MacLedger> m_ledger; // the ledger's thread only
    std::atomic<uint64_t> m_given{0};    // pieces of work given so far
    // The ledger's thread only: the work given up to this number is refused
    // with m_refusal, the reason the last attempt to open the ledger failed.
    uint64_t m_refusedThrough = 0;
    QString m_refusal;
};

// Ends ledger services without the caller waiting: each lets the work it was
// given finish (every settle still queued is made, a dead server taking its
// connect time-out), closes its ledger and ends its thread, on a thread of
// its own. Whatever work a service was given must not outlive this holder's
// owner, which waits for the services still ending when it goes.
class LedgerServiceEnds final
{
public:
    LedgerServiceEnds() = default;
    ~LedgerServiceEnds();

    LedgerServiceEnds(const LedgerServiceEnds &) = delete;
    LedgerServiceEnds &operator=(const LedgerServiceEnds &) = delete;

    void End(std::unique_ptr<LedgerService> service);
    // The same for anything whose end may wait for a ledger (a line's MAC
    // supply, which releases what it reserved ahead): the last holder lets
    // go of it here, off the caller's thread.
    template <typename T>
    void End(std::shared_ptr<T> thing)
    {
        if (thing)
            EndWork([thing = std::move(thing)]() mutable { thing.reset(); });
    }

private:
    void EndWork(std::function<void()> work);
    std::vector<std::future<void>> m_ending;
};
