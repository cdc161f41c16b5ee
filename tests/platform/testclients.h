#ifndef TESTCLIENTS_H
#define TESTCLIENTS_H

#include <QByteArray>
#include <QList>
#include <QLocalSocket>
#include <QObject>

// A client on a real QLocalSocket: sends bytes, collects the messages of the frames it receives.
class TestClient : public QObject
{
public:
    explicit TestClient(const QString& path);

    bool isConnected() const { return m_socket.state() == QLocalSocket::ConnectedState; }
    void send(const QByteArray& bytes);

    QLocalSocket m_socket;
    QList<QByteArray> m_messages;
    bool m_disconnected = false;

private:
    QByteArray m_buffer;
};

// A client on a plain AF_UNIX socket, for what QLocalSocket hides: when and how much it reads and
// writes. Nothing here blocks: sends take what the kernel takes, pump() reads what is there.
class RawClient
{
public:
    explicit RawClient(const QString& path);
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool isConnected() const { return m_fd >= 0 && m_connected; }
    // True when every byte was taken by the kernel.
    bool send(const QByteArray& bytes);
    // Reads what is there into m_messages; returns *this for use inside QTRY_* conditions.
    RawClient& pump();
    void close();

    int m_fd = -1;
    QList<QByteArray> m_messages;
    qint64 m_received = 0;
    bool m_eof = false;

private:
    bool m_connected = false;
    QByteArray m_buffer;
};

// The raw ends of a connection made without a server: a connected pair of local sockets (on
// Windows, the two ends of a named pipe instance, the server's opened for overlapped I/O as a
// server's instance is). The server's end goes to a KIPCServerConnection; the client's end is
// non-blocking. A descriptor here is an int (a HANDLE's value on Windows).
namespace rawsocket {

bool makePair(int* serverEnd, int* clientEnd);
// Bytes the client's end took (0 when nothing fits now), or -1 when the peer has gone.
long send(int fd, const char* data, long size);
// Bytes read (0 when nothing waits), or -1 when the peer closed or has gone.
long receive(int fd, char* data, long size);
void close(int fd);
// Whether fd is still open (the connection closes the server's end itself).
bool isOpen(int fd);
// Bytes that the server has not read yet from its end.
int unreadBytes(int serverEnd);

} // namespace rawsocket

#endif // TESTCLIENTS_H
