#pragma once

#include <QObject>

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
#include "ledger/SharedLedger.h"
#include "production/WriteFate.h"
#include "threading/ThreadHandover.h"
#include "mac/MacAddressSource.h"

// A MAC ledger for a program whose GUI thread must never wait for a
// database that may be on a dead server: the GUI thread only asks and is
// answered later; a link worker, which may wait, calls and waits. The work
// runs on the thread of the ledger's one connection (see SharedLedger), which
// the lines of units share (Shared()), one piece at a time, in the order
// given, so a unit's settle always comes before the next unit's reservation.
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
    // its connect time-out), closes the ledger and ends its thread, unless
    // a line still holds it (see Shared()).
    ~LedgerService() override;

    LedgerService(const LedgerService &) = delete;
    LedgerService &operator=(const LedgerService &) = delete;

    // Any thread.
    LedgerSpec Spec() const;
    // The ledger for the work given from now on; the one before is closed
    // once the work given before is done, off the caller's thread.
    void SetSpec(const LedgerSpec &spec);
    void SetPassword(const QString &password);
    // The record file whose addresses every range applied from now on takes
    // in first (see LedgerFreeAddresses). Any thread.
    void SetRecordFile(const QString &path);
    // The connection the work goes to now, for lines of units to share
    // (see MacSupply). Any thread.
    std::shared_ptr<SharedLedger> Shared() const;

    // Runs work(MacLedger &) on the ledger's thread and returns its result.
    // For a link worker; never from context's thread.
    template <typename Work>
    auto Call(Work work) -> std::invoke_result_t<Work, MacLedger &>
    {
        using Result = std::invoke_result_t<Work, MacLedger &>;
        const Target target = Current();
        const uint64_t given = ++*m_given;
        const std::shared_ptr<std::atomic<uint64_t>> counter = m_given;
        if constexpr (std::is_void_v<Result>) {
            target.ledger->Call(
                [&](MacLedger &ledger) {
                    Run(*target.memo, *counter, given, ledger, [&](MacLedger &l) { work(l); });
                    return 0;
                },
                false);
        } else {
            return target.ledger->Call(
                [&](MacLedger &ledger) {
                    Result result{};
                    Run(*target.memo, *counter, given, ledger, [&](MacLedger &l) { result = work(l); });
                    return result;
                },
                false);
        }
    }

    // Runs work(MacLedger &) on the ledger's thread; then done(result) on
    // context's thread.
    template <typename Work, typename Done>
    void Ask(Work work, Done done)
    {
        using Result = std::invoke_result_t<Work, MacLedger &>;
        QObject *context = m_context;
        const Target target = Current();
        const uint64_t given = ++*m_given;
        auto result = std::make_shared<Result>();
        target.ledger->Alone(
            [counter = m_given, memo = target.memo, given, result, work = std::move(work)](MacLedger &ledger) mutable {
                Run(*memo, *counter, given, ledger, [&](MacLedger &l) { *result = work(l); });
            },
            [life = m_life, context, result, done = std::move(done)]() mutable {
                // The service, and with it the context, may be gone while a
                // line still holds the connection.
                std::lock_guard<std::mutex> guard(life->lock);
                if (life->alive)
                    PostTo(context, [done = std::move(done), result]() mutable { done(*result); });
            });
    }

    // Runs work(MacLedger &) on the ledger's thread; nobody waits for it.
    template <typename Work>
    void Post(Work work)
    {
        const Target target = Current();
        const uint64_t given = ++*m_given;
        target.ledger->Alone(
            [counter = m_given, memo = target.memo, given, work = std::move(work)](MacLedger &ledger) mutable {
                Run(*memo, *counter, given, ledger, work);
            },
            [] {});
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
    // What one connection remembers of its last failure to open: the work
    // given up to refusedThrough is refused with refusal. Its ledger's
    // thread only.
    struct Memo
    {
        uint64_t refusedThrough = 0;
        QString refusal;
    };
    struct Target
    {
        std::shared_ptr<SharedLedger> ledger;
        std::shared_ptr<Memo> memo;
    };
    Target Current() const;
    // Runs the piece of work that was given as the given-th, refused at once
    // when it was given before an attempt to open the ledger failed.
    // givenSoFar: the service's count of work given.
    static void Run(Memo &memo, const std::atomic<uint64_t> &givenSoFar, uint64_t given, MacLedger &ledger,
                    const std::function<void(MacLedger &)> &work);
    struct Life
    {
        std::mutex lock;
        bool alive = true; // under lock: answers may still go to the context
    };

    QObject *m_context;
    QString m_station;
    mutable std::mutex m_lock;
    LedgerSpec m_spec; // the latest given, for Spec()
    QString m_recordFile;
    Target m_target;                  // under m_lock
    // Pieces of work given so far; the work holds it too.
    std::shared_ptr<std::atomic<uint64_t>> m_given = std::make_shared<std::atomic<uint64_t>>(0);
    std::shared_ptr<Life> m_life = std::make_shared<Life>();
    // Connections given up for another, still finishing their work.
    std::vector<std::future<void>> m_ending;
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
