#ifndef KCONSOLETEXT_H
#define KCONSOLETEXT_H

#include <QString>

#include <cstdio>

// Writes text to stream (stdout or stderr) and flushes it. On POSIX systems the text goes out in
// the locale's encoding. Windows' ANSI code page cannot hold every character: there a console
// gets the text as UTF-16, anything else (a pipe, a file) as UTF-8.
void writeConsoleText(std::FILE* stream, const QString& text);

#endif // KCONSOLETEXT_H
