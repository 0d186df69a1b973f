/*
 * Runs jobs from any thread one after another on a single thread that owns the ledger connection.
 * Give queues a job and wakes Serve, which takes the whole queue at once, joins neighbouring write
 * jobs into one transaction and answers each job after its work is done. The queue and the ending
 * flag are the state shared between threads, both under m_lock.
 */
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

void SharedLedger::Write(std::function<void(MacLedger &)> work, std::function<void()> answer)
{
    Give(Job{std::move(work), std::move(answer), true});
}

void SharedLedger::Alone(std::function<void(MacLedger &)> work, std::function<void()> answer)
{
    Give(Job{std::move(work), std::move(answer), false});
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
        std::deque<Job> jobs;
        {
            std::unique_lock<std::mutex> guard(m_lock);
            m_given.wait(guard, [this] { return !m_queue.empty() || m_ending; });
            // Empty here means the ledger is ending; jobs still queued at that point are run
            // first.
            if (m_queue.empty())
                return;
            // Everything given while the last transaction was on its way.
            jobs.swap(m_queue);
        }
        size_t next = 0;
        while (next < jobs.size()) {
            size_t end = next;
            std::vector<std::function<void()>> calls;
            // Only neighbours are joined, which keeps the order: write, write, alone, write
            // becomes a transaction of two, the lone job, then a transaction of one.
            while (end < jobs.size() && jobs[end].together) {
                calls.push_back([&ledger, &work = jobs[end].work] { work(ledger); });
                ++end;
            }
            if (calls.empty()) {
                jobs[next].work(ledger);
                ++end;
            } else {
                ledger.Together(calls);
            }
            // Answers wait until the whole group is over, because none of its work counts before
            // that.
            for (; next < end; ++next)
                jobs[next].answer();
        }
    }
}
