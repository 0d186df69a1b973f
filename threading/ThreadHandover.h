#pragma once

// Work handed from one thread to another through Qt's event queue.
//
// Qt orders everything the sender did before posting ahead of the posted work,
// and a blocking call's work ahead of the caller's return, but Debian's Qt does
// that with futexes ThreadSanitizer cannot see. These helpers tell it about the
// same edges, so it can still find the races that are real. Outside a
// ThreadSanitizer build they cost nothing.

#include <QMetaObject>
#include <QObject>
#include <QThread>

#include <type_traits>
#include <utility>

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define FUSEMARK_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__) && !defined(FUSEMARK_TSAN)
#define FUSEMARK_TSAN 1
#endif

#ifdef FUSEMARK_TSAN
extern "C" void __tsan_acquire(void *addr);
extern "C" void __tsan_release(void *addr);
extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();
#endif

// Everything this thread did so far happens before whatever a later
// HandoverAcquire of the same key does.
inline void HandoverRelease(const void *key)
{
#ifdef FUSEMARK_TSAN
    __tsan_release(const_cast<void *>(key));
#else
    (void)key;
#endif
}

inline void HandoverAcquire(const void *key)
{
#ifdef FUSEMARK_TSAN
    __tsan_acquire(const_cast<void *>(key));
#else
    (void)key;
#endif
}

namespace handover_detail {

// Qt moves the work into its own storage after the sender has handed it over,
// so the release has to come after that move: it is made by the last member
// of the moved object, once every byte of the work is in place. The receiving
// side must not read the object before its acquire, so the key is the thread
// the work runs on, which that side knows by itself.
//
// The work is freed by whichever thread lets go of it last, which may be the
// sender after the work has run, so running it releases on the edge's own
// address and freeing it acquires there. A blocking call's caller also gets
// the work's effects back through its own key.
class Edge
{
public:
    explicit Edge(const QThread *target, const void *back = nullptr) : m_target(target), m_back(back)
    {
        HandoverRelease(m_target);
    }
    Edge(const Edge &other) : m_target(other.m_target), m_back(other.m_back) { HandoverRelease(m_target); }
    Edge(Edge &&other) noexcept : m_target(other.m_target), m_back(other.m_back) { HandoverRelease(m_target); }
    ~Edge() { HandoverAcquire(this); }
    Edge &operator=(const Edge &) = delete;
    Edge &operator=(Edge &&) = delete;

    // Reads everything it needs before its first release: the other side
    // may free the edge as soon as it has acquired.
    void Done() const
    {
        const void *back = m_back;
        HandoverRelease(this);
        if (back)
            HandoverRelease(back);
    }

private:
    const QThread *m_target;
    const void *m_back;
};

// Qt allocates the event that carries the work inside the posting call,
// after the edge's release, and frees it on the receiving thread once the
// work has run: no edge of ours can come between the two. The sender's
// accesses during the call are left unwatched, so that allocation leaves no
// mark to race with; the work is built before, where it is watched, and
// inside the call the sender only moves it and does Qt's bookkeeping.
class UnwatchedCall
{
public:
    UnwatchedCall()
    {
#ifdef FUSEMARK_TSAN
        __tsan_ignore_thread_begin();
#endif
    }
    ~UnwatchedCall()
    {
#ifdef FUSEMARK_TSAN
        __tsan_ignore_thread_end();
#endif
    }
    UnwatchedCall(const UnwatchedCall &) = delete;
    UnwatchedCall &operator=(const UnwatchedCall &) = delete;
};

template <typename F>
struct Posted
{
    F work;
    Edge edge; // must stay last
    void operator()()
    {
        HandoverAcquire(QThread::currentThread());
        work();
        edge.Done();
    }
};

} // namespace handover_detail

// Queues work to run on context's thread; false when Qt refused it. Posts to
// one thread share a key, so the work also sees what any earlier poster to
// that thread did before posting: a little more order than Qt promises, never
// less.
template <typename F>
bool PostTo(QObject *context, F &&work)
{
    using Work = std::decay_t<F>;
    handover_detail::Posted<Work> posted{Work(std::forward<F>(work)), handover_detail::Edge(context->thread())};
    const handover_detail::UnwatchedCall unwatched;
    return QMetaObject::invokeMethod(context, std::move(posted), Qt::QueuedConnection);
}

// Runs work on context's thread and returns once it is done; on that thread it
// runs at once. The caller must not be something context's thread waits for
// without running its event loop.
template <typename F>
void RunBlockingOn(QObject *context, F &&work)
{
    if (QThread::currentThread() == context->thread()) {
        work();
        return;
    }
    // The caller's stack outlives the call, so a local serves as the key back.
    const char done = 0;
    handover_detail::Posted<std::remove_reference_t<F> &> posted{work,
                                                                 handover_detail::Edge(context->thread(), &done)};
    {
        const handover_detail::UnwatchedCall unwatched;
        QMetaObject::invokeMethod(context, std::move(posted), Qt::BlockingQueuedConnection);
    }
    HandoverAcquire(&done);
}
