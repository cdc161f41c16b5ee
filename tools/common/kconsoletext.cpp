/*
 * Turns text into the encoding its destination needs and writes it out at once.
 */
#include "kconsoletext.h"

#include <QByteArray>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

void writeConsoleText(std::FILE* stream, const QString& text)
{
#ifdef Q_OS_WIN
    const HANDLE handle = ::GetStdHandle(stream == stderr ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    // Fails for a pipe or file, which then gets its bytes through stdio below.
    if (::GetConsoleMode(handle, &mode)) {
        // WriteConsoleW bypasses stdio, so text buffered earlier must go out first.
        std::fflush(stream);
        DWORD written = 0;
        ::WriteConsoleW(handle, text.utf16(), DWORD(text.size()), &written, nullptr);
        return;
    }
    const QByteArray bytes = text.toUtf8();
#else
    const QByteArray bytes = text.toLocal8Bit();
#endif
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}
