// The wire schema between front-ends and the module: one service, used in both directions of
// a connection. Front-ends call peloraIpcCall; the module calls newChatMsg back on the client
// for every result after the first.

namespace cpp kpeloraipc

// The name of the module's local socket; the folder it lives in is the platform's choice.
const string SERVER_NAME = "_KPELORA_SERVER_IPC_"

struct PeloraIpcArg {
  1: required string action,
  2: required map<string, string> argMap,
}

struct PeloraIpcResult {
  1: required i32 state,
  2: required map<string, string> resultMap,
}

service KPeloraServices {
  PeloraIpcResult newChatMsg(1: PeloraIpcArg arg),
  PeloraIpcResult peloraIpcCall(1: PeloraIpcArg arg),
}
