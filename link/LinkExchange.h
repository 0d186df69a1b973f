#pragma once

#include <QByteArray>
#include <QString>
#include <atomic>
#include <cstdint>

#include "link/ComportSetting.h"

// One exchange with the device, asked for as a value and answered with one:
// what a run of units needs from the link, without a listener that the
// worker calls back.
struct LinkRequest
{
    enum class Kind {
        Connect,    // open the port, wait for the unit's announcement, connect
        Read,       // read first..last
        Write,      // send payload (first and last address, then the bytes)
        Disconnect, // let the unit go and close the port
        // Listen on the port, without a request of its own, until no
        // announcement has come for quietMs: the unit that was there has
        // left the fixture. The port stays open for the next connect.
        AwaitDeparture
    };
    Kind kind = Kind::Connect;
    ComportSetting setting; // Connect, AwaitDeparture
    uint16_t first = 0;     // Read
    uint16_t last = 0;
    QByteArray payload; // Write
    // Read: no READ lines in the pane (the look at a unit before its write,
    // which the write's own lines frame).
    bool quiet = false;
    int quietMs = 1000; // AwaitDeparture
    // AwaitDeparture: give up after this long without the silence (the
    // answer is then NoAnswer); 0 waits for the silence however long.
    int maxMs = 0;

    static LinkRequest Connect(const ComportSetting &setting)
    {
        LinkRequest request;
        request.kind = Kind::Connect;
        request.setting = setting;
        return request;
    }
    static LinkRequest Read(uint16_t first, uint16_t last, bool quiet = false)
    {
        LinkRequest request;
        request.kind = Kind::Read;
        request.first = first;
        request.last = last;
        request.quiet = quiet;
        return request;
    }
    static LinkRequest Write(const QByteArray &payload)
    {
        LinkRequest request;
        request.kind = Kind::Write;
        request.payload = payload;
        return request;
    }
    static LinkRequest Disconnect()
    {
        LinkRequest request;
        request.kind = Kind::Disconnect;
        return request;
    }
    static LinkRequest AwaitDeparture(const ComportSetting &setting, int quietMs, int maxMs)
    {
        LinkRequest request;
        request.kind = Kind::AwaitDeparture;
        request.setting = setting;
        request.quietMs = quietMs;
        request.maxMs = maxMs;
        return request;
    }
};

struct LinkReply
{
    enum class Answer {
        NotSent,  // no byte of the request left: no port, a stop before it, a port that failed
        Ok,       // the device gave the answer asked for
        Refused,  // a write the device declined with its refusal code
        NoAnswer, // the request went out and no good answer came (time-out, stop, broken line, malformed)
    };
    Answer answer = Answer::NotSent;
    bool Ok() const { return answer == Answer::Ok; }
    QByteArray bytes;    // Read: the OTP bytes from first on; a short reply may hold fewer
    QString portProblem; // Connect: why the port could not be opened, in the operator's words
};

// The link as a job on the worker's thread sees it: exchanges one at a time,
// each with a stop of its own, so that a run can still let its unit go after
// a step of it was stopped.
class LinkSession
{
public:
    virtual ~LinkSession() = default;
    // Carries out the request and gives the reply; the pane gets the same
    // lines as a run of the window's button for the same command.
    virtual LinkReply Exchange(const LinkRequest &request, const std::atomic<bool> &stop) = 0;
    // A line in the link's debug pane, as the link's own lines go.
    virtual void Debug(const QString &line, int level) = 0;
    // True once the worker is being shut down: every exchange fails at once.
    virtual bool ShuttingDown() const = 0;
};
