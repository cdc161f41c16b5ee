"""A front-end's connection to the module's local socket.

    with pelora.connect() as client:
        for piece in client.call("send_completion_msg", component="chat_completion",
                                 data={"content": "hello"}):
            print(piece["data"])

One connection carries any number of calls at once. A reader thread of the client takes every
message off the socket: a reply goes to the call whose sequence id it carries, a push (the
server's newChatMsg call) is answered at once and goes to the call whose task id it carries.
Each call buffers its pieces until they are read.

Threads: call(), cancel() and close() may be used from any thread. Each call is read by one
thread at a time; two calls may be read from two threads at once.
"""

import itertools
import json
import os
import socket
import struct
import threading
import uuid
from collections import deque

from . import _wire
from ._errors import (CallRefused, CallTimeout, ConnectError, ConnectionLost, PeerUserError,
                      ProtocolError, ServerException)
from ._paths import resolve_socket_path

DEFAULT_MAX_FRAME_BYTES = 64 * 1024 * 1024
DEFAULT_TIMEOUT = 30.0
STATE_PIECE = 0
STATE_REFUSED = 4
_PEERCRED = struct.Struct("3i")  # struct ucred: pid, uid, gid
_MAX_SEQ_ID = 2 ** 31 - 1


def _json_text(value):
    if isinstance(value, (bytes, bytearray)):
        return bytes(value).decode("utf-8")
    if isinstance(value, str):
        return value
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"))


def _piece(result_map):
    """A result map from the wire as a piece: "data" parsed from its JSON text, "msg_finished"
    as a bool; every other key (such as "taskId") as the text it came as."""
    piece = dict(result_map)
    text = piece.get("data")
    if text is not None:
        try:
            piece["data"] = json.loads(text) if text else {}
        except ValueError:
            pass  # not JSON text: kept as it came
    piece["msg_finished"] = piece.get("msg_finished") == "true"
    return piece


class Call:
    """One request and its pieces. Iterating yields each piece (a dict) in order and ends after
    the piece whose "msg_finished" is true. A refused call raises CallRefused, a call whose
    connection ends raises ConnectionLost after the pieces that had arrived, and a wait longer
    than the call's timeout raises CallTimeout (the call is then given up)."""

    def __init__(self, client, seq_id, action, task_id, timeout):
        self._client = client
        self.seq_id = seq_id
        self.action = action
        self.task_id = task_id
        self.timeout = timeout
        self._condition = threading.Condition()
        self._pieces = deque()
        self._replied = False
        self._early = []        # pushes that came before the reply
        self._last_queued = False
        self._error = None

    @property
    def finished(self):
        """True once the last piece has arrived, or the call failed."""
        with self._condition:
            return self._last_queued or self._error is not None

    def __iter__(self):
        return self

    def __next__(self):
        with self._condition:
            while True:
                if self._pieces:
                    return self._pieces.popleft()
                if self._last_queued:
                    raise StopIteration
                if self._error is not None:
                    raise self._error
                if not self._condition.wait(self.timeout):
                    if self._pieces or self._last_queued or self._error is not None:
                        continue
                    self._error = CallTimeout("%s (task %s): no piece within %s s"
                                              % (self.action, self.task_id, self.timeout))
                    break
        self._client._forget(self)
        raise self._error

    def cancel(self, timeout=None):
        """Asks the server to stop this call (stop_completion_msg with this call's task id); the
        call then ends with the plug-in's cancelled piece. Returns the stop request's own Call
        (its piece says whether anything was stopped), or None when this call had already
        finished and nothing was sent."""
        if self.finished:
            return None
        return self._client.call("stop_completion_msg", component="chat_completion",
                                 data={"request_id": self.task_id},
                                 timeout=self.timeout if timeout is None else timeout)

    # Called by the reader thread.

    def _on_reply(self, state, result_map):
        with self._condition:
            self._replied = True
            if state == STATE_PIECE:
                self._queue(result_map)
                for early in self._early:
                    self._queue(early)
            elif state == STATE_REFUSED:
                self._error = CallRefused(self.action, state, "the server refused action %r "
                                          "(state %d)" % (self.action, state))
            else:
                self._error = ProtocolError("unexpected reply state %d for action %r"
                                            % (state, self.action))
            self._early = []
            self._condition.notify_all()
            return self._finished_locked()

    def _on_push(self, result_map):
        with self._condition:
            if not self._replied:
                self._early.append(result_map)
                return False
            self._queue(result_map)
            self._condition.notify_all()
            return self._finished_locked()

    def _fail(self, error):
        with self._condition:
            if self._last_queued or self._error is not None:
                return
            self._error = error
            self._condition.notify_all()

    def _queue(self, result_map):
        if self._last_queued:
            return
        piece = _piece(result_map)
        self._pieces.append(piece)
        self._last_queued = piece["msg_finished"]

    def _finished_locked(self):
        return self._last_queued or self._error is not None

    def __repr__(self):
        return "<pelora.Call %s task=%s seq=%d>" % (self.action, self.task_id, self.seq_id)


