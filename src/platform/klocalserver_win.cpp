// The Windows half of KLocalServer: the named pipe, its lock and the peer check.
//
// Each client connects to a pipe instance of its own. A few instances wait at a time, as a
// socket's backlog (each an overlapped ConnectNamedPipe, watched by a QWinEventNotifier); when
// a client has connected to one, a new instance takes its place before the connected one goes
// to incomingConnection. Every instance
// refuses remote clients and carries a DACL that lets only this user in. The first instance is
// made with FILE_FLAG_FIRST_PIPE_INSTANCE, so that the system refuses it when someone else made
// the pipe first. Since not every system enforces that, and the name outlives a server while
// its connections are open, the server also holds a lock file (opened without sharing) and
// first tries the name as a client would: a server that answers keeps it.

#include "klocalserver.h"
#include "klocalserver_p.h"

#include "klocalsocketpath.h"
#include "kquenlog_p.h"
#include "kquenwin_p.h"

#include <QDir>
#include <QTimer>
#include <QWinEventNotifier>

#include <algorithm>
#include <memory>
#include <vector>

#include <windows.h>
// After windows.h.
#include <sddl.h>

namespace {

using kquen::log;
using kquen::warn;
using kquen::win::errorText;
using kquen::win::handleOf;

// The instances that wait for clients at once (the backlog: so many clients connect before the
// server has run again).
constexpr int backlog = 8;
// The pipe's buffers in each direction (a hint to the system).
constexpr DWORD pipeBufferBytes = 64 * 1024;

const wchar_t* wide(const QString& text)
{
    return reinterpret_cast<const wchar_t*>(text.utf16());
}

// The pipe at path opened as a client opens it (a probe: it does not wait for a busy server).
HANDLE openAsClient(const QString& path)
{
    return ::CreateFileW(wide(path), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                         nullptr);
}

// The lock file of the pipe at path: its name in the private folder.
QString lockPathFor(const QString& path, const QString& privateBase, QString* error)
{
    const KLocalSocketPath::Location folder = KLocalSocketPath::runtimeFolder(privateBase);
    if (!folder.isValid()) {
        *error = folder.error;
        return QString();
    }
    QString name =
        path.mid(path.lastIndexOf(QLatin1String("\\pipe\\"), -1, Qt::CaseInsensitive) + 6);
    for (QChar& c : name) {
        if (c == QLatin1Char('\\') || c == QLatin1Char('/') || c == QLatin1Char(':'))
            c = QLatin1Char('_');
    }
    return folder.path + QLatin1Char('/') + name + QStringLiteral(".lock");
}

} // namespace

// One pipe instance waiting for a client: its handle, the connect in flight and the event that
// tells when a client has come.
struct KPipeInstance
{
    HANDLE pipe = INVALID_HANDLE_VALUE;
    bool connectedAtOnce = false; // a client came before the connect was asked for
    OVERLAPPED overlapped{};
    std::unique_ptr<QWinEventNotifier> notifier;

    ~KPipeInstance()
    {
        notifier.reset();
        drop();
        if (overlapped.hEvent)
            ::CloseHandle(overlapped.hEvent);
    }

    void drop()
    {
        if (pipe == INVALID_HANDLE_VALUE)
            return;
        if (!HasOverlappedIoCompleted(&overlapped)) {
            // The connect in flight must be over before the OVERLAPPED goes.
            ::CancelIoEx(pipe, &overlapped);
            DWORD ignored = 0;
            ::GetOverlappedResult(pipe, &overlapped, &ignored, TRUE);
        }
        ::CloseHandle(pipe);
        pipe = INVALID_HANDLE_VALUE;
    }
};

// The listening pipe: its name, its security and the instances that wait for clients.
struct KPipeListener
{
    QString path;
    PSECURITY_DESCRIPTOR security = nullptr;
    bool first = true; // the next instance is the pipe's first
    std::vector<std::unique_ptr<KPipeInstance>> instances;

