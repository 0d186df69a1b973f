#include "ledger/SharedLedger.h"

#include <pthread.h>

#include <utility>
#include <vector>

SharedLedger::SharedLedger(LedgerSpec spec, QString station) : m_spec(std::move(spec)), m_station(std::move(station))
{
    const LeaseSettings leases = LeaseSettings::Read();
    if (leases.AppliesTo(m_spec)) {
        m_keeper = std::make_unique<LeaseKeeper>(m_spec, m_station, leases);
        // Without a journal of its own the station takes every unit's
        // addresses from the shared ledger, as without leases.
        if (!m_keeper->Ok())
            m_keeper.reset();
        else
            m_keeper->Start();
    }
    m_thread = std::thread([this] { Serve(); });
    pthread_setname_np(m_thread.native_handle(), "MAC ledger");
}

SharedLedger::~SharedLedger()
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_ending = true;
    }
    m_given.notify_one();
    m_thread.join();
    // The lines are done with the journal: what they did not use goes back.
    m_keeper.reset();
}

void SharedLedger::Write(std::function<void(MacLedger &)> work, std::function<void()> answer, const void *owner)
{
    Give(Job{std::move(work), std::move(answer), true, owner});
}

void SharedLedger::Alone(std::function<void(MacLedger &)> work, std::function<void()> answer, const void *owner)
{
    Give(Job{std::move(work), std::move(answer), false, owner});
}

void SharedLedger::Interrupt(const void *owner)
{
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        bool running = false;
        for (size_t index = 0; index < m_batch.size(); ++index) {
            Job &job = m_batch[index];
            const bool now = index >= m_runningFrom && index < m_runningTo;
            if (owner ? job.owner == owner : now) {
                job.stopped = true;
                running = running || now;
            }
        }
        if (owner) {
            for (Job &job : m_queue)
                if (job.owner == owner)
                    job.stopped = true;
        }
        if (running && m_ledger) {
            m_ledger->Cancel();
            hook = m_interruptHook;
        }
    }
    // Outside the lock: the hook's owner may give work of its own meanwhile.
    if (hook)
        hook();
}

void SharedLedger::SetInterruptHook(std::function<void()> hook)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_interruptHook = std::move(hook);
}

void SharedLedger::Running(size_t from, size_t to)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_runningFrom = from;
    m_runningTo = to;
}

void SharedLedger::RunJob(MacLedger &ledger, size_t index)
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_runningFrom = index;
        m_runningTo = index + 1;
        // Ended before its turn: every operation in it fails at once, and
        // the work after it is not held up.
        if (m_batch[index].stopped)
            ledger.Cancel();
        else
            ledger.Resume();
    }
    m_batch[index].work(ledger);
}

void SharedLedger::Give(Job job)
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_queue.push_back(std::move(job));
    }
    m_given.notify_one();
}

void SharedLedger::Serve()
{
    // The connections belong to this thread: made, used and closed here.
    if (!m_keeper) {
        MacLedger ledger(m_spec, m_station);
        Serve(ledger);
        return;
    }
    MacLedger front(m_spec, m_station);
    MacLedger journal(m_keeper->JournalSpec(), m_station);
    journal.SetJournal(true);
    MacLedger::JournalHooks hooks;
    hooks.shared = [this, &front](MacLedger &on, QString &error) { return SharedSide(front, on, error); };
    hooks.lease = [this, &front](MacLedger &on, uint64_t first, uint64_t last, int count, QString &error) {
        return Lease(front, on, first, last, count, error);
    };
    hooks.shown = m_spec.Display();
    hooks.password = [this, &front](const QString &password) {
        front.SetPassword(password);
        m_keeper->SetPassword(password);
    };
    hooks.passwordRefused = [&front] { return front.PasswordRefused(); };
    hooks.moving = &m_keeper->Moving();
    journal.SetJournalHooks(std::move(hooks));
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_front = &front;
    }
    // A lease or a report the work waits for ends with the work's wait.
    SetInterruptHook([this] { InterruptLeases(); });
    Serve(journal);
    std::lock_guard<std::mutex> guard(m_lock);
    m_front = nullptr;
}

