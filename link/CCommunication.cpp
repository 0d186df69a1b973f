/*
 * Turns commands into request frames and judges the frames that come back. A payload is stored in
 * m_request first, then BuildStored stamps kind, command and checksum around it and copies the
 * result out. Received bytes go through the parser, and once it reports a complete frame,
 * CheckFrame validates it and copies it into m_reply. The reply accessors read only m_reply, so
 * they mean nothing until CheckFrame has passed. Each command class adds a strict CheckReply and a
 * looser IsOwnReply, which separates a bad answer from one meant for another command.
 */
#include "link/CCommunication.h"

#include <cstring>

CCommunication::CCommunication()
{
    m_request[0] = 0xFF;
    m_request[1] = 0xFE;
}

int CCommunication::ReceiveBytes(const uint8_t *bytes, int32_t count)
{
    int32_t consumed = 0;
    return ReceiveBytes(bytes, count, consumed);
}

int CCommunication::ReceiveBytes(const uint8_t *bytes, int32_t count, int32_t &consumed)
{
    bool complete = false;
    consumed = m_parser.Feed(bytes, count, complete);
    return complete ? 1 : 0;
}

bool CCommunication::AnswersAnotherCommand()
{
    // CheckFrame has to run first, because it fills the m_reply that IsOwnReply reads.
    return CheckFrame() == kReplyOk && !IsOwnReply();
}

int CCommunication::SetRequestPayload(const uint8_t *payload, int32_t length)
{
    // Tested before anything is stored, so a rejected payload leaves the earlier length and bytes
    // intact.
    if (length < 0 || length > kMaxPayload || (length > 0 && !payload))
        return 0;
    // Low byte first: a length of 260 is stored as 04 01.
    m_request[4] = uint8_t(length & 0xFF);
    m_request[5] = uint8_t((length >> 8) & 0xFF);
    if (length > 0)
        std::memcpy(m_request + 6, payload, size_t(length));
    return 1;
}

int32_t CCommunication::ReplyPayloadLength() const
{
    return m_reply[4] | (m_reply[5] << 8);
}

int32_t CCommunication::RequestPayloadLength() const
{
    return m_request[4] | (m_request[5] << 8);
}

int CCommunication::CheckFrame()
{
    const int length = m_parser.FrameLength();
    // Length is 0 until a frame has completed, and a frame with an empty payload has 7 bytes, so
    // an accepted reply carries at least one payload byte.
    if (length < 8)
        return kReplyMismatch;
    const uint8_t *frame = m_parser.Frame();
    std::memcpy(m_reply, frame, 6);
    const int n = frame[4] | (frame[5] << 8);
    if (n > kMaxPayload)
        return kReplyMismatch;
    // The extra byte is the checksum; for n = 1 it sits at index 7 of an 8-byte frame.
    std::memcpy(m_reply + 6, frame + 6, size_t(n) + 1);
    if (FrameChecksum(frame, 6 + n) != frame[6 + n])
        return kReplyMismatch;
    return kReplyOk;
}

int CCommunication::BuildFixed(uint8_t kind, uint8_t command, uint8_t payloadByte, uint8_t *buffer, int32_t &length)
{
    // Replaces whatever payload was stored before.
    SetRequestPayload(&payloadByte, 1);
    return BuildStored(kind, command, buffer, length);
}

int CCommunication::BuildStored(uint8_t kind, uint8_t command, uint8_t *buffer, int32_t &length)
{
    if (!buffer)
        return 0;
    m_request[2] = kind;
    m_request[3] = command;
    const int n = m_request[4] | (m_request[5] << 8);
    std::memcpy(buffer, m_request, size_t(6 + n));
    // The sum covers header and payload but not itself, so it is computed after kind and command
    // are set. With the largest payload it lands at index 266, the last byte of m_request.
    m_request[6 + n] = FrameChecksum(m_request, 6 + n);
    buffer[6 + n] = m_request[6 + n];
    length = n + kFrameOverhead;
    return 1;
}

int CCommReadConnectOtpCmd::BuildRequest(uint8_t *buffer, int32_t &length)
{
    // The frame is FF FE 02 01 01 00 00 03, the last byte being the XOR of the seven before it.
    return BuildFixed(kKindConnect, kCmdConnect, kPayloadConnect, buffer, length);
}

