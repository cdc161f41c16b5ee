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

    // Makes Qt's standard-error output of this process buffered: from here on, every line of
    // Qt's logging (this logger's, the plug-in's, Qt's own) goes to descriptor 2 as Qt's default
    // handler would format it (QT_MESSAGE_PATTERN included), but debug and info lines are
    // gathered and written together instead of one write(2) per line. The buffer is written
    // when the event loop of the calling thread goes idle, soon after a line from another
    // thread (a queued flush), when it passes a few KiB, before every warning, critical or fatal
    // line (which is written at once), at process exit and by flush(). Call it on the thread
    // that runs the main event loop, after QCoreApplication exists; a later call installs the
    // handler again (flushing stays with the first thread). A handler installed afterwards
    // replaces it, as with any Qt handler.
    static void bufferStandardError();
    // Writes out whatever the buffer of bufferStandardError holds.
    static void flush();
};

#endif // KXLOGGERLITE_H
