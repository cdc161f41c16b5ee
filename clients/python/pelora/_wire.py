"""The wire format: one message of the KPeloraServices service (compact protocol) per frame, a
frame being a 4-byte unsigned big-endian length and then that many bytes.

The structures come from the code that the build generates from the schema into _generated/.
"""

import struct

from thrift.Thrift import TApplicationException, TMessageType, TType
from thrift.protocol.TCompactProtocol import TCompactProtocol
from thrift.transport.TTransport import TMemoryBuffer

from ._errors import ProtocolError

try:
    from ._generated.kpelora_services import KPeloraServices
    from ._generated.kpelora_services.ttypes import PeloraIpcArg, PeloraIpcResult
except ImportError as error:  # pragma: no cover - only a package that was not built
    raise ImportError("the wire code generated from kpelora_services.thrift is missing; use the "
                      "package as the build assembles it (<build>/clients/python)") from error

CALL_METHOD = "peloraIpcCall"
PUSH_METHOD = "newChatMsg"
HEADER = struct.Struct(">I")

# What decode() makes of a frame.
REPLY = "reply"            # (REPLY, seq_id, state, result_map)
EXCEPTION = "exception"    # (EXCEPTION, seq_id, message)
PUSH = "push"              # (PUSH, seq_id, arg_map, expects_answer)
UNKNOWN_CALL = "unknown"   # (UNKNOWN_CALL, seq_id, name, expects_answer)


def _frame(name, message_type, seq_id, body):
    buffer = TMemoryBuffer()
    protocol = TCompactProtocol(buffer)
    protocol.writeMessageBegin(name, message_type, seq_id)
    body.write(protocol)
    protocol.writeMessageEnd()
    payload = buffer.getvalue()
    return HEADER.pack(len(payload)) + payload


def encode_call(seq_id, action, arg_map):
    """The frame of one peloraIpcCall."""
    args = KPeloraServices.peloraIpcCall_args(arg=PeloraIpcArg(action=action, argMap=arg_map))
    return _frame(CALL_METHOD, TMessageType.CALL, seq_id, args)


def encode_push_answer(seq_id):
    """The frame that answers one push (a newChatMsg call from the server)."""
    result = KPeloraServices.newChatMsg_result(success=PeloraIpcResult(state=0, resultMap={}))
    return _frame(PUSH_METHOD, TMessageType.REPLY, seq_id, result)


def encode_unknown_method(name, seq_id):
    """The exception frame that answers a call of a method this client does not serve."""
    error = TApplicationException(TApplicationException.UNKNOWN_METHOD,
                                  "Invalid method name: '%s'" % name)
    return _frame(name, TMessageType.EXCEPTION, seq_id, error)


def decode(payload):
    """One frame's message as a tuple (see REPLY and the others). Raises ProtocolError."""
    try:
        protocol = TCompactProtocol(TMemoryBuffer(payload))
        name, message_type, seq_id = protocol.readMessageBegin()
        if message_type == TMessageType.REPLY and name == CALL_METHOD:
            result = KPeloraServices.peloraIpcCall_result()
            result.read(protocol)
            protocol.readMessageEnd()
            if result.success is None or result.success.state is None:
                raise ProtocolError("a reply without its result")
            return (REPLY, seq_id, result.success.state, result.success.resultMap or {})
        if message_type == TMessageType.EXCEPTION:
            error = TApplicationException()
            error.read(protocol)
            protocol.readMessageEnd()
            return (EXCEPTION, seq_id, str(error.message or error))
        if message_type in (TMessageType.CALL, TMessageType.ONEWAY):
            expects_answer = message_type == TMessageType.CALL
            if name == PUSH_METHOD:
                args = KPeloraServices.newChatMsg_args()
                args.read(protocol)
                protocol.readMessageEnd()
                arg_map = args.arg.argMap if args.arg is not None and args.arg.argMap else {}
                return (PUSH, seq_id, arg_map, expects_answer)
            protocol.skip(TType.STRUCT)
            protocol.readMessageEnd()
            return (UNKNOWN_CALL, seq_id, name, expects_answer)
        raise ProtocolError("an unexpected message %r of type %d" % (name, message_type))
    except ProtocolError:
        raise
    except Exception as error:  # the protocol raises several kinds on bad bytes
        raise ProtocolError("unreadable message from the server (%s)" % (error,)) from error
