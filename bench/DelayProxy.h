/*
 * Carries TCP connections between a benchmark and a server on the same machine, holding each chunk
 * back for half the round trip. Start opens the listening socket and launches one thread that runs
 * Serve. Serve polls the sockets, stamps what it reads with a due time and queues it for the
 * opposite side, where Flush writes it once due. The pairs and their queues have no lock: that
 * thread alone uses them until the destructor has joined it.
 */
#pragma once

// The factory's network for a benchmark on one machine.

#include <QByteArray>
#include <QString>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// A TCP proxy on 127.0.0.1 that forwards every chunk it reads, either way,
// half a round trip after it came: what a station's connection to a server
// across the factory's network waits. A connection whose server cannot be
// reached (stopped) is closed at once, as a refused one would be.
class DelayProxy
{
    using Clock = std::chrono::steady_clock;

public:
    // Milliseconds times 500 is half the round trip in microseconds: an rttMs of 20 gives 10000,
    // so a request and its answer wait 10 ms each.
    DelayProxy(int targetPort, double rttMs) : m_target(targetPort), m_oneWay(std::chrono::microseconds(qint64(rttMs * 500))) {}
    ~DelayProxy()
    {
        // Serve looks at the flag once a round and sleeps at most 50 ms in between, which bounds
        // the usual wait for the join. The descriptors may be closed only after it, as Serve still
        // polls them.
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        for (Pair &pair : m_pairs)
            Close(pair);
        if (m_listen >= 0)
            ::close(m_listen);
    }
    DelayProxy(const DelayProxy &) = delete;
    DelayProxy &operator=(const DelayProxy &) = delete;

