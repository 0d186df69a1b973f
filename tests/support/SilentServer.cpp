#include "tests/support/SilentServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

SilentServer::SilentServer()
{
    m_socket = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m_socket < 0)
        return;
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // A backlog deep enough that no attempt is turned away before it is counted.
    if (::bind(m_socket, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(m_socket, 64) != 0
        || ::getsockname(m_socket, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return;
    m_port = ntohs(address.sin_port);
}

SilentServer::~SilentServer()
{
    if (m_socket >= 0)
        ::close(m_socket);
}

QString SilentServer::LedgerUri(const QString &user, const QString &query) const
{
    return QStringLiteral("postgresql://%1@127.0.0.1:%2/macs?%3").arg(user).arg(m_port).arg(query);
}

int SilentServer::Connections()
{
    if (m_port == 0)
        return 0;
    int taken;
    while ((taken = ::accept4(m_socket, nullptr, nullptr, SOCK_CLOEXEC)) >= 0) {
        ::close(taken);
        ++m_connections;
    }
    return m_connections;
}
