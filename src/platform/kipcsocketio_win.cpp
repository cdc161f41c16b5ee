// The Windows half of a connection's I/O: the connection's "socket" is the server end of a named
// pipe instance, opened for overlapped I/O.
//
// A pipe cannot be asked whether it is readable or writable the way a socket can, so each pipe
// gets an endpoint here that plays the kernel's part: one read is kept outstanding into a buffer
// of the endpoint's own (receive copies out of it), and send copies into a bounded output buffer
// that one write at a time hands to the pipe. Both complete as APCs (ReadFileEx, WriteFileEx),
// which run on the connection's thread while its event loop waits (Qt waits alertably); a
// completion only records what happened and tells the pipe's notifiers, which fire from the
// event loop. A closed endpoint with output still on its way lingers until that write has
// completed (or failed), as a socket's unsent bytes outlive close; then its handle is closed.

#include "kipcsocketio_p.h"

#include "kipcsocketnotifier_p.h"
#include "kquenwin_p.h"

#include <QtGlobal>

#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace {

// What one read takes from the pipe, and what the output buffer holds at most before send
// reports WouldBlock (the part of the kernel's socket buffer).
constexpr std::size_t readChunk = 64 * 1024;
constexpr std::size_t outputCapacity = 64 * 1024;

struct Endpoint;

// OVERLAPPED first, so that the completion routine finds its endpoint from the pointer it gets.
struct Operation
{
    OVERLAPPED overlapped;
    Endpoint* endpoint;
};

struct Endpoint
{
    HANDLE handle = INVALID_HANDLE_VALUE;
    Operation readOp{};
    Operation writeOp{};
    std::vector<std::uint8_t> input = std::vector<std::uint8_t>(readChunk);
    std::size_t inputBegin = 0;
    std::size_t inputEnd = 0;
    bool reading = false;
    bool endOfInput = false;
    bool failed = false;
    std::vector<std::uint8_t> inFlight; // handed to WriteFileEx
    std::vector<std::uint8_t> pending;  // waits for the write in flight
    bool writing = false;
    bool closed = false; // the connection closed it; it lingers for its output
    KIPCSocketNotifier* readWatcher = nullptr;
    KIPCSocketNotifier* writeWatcher = nullptr;

    bool readable() const { return inputBegin < inputEnd || endOfInput || failed; }
    bool writable() const { return pending.size() < outputCapacity || failed; }
};

std::mutex endpointsMutex;
std::unordered_map<int, std::unique_ptr<Endpoint>> endpoints;

Endpoint* find(int fd)
{
    std::lock_guard<std::mutex> lock(endpointsMutex);
    const auto it = endpoints.find(fd);
    return it == endpoints.end() ? nullptr : it->second.get();
}

void tell(KIPCSocketNotifier* watcher)
{
    if (watcher)
        watcher->readinessChanged();
}

bool brokenPipe(DWORD error)
{
    return error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED
        || error == ERROR_NO_DATA;
}

void release(Endpoint* endpoint)
{
    ::CloseHandle(endpoint->handle);
    delete endpoint;
}

// A closed endpoint goes once nothing of it is in the kernel's hands any more.
bool releaseIfDone(Endpoint* endpoint)
{
    if (!endpoint->closed || endpoint->reading || endpoint->writing)
        return false;
    release(endpoint);
    return true;
}

void startRead(Endpoint* endpoint);
void startWrite(Endpoint* endpoint);

void CALLBACK readDone(DWORD error, DWORD bytes, OVERLAPPED* overlapped)
{
    Endpoint* const endpoint = reinterpret_cast<Operation*>(overlapped)->endpoint;
    endpoint->reading = false;
    if (error == ERROR_SUCCESS) {
        endpoint->inputBegin = 0;
        endpoint->inputEnd = bytes;
        if (bytes == 0) // an empty write of the peer's: nothing to tell, read on
            startRead(endpoint);
    } else if (brokenPipe(error)) {
        endpoint->endOfInput = true;
    } else if (error != ERROR_OPERATION_ABORTED) {
        endpoint->failed = true;
    }
    if (releaseIfDone(endpoint))
        return;
    tell(endpoint->readWatcher);
    if (endpoint->failed)
        tell(endpoint->writeWatcher);
}

void CALLBACK writeDone(DWORD error, DWORD bytes, OVERLAPPED* overlapped)
{
    Endpoint* const endpoint = reinterpret_cast<Operation*>(overlapped)->endpoint;
    endpoint->writing = false;
    if (error == ERROR_SUCCESS && bytes < endpoint->inFlight.size()) {
        // A pipe takes a write whole; should it not, the rest goes first next time.
        endpoint->inFlight.erase(endpoint->inFlight.begin(),
                                 endpoint->inFlight.begin() + std::ptrdiff_t(bytes));
        endpoint->pending.insert(endpoint->pending.begin(), endpoint->inFlight.begin(),
                                 endpoint->inFlight.end());
    } else if (error != ERROR_SUCCESS) {
        endpoint->failed = true;
        endpoint->pending.clear();
    }
    endpoint->inFlight.clear();
    if (!endpoint->failed && !endpoint->pending.empty())
        startWrite(endpoint);
    if (releaseIfDone(endpoint))
        return;
    tell(endpoint->writeWatcher);
    if (endpoint->failed)
        tell(endpoint->readWatcher);
}