class Client:
    """One connection to the server.

    path: the socket's path; by default resolved as the server resolves it (from environ, or
    os.environ, and the private folder fallback; see resolve_socket_path). Whatever the path,
    the server's user (SO_PEERCRED) must be the effective user, or PeerUserError is raised
    before anything is sent.
    """

    def __init__(self, path=None, *, environ=None, fallback=None,
                 max_frame_bytes=DEFAULT_MAX_FRAME_BYTES):
        self.path = path if path is not None else resolve_socket_path(environ, fallback)
        self.max_frame_bytes = max_frame_bytes
        self._lock = threading.Lock()        # the call tables and the state
        self._send_lock = threading.Lock()   # whole frames onto the socket
        self._by_seq = {}
        self._by_task = {}
        self._seq_ids = itertools.count(1)
        self._error = None                   # set once the connection has ended

        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            sock.connect(self.path)
        except OSError as error:
            sock.close()
            raise ConnectError("cannot connect to %s: %s" % (self.path, error.strerror or error)) \
                from error
        try:
            pid, uid, _ = _PEERCRED.unpack(
                sock.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, _PEERCRED.size))
        except OSError as error:
            sock.close()
            raise PeerUserError("cannot tell who serves %s: %s"
                                % (self.path, error.strerror or error)) from error
        if uid != os.geteuid():
            sock.close()
            raise PeerUserError("the socket %s is served by another user (uid %d, pid %d), not "
                                "by uid %d; nothing was sent" % (self.path, uid, pid, os.geteuid()))
        self._sock = sock
        self._reader = threading.Thread(target=self._read, name="pelora-reader", daemon=True)
        self._reader.start()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    @property
    def connected(self):
        with self._lock:
            return self._error is None

    def call(self, action, data=None, component=None, ext=None, *, task_id=None,
             timeout=DEFAULT_TIMEOUT):
        """Sends one request and returns its Call at once (pieces are read by iterating it).

        data and ext: the request's data and extension objects, as a dict (sent as JSON text)
        or as JSON text already; left out when None. task_id: the request's "taskId", by which
        its pushes are told apart; a fresh one by default, and never one of a call still open
        on this connection. timeout: the longest wait for each piece, in seconds (None waits
        forever)."""
        task_id = uuid.uuid4().hex if task_id is None else str(task_id)
        arg_map = {"taskId": task_id}
        if component is not None:
            arg_map["component"] = component
        if data is not None:
            arg_map["data"] = _json_text(data)
        if ext is not None:
            arg_map["ext"] = _json_text(ext)

        with self._lock:
            if self._error is not None:
                raise ConnectionLost(str(self._error))
            if task_id in self._by_task:
                raise ValueError("task id %r belongs to a call still open" % task_id)
            seq_id = next(self._seq_ids)
            if seq_id > _MAX_SEQ_ID:
                self._seq_ids = itertools.count(2)
                seq_id = 1
            frame = _wire.encode_call(seq_id, action, arg_map)
            call = Call(self, seq_id, action, task_id, timeout)
            self._by_seq[seq_id] = call
            self._by_task[task_id] = call
        self._send(frame)
        return call

    def close(self):
        """Ends the connection; calls still running fail with ConnectionLost."""
        self._end(ConnectionLost("connection closed"))
        if threading.current_thread() is not self._reader:
            self._reader.join()
        self._sock.close()

    # Internals.

    def _send(self, frame):
        try:
            with self._send_lock:
                self._sock.sendall(frame)
        except OSError as error:
            self._end(ConnectionLost("connection lost: %s" % (error.strerror or error)))
            raise ConnectionLost(str(self._error)) from error

    def _forget(self, call):
        with self._lock:
            if self._by_seq.get(call.seq_id) is call:
                del self._by_seq[call.seq_id]
            if self._by_task.get(call.task_id) is call:
                del self._by_task[call.task_id]

    def _end(self, error):
        with self._lock:
            if self._error is not None:
                return
            self._error = error
            calls = set(self._by_seq.values()) | set(self._by_task.values())
            self._by_seq.clear()
            self._by_task.clear()
        try:
            self._sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        for call in calls:
            call._fail(error)

    def _read(self):
        buffer = bytearray()
        try:
            while True:
                try:
                    chunk = self._sock.recv(64 * 1024)
                except OSError as error:
                    self._end(ConnectionLost("connection lost: %s" % (error.strerror or error)))
                    return
                if not chunk:
                    self._end(ConnectionLost("connection closed by the server"))
                    return
                buffer += chunk
                pos = 0
                while len(buffer) - pos >= _wire.HEADER.size:
                    (length,) = _wire.HEADER.unpack_from(buffer, pos)
                    if length > self.max_frame_bytes:
                        raise ProtocolError("the server sent a frame of %d bytes, over the "
                                            "limit of %d" % (length, self.max_frame_bytes))
                    end = pos + _wire.HEADER.size + length
                    if len(buffer) < end:
                        break
                    self._dispatch(bytes(buffer[pos + _wire.HEADER.size:end]))
                    pos = end
                del buffer[:pos]
        except ProtocolError as error:
            self._end(ProtocolError("protocol error: %s" % error))
        except ConnectionLost:
            pass  # an answer could not be sent; _send has ended the connection
        except Exception as error:  # never leave the calls waiting on a reader that is gone
            self._end(ConnectionLost("connection given up: the reader failed (%r)" % (error,)))
            raise

    def _dispatch(self, payload):
        message = _wire.decode(payload)
        kind = message[0]
        if kind == _wire.PUSH:
            _, seq_id, result_map, expects_answer = message
            # Answered before anything else happens, so the server never counts it as unanswered.
            if expects_answer:
                self._send(_wire.encode_push_answer(seq_id))
            with self._lock:
                call = self._by_task.get(result_map.get("taskId"))
            if call is not None and call._on_push(result_map):
                self._forget(call)
        elif kind == _wire.REPLY:
            _, seq_id, state, result_map = message
            with self._lock:
                call = self._by_seq.pop(seq_id, None)
            if call is not None and call._on_reply(state, result_map):
                self._forget(call)
        elif kind == _wire.EXCEPTION:
            _, seq_id, text = message
            with self._lock:
                call = self._by_seq.get(seq_id)
            if call is not None:
                call._fail(ServerException("the server failed the call: %s" % text))
                self._forget(call)
        elif kind == _wire.UNKNOWN_CALL:
            _, seq_id, name, expects_answer = message
            if expects_answer:
                self._send(_wire.encode_unknown_method(name, seq_id))


def connect(path=None, **options):
    """A Client connected to the server (see Client for the arguments)."""
    return Client(path, **options)
