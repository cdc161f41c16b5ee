#ifndef KMIRVANEERROR_H
#define KMIRVANEERROR_H

#include <QString>

// The stable error codes of the plug-in's error pieces ({"error": {"code", "message"}}).
// Front-ends compare against these texts; they never change meaning. docs/actions.md lists them.
namespace KMirvaneError {
inline const char* const UnknownAction = "unknown_action"; // no such action for the component
inline const char* const BadData = "bad_data"; // a data or request field is missing or wrong
inline const char* const NotFound =
    "not_found"; // the named session, message or instruction does not exist
inline const char* const BadConfig = "bad_config"; // the configuration cannot serve this request
inline const char* const BackendUnreachable = "backend_unreachable"; // no connection to the service
inline const char* const ConnectionLost =
    "connection_lost"; // the connection broke after the answer had begun
inline const char* const HttpStatus = "http_status";   // the service answered with a non-2xx status
inline const char* const BadResponse = "bad_response"; // the service's answer cannot be read
inline const char* const Timeout = "timeout";          // connect, first byte or idle time passed
inline const char* const Cancelled = "cancelled";      // stopped, or the client is being destroyed
inline const char* const Unsupported = "unsupported";  // this backend cannot do this action
inline const char* const StoreFailure =
    "store_failure";                    // the local store cannot be opened, read or written
inline const char* const Busy = "busy"; // too many requests wait already; nothing was done
} // namespace KMirvaneError

// A failure on its way to becoming an error piece.
struct KMirvaneFailure
{
    QString code;
    QString message;
    int httpStatus = 0; // for http_status only

    bool isNull() const { return code.isEmpty(); }
};

#endif // KMIRVANEERROR_H