    ~KPipeListener()
    {
        instances.clear();
        if (security)
            ::LocalFree(security);
    }
};

bool KLocalServerPrivate::isListening() const
{
    return m_pipe != nullptr;
}

bool KLocalServerPrivate::lock(const QString& path)
{
    QString error;
    const QString lockPath = lockPathFor(path, m_privateBase, &error);
    if (lockPath.isEmpty()) {
        log([&] {
            return QStringLiteral("KLocalServer::serve not serving: no safe folder for the lock "
                                  "of %1: %2")
                .arg(path, error);
        });
        return false;
    }
    // No sharing: a second server's open fails while this one holds the file. A reparse point
    // planted at the name is opened as itself, never followed, and refused.
    const HANDLE file = ::CreateFileW(
        wide(QDir::toNativeSeparators(lockPath)), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
        OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD code = ::GetLastError();
        log([&] {
            if (code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION) {
                return QStringLiteral("KLocalServer::serve another server is serving on %1; not "
                                      "taking the name over")
                    .arg(path);
            }
            return QStringLiteral("KLocalServer::serve cannot open %1: %2")
                .arg(lockPath, errorText(code));
        });
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file, &info)
        || (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) {
        ::CloseHandle(file);
        log([&] {
            return QStringLiteral("KLocalServer::serve %1 is not a regular file; refused")
                .arg(lockPath);
        });
        return false;
    }
    m_lockHandle = file;
    return true;
}

void KLocalServerPrivate::unlock()
{
    if (m_lockHandle) {
        ::CloseHandle(m_lockHandle);
        m_lockHandle = nullptr;
    }
}

bool KLocalServerPrivate::clearStaleSocket(const QString& path)
{
    // A pipe leaves nothing behind when its server goes; its name lives on only while
    // connections made to an earlier server (of this process, say) are open. Holding the lock,
    // this server tells the cases apart as a client would: somebody answers (a server that does
    // not take the lock, or another user's: refused), every instance is busy and nobody listens
    // (connections of an earlier server: the name is taken on), or there is no such pipe.
    m_pipeInUse = false;
    const HANDLE probe = openAsClient(path);
    const DWORD code = probe == INVALID_HANDLE_VALUE ? ::GetLastError() : ERROR_SUCCESS;
    if (probe != INVALID_HANDLE_VALUE)
        ::CloseHandle(probe);
    if (code == ERROR_FILE_NOT_FOUND)
        return true;
    if (code == ERROR_PIPE_BUSY) {
        m_pipeInUse = true;
        return true;
    }
    if (code == ERROR_SUCCESS || code == ERROR_ACCESS_DENIED) {
        log([&] {
            return QStringLiteral("KLocalServer::serve a live server answers on %1; not taking the "
                                  "name over")
                .arg(path);
        });
        return false;
    }
    log([&] {
        return QStringLiteral("KLocalServer::serve cannot probe %1: %2").arg(path, errorText(code));
    });
    return false;
}

