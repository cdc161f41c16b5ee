#ifndef KFOREIGNLISTENER_H
#define KFOREIGNLISTENER_H

#include <QFile>
#include <QString>
#include <QTest>

#include <cstring>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

// A server of another user on a socket path, for the clients' check of the server's user. A
// forked child binds the path as root, becomes the user nobody and only then listens (SO_PEERCRED
// reports the user at listen time). It accepts one connection, reads it to its end and exits with
// the number of bytes it received (at most 100), so that 0 shows that nothing was sent to it.
// Needs root; the destructor ends the child if it still runs and removes the socket file.
class KForeignListener
{
public:
    static constexpr uid_t nobody = 65534;

    explicit KForeignListener(const QString& path)
        : m_path(QFile::encodeName(path))
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (::geteuid() != 0 || std::size_t(m_path.size()) >= sizeof address.sun_path)
            return;
        std::memcpy(address.sun_path, m_path.constData(), std::size_t(m_path.size()));
        int ready[2];
        if (::pipe(ready) != 0)
            return;
        m_child = ::fork();
        if (m_child == 0) {
            // Only async-signal-safe calls here.
            ::alarm(30);
            ::close(ready[0]);
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (fd < 0
                || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
                ::_exit(101);
            if (::setgid(nobody) != 0 || ::setuid(nobody) != 0 || ::listen(fd, 8) != 0)
                ::_exit(102);
            const char byte = 1;
            if (::write(ready[1], &byte, 1) != 1)
                ::_exit(103);
            const int peer = ::accept(fd, nullptr, nullptr);
            if (peer < 0)
                ::_exit(104);
            long received = 0;
            char buffer[256];
            for (;;) {
                const ssize_t n = ::recv(peer, buffer, sizeof buffer, 0);
                if (n <= 0)
                    break;
                received += n;
            }
            ::_exit(received > 100 ? 100 : int(received));
        }
        ::close(ready[1]);
        char byte = 0;
        // The child either listens and says so, or ends (and the read sees the end).
        m_listening = m_child > 0 && ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
    }

    ~KForeignListener()
    {
        if (m_child > 0 && !m_exited) {
            ::kill(m_child, SIGKILL);
            ::waitpid(m_child, &m_status, 0);
        }
        ::unlink(m_path.constData());
    }

    KForeignListener(const KForeignListener&) = delete;
    KForeignListener& operator=(const KForeignListener&) = delete;

    bool isListening() const { return m_listening; }

    // Waits until the child ended; true when it did.
    bool waitFinished(int timeoutMs)
    {
        return QTest::qWaitFor([this] { return exited(); }, timeoutMs);
    }

    // The bytes the child received on its one connection, or -1 when it did not end normally.
    int bytesReceived() const
    {
        return m_exited && WIFEXITED(m_status) ? WEXITSTATUS(m_status) : -1;
    }

private:
    bool exited()
    {
        if (!m_exited && m_child > 0)
            m_exited = ::waitpid(m_child, &m_status, WNOHANG) == m_child;
        return m_exited;
    }

    QByteArray m_path;
    pid_t m_child = -1;
    bool m_listening = false;
    bool m_exited = false;
    int m_status = 0;
};

#endif // KFOREIGNLISTENER_H
