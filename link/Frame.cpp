/*
 * Computes the frame checksum, builds whole frames and reassembles them from a byte stream. The
 * parser keeps its place between calls, so a frame may arrive in any number of pieces.
 */
#include "link/Frame.h"

uint8_t FrameChecksum(const uint8_t *bytes, int count)
{
    uint8_t sum = 0;
    for (int i = 0; i < count; ++i)
        sum ^= bytes[i];
    return sum;
}

QByteArray BuildFrame(uint8_t kind, uint8_t command, const QByteArray &payload)
{
    const int n = int(payload.size());
    QByteArray frame;
    frame.reserve(n + kFrameOverhead);
    frame.append(char(0xFF));
    frame.append(char(0xFE));
    frame.append(char(kind));
    frame.append(char(command));
    frame.append(char(n & 0xFF));
    frame.append(char((n >> 8) & 0xFF));
    frame.append(payload);
    // The sum is taken before the append, so it covers header and payload only.
    frame.append(char(FrameChecksum(reinterpret_cast<const uint8_t *>(frame.constData()), int(frame.size()))));
    return frame;
}

void FrameParser::Reset()
{
    m_position = 0;
    m_expected = 0;
    m_frameLength = 0;
}

int FrameParser::Feed(const uint8_t *bytes, int count, bool &complete)
{
    complete = false;
    if (!bytes || count <= 0)
        return 0;
    for (int i = 0; i < count; ++i) {
        const uint8_t b = bytes[i];
        if (b == 0xFF && m_position == 0) {
            m_buffer[m_position++] = b;
            continue;
        }
        if (b == 0xFE && m_position == 1) {
            m_buffer[m_position++] = b;
            continue;
        }
        if (m_position < 2) {
            Reset();
            continue;
        }
        m_buffer[m_position++] = b;
        if (m_expected != 0 && m_position == m_expected) {
            m_frameLength = m_position;
            // Only the progress is cleared; the buffer and m_frameLength keep the finished frame
            // readable until more bytes are fed.
            m_position = 0;
            m_expected = 0;
            complete = true;
            return i + 1;
        }
        if (m_expected == 0 && m_position == 6) {
            const int n = m_buffer[4] | (m_buffer[5] << 8);
            // A length of 260 gives 267 and just fits m_buffer; 261 drops the header, which keeps
            // later writes within bounds.
            if (n + kFrameOverhead > kMaxFrame)
                Reset();
            else
                m_expected = n + kFrameOverhead;
        }
    }
    return count;
}
