#pragma once

#include <cstdint>

#include "link/Frame.h"

// One command of the link: builds its request frame and judges the reply.
// A transaction makes a fresh object, feeds it every byte it reads and
// destroys it at its end. The parser's progress lives in the object, so a
// frame that an earlier transaction left half-received never bleeds into the
// next one.
class CCommunication
{
public:
    // Reply codes; the success code differs by class.
    enum : int {
        kReplyConnected = 1,    // connect: announcement or connect answer
        kReplyOk = 0,           // read and write
        kReplyDisconnected = 2, // disconnect
        kReplyRefused = -1,     // write: the device declined
        kReplyMismatch = -2     // anything else: short, long, wrongly summed, wrong kind
    };

    CCommunication();
    virtual ~CCommunication() = default;

    CCommunication(const CCommunication &) = delete;
    CCommunication &operator=(const CCommunication &) = delete;

    // Writes the request frame into buffer (room for kMaxFrame bytes) and sets
    // length to its size. 1 when written, 0 without a buffer.
    virtual int BuildRequest(uint8_t *buffer, int32_t &length) = 0;
    // Judges the frame that ReceiveBytes just completed; only meaningful
    // after ReceiveBytes returned 1.
    virtual int CheckReply() = 0;

    // Feeds received bytes. 1 when a frame has just been completed (the bytes
    // after it in this call are dropped), 0 otherwise.
    int ReceiveBytes(const uint8_t *bytes, int32_t count);
    // The same, telling how many bytes it took: those after a completed frame
    // are the caller's to feed again, so a frame that follows a skipped one
    // in the same read is not lost.
    int ReceiveBytes(const uint8_t *bytes, int32_t count, int32_t &consumed);

    // After ReceiveBytes returned 1: true for a well-formed frame (length and
    // checksum right) that answers another command, such as an announcement,
    // a late or repeated connect answer, a late write or read answer, or a
    // read answer for another range. A transaction waiting for its own
    // answer skips it. A malformed frame, or
    // one that answers this command (refusal included), is for CheckReply.
    bool AnswersAnotherCommand();

    // Bytes the frame now being received still lacks, as far as is known
    // (see FrameParser::Missing).
    int MissingBytes() const { return m_parser.Missing(); }

    // The payload that read and write requests carry. 0 when it does not fit
    // in a frame; the request is then left as it was.
    int SetRequestPayload(const uint8_t *payload, int32_t length);

    // The reply frame as CheckReply took it apart.
    const uint8_t *ReplyPayload() const { return m_reply + 6; }
    int32_t ReplyPayloadLength() const;
    int32_t ReceivedFrameLength() const { return m_parser.FrameLength(); }
    // The bytes of the frame ReceiveBytes last completed.
    const uint8_t *ReceivedFrame() const { return m_parser.Frame(); }

protected:
    // The checks every class shares; kReplyOk when the frame is well formed,
    // after which m_reply holds it.
    int CheckFrame();
    uint8_t ReplyKind() const { return m_reply[2]; }
    // The payload SetRequestPayload stored.
    const uint8_t *RequestPayload() const { return m_request + 6; }
    int32_t RequestPayloadLength() const;
    uint8_t ReplyCommand() const { return m_reply[3]; }
    // On a frame CheckFrame passed: whether kind and command make it this
    // command's answer, whatever its payload says.
    virtual bool IsOwnReply() const = 0;
    // Connect and disconnect share command 0x01; a one-byte payload tells
    // which of the two a frame answers.
    bool ReplyIsFixed(uint8_t payloadByte) const
    {
        return ReplyPayloadLength() == 1 && ReplyPayload()[0] == payloadByte;
    }

    // Fixed one-byte requests (connect, disconnect).
    int BuildFixed(uint8_t kind, uint8_t command, uint8_t payloadByte, uint8_t *buffer, int32_t &length);
    // Requests whose payload the transaction stored beforehand (read, write).
    int BuildStored(uint8_t kind, uint8_t command, uint8_t *buffer, int32_t &length);

private:
    uint8_t m_request[kMaxFrame] = {};
    uint8_t m_reply[kMaxFrame] = {};
    FrameParser m_parser;
};

// Connect: checks both the device's announcement and its connect answer.
class CCommReadConnectOtpCmd : public CCommunication
{
public:
    int BuildRequest(uint8_t *buffer, int32_t &length) override;
    int CheckReply() override;

protected:
    bool IsOwnReply() const override;
};

// Read OTP: request payload is first and last byte address (16-bit LE each);
// the reply's first four payload bytes repeat them, then come the OTP bytes.
// A reply that repeats another range answers another read request: a
// transaction skips it as it skips any frame that answers another command.
class CCommReadOtp : public CCommunication
{
public:
    static constexpr int kRangeBytes = 4;

    int BuildRequest(uint8_t *buffer, int32_t &length) override;
    int CheckReply() override;

protected:
    bool IsOwnReply() const override;

private:
    // Whether the reply's leading bytes repeat the range asked for.
    bool EchoesRange() const;
};

class CCommWriteDisconnectOtpCmd : public CCommunication
{
public:
    int BuildRequest(uint8_t *buffer, int32_t &length) override;
    int CheckReply() override;

protected:
    bool IsOwnReply() const override;
};

// Write OTP: request payload is first and last byte address, then the image
// bytes from first to last.
class CCommWriteOtp : public CCommunication
{
public:
    int BuildRequest(uint8_t *buffer, int32_t &length) override;
    int CheckReply() override;

protected:
    bool IsOwnReply() const override;
};