void startRead(Endpoint* endpoint)
{
    if (endpoint->reading || endpoint->endOfInput || endpoint->failed || endpoint->closed)
        return;
    endpoint->inputBegin = endpoint->inputEnd = 0;
    std::memset(&endpoint->readOp.overlapped, 0, sizeof endpoint->readOp.overlapped);
    if (::ReadFileEx(endpoint->handle, endpoint->input.data(), DWORD(endpoint->input.size()),
                     &endpoint->readOp.overlapped, &readDone)) {
        endpoint->reading = true;
        return;
    }
    if (brokenPipe(::GetLastError()))
        endpoint->endOfInput = true;
    else
        endpoint->failed = true;
}

void startWrite(Endpoint* endpoint)
{
    if (endpoint->writing || endpoint->failed || endpoint->pending.empty())
        return;
    endpoint->inFlight.swap(endpoint->pending);
    std::memset(&endpoint->writeOp.overlapped, 0, sizeof endpoint->writeOp.overlapped);
    if (::WriteFileEx(endpoint->handle, endpoint->inFlight.data(), DWORD(endpoint->inFlight.size()),
                      &endpoint->writeOp.overlapped, &writeDone)) {
        endpoint->writing = true;
        return;
    }
    endpoint->failed = true;
    endpoint->inFlight.clear();
}

} // namespace

namespace KIPCSocketIo {

bool makeNonBlocking(int fd, QString* error)
{
    const HANDLE handle = reinterpret_cast<HANDLE>(qintptr(fd));
    if (::GetFileType(handle) != FILE_TYPE_PIPE) {
        if (error)
            *error = QStringLiteral("not a pipe (%1)").arg(kquen::win::errorText(::GetLastError()));
        return false;
    }
    auto endpoint = std::make_unique<Endpoint>();
    endpoint->handle = handle;
    endpoint->readOp.endpoint = endpoint.get();
    endpoint->writeOp.endpoint = endpoint.get();
    startRead(endpoint.get());
    std::lock_guard<std::mutex> lock(endpointsMutex);
    endpoints[fd] = std::move(endpoint);
    return true;
}

Result send(int fd, const Slice* slices, int count)
{
    Endpoint* const endpoint = find(fd);
    if (!endpoint || endpoint->failed)
        return {Status::Failed, 0};
    std::size_t room = outputCapacity - std::min(outputCapacity, endpoint->pending.size());
    if (room == 0)
        return {Status::WouldBlock, 0};
    std::size_t taken = 0;
    for (int i = 0; i < count && i < maxSlices && room > 0; ++i) {
        const std::size_t part = std::min(room, slices[i].size);
        endpoint->pending.insert(endpoint->pending.end(), slices[i].data, slices[i].data + part);
        taken += part;
        room -= part;
    }
    startWrite(endpoint);
    if (endpoint->failed)
        return {Status::Failed, 0};
    return {Status::Done, taken};
}

Result receive(int fd, std::uint8_t* data, std::size_t size)
{
    Endpoint* const endpoint = find(fd);
    if (!endpoint)
        return {Status::Failed, 0};
    if (endpoint->inputBegin < endpoint->inputEnd) {
        const std::size_t part = std::min(size, endpoint->inputEnd - endpoint->inputBegin);
        std::memcpy(data, endpoint->input.data() + endpoint->inputBegin, part);
        endpoint->inputBegin += part;
        if (endpoint->inputBegin == endpoint->inputEnd)
            startRead(endpoint);
        return {Status::Done, part};
    }
    startRead(endpoint);
    if (endpoint->failed)
        return {Status::Failed, 0};
    if (endpoint->endOfInput)
        return {Status::Closed, 0};
    return {Status::WouldBlock, 0};
}

void closeDescriptor(int fd)
{
    std::unique_ptr<Endpoint> endpoint;
    {
        std::lock_guard<std::mutex> lock(endpointsMutex);
        const auto it = endpoints.find(fd);
        if (it == endpoints.end()) {
            ::CloseHandle(reinterpret_cast<HANDLE>(qintptr(fd)));
            return;
        }
        endpoint = std::move(it->second);
        endpoints.erase(it);
    }
    Endpoint* const raw = endpoint.release();
    raw->closed = true;
    raw->readWatcher = raw->writeWatcher = nullptr;
    if (raw->reading)
        ::CancelIoEx(raw->handle, &raw->readOp.overlapped);
    // Whatever is still in flight completes as an APC on this thread, which releases it then.
    releaseIfDone(raw);
}

void watch(int fd, bool write, KIPCSocketNotifier* notifier)
{
    if (Endpoint* const endpoint = find(fd))
        (write ? endpoint->writeWatcher : endpoint->readWatcher) = notifier;
}

bool isReady(int fd, bool write)
{
    const Endpoint* const endpoint = find(fd);
    if (!endpoint)
        return true; // gone: the next call says so
    return write ? endpoint->writable() : endpoint->readable();
}

} // namespace KIPCSocketIo
