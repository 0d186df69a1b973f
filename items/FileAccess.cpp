#include "items/FileAccess.h"

#include <QFile>

#include <cerrno>
#include <system_error>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString kindRefusal(mode_t mode)
{
    if (S_ISDIR(mode))
        return QStringLiteral("it is a folder, not a file");
    if (S_ISFIFO(mode))
        return QStringLiteral("it is a pipe (FIFO), not a file");
    if (S_ISSOCK(mode))
        return QStringLiteral("it is a socket, not a file");
    return QStringLiteral("it is a device, not a file");
}

} // namespace

bool OpenRegularFile(const QString &path, QFile &file, QString &reason)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat status;
    if (::stat(native.constData(), &status) != 0) {
        reason = qt_error_string(errno);
        return false;
    }
    if (!S_ISREG(status.st_mode)) {
        reason = kindRefusal(status.st_mode);
        return false;
    }
    const int fd = ::open(native.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        reason = qt_error_string(errno);
        return false;
    }
    const bool statted = ::fstat(fd, &status) == 0;
    if (!statted || !S_ISREG(status.st_mode)) {
        reason = statted ? kindRefusal(status.st_mode) : qt_error_string(errno);
        ::close(fd);
        return false;
    }
    // Reading a regular file never waits anyway; the flag is dropped so that
    // nothing downstream sees EAGAIN where it expects data.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // With AutoCloseHandle the file closes the handle itself, also on failure.
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        reason = file.errorString();
        return false;
    }
    return true;
}

namespace {
constexpr int kLockAttempts = 100;
constexpr useconds_t kLockPauseUs = 10000;
} // namespace

QString AppendErrorText(int error)
{
    if (error == ELOOP)
        return QStringLiteral("it is a symbolic link, and Fusemark follows none in its data folder: remove it");
    return error == EWOULDBLOCK ? QStringLiteral("another program holds the file locked") : qt_error_string(error);
}

int OpenForAppend(const QString &path, int &error, bool followLinks)
{
    const QByteArray native = QFile::encodeName(path);
    const int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (followLinks ? 0 : O_NOFOLLOW);
    const int fd = ::open(native.constData(), flags, 0600);
    if (fd < 0) {
        error = errno;
        return -1;
    }
    // A reader at the far end of a pipe may be slower than the program.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

PendingAppend &PendingAppend::operator=(PendingAppend &&other) noexcept
{
    if (this != &other) {
        Wait();
        m_done = std::move(other.m_done);
        m_error = other.m_error;
    }
    return *this;
}

PendingAppend::~PendingAppend()
{
    Wait();
}

int PendingAppend::Wait()
{
    if (m_done.valid())
        m_error = m_done.get();
    return m_error;
}

bool HeldLockedByAnother(const QString &path, int waitMs)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return false;
    bool held = true;
    for (int waited = 0;; waited += kLockPauseUs / 1000) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            ::flock(fd, LOCK_UN);
            held = false;
            break;
        }
        if ((errno != EWOULDBLOCK && errno != EINTR) || waited >= waitMs) {
            held = errno == EWOULDBLOCK;
            break;
        }
        ::usleep(kLockPauseUs);
    }
    ::close(fd);
    return held;
}

PendingAppend AppendWholePending(int fd, const QByteArray &bytes, bool closeWhenDone)
{
    // Another copy of the program appending to the same file is waited for,
    // so that the length taken below is where these bytes begin; but only a
    // moment, as the window's thread is the one waiting.
    for (int attempt = 0; ::flock(fd, LOCK_EX | LOCK_NB) != 0; ++attempt) {
        if (errno != EWOULDBLOCK && errno != EINTR)
            break; // a file system without locks: the single write still appends whole
        if (attempt == kLockAttempts) {
            if (closeWhenDone)
                ::close(fd);
            return PendingAppend(EWOULDBLOCK);
        }
        ::usleep(kLockPauseUs);
    }
    struct stat status;
    const bool regular = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    const off_t before = regular ? status.st_size : 0;

    // What is left after a short write is tried once more, which fails and
    // so tells the system's reason (a full disk writes what fits first).
    int error = 0;
    for (qsizetype done = 0; done < bytes.size() && error == 0;) {
        const ssize_t wrote = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (wrote > 0)
            done += wrote;
        else if (wrote == 0)
            error = EIO;
        else if (errno != EINTR)
            error = errno;
    }
    const auto diskHalf = [fd, error, regular, before, closeWhenDone] {
        int result = error;
        // A pipe or a terminal cannot be synced, and needs not be.
        if (result == 0 && ::fsync(fd) != 0 && errno != EINVAL && errno != EROFS)
            result = errno;
        if (result != 0 && regular && ::ftruncate(fd, before) == 0)
            ::fsync(fd);
        ::flock(fd, LOCK_UN);
        if (closeWhenDone)
            ::close(fd);
        return result;
    };
    PendingAppend pending;
    if (error != 0) {
        // The write already failed: the cut back is done here, so that the
        // caller learns of it at once.
        pending.m_error = diskHalf();
        return pending;
    }
    try {
        pending.m_done = std::async(std::launch::async, diskHalf);
    } catch (const std::system_error &) {
        // No thread to spare: the caller waits for the disk itself.
        std::promise<int> done;
        done.set_value(diskHalf());
        pending.m_done = done.get_future();
    }
    return pending;
}

int AppendWhole(int fd, const QByteArray &bytes)
{
    return AppendWholePending(fd, bytes, false).Wait();
}
