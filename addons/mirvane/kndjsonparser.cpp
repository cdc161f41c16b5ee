/*
 * Joins bytes into lines across feed calls: m_line holds the unfinished tail until a line feed or
 * finish passes it to take, and an overlong line blocks both from then on.
 */
#include "kndjsonparser.h"

KNdjsonParser::KNdjsonParser(std::size_t maxLineBytes)
    : m_maxLineBytes(maxLineBytes)
{
}

bool KNdjsonParser::feed(const char* bytes, std::size_t size, std::vector<std::string>& lines)
{
    if (m_failed)
        return false;
    for (std::size_t i = 0; i < size; ++i) {
        if (bytes[i] == '\n') {
            take(lines);
            continue;
        }
        // A carriage return counts too: with a bound of 4, "abcd\n" passes but "abcd\r\n" fails.
        if (m_line.size() >= m_maxLineBytes) {
            m_failed = true;
            return false;
        }
        m_line.push_back(bytes[i]);
    }
    return true;
}

void KNdjsonParser::finish(std::vector<std::string>& lines)
{
    if (!m_failed)
        take(lines);
}

void KNdjsonParser::take(std::vector<std::string>& lines)
{
    if (!m_line.empty() && m_line.back() == '\r')
        m_line.pop_back();
    if (m_line.find_first_not_of(" \t") != std::string::npos)
        lines.push_back(m_line);
    m_line.clear();
}
