#ifndef KQUENLOG_P_H
#define KQUENLOG_P_H

#include "kxloggerlite.h"

#include <QString>

#include <string>

// The platform layer's own log lines, under the tag "quen". Private to libquen.
namespace kquen {

constexpr wchar_t logTag[] = L"quen";

// Writes the line that makeMessage returns; makeMessage runs only when someone listens, so a
// silenced logger costs no formatting.
template <typename MakeMessage>
void log(MakeMessage&& makeMessage)
{
    if (KxLoggerLite::isEnabled(logTag))
        KxLoggerLite::writeInfo(logTag, makeMessage().toStdWString());
}

// The same at warning level, for what a host's default log must show: the service refusing or
// unable to take connections.
template <typename MakeMessage>
void warn(MakeMessage&& makeMessage)
{
    KxLoggerLite::writeWarning(logTag, makeMessage().toStdWString());
}

} // namespace kquen

#endif // KQUENLOG_P_H
