"""The errors the client raises; all derive from PeloraError."""


class PeloraError(Exception):
    """Base of every error of the client."""


class SocketPathError(PeloraError):
    """No safe folder holds the socket; the message says what is wrong with each candidate."""


class ConnectError(PeloraError):
    """Nobody answers on the socket path."""


class PeerUserError(PeloraError):
    """The socket is served by another user; nothing was sent."""


class ConnectionLost(PeloraError):
    """The connection ended (the server went away, or close() was called) before the call
    finished."""


class ProtocolError(PeloraError):
    """The server sent something that is not a message of the service; the connection is
    closed."""


class ServerException(PeloraError):
    """The server answered the call with an exception."""


class CallRefused(PeloraError):
    """The server refused the call (state 4): the action is not one it serves."""

    def __init__(self, action, state, message):
        super().__init__(message)
        self.action = action
        self.state = state


class CallTimeout(PeloraError, TimeoutError):
    """No further piece arrived within the call's timeout; the call is given up."""
