#pragma once

#include <QString>
#include <cstdint>
#include <memory>

#include "link/ComportSetting.h"

// The serial port as the link uses it: one descriptor driven by plain
// termios calls, opened for this program alone. Every wait is in
// microseconds and every call returns at once or within its wait, so the
// link's timing is the line's and no library's.
//
// Exclusive: the port is flock()ed (other programs that lock their port,
// and a second open in this one, are refused), put in exclusive mode
// (TIOCEXCL: any further open by an ordinary user fails), and a port for
// which another program holds a lock file (Qt's, UUCP-style) counts as busy.
// No lock file is written: that would cost a file system sync on every
// connect. Root may still open an exclusive port; programs that run as root
// and take no lock are not kept out.
//
// Only a serial device or a pseudo-terminal is taken, never the terminal
// the program runs in (see SerialDeviceProblem). The line state found at
// open is put back at close, so a terminal another program set up is left
// as it was.
//
// Not thread-safe: one thread opens, uses and closes it.
class SerialLine
{
public:
    SerialLine();
    ~SerialLine();

    SerialLine(const SerialLine &) = delete;
    SerialLine &operator=(const SerialLine &) = delete;

    // Opens and sets up the port: raw bytes, no flow control, the setting's
    // rate, byte size, parity and stop bits. On failure the port is closed
    // again and reason says why in the operator's words.
    bool Open(const QString &path, const LineSettings &line, QString &reason);
    // Lets the port go (exclusive mode and lock included). Without a port it
    // does nothing.
    void Close();
    bool IsOpen() const { return m_fd >= 0; }

    enum class Input { Ready, Quiet, Broken };
    // Waits up to waitUs microseconds (0: only looks) for bytes to read.
    // Broken: the other end is gone or the adapter was pulled.
    Input WaitForInput(int64_t waitUs);
    // Reads what is there now, up to capacity bytes. 0 when nothing is,
    // -1 when the line is broken.
    int Read(uint8_t *buffer, int capacity);
    // Hands bytes to the driver, waiting at most budgetMs for room when it
    // takes none. The number it took; -1 when the line is broken.
    int Write(const uint8_t *bytes, int count, int budgetMs);

    // Whether path could be opened now, without touching its line state:
    // false when it is missing, no serial port, or held by anyone (this
    // program included).
    static bool CanOpen(const QString &path);

private:
    int m_fd = -1;
    std::unique_ptr<struct termios2> m_found; // the line state at open, put back at close
};
