#pragma once

// Public API of the virtual device. The implementation belongs to
// sim/VirtualDevice.cpp; callers rely only on what is here.

#include <QByteArray>
#include <QString>
#include <QVector>
#include <cstdint>

class VirtualDevicePrivate;

// Behaviour switches of the virtual device, changeable at any time.
struct VirtualDeviceFaults
{
    bool silent = false;              // never announces, never answers
    bool refuseWrites = false;        // write answer payload 0x01, OTP unchanged
    bool badChecksum = false;         // every answer carries a wrong checksum
    bool unrelatedFrameFirst = false; // a complete frame of another command before each answer
    int noiseBytes = 0;               // this many non-FF bytes before each answer
    int answerDelayMs = 0;            // extra delay before each answer
    bool paceAtBaud = false;          // 10 bits per byte at the line's baud rate, both ways
    uint32_t baudRate = 115200;       // the rate pacing uses
    int shortReadBytes = -1;          // >= 0: a read answer carries only this many OTP bytes
    bool announceStorm = false;       // announcements back to back on the wire, connected or not
    bool endlessNoise = false;        // the line never falls quiet: bytes other than FF without end
    int replyByteGapMs = 0;           // > 0: every answer goes out one byte per write, this far apart
    bool answerForOtherCommand = false; // a well-formed answer to another command in place of the answer
    bool hangUpMidAnswer = false;     // one-shot: half of the next answer goes out, then the device
                                      // vanishes as with Vanish()
    QVector<int> connectAnswerRepeatsMs; // the connect answer goes out again this many ms after the
                                         // first, once each: an announcement that crossed the request
    int writeTakesMs = 0;             // programming takes this long: a write's answer leaves that much
                                      // later (the unit has taken the write already); other answers
                                      // keep their time
    int repeatReadAnswerAfterMs = 0;  // > 0: every read answer goes out again this many ms after the
                                      // first, once, whatever the tool has asked meanwhile: an answer
                                      // repeated late, landing in a later request's wait
    int disconnectAnswerDelayMs = 0;  // the disconnect answer alone leaves this much later; the unit
                                      // has let go already (and on a production line the next unit
                                      // has taken its place) and serves nothing meanwhile
    bool dropDisconnectAnswer = false; // the unit lets go on a disconnect but never answers it
    int frameGapMs = 80;              // > 0: a request that stops arriving for this long is dropped
                                      // half-received, as a receiver's inter-byte time-out does, and
                                      // the next FF FE starts afresh; 0: waits for the rest for ever
};

// A write the unit took (its OTP updated), whatever became of its answer.
struct VirtualDeviceWrite
{
    int unit = 0;      // UnitNumber() at the time
    int first = 0;     // first OTP byte address
    QByteArray data;   // the bytes from first on
};

// A unit with 256 bytes of OTP that only ever gain set bits, serving a
// pseudo-terminal. It announces itself (a kind-1 connect frame) periodically
// until a connect request arrives, then answers connect, read, write and
// disconnect. Runs on a thread of its own.
//
// Its own choices: a read answer's first four payload bytes repeat the
// requested first and last address; a write whose range does not match the
// bytes sent is refused (payload 0x01); requests are answered whether or not
// a connect came first; frames it does not know are ignored.
//
// Like a unit on a real line it cannot tell who opens the port, only that
// someone stopped talking: a request whose bytes stop coming for
// frameGapMs is dropped. Unlike one, it sees the port closed: when the last
// program that had the port open closes it (or dies) while connected, the
// unit is no longer connected and announces again; it is the same unit with
// the same OTP, since nobody let it go. A program that opens and closes the
// port while another still holds it (a port check) changes nothing.
class VirtualDevice
{
public:
    VirtualDevice();
    ~VirtualDevice(); // Stop()

    VirtualDevice(const VirtualDevice &) = delete;
    VirtualDevice &operator=(const VirtualDevice &) = delete;

    // Opens the pseudo-terminal and starts serving. False with error on failure.
    bool Start(QString *error = nullptr);
    void Stop();
    // The path a serial port opens (the pseudo-terminal's slave side).
    QString PortName() const;

    void SetFaults(const VirtualDeviceFaults &faults);
    VirtualDeviceFaults Faults() const;

    // Announcement period while not connected (default 200 ms); 0 stops announcing.
    void SetAnnounceIntervalMs(int ms);
    // Production-line mode: after a disconnect the device becomes the next blank
    // unit (OTP all zero, unit number + 1) and announces itself again.
    void SetProductionLine(bool on);
    // A manual production line, where a hand takes the units in and out: after
    // the disconnect that lets it go, the unit stays in the fixture for stayMs,
    // announcing and answering as any powered unit does (a tool that connects
    // again finds the same unit; connects and disconnects meanwhile neither
    // bring the next unit nor lengthen the stay), then is gone for goneMs
    // (silent: no announcement, no answer), then the next blank unit arrives and
    // announces. 0 and 0, the default, is the production line above. A change
    // counts at once, for a unit already on its way out too. Only on a
    // production line.
    void SetManualLine(int stayMs, int goneMs);
    // Whether a unit is in the fixture: false only while one is gone and the
    // next has not come yet.
    bool UnitPresent() const;
    int UnitNumber() const; // 1 for the first unit

    QByteArray Otp() const; // 256 bytes
    void SetOtp(const QByteArray &otp);
    // Keeps the OTP in a file: loaded now if it exists, saved after every change.
    bool SetOtpFile(const QString &path, QString *error = nullptr);
    // Hex dump of the OTP, 16 bytes a line with addresses.
    QString HexDump() const;

    // Sends raw bytes to the tool now (stale bytes, noise, a stray frame).
    void Inject(const QByteArray &bytes);
    // The device vanishes: its side of the line is closed; Stop() or Start() again.
    void Vanish();

    bool IsConnected() const;
    // Counters for tests: complete requests received, in total. A request
    // counts once the unit has acted on it (OTP and connection updated) and
    // before its answer goes out.
    int RequestCount() const;
    QByteArray LastRequest() const;
    // How many reads of the line the last request's bytes came in: 1 when
    // the tool handed the whole frame to its driver at once.
    int LastRequestReads() const;
    // Blocks until RequestCount() >= count or timeoutMs passes.
    bool WaitForRequests(int count, int timeoutMs) const;
    // Bytes that crossed the line either way since the device was made,
    // announcements included: what the line's rate limits.
    int64_t WireBytes() const;
    // Every write taken since the device was made, in order; survives Stop().
    QVector<VirtualDeviceWrite> AcceptedWrites() const;

private:
    VirtualDevicePrivate *d;
};
