// The Windows half of KLocalSocketPath: named pipes, the folder of the lock files and the user
// at the other end of a pipe.

#include "klocalsocketpath.h"

#include "kquenwin_p.h"

#include <QDir>

#include <memory>
#include <vector>

#include <windows.h>
// After windows.h.
#include <sddl.h>

namespace {

using kquen::win::errorText;
using kquen::win::handleOf;

// Names pipes, prepares the private folder and decides whether the process at the other end of a
// pipe runs as this user. locate only puts this prefix before a name, while runtimeFolder makes
// and checks the folder independently of it. checkServerUser relies on peerCredentials, which goes
// from pipe to process id to process token to SID and compares that with the SID ownUser keeps. A
// step that fails there leaves known false, and checkServerUser then refuses.
const QString pipePrefix = QStringLiteral("\\\\.\\pipe\\");

// The user SID of a token, copied; empty when it cannot be read.
std::vector<unsigned char> tokenUser(HANDLE token)
{
    // The first call has no buffer and is expected to fail; it serves to fill in size, and a size
    // still 0 means the token could not be queried.
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size ? size : 1);
    if (!size || !::GetTokenInformation(token, TokenUser, buffer.data(), size, &size))
        return {};
    const PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
    const DWORD length = ::GetLengthSid(sid);
    // The SID points into buffer, which dies with this call, so its bytes are copied out.
    std::vector<unsigned char> copy(length);
    ::CopySid(length, copy.data(), sid);
    return copy;
}

std::vector<unsigned char> processUser(HANDLE process)
{
    HANDLE token = nullptr;
    if (!::OpenProcessToken(process, TOKEN_QUERY, &token))
        return {};
    std::vector<unsigned char> sid = tokenUser(token);
    ::CloseHandle(token);
    return sid;
}

// Read once and kept for the life of the process, a failed read included: an empty result stays
// empty, so callers test for it before using the SID.
const std::vector<unsigned char>& ownUser()
{
    static const std::vector<unsigned char> sid = processUser(::GetCurrentProcess());
    return sid;
}

// Empty when folder is a directory that is no reparse point; otherwise what is off.
QString folderProblem(const QString& folder)
{
    const DWORD attributes = ::GetFileAttributesW(
        reinterpret_cast<const wchar_t*>(QDir::toNativeSeparators(folder).utf16()));
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return QStringLiteral("%1 cannot be looked at: %2")
            .arg(folder, errorText(::GetLastError()));
    }
    // A directory junction has the directory attribute as well, so the test below alone would
    // accept it.
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return QStringLiteral("%1 is a link (a reparse point)").arg(folder);
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY))
        return QStringLiteral("%1 is not a directory").arg(folder);
    return QString();
}

} // namespace

// Wine's ntdll exports wine_get_version and Windows' own does not, so the lookup decides; the
// answer is kept after the first call.
bool kquen::win::underWine()
{
    static const bool wine = [] {
        const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
        return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
    }();
    return wine;
}

QString kquen::win::userSidText()
{
    if (ownUser().empty())
        return QString();
    wchar_t* text = nullptr;
    if (!::ConvertSidToStringSidW(PSID(ownUser().data()), &text))
        return QString();
    const QString sid = QString::fromWCharArray(text);
    ::LocalFree(text);
    return sid;
}

QString KLocalSocketPath::defaultPrivateBase()
{
    const QString local = qEnvironmentVariable("LOCALAPPDATA");
    return local.isEmpty() ? QDir::tempPath() : QDir::fromNativeSeparators(local);
}

KLocalSocketPath::Location KLocalSocketPath::runtimeFolder(const QString& privateBase)
{
    Location location;
    const QString base =
        QDir::cleanPath(privateBase.isEmpty() ? defaultPrivateBase() : privateBase);
    const QString folder = base + QStringLiteral("/pelora");
    // mkpath makes missing parents too and succeeds when the folder exists, so the check below
    // covers old and new folders alike.
    if (!QDir().mkpath(folder)) {
        location.error = QStringLiteral("the private folder %1 cannot be made").arg(folder);
        return location;
    }
    const QString problem = folderProblem(folder);
    if (!problem.isEmpty()) {
        location.error = QStringLiteral("the private folder is refused: %1").arg(problem);
        return location;
    }
    location.path = folder;
    return location;
}

KLocalSocketPath::Location KLocalSocketPath::locate(const QString& name, const QString& privateBase)
{
    Q_UNUSED(privateBase);
    Location location;
    location.path = name.startsWith(pipePrefix, Qt::CaseInsensitive) ? name : pipePrefix + name;
    return location;
}

KLocalSocketPath::PeerCredentials KLocalSocketPath::peerCredentials(qintptr fd)
{
    PeerCredentials peer;
    const HANDLE pipe = handleOf(fd);
    DWORD flags = 0;
    if (!::GetNamedPipeInfo(pipe, &flags, nullptr, nullptr, nullptr)) {
        peer.error = int(::GetLastError());
        return peer;
    }
    ULONG pid = 0;
    // The end this handle belongs to decides the question: a server asks for its client's process,
    // a client for its server's.
    const BOOL told = (flags & PIPE_SERVER_END) ? ::GetNamedPipeClientProcessId(pipe, &pid)
                                                : ::GetNamedPipeServerProcessId(pipe, &pid);
    if (!told) {
        peer.error = int(::GetLastError());
        return peer;
    }
    // Set before the user is known, so a later failure still leaves the process id in the result.
    peer.pid = qint64(pid);
    if (pid == 0 && kquen::win::underWine()) {
        // No process is told there, and no other user can be at the other end (see underWine).
        peer.known = true;
        peer.sameUser = true;
        return peer;
    }
    const HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process) {
        // A process of this user can be opened; one that cannot is taken as another user's.
        peer.error = int(::GetLastError());
        return peer;
    }
    const std::vector<unsigned char> sid = processUser(process);
    peer.error = sid.empty() ? int(::GetLastError()) : 0;
    ::CloseHandle(process);
    // Either SID missing leaves known false, so EqualSid is never given an empty buffer.
    if (sid.empty() || ownUser().empty())
        return peer;
    peer.known = true;
    peer.sameUser = ::EqualSid(PSID(sid.data()), PSID(ownUser().data())) != FALSE;
    return peer;
}

// serverUid stays -1 on every path, as users are compared by SID here and not by number; the
// refusal names the process instead.
bool KLocalSocketPath::checkServerUser(qintptr fd, const QString& path, QString* error,
                                       qint64* serverUid)
{
    if (serverUid)
        *serverUid = -1;
    const PeerCredentials peer = peerCredentials(fd);
    if (!peer.known) {
        if (error) {
            *error = QStringLiteral("the user serving the pipe %1 cannot be told: %2")
                         .arg(path, errorText(DWORD(peer.error)));
        }
        return false;
    }
    if (peer.sameUser)
        return true;
    if (error) {
        *error = QStringLiteral("the pipe %1 is served by another user (process %2), not by "
                                "this user")
                     .arg(path)
                     .arg(peer.pid);
    }
    return false;
}
