#ifndef KQUENWIN_P_H
#define KQUENWIN_P_H

// Small helpers shared by the Windows files of the platform: error texts, handles, the user.

#include <QString>

#include <windows.h>

namespace kquen {
namespace win {

// The system's text for a Windows error code.
inline QString errorText(DWORD error)
{
    wchar_t* text = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    const QString message = length ? QString::fromWCharArray(text, int(length)).trimmed()
                                   : QStringLiteral("error %1").arg(error);
    ::LocalFree(text);
    return message;
}

inline HANDLE handleOf(qintptr fd)
{
    return reinterpret_cast<HANDLE>(fd);
}

// Whether the process runs under Wine, which reports 0 as the process at the other end of every
// pipe. Every pipe there lives in the one wineserver of this Unix user, which no other user
// reaches, so a peer of another user cannot exist.
bool underWine();

// This process's user, as a SID string ("S-1-5-..."); empty when it cannot be read.
QString userSidText();

} // namespace win
} // namespace kquen

#endif // KQUENWIN_P_H
