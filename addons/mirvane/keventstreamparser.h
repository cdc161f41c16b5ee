#ifndef KEVENTSTREAMPARSER_H
#define KEVENTSTREAMPARSER_H

#include <cstddef>
#include <string>
#include <vector>

// An incremental parser of the server-sent event stream format ("text/event-stream").
//
// Bytes are fed as they arrive, split anywhere: inside a field, inside a UTF-8 sequence, between
// a CR and its LF. Lines end in CR, LF or CRLF; lines that start with ':' are comments; an empty
// line dispatches the event collected so far, and one without data lines (a keep-alive)
// dispatches nothing. A byte-order mark at the very start is skipped. Only complete events are
// handed out, so the same bytes give the same events however they are cut.
//
// Plain value type with no threads of its own: one parser per stream, used by one thread.
class KEventStreamParser
{
public:
    struct Event
    {
        std::string type; // the "event" field, "message" when the event names none
        std::string data; // the data lines joined with LF, without the final LF
        std::string id;   // the last event id seen on the stream so far
    };

    // maxEventBytes bounds one line and one event's data; a stream that passes it fails.
    explicit KEventStreamParser(std::size_t maxEventBytes = 8u << 20);

    // Feeds size bytes and appends every event they complete to events. False once the stream
    // has failed (an event too large); the parser then ignores everything fed to it.
    bool feed(const char* bytes, std::size_t size, std::vector<Event>& events);

    bool failed() const { return m_failed; }

private:
    void takeLine(std::vector<Event>& events);

    std::size_t m_maxEventBytes;
    std::string m_line;
    std::string m_data;
    std::string m_type;
    std::string m_lastId;
    bool m_afterCr = false;
    bool m_firstLine = true;
    bool m_hasData = false;
    bool m_failed = false;
};

#endif // KEVENTSTREAMPARSER_H
