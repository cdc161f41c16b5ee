#ifndef KPELORAIPCLIMITS_H
#define KPELORAIPCLIMITS_H

#include "kipcconnectionlimits.h"

// The bounds of the IPC server's connections, read from the environment (the one place the
// module reads them); a variable that is unset or not a positive number gives the default:
//   PELORA_MAX_FRAME_BYTES     16 MiB   one incoming frame
//   PELORA_MAX_OUTPUT_BYTES    64 MiB   unsent output of one connection
//   PELORA_MAX_PENDING_PUSHES  4096     pushes taken by the kernel and not yet answered; more wait
//   PELORA_MAX_INFLIGHT        256      requests of one connection dispatched and not answered
//   PELORA_MAX_PENDING_BYTES   256 MiB  bytes in the frames in progress of all connections
//   PELORA_FRAME_TIMEOUT_MS    30000    how long a frame may stay incomplete, or pushes unanswered
// The result carries a new partial-frame budget (one per call: the IPC server calls this once,
// when it is built, and shares the budget among its connections) and the module's push-answer
// test.
KIPCConnectionLimits readIpcLimits();

#endif // KPELORAIPCLIMITS_H