bool KLocalServerPrivate::listen(const QString& path)
{
    const QString sid = kquen::win::userSidText();
    auto listener = std::make_shared<KPipeListener>();
    listener->path = path;
    listener->first = !m_pipeInUse;
    // Owner and sole grantee: this user; nothing is inherited, nobody else may open the pipe.
    const QString descriptor = QStringLiteral("O:%1D:P(A;;GA;;;%1)").arg(sid);
    if (sid.isEmpty()
        || !::ConvertStringSecurityDescriptorToSecurityDescriptorW(
            wide(descriptor), SDDL_REVISION_1, &listener->security, nullptr)) {
        const DWORD code = ::GetLastError();
        warn([&] {
            return QStringLiteral("KLocalServer::serve cannot listen on %1 (security "
                                  "descriptor): %2")
                .arg(path, errorText(code));
        });
        return false;
    }
    m_pipe = listener;
    for (int i = 0; i < backlog; ++i) {
        auto instance = std::make_unique<KPipeInstance>();
        instance->overlapped.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (!instance->overlapped.hEvent) {
            const DWORD code = ::GetLastError();
            if (i > 0)
                break; // fewer instances wait; the ones made serve
            warn([&] {
                return QStringLiteral("KLocalServer::serve cannot listen on %1 (event): %2")
                    .arg(path, errorText(code));
            });
            m_pipe.reset();
            return false;
        }
        // The first instance decides (and logs) whether the server listens at all.
        const bool armed = armInstance(instance.get());
        if (!armed && i == 0) {
            m_pipe.reset();
            return false;
        }
        KPipeInstance* const raw = instance.get();
        instance->notifier = std::make_unique<QWinEventNotifier>(instance->overlapped.hEvent);
        QObject::connect(instance->notifier.get(), &QWinEventNotifier::activated, q,
                         [this, raw] { acceptPending(raw); });
        // A client that came between the instance's making and its connect is taken at once.
        if (::WaitForSingleObject(instance->overlapped.hEvent, 0) == WAIT_OBJECT_0)
            QMetaObject::invokeMethod(
                q, [this, raw] { acceptPending(raw); }, Qt::QueuedConnection);
        listener->instances.push_back(std::move(instance));
        if (!armed) {
            pauseAccepting(); // made again in a moment
            break;
        }
    }
    m_ownsSocketFile = true;
    return true;
}

