/*
 * Cuts a byte stream into lines and turns the lines into events. feed() gathers ordinary bytes in
 * m_line and calls takeLine() at each line end, which fills in the pending event's fields or, on
 * an empty line, appends the event to the caller's vector. All progress lives in members, so a
 * line or an event may span several calls.
 */
#include "keventstreamparser.h"

#include <cstring>
#include <string_view>

KEventStreamParser::KEventStreamParser(std::size_t maxEventBytes)
    : m_maxEventBytes(maxEventBytes)
{
}

bool KEventStreamParser::feed(const char* bytes, std::size_t size, std::vector<Event>& events)
{
    if (m_failed)
        return false;
    std::size_t i = 0;
    while (i < size) {
        // The CR has already ended its line, so an LF right after it, even as the first byte of
        // the next call, is skipped; otherwise CRLF would add an empty line and dispatch the event
        // too early.
        if (m_afterCr) {
            m_afterCr = false;
            if (bytes[i] == '\n') {
                ++i;
                continue;
            }
        }
        // Copy the run of ordinary bytes up to the next line end in one step.
        std::size_t end = i;
        while (end < size && bytes[end] != '\r' && bytes[end] != '\n')
            ++end;
        if (end > i) {
            if (m_line.size() + (end - i) > m_maxEventBytes) {
                m_failed = true;
                return false;
            }
            m_line.append(bytes + i, end - i);
        }
        if (end == size)
            break;
        m_afterCr = bytes[end] == '\r';
        i = end + 1;
        takeLine(events);
        if (m_failed)
            return false;
    }
    return true;
}

void KEventStreamParser::takeLine(std::vector<Event>& events)
{
    std::string_view line(m_line);
    if (m_firstLine) {
        m_firstLine = false;
        if (line.substr(0, 3) == "\xEF\xBB\xBF")
            line.remove_prefix(3);
    }

    if (line.empty()) {
        if (m_hasData) {
            Event event;
            event.type = m_type.empty() ? std::string("message") : m_type;
            event.data = std::move(m_data);
            event.id = m_lastId;
            events.push_back(std::move(event));
        }
        // m_lastId is not reset here, so later events without an "id" field still carry it.
        m_data.clear();
        m_type.clear();
        m_hasData = false;
        m_line.clear();
        return;
    }
    if (line.front() == ':') {
        m_line.clear();
        return;
    }

    std::string_view field = line;
    std::string_view value;
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
        field = line.substr(0, colon);
        value = line.substr(colon + 1);
        if (!value.empty() && value.front() == ' ')
            value.remove_prefix(1);
    }

    if (field == "data") {
        // The 1 counts the joining LF, even for the first data line. With a limit of 8, four lines
        // "data: a" collect 7 bytes and the fifth fails, as 7 + 1 + 1 is 9.
        if (m_data.size() + value.size() + 1 > m_maxEventBytes) {
            m_failed = true;
        } else {
            if (m_hasData)
                m_data.push_back('\n');
            m_data.append(value);
            m_hasData = true;
        }
    } else if (field == "event") {
        m_type.assign(value);
    } else if (field == "id") {
        if (value.find('\0') == std::string_view::npos)
            m_lastId.assign(value);
    }
    // "retry" and unknown fields are ignored: reconnection is the caller's decision.
    m_line.clear();
}
