#pragma once

#include <QByteArray>
#include <cstdint>

// Wire format shared by the tool and the device:
//   FF FE | kind | command | n (16-bit LE) | n payload bytes | XOR of all before
constexpr int kMaxPayload = 260;
constexpr int kFrameOverhead = 7;
constexpr int kMaxFrame = kMaxPayload + kFrameOverhead; // 267

// Frame kinds and commands, each named once.
enum : uint8_t {
    kKindToolRequest = 0x01,   // tool -> device: write, read, disconnect
    kKindConnect = 0x02,       // tool -> device: connect; device -> tool: replies
    kKindAnnounce = 0x01,      // device -> tool: announcement, connect answer
    kKindReply = 0x02,         // device -> tool: answers

    kCmdConnect = 0x01,        // also disconnect, told apart by the payload byte
    kCmdReadOtp = 0x02,
    kCmdWriteOtp = 0x03,

    kPayloadConnect = 0x00,
    kPayloadDisconnect = 0x01,
    kWriteAccepted = 0x00
};

uint8_t FrameChecksum(const uint8_t *bytes, int count);

// The whole frame for kind, command and payload (payload at most kMaxPayload).
QByteArray BuildFrame(uint8_t kind, uint8_t command, const QByteArray &payload);

// Streaming frame assembler: feeds bytes in any pieces and reports when a frame
// is complete. A byte other than FF where a frame must start, or FF not
// followed by FE, is dropped; a length above kMaxPayload drops the header.
// Each parser keeps its own progress, so every transaction starts empty.
class FrameParser
{
public:
    // Consumes bytes until a frame completes; returns the number consumed
    // (the rest of the input is the caller's to keep or drop) and sets
    // complete. Without a completed frame all bytes are consumed.
    int Feed(const uint8_t *bytes, int count, bool &complete);

    void Reset();
    // The last completed frame's bytes; valid after Feed reported complete.
    const uint8_t *Frame() const { return m_buffer; }
    int FrameLength() const { return m_frameLength; }
    int Position() const { return m_position; }
    // Bytes the frame being assembled still lacks, as far as is known: to
    // the end of the header until the length is in, then to the frame's
    // end. A reader that takes no more than this leaves whatever follows
    // the frame where it was.
    int Missing() const { return m_expected ? m_expected - m_position : 6 - m_position; }

private:
    uint8_t m_buffer[kMaxFrame] = {};
    int m_position = 0;
    int m_expected = 0;
    int m_frameLength = 0;
};
