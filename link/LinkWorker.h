#pragma once

// Public API of the link worker. The implementation (and any private members
// it needs) belongs to link/LinkWorker.cpp; callers rely only on what is here.

#include <QString>
#include <cstdint>
#include <functional>

#include "link/COnDebugListener.h"
#include "link/COnInfoListener.h"
#include "link/ComportSetting.h"
#include "link/LinkExchange.h"

class LinkWorkerPrivate;

// Runs one command at a time (connect, write, read, disconnect) on the serial
// port. One long-lived thread owns the port; each Start() queues one run on it,
// so a run started while another is ending simply waits its turn. Every run has
// its own stop request.
//
// A transaction waiting for its answer skips any well-formed frame that
// answers another command (a late or repeated connect answer, an
// announcement, a late write or read answer), with a level-5 debug line, and
// goes on waiting within its window; a read answer that repeats another
// range than the one asked for is such a frame. Draining before a request,
// the connect request that follows the announcement included, is a short,
// bounded tidy-up that sees a stop. Every request frame goes to the driver
// in one write. A unit's whole run (the look at it before its write among
// it) is a job that asks for exchanges (see Post and UnitRun).
class LinkWorker
{
public:
    LinkWorker(COnInfoListener &info, COnDebugListener &debug);
    // A worker for jobs only (see Post); its runs (Start) do nothing.
    explicit LinkWorker(COnDebugListener &debug);
    // Calls Shutdown().
    ~LinkWorker();

    LinkWorker(const LinkWorker &) = delete;
    LinkWorker &operator=(const LinkWorker &) = delete;

    // Queues one run. Returns false when the worker thread could not be started;
    // no run, debug line or result happens then.
    bool Start();
    // Queues a job that runs on the worker's thread, in turn with the runs,
    // and asks for exchanges through the session it is given (see
    // LinkSession): a unit's whole run, with no listener called back. The
    // job must not wait for the thread that posted it. False when the
    // worker is shut down or its thread could not start.
    using Job = std::function<void(LinkSession &)>;
    bool Post(Job job);
    // True while a run or a job is active or queued.
    bool IsRunning() const;
    // Raises the stop request of the most recently started run, if it has not ended.
    void RequestStop();
    // For the window's end: raises every stop request, stops calling the
    // listeners after the call in progress, waits for the runs to end while
    // the caller's event loop keeps running (a run may be blocked in a call to
    // the GUI thread), closes the port and ends the thread. Idempotent.
    void Shutdown();

private:
    LinkWorkerPrivate *d;
};