int CCommReadConnectOtpCmd::CheckReply()
{
    if (CheckFrame() != kReplyOk)
        return kReplyMismatch;
    const bool kindOk = ReplyKind() == kKindAnnounce || ReplyKind() == kKindReply;
    if (kindOk && ReplyCommand() == kCmdConnect && ReplyPayloadLength() == 1
        && ReplyPayload()[0] == kPayloadConnect)
        return kReplyConnected;
    return kReplyMismatch;
}

// Only a disconnect answer is left out. A connect frame with a wrong length or another payload
// byte still counts as own, so it fails CheckReply instead of being skipped.
bool CCommReadConnectOtpCmd::IsOwnReply() const
{
    // The announcement counts: it is byte for byte the connect answer.
    return (ReplyKind() == kKindAnnounce || ReplyKind() == kKindReply) && ReplyCommand() == kCmdConnect
           && !ReplyIsFixed(kPayloadDisconnect);
}

int CCommReadOtp::BuildRequest(uint8_t *buffer, int32_t &length)
{
    return BuildStored(kKindToolRequest, kCmdReadOtp, buffer, length);
}

int CCommReadOtp::CheckReply()
{
    if (CheckFrame() != kReplyOk)
        return kReplyMismatch;
    // The requested range, repeated, precedes at least one OTP byte.
    if (ReplyKind() == kKindReply && ReplyCommand() == kCmdReadOtp && ReplyPayloadLength() >= 5 && EchoesRange())
        return kReplyOk;
    return kReplyMismatch;
}

bool CCommReadOtp::IsOwnReply() const
{
    // A read answer naming another range answers another read: one repeated
    // late, or one a process that died before its answer came had asked for.
    // Taken for this one, it would hand over another range's bytes. One too
    // short to name a range is this read's, and fails its check.
    return ReplyKind() == kKindReply && ReplyCommand() == kCmdReadOtp
           && (ReplyPayloadLength() < kRangeBytes || EchoesRange());
}

// Compares the first four payload bytes of reply and request, so both ends of the range must
// match.
bool CCommReadOtp::EchoesRange() const
{
    const int32_t asked = RequestPayloadLength();
    if (asked < kRangeBytes)
        return true; // nothing to repeat
    return ReplyPayloadLength() >= kRangeBytes && std::memcmp(ReplyPayload(), RequestPayload(), kRangeBytes) == 0;
}

int CCommWriteDisconnectOtpCmd::BuildRequest(uint8_t *buffer, int32_t &length)
{
    return BuildFixed(kKindToolRequest, kCmdConnect, kPayloadDisconnect, buffer, length);
}

int CCommWriteDisconnectOtpCmd::CheckReply()
{
    if (CheckFrame() != kReplyOk)
        return kReplyMismatch;
    if (ReplyKind() == kKindReply && ReplyCommand() == kCmdConnect && ReplyPayloadLength() == 1
        && ReplyPayload()[0] == kPayloadDisconnect)
        return kReplyDisconnected;
    return kReplyMismatch;
}

bool CCommWriteDisconnectOtpCmd::IsOwnReply() const
{
    // Announcements have another kind and are skipped here, as is a late connect answer.
    return ReplyKind() == kKindReply && ReplyCommand() == kCmdConnect && !ReplyIsFixed(kPayloadConnect);
}

int CCommWriteOtp::BuildRequest(uint8_t *buffer, int32_t &length)
{
    return BuildStored(kKindToolRequest, kCmdWriteOtp, buffer, length);
}

int CCommWriteOtp::CheckReply()
{
    if (CheckFrame() != kReplyOk)
        return kReplyMismatch;
    if (ReplyKind() != kKindReply || ReplyCommand() != kCmdWriteOtp || ReplyPayloadLength() != 1)
        return kReplyMismatch;
    // Any other status byte is a refusal, which callers can tell from a malformed answer.
    return ReplyPayload()[0] == kWriteAccepted ? kReplyOk : kReplyRefused;
}

bool CCommWriteOtp::IsOwnReply() const
{
    return ReplyKind() == kKindReply && ReplyCommand() == kCmdWriteOtp;
}