bool KLocalServerPrivate::armInstance(KPipeInstance* instance)
{
    KPipeListener& listener = *m_pipe;
    SECURITY_ATTRIBUTES attributes{sizeof attributes, listener.security, FALSE};
    const DWORD openMode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED
        | (listener.first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    const HANDLE pipe = ::CreateNamedPipeW(
        wide(listener.path), openMode,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
        PIPE_UNLIMITED_INSTANCES, pipeBufferBytes, pipeBufferBytes, 0, &attributes);
    if (pipe == INVALID_HANDLE_VALUE) {
        const DWORD code = ::GetLastError();
        if (listener.first) {
            log([&] {
                return code == ERROR_ACCESS_DENIED
                    ? QStringLiteral("KLocalServer::serve a live server answers on %1; not "
                                     "taking the name over")
                          .arg(listener.path)
                    : QStringLiteral("KLocalServer::serve cannot listen on %1: %2")
                          .arg(listener.path, errorText(code));
            });
        } else if (!m_exhausted) {
            m_exhausted = true;
            warn([&] {
                return QStringLiteral("KLocalServer::incomingConnection cannot make the next "
                                      "instance of %1: %2; trying again shortly")
                    .arg(listener.path, errorText(code));
            });
        }
        return false;
    }
    if (m_exhausted) {
        m_exhausted = false;
        warn([&] {
            return QStringLiteral("KLocalServer::incomingConnection accepting again on %1")
                .arg(listener.path);
        });
    }
    listener.first = false;
    instance->pipe = pipe;
    instance->connectedAtOnce = false;
    ::ResetEvent(instance->overlapped.hEvent);
    if (::ConnectNamedPipe(pipe, &instance->overlapped))
        return true; // overlapped: done at once, the event is set
    switch (::GetLastError()) {
    case ERROR_IO_PENDING:
        return true;
    case ERROR_PIPE_CONNECTED:
        // A client came before the connect; the event is not set for it.
        instance->connectedAtOnce = true;
        ::SetEvent(instance->overlapped.hEvent);
        return true;
    default:
        // ERROR_NO_DATA: a client came and went already. The instance is of no use.
        ::CloseHandle(pipe);
        instance->pipe = INVALID_HANDLE_VALUE;
        ::SetEvent(instance->overlapped.hEvent);
        return true;
    }
}

void KLocalServerPrivate::startAccepting(int fd)
{
    // Never reached: checkListener refuses every descriptor on Windows.
    Q_UNUSED(fd);
}

void KLocalServerPrivate::closeListener()
{
    if (m_resumeTimer)
        m_resumeTimer->stop();
    m_pipe.reset();
    m_exhausted = false;
    m_overCap = false;
}

void KLocalServerPrivate::acceptPending(KPipeInstance* instance)
{
    // A call queued before a stop (and maybe a serve after it) names an instance of the old
    // listener: only the current listener's instances are looked at.
    if (!m_pipe
        || std::none_of(
            m_pipe->instances.begin(), m_pipe->instances.end(),
            [instance](const std::unique_ptr<KPipeInstance>& own) { return own.get() == instance; })
        || ::WaitForSingleObject(instance->overlapped.hEvent, 0) != WAIT_OBJECT_0)
        return;
    ::ResetEvent(instance->overlapped.hEvent);
    HANDLE connected = INVALID_HANDLE_VALUE;
    if (instance->pipe != INVALID_HANDLE_VALUE) {
        DWORD ignored = 0;
        if (instance->connectedAtOnce
            || ::GetOverlappedResult(instance->pipe, &instance->overlapped, &ignored, FALSE)
            || ::GetLastError() == ERROR_PIPE_CONNECTED) {
            connected = instance->pipe;
        } else {
            ::CloseHandle(instance->pipe); // the client went before it was taken
        }
        instance->pipe = INVALID_HANDLE_VALUE;
        instance->connectedAtOnce = false;
    }
    // The instance waits again before the client is served; when the system refuses a new one,
    // the others wait meanwhile and this one is made again in a moment.
    if (!armInstance(instance))
        pauseAccepting();
    if (connected != INVALID_HANDLE_VALUE)
        q->incomingConnection(quintptr(connected));
}

void KLocalServerPrivate::pauseAccepting()
{
    if (!m_resumeTimer) {
        m_resumeTimer = std::make_unique<QTimer>();
        m_resumeTimer->setSingleShot(true);
        QObject::connect(m_resumeTimer.get(), &QTimer::timeout, q, [this] {
            if (!m_pipe)
                return;
            for (const std::unique_ptr<KPipeInstance>& instance : m_pipe->instances) {
                if (instance->pipe == INVALID_HANDLE_VALUE
                    && ::WaitForSingleObject(instance->overlapped.hEvent, 0) != WAIT_OBJECT_0
                    && !armInstance(instance.get())) {
                    pauseAccepting();
                    return;
                }
            }
        });
    }
    m_resumeTimer->start(resumeDelayMs);
}

void KLocalServerPrivate::closeDescriptor(int fd)
{
    ::CloseHandle(handleOf(fd));
}

bool KLocalServerPrivate::peerIsSameUser(int fd)
{
    const KLocalSocketPath::PeerCredentials peer = KLocalSocketPath::peerCredentials(fd);
    if (!peer.known) {
        warn([&] {
            return QStringLiteral("KLocalServer::incomingConnection refused a peer whose user is "
                                  "unknown: %1")
                .arg(errorText(DWORD(peer.error)));
        });
        return false;
    }
    if (peer.sameUser)
        return true;
    warn([&] {
        return QStringLiteral("KLocalServer::incomingConnection refused a peer of another user "
                              "(process %1)")
            .arg(peer.pid);
    });
    return false;
}

bool KLocalServer::checkListener(int fd, const QString& path, QString* error)
{
    Q_UNUSED(path);
    if (error) {
        *error = QStringLiteral("descriptor %1: a listening socket cannot be handed over on this "
                                "system")
                     .arg(fd);
    }
    return false;
}

qint64 KLocalServer::listenerPid(const QString& path)
{
    const HANDLE pipe = openAsClient(path);
    if (pipe == INVALID_HANDLE_VALUE)
        return ::GetLastError() == ERROR_PIPE_BUSY ? -1 : 0;
    ULONG pid = 0;
    const bool told = ::GetNamedPipeServerProcessId(pipe, &pid) && pid != 0;
    ::CloseHandle(pipe);
    // Somebody serves; when the system does not tell who (Wine), that is all that is known.
    return told ? qint64(pid) : -1;
}
