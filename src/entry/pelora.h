#ifndef PELORA_H
#define PELORA_H

#include "kpelorarecords.h"

#include "pelora_export.h"

// The module's exports, plain C functions with undecorated names. A host either links the
// module and calls them, or loads it at run time and resolves them by name ("request",
// "InitPeloraServer", "UninitPeloraServer") into the pointer types below.
extern "C" {

// Hands one request in from the host's own process. Every result arrives through callback, on
// the calling thread's QThread object's thread (through its event loop when the result is
// produced elsewhere). Returns true when the request reached the handler (a refused action
// still arrives as a state-4 result); false when the chat-client plug-in is not available or
// callback is empty, and then callback is never called. Callable from any thread.
PELORA_EXPORT bool request(const kpelora::KPeloraPushArg& arg, kpelora::ResultCallback callback);

// Starts the IPC server on the named local socket on its first call; later calls do nothing.
// Returns true. The server lives on the thread of the first call until the module unloads.
PELORA_EXPORT bool InitPeloraServer();

// Does nothing: the IPC server and the in-process handler live until the module unloads.
PELORA_EXPORT void UninitPeloraServer();

using PeloraRequestFn = bool (*)(const kpelora::KPeloraPushArg&, kpelora::ResultCallback);
using PeloraInitServerFn = bool (*)();
using PeloraUninitServerFn = void (*)();

} // extern "C"

#endif // PELORA_H