    bool Start(QString &error)
    {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        // Port 0 lets the system pick a free port; getsockname below reads back which one.
        sockaddr_in address = Loopback(0);
        socklen_t length = sizeof address;
        if (m_listen < 0 || ::bind(m_listen, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
            || ::listen(m_listen, 128) != 0
            || ::getsockname(m_listen, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
            // No thread runs yet on this path, and a socket already opened stays in m_listen for
            // the destructor to close.
            error = QStringLiteral("the delaying proxy cannot listen: %1").arg(qt_error_string(errno));
            return false;
        }
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { Serve(); });
        return true;
    }
    // 0 until Start has succeeded.
    int Port() const { return m_port; }

private:
    struct Chunk
    {
        Clock::time_point due;
        QByteArray bytes;
        // Bytes already written, so that a chunk the socket took only in part goes on from there.
        qsizetype sent = 0;
    };
    // fd[0] the station's side, fd[1] the server's; toward[s] what waits to
    // be written to fd[s].
    struct Pair
    {
        int fd[2] = {-1, -1};
        std::deque<Chunk> toward[2];
        // ended[s]: fd[s] gave end of stream or a read error and is read no more. What it sent
        // before may still wait in toward[1 - s].
        bool ended[2] = {false, false};
        bool broken = false;
    };

    static sockaddr_in Loopback(int port)
    {
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(uint16_t(port));
        return address;
    }
    // Without this, small writes could be held for an acknowledgement, adding to the delay being
    // simulated.
    static void NoDelay(int fd)
    {
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    static void Close(Pair &pair)
    {
        for (int &fd : pair.fd) {
            if (fd >= 0)
                ::close(fd);
            fd = -1;
        }
    }

    void Accept()
    {
        for (;;) {
            const int station = ::accept4(m_listen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (station < 0)
                return;
            // Connecting on the loopback answers at once: connected or refused.
            const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const sockaddr_in address = Loopback(m_target);
            if (server < 0 || ::connect(server, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
                if (server >= 0)
                    ::close(server);
                ::close(station);
                continue;
            }
            ::fcntl(server, F_SETFL, ::fcntl(server, F_GETFL) | O_NONBLOCK);
            NoDelay(station);
            NoDelay(server);
            Pair pair;
            pair.fd[0] = station;
            pair.fd[1] = server;
            m_pairs.push_back(std::move(pair));
        }
    }

    void Flush(Pair &pair, int side, Clock::time_point now)
    {
        std::deque<Chunk> &queue = pair.toward[side];
        // One delay applies to every chunk, so due times rise along the queue, and stopping at the
        // first that is not due keeps the bytes in order.
        while (!queue.empty() && queue.front().due <= now) {
            Chunk &chunk = queue.front();
            const ssize_t n = ::send(pair.fd[side], chunk.bytes.constData() + chunk.sent,
                                     size_t(chunk.bytes.size() - chunk.sent), MSG_NOSIGNAL);
            if (n < 0) {
                if (errno != EAGAIN && errno != EWOULDBLOCK)
                    pair.broken = true;
                return;
            }
            chunk.sent += n;
            if (chunk.sent < chunk.bytes.size())
                return;
            queue.pop_front();
        }
    }

    void Serve()
    {
        std::vector<pollfd> polls;
        char buffer[65536];
        while (!m_stop.load()) {
            Clock::time_point now = Clock::now();
            auto wait = std::chrono::nanoseconds(std::chrono::milliseconds(50));
            // Entry 0 is the listener; side s of pair i is at 1 + 2 * i + s, so pair 2's server
            // side is entry 6.
            polls.assign(1, pollfd{m_listen, POLLIN, 0});
            for (Pair &pair : m_pairs) {
                for (int side = 0; side < 2; ++side) {
                    // An ended side would report readable at every poll and keep the loop
                    // spinning.
                    short events = pair.ended[side] ? 0 : POLLIN;
                    const std::deque<Chunk> &queue = pair.toward[side];
                    if (!queue.empty()) {
                        // Writability is asked for only when a chunk is due; otherwise the sleep
                        // is cut to end when the chunk falls due.
                        if (queue.front().due <= now)
                            events |= POLLOUT;
                        else
                            wait = std::min(wait, std::chrono::nanoseconds(queue.front().due - now));
                    }
                    polls.push_back(pollfd{pair.fd[side], events, 0});
                }
            }
            const timespec timeout{0, long(std::max<int64_t>(0, wait.count()))};
            if (::ppoll(polls.data(), nfds_t(polls.size()), &timeout, nullptr) < 0 && errno != EINTR)
                return;
            // Read again after the sleep, so that delays count from arrival.
            now = Clock::now();
            for (size_t i = 0; i < m_pairs.size(); ++i) {
                Pair &pair = m_pairs[i];
                for (int side = 0; side < 2; ++side) {
                    if (!(polls[1 + 2 * i + size_t(side)].revents & (POLLIN | POLLHUP | POLLERR)) || pair.ended[side])
                        continue;
                    const ssize_t n = ::recv(pair.fd[side], buffer, sizeof buffer, 0);
                    if (n > 0)
                        pair.toward[1 - side].push_back(Chunk{now + m_oneWay, QByteArray(buffer, qsizetype(n)), 0});
                    else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
                        pair.ended[side] = true;
                }
                Flush(pair, 0, now);
                Flush(pair, 1, now);
            }
            // A side that ended is let go once what it sent has gone on.
            for (auto it = m_pairs.begin(); it != m_pairs.end();) {
                // With the server's side ended, the pair stays until toward[0], its last bytes for
                // the station, is empty.
                const bool done = it->broken || (it->ended[0] && it->toward[1].empty())
                                  || (it->ended[1] && it->toward[0].empty());
                if (done) {
                    Close(*it);
                    it = m_pairs.erase(it);
                } else {
                    ++it;
                }
            }
            // New pairs come last: added earlier, they would have no entries in polls for the loop
            // above to index.
            if (polls[0].revents & POLLIN)
                Accept();
        }
    }

    const int m_target;
    const std::chrono::microseconds m_oneWay;
    int m_listen = -1;
    int m_port = 0;
    std::vector<Pair> m_pairs;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};
