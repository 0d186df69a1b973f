#pragma once

#include <QDateTime>
#include <QString>

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>

#include "ledger/LeaseKeeper.h"
#include "ledger/LedgerSpec.h"
#include "ledger/MacLedger.h"

// One connection to a MAC ledger, on a thread of its own, for all of a
// process's production lines: the lines do not each keep a connection whose
// cache goes stale at every other line's commit, and they do not each wait
// for the disk once per unit. While one transaction is on its way to the
// disk the lines' write work queues; the next transaction takes all of it
// (group commit, see MacLedger::Together), and each line is answered only
// once the transaction that holds its work is on the disk. Work runs in the
// order given, so a line's settle comes before its next reservation.
//
// Any thread may give work and wait for it: the ledger's thread never waits
// for another.
//
// Where leases apply (the setting ledger/leases: "auto", for a PostgreSQL
// ledger, "on" or "off"), the work runs on the station's journal of its
// leases (see MacLedger::SetJournal and LeaseKeeper), so a unit waits for a
// local file, never for the server, and the lines go on while the server
// is gone; what only the shared ledger answers goes to it from this thread,
// after what the journal settled.
class SharedLedger final
{
public:
    SharedLedger(LedgerSpec spec, QString station);
    // Lets the work given finish, closes the ledger and ends the thread.
    ~SharedLedger();

    SharedLedger(const SharedLedger &) = delete;
    SharedLedger &operator=(const SharedLedger &) = delete;

    const LedgerSpec &Spec() const { return m_spec; }
    const QString &Station() const { return m_station; }
    // The lines' work runs on a journal of leases.
    bool Leases() const { return m_keeper != nullptr; }
    // Once per outage of the shared ledger while the lines go on from the
    // lease: the operator's words, with how many addresses of [first, last]
    // are left in it; empty otherwise. Not from the ledger's thread.
    QString OutageNotice(uint64_t first, uint64_t last);
    // Since when (UTC) the shared ledger has not answered the lease's
    // keeper; an invalid time while it does, or without leases.
    QDateTime UnreachableSince() const { return m_keeper ? m_keeper->UnreachableSince() : QDateTime(); }

    // Write work: calls of the ledger's write operations only, so that it
    // may share a transaction with other lines' work. It may run twice (see
    // MacLedger::Together) and must give the same answer then. answer runs
    // on the ledger's thread once the transaction is over.
    // owner: who gives the work (a line's supply), for Interrupt; null for
    // nobody in particular.
    void Write(std::function<void(MacLedger &)> work, std::function<void()> answer, const void *owner = nullptr);
    // Work that runs alone, in turn: reads, and anything else.
    void Alone(std::function<void(MacLedger &)> work, std::function<void()> answer, const void *owner = nullptr);

    // Any thread: the work owner gave before now ends within a second (a
    // Stop, Ctrl-C): the wait of what runs now is cancelled (MacLedger::Cancel,
    // and the interrupt hook), and what waits for its turn fails at once as
    // it comes; each operation in it fails with "stopped" in its error, and
    // nothing of it is kept. Work given after runs as usual, and so does
    // other owners' work (a transaction shared with it is made again
    // without it). A null owner: the work that runs now, whoever gave it.
    void Interrupt(const void *owner = nullptr);
    // A wait of the ledger's thread that is not on its connection (a lease
    // keeper's) is ended by hook, which Interrupt calls from its own thread
    // whenever it cancels the work that runs now.
    void SetInterruptHook(std::function<void()> hook);

    // Runs work(MacLedger &) as write work (together) or alone, and waits
    // for its result.
    template <typename Work>
    auto Call(Work work, bool together, const void *owner = nullptr) -> std::invoke_result_t<Work, MacLedger &>
    {
        using Result = std::invoke_result_t<Work, MacLedger &>;
        auto result = std::make_shared<Result>();
        auto done = std::make_shared<std::promise<void>>();
        std::future<void> finished = done->get_future();
        auto run = [result, work = std::move(work)](MacLedger &ledger) { *result = work(ledger); };
        auto answer = [done] { done->set_value(); };
        if (together)
            Write(std::move(run), std::move(answer), owner);
        else
            Alone(std::move(run), std::move(answer), owner);
        finished.wait();
        return std::move(*result);
    }

private:
    struct Job
    {
        std::function<void(MacLedger &)> work;
        std::function<void()> answer;
        bool together = false;
        const void *owner = nullptr;
        bool stopped = false; // under m_lock: Interrupt ended it
    };
    void Give(Job job);
    // Runs the batch's job at index, after Interrupt ended it or as usual.
    void RunJob(MacLedger &ledger, size_t index);
    // The jobs of the batch [from, to) run now, for Interrupt.
    void Running(size_t from, size_t to);
    void Serve();
    void Serve(MacLedger &ledger);
    // The journal's ways to the shared ledger (see MacLedger::JournalHooks),
    // on this thread's own connection to it (front).
    MacLedger *SharedSide(MacLedger &front, MacLedger &journal, QString &error);
    MacLedger::ReserveOutcome Lease(MacLedger &front, MacLedger &journal, uint64_t first, uint64_t last, int count,
                                    QString &error);
    // The wait on the shared ledger under way for a lease or a report ends
    // (see MacLedger::Cancel); the next work asks it again.
    void InterruptLeases();

    const LedgerSpec m_spec;
    const QString m_station;
    std::mutex m_lock;
    std::condition_variable m_given;
    std::deque<Job> m_queue;
    bool m_ending = false;
    // The jobs the ledger's thread took from the queue, and those of them
    // that run now; the ledger they run on. The thread reads the jobs'
    // work without the lock, and changes the list only under it.
    std::deque<Job> m_batch;
    size_t m_runningFrom = 0;
    size_t m_runningTo = 0;
    MacLedger *m_ledger = nullptr;
    std::function<void()> m_interruptHook;
    // Set while leases apply: the keeper, and this thread's connection to
    // the shared ledger.
    std::unique_ptr<LeaseKeeper> m_keeper;
    MacLedger *m_front = nullptr;
    // A thread joined, not a QThread waited for: a QThread counts as
    // finished before its thread's own storage is freed, so a program that
    // ends right after could find the per-thread random generator that
    // libpq's password exchange made still there, and a leak check fails.
    std::thread m_thread;
};
