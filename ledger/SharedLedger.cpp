#include "ledger/SharedLedger.h"

#include <pthread.h>

#include <utility>
#include <vector>

SharedLedger::SharedLedger(LedgerSpec spec, QString station) : m_spec(std::move(spec)), m_station(std::move(station))
{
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
    // The connection belongs to this thread: made, used and closed here.
    MacLedger ledger(m_spec, m_station);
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
