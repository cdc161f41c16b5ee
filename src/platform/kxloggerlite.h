#ifndef KXLOGGERLITE_H
#define KXLOGGERLITE_H

#include "quen_export.h"

#include <functional>
#include <string>

// The platform logger: one informational (or warning) line per call.
//
// Each line goes through Qt's logging under the category "pelora.<tag>", so a host redirects
// lines with its own message handler or silences them with QT_LOGGING_RULES
// ("pelora.*=false"). A sink can be installed beside it to capture lines (tests do); the sink
// sees every line, whatever the logging rules say. Callable from any thread.
class QUEN_EXPORT KxLoggerLite
{
public:
    using Sink = std::function<void(const std::wstring& tag, const std::wstring& message)>;

    static void writeInfo(const std::wstring& tag, const std::wstring& message);
    // The same at warning level: shown when the category's warnings are enabled (the default),
    // whatever its info lines are set to. A sink sees it as any other line.
    static void writeWarning(const std::wstring& tag, const std::wstring& message);

    // True when a line written under tag would reach anyone (a sink, or an enabled category).
    // Callers use it to skip formatting a line nobody reads.
    static bool isEnabled(const std::wstring& tag);
    // The same for a literal tag, without making a std::wstring of it.
    static bool isEnabled(const wchar_t* tag);

    // Installs sink (an empty one removes it). The sink is called on the writing thread and
    // must be thread-safe.
    static void setSink(Sink sink);
};

#endif // KXLOGGERLITE_H
