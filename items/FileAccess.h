#pragma once

#include <QString>

#include <future>

class QFile;

// Files the user names: opened so that none can hold the program, and
// appended to so that none is left with half a line.

// Opens a file that the user named for reading, but only a regular file: a
// pipe (FIFO) would hold the reading thread until someone writes to it, and a
// device such as /dev/zero never ends. The kind is looked at before the open
// and again on the open handle, and the open itself never waits, so a file
// swapped for a pipe in between cannot hold the caller either.
//
// False with reason filled (a phrase such as "it is a pipe (FIFO), not a
// file", or the system's own words) when the file is refused or cannot be
// opened; the caller puts the path in front.
bool OpenRegularFile(const QString &path, QFile &file, QString &reason);

// Opens path for appending, creating it when missing with mode 0600 whatever
// the umask: records and logs are the user's alone. A pipe without a reader
// is refused at once (ENXIO) instead of waited on; one with a reader is fine.
// followLinks false refuses a symbolic link at path (ELOOP), for a name the
// program picked itself where someone else could have put one.
// The descriptor, or -1 with error set to the system's error number.
int OpenForAppend(const QString &path, int &error, bool followLinks = true);

// Appends bytes to fd, opened by OpenForAppend, whole or not at all: with one
// write, under an exclusive lock that other copies of the program take too,
// and on the disk before it returns. When any of it fails, a regular file is
// cut back to its length before the call, so it never ends in half a line.
// 0, or the system's error number (EWOULDBLOCK when another program held the
// lock for more than a second).
int AppendWhole(int fd, const QByteArray &bytes);

// Whether another program holds path locked as AppendWhole locks it (an
// editor, a sync tool, another station's append), waited for up to waitMs
// first, as such an append is over in a moment. False when there is no such
// file or it takes no lock.
bool HeldLockedByAnother(const QString &path, int waitMs);

// What went wrong, in words, for an error number from OpenForAppend or
// AppendWhole.
QString AppendErrorText(int error);

// AppendWhole in two halves. The caller's half locks and writes: once it
// returns, the bytes are in the file for every reader and outlive the
// program. The disk's half (the sync, on failure the cut back, the unlock)
// runs on a thread of its own, which can take milliseconds; Wait() gives
// its result, and nothing may count as kept before it has. The lock is held
// till then, so another copy of the program appends only after it.
class PendingAppend
{
public:
    PendingAppend() = default; // nothing to wait for
    PendingAppend(PendingAppend &&) noexcept = default;
    PendingAppend &operator=(PendingAppend &&other) noexcept;
    ~PendingAppend(); // waits: no append is left half-done

    // 0, or the system's error number; the same at every call.
    int Wait();
    // True when Wait() would return at once: nothing is left to wait for,
    // as after a write that failed in the caller's half.
    bool Settled() const { return !m_done.valid(); }

private:
    explicit PendingAppend(int settledError) : m_error(settledError) {}
    friend PendingAppend AppendWholePending(int fd, const QByteArray &bytes, bool closeWhenDone);
    std::future<int> m_done;
    int m_error = 0;
};

// closeWhenDone: fd is the append's own and is closed once the disk's half is over.
PendingAppend AppendWholePending(int fd, const QByteArray &bytes, bool closeWhenDone);
