"""The Python client for the module's local socket: calls, their streamed pieces, and the pushes
demultiplexed by task id. See client.py for the use, and docs/wire.md for the wire format."""

from ._errors import (CallRefused, CallTimeout, ConnectError, ConnectionLost, PeerUserError,
                      PeloraError, ProtocolError, ServerException, SocketPathError)
from ._paths import SERVER_NAME, fallback_folder, resolve_socket_path
from .client import Call, Client, connect

__all__ = [
    "Call", "CallRefused", "CallTimeout", "Client", "ConnectError", "ConnectionLost",
    "PeerUserError", "PeloraError", "ProtocolError", "SERVER_NAME", "ServerException",
    "SocketPathError", "connect", "fallback_folder", "resolve_socket_path",
]
