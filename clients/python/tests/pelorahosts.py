"""Fixtures of the client's tests: a private runtime folder, the real pelora-host from the build
tree ($PELORA_TEST_BIN) serving in it with the real or the scripted plug-in, and a chat service
on 127.0.0.1 that starts an answer and then holds it open."""

import http.server
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading

BIN = os.environ.get("PELORA_TEST_BIN", "")
WAIT = 30.0  # bound of every wait for the programs (never asserted on)


class Runtime:
    """A private folder: run/ (the XDG_RUNTIME_DIR, 0700), data/ and config/."""

    def __init__(self):
        # Short names: a socket path must fit an AF_UNIX address.
        self.root = tempfile.mkdtemp(prefix="pyc-")
        self.run = os.path.join(self.root, "run")
        os.mkdir(self.run, 0o700)
        os.mkdir(os.path.join(self.root, "data"))
        os.mkdir(os.path.join(self.root, "config"))

    @property
    def environ(self):
        """What the client resolves its path from."""
        return {"XDG_RUNTIME_DIR": self.run}

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)


class Host:
    """One pelora-host process. plugin: "real" (the module's own plug-in; offline unless config
    names a backend) or "scripted" (the test plug-in)."""

    def __init__(self, runtime, plugin="real", config=None):
        env = dict(os.environ)
        env.update(XDG_RUNTIME_DIR=runtime.run,
                   XDG_DATA_HOME=os.path.join(runtime.root, "data"),
                   XDG_CONFIG_HOME=os.path.join(runtime.root, "config"),
                   QT_LOGGING_RULES="pelora.*=false")
        # Nothing may leave this machine: no proxy, whatever the caller's environment says.
        for name in ("http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                     "ALL_PROXY"):
            env.pop(name, None)
        env["no_proxy"] = env["NO_PROXY"] = "*"
        env.pop("MIRVANE_CONFIG", None)
        env.pop("PELORA_ADDONS_BASE", None)
        if plugin == "scripted":
            env["PELORA_ADDONS_BASE"] = os.path.join(BIN, "tests", "plugins", "scripted")
        if config is not None:
            path = os.path.join(runtime.root, "mirvane.json")
            with open(path, "w") as file:
                json.dump(config, file)
            env["MIRVANE_CONFIG"] = path
        self._serving = threading.Event()
        self.stderr = b""
        self._readers = []
        self.process = subprocess.Popen([os.path.join(BIN, "bin", "pelora-host")], env=env,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE)
        for target in (self._watch_stdout, self._drain_stderr):
            reader = threading.Thread(target=target, daemon=True)
            reader.start()
            self._readers.append(reader)

    def _watch_stdout(self):
        for line in self.process.stdout:
            if line.startswith(b"serving on "):
                self._serving.set()
        self._serving.set()  # ended: wake the waiter, which then sees it is not running

    def _drain_stderr(self):
        self.stderr = self.process.stderr.read()

    def wait_serving(self):
        self._serving.wait(WAIT)
        return self._serving.is_set() and self.process.poll() is None

    def stop(self):
        """SIGTERM and the exit code (the host exits 0 on it)."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            code = self.process.wait(WAIT)
        except subprocess.TimeoutExpired:
            self.kill()
            return None
        self._close_pipes()
        return code

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait(WAIT)
        self._close_pipes()

    def _close_pipes(self):
        # The readers end at the pipes' end, which comes with the process's.
        for reader in self._readers:
            reader.join(WAIT)
        self.process.stdout.close()
        self.process.stderr.close()


class StallingChatService:
    """A chat completions service on 127.0.0.1 that answers each request with the head of an
    event stream and one delta, and then holds the answer open until the client closes its
    connection (or a bound passes). closed counts the connections the client has closed."""

    DELTA = "Hel"

    def __init__(self):
        service = self
        self.closed = threading.Semaphore(0)
        self.requests = threading.Semaphore(0)

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                self.rfile.read(int(self.headers.get("Content-Length", "0")))
                self.send_response(200)
                self.send_header("Content-Type", "text/event-stream")
                self.end_headers()
                chunk = {"choices": [{"delta": {"content": service.DELTA}}]}
                self.wfile.write(b"data: " + json.dumps(chunk).encode() + b"\n\n")
                self.wfile.flush()
                service.requests.release()
                self.connection.settimeout(WAIT)
                try:
                    while self.connection.recv(4096):
                        pass
                    service.closed.release()
                except OSError:
                    pass

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.base_url = "http://127.0.0.1:%d" % self.server.server_address[1]
        self._thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self._thread.start()

    @property
    def config(self):
        """The plug-in's configuration that points it at this service."""
        return {"backend": "openai", "base_url": self.base_url, "model": "test-model",
                "include_usage": False}

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def listener(path):
    """A socket listening on path (nobody accepts until the test does)."""
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.bind(path)
    sock.listen(4)
    sock.setblocking(False)
    return sock


def pending_connection(sock):
    """Accepts the connection waiting on a listener, or None when none waits. A local connect
    is complete once connect() has returned, so no waiting is needed."""
    try:
        connection, _ = sock.accept()
    except BlockingIOError:
        return None
    return connection
