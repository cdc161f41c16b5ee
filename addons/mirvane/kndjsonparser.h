#ifndef KNDJSONPARSER_H
#define KNDJSONPARSER_H

#include <cstddef>
#include <string>
#include <vector>

// An incremental splitter of newline-delimited JSON ("application/x-ndjson"): bytes are fed as
// they arrive and every complete, non-blank line is handed out (without its LF or CRLF). The
// caller parses each line. Plain value type, used by one thread.
class KNdjsonParser
{
public:
    explicit KNdjsonParser(std::size_t maxLineBytes = 8u << 20);

    // Appends every line that bytes complete to lines. False once a line has passed the bound.
    bool feed(const char* bytes, std::size_t size, std::vector<std::string>& lines);

    // The end of the stream: a last line without a final LF is complete too.
    void finish(std::vector<std::string>& lines);

    bool failed() const { return m_failed; }

private:
    void take(std::vector<std::string>& lines);

    std::size_t m_maxLineBytes;
    std::string m_line;
    bool m_failed = false;
};

#endif // KNDJSONPARSER_H