void SharedLedger::Serve(MacLedger &ledger)
{
    for (;;) {
        {
            std::unique_lock<std::mutex> guard(m_lock);
            m_batch.clear();
            m_runningFrom = m_runningTo = 0;
            m_given.wait(guard, [this] { return !m_queue.empty() || m_ending; });
            if (m_queue.empty()) {
                m_ledger = nullptr;
                return;
            }
            // Everything given while the last transaction was on its way.
            m_batch.swap(m_queue);
            m_ledger = &ledger;
        }
        const std::deque<Job> &jobs = m_batch;
        size_t next = 0;
        while (next < jobs.size()) {
            size_t end = next;
            std::vector<std::function<void()>> calls;
            while (end < jobs.size() && jobs[end].together) {
                // Between its calls (the transaction's start and its end)
                // the whole group runs.
                calls.push_back([this, &ledger, index = end, from = next, &to = end] {
                    RunJob(ledger, index);
                    Running(from, to);
                });
                ++end;
            }
            if (calls.empty()) {
                RunJob(ledger, next);
                ++end;
            } else {
                Running(next, end);
                ledger.Together(calls);
            }
            Running(0, 0);
            for (; next < end; ++next)
                jobs[next].answer();
        }
    }
}

MacLedger *SharedLedger::SharedSide(MacLedger &front, MacLedger &journal, QString &error)
{
    // While the server is away the lines go on from the journal and what
    // needs the server is told so at once, not after a time-out each.
    if (m_keeper->UnreachableSince().isValid()) {
        error = m_keeper->OutageText(-1, m_keeper->UnreachableReason());
        return nullptr;
    }
    front.Resume();
    if (LeaseKeeper::PushOutbox(journal, front, error))
        return &front;
    if (!front.IsOpen() && !front.Open() && !front.PasswordRefused() && !front.Stopped()) {
        m_keeper->NoteUnreachable(front.Error());
        error = m_keeper->OutageText(-1, front.Error());
    }
    return nullptr;
}

MacLedger::ReserveOutcome SharedLedger::Lease(MacLedger &front, MacLedger &journal, uint64_t first, uint64_t last,
                                              int count, QString &error)
{
    const auto outage = [&] {
        uint64_t left = 0;
        journal.CountLeased(first, last, left);
        error = m_keeper->OutageText(qint64(left), m_keeper->UnreachableReason());
        return MacLedger::ReserveOutcome::Failed;
    };
    if (m_keeper->UnreachableSince().isValid())
        return outage();
    front.Resume();
    qint64 lease = 0;
    QVector<uint64_t> macs;
    const MacLedger::ReserveOutcome outcome =
        front.TakeLease(first, last, m_keeper->LeaseSize(count, true), m_keeper->Holder(), lease, macs);
    if (outcome == MacLedger::ReserveOutcome::Failed) {
        error = front.Error();
        if (!front.Stopped() && !front.IsOpen() && !front.Open() && !front.PasswordRefused()) {
            m_keeper->NoteUnreachable(front.Error());
            return outage();
        }
        return outcome;
    }
    // Should the journal refuse them, they stay reserved under the lease
    // in the shared ledger, which hands them to nobody.
    if (!macs.isEmpty() && !journal.AddLeased(lease, first, last, macs)) {
        error = journal.Error();
        return MacLedger::ReserveOutcome::Failed;
    }
    if (!macs.isEmpty())
        m_keeper->RanDry(first, last, uint64_t(macs.size()));
    return outcome;
}

void SharedLedger::InterruptLeases()
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_front)
        m_front->Cancel();
}

QString SharedLedger::OutageNotice(uint64_t first, uint64_t last)
{
    if (!m_keeper || !m_keeper->TakeOutageNotice())
        return QString();
    const uint64_t left = Call(
        [first, last](MacLedger &ledger) {
            uint64_t free = 0;
            ledger.CountLeased(first, last, free);
            return free;
        },
        false);
    return m_keeper->OutageText(qint64(left));
}
