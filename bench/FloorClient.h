#pragma once

// The least a client can do for one production cycle: raw termios calls on
// the calling thread, no threads, no listeners, no draining. What the tool
// takes beyond this is its own cost, the device's and the line's being the
// same for both.

#include <QByteArray>
#include <QString>

#include <cstdint>

class FloorClient
{
public:
    FloorClient(QString port, uint32_t baud) : m_port(std::move(port)), m_baud(baud) {}
    ~FloorClient() { Close(); }

    FloorClient(const FloorClient &) = delete;
    FloorClient &operator=(const FloorClient &) = delete;

    // Connect (waiting for the announcement), write payload, read first..last,
    // disconnect; false with error on the first step that fails.
    // bytePerWrite sends the write frame one byte per write(), as the tool must;
    // check first reads the bytes the write covers, as the tool's unit check.
    bool Cycle(const QByteArray &writePayload, uint16_t first, uint16_t last, bool bytePerWrite, bool check,
               QString &error);

private:
    bool Open(QString &error);
    void Close();
    bool Send(const QByteArray &frame, bool bytePerWrite);
    // Waits up to the answer window for a frame of kind and command whose
    // first payload byte is payload0 (any when negative); other frames pass.
    bool Await(uint8_t kind, uint8_t command, int payload0);

    QString m_port;
    uint32_t m_baud;
    int m_fd = -1;
};
