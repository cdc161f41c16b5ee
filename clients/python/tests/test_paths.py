"""Where the client looks for the socket, and whom it accepts as the server: unsafe folders are
refused before any connect, and a server of another user before anything is sent."""

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

import pelora

from pelorahosts import WAIT, listener, pending_connection

OTHER_UID = 65534  # nobody


class Folders:
    """A scratch folder with a safe runtime folder "run" (0700) in it."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="pyp-")
        self.run = self.folder("run", 0o700)

    def folder(self, name, mode):
        path = self.fresh(name)
        os.mkdir(path)
        os.chmod(path, mode)
        return path

    def fresh(self, name):
        """A path in the scratch folder that does not exist yet."""
        path = os.path.join(self.root, name)
        number = 0
        while os.path.lexists(path):
            number += 1
            path = os.path.join(self.root, "%s%d" % (name, number))
        return path

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)


class SocketPathTest(unittest.TestCase):
    def setUp(self):
        self.folders = Folders()
        self.addCleanup(self.folders.cleanup)

    def listen_in(self, folder):
        sock = listener(os.path.join(folder, pelora.SERVER_NAME))
        self.addCleanup(sock.close)
        return sock

    def test_unsafe_folders_raise_before_connecting(self):
        f = self.folders
        missing = os.path.join(f.root, "missing")

        def open_folder():
            return f.folder("open", 0o777)

        def group_folder():
            return f.folder("group", 0o750)

        def link_to_run():
            path = f.fresh("link")
            os.symlink(f.run, path)
            return path

        def plain_file():
            path = f.fresh("file")
            open(path, "w").close()
            os.chmod(path, 0o700)
            return path

        def relative():
            return os.path.relpath(f.run)

        def other_owner():
            path = f.folder("other", 0o700)
            os.chown(path, OTHER_UID, -1)
            return path

        # name, makes the runtime folder, makes the private folder, what the error names
        rows = [
            ("runtime folder mode 0777", open_folder, lambda: missing,
             ["mode 0777", "does not exist"]),
            ("runtime folder mode 0750", group_folder, lambda: missing, ["mode 0750"]),
            ("runtime folder relative", relative, lambda: missing, ["not an absolute path"]),
            ("runtime folder a symbolic link", link_to_run, lambda: missing,
             ["symbolic link"]),
            ("runtime folder a file", plain_file, lambda: missing, ["not a directory"]),
            ("runtime folder unset", None, lambda: missing, ["XDG_RUNTIME_DIR is not set"]),
            ("private folder mode 0777 too", None, open_folder,
             ["XDG_RUNTIME_DIR is not set", "mode 0777"]),
            ("private folder a symbolic link", open_folder, link_to_run,
             ["mode 0777", "symbolic link"]),
        ]
        if os.geteuid() == 0:
            rows.append(("runtime folder of another user", other_owner, lambda: missing,
                         ["owned by uid %d" % OTHER_UID]))
        listeners = [self.listen_in(f.run)]
        for name, make_runtime, make_private, named in rows:
            with self.subTest(name):
                environ = {}
                if make_runtime is not None:
                    environ["XDG_RUNTIME_DIR"] = make_runtime()
                    runtime = os.path.realpath(environ["XDG_RUNTIME_DIR"])
                    if os.path.isdir(runtime) and runtime != f.run:
                        listeners.append(self.listen_in(runtime))
                private = make_private()
                if os.path.isdir(private) and os.path.realpath(private) != f.run:
                    listeners.append(self.listen_in(private))
                with self.assertRaises(pelora.SocketPathError) as raised:
                    pelora.connect(environ=environ, fallback=private)
                for text in named + [private]:
                    self.assertIn(text, str(raised.exception))
                # A local connect is complete when connect() returns: none was made.
                for sock in listeners:
                    self.assertIsNone(pending_connection(sock))

    def test_safe_folder_is_used(self):
        f = self.folders
        private = f.folder("private", 0o700)
        rows = [
            ("the runtime folder", {"XDG_RUNTIME_DIR": f.run}, f.run),
            ("the runtime folder with a trailing slash", {"XDG_RUNTIME_DIR": f.run + "/"}, f.run),
            ("the private folder when the runtime folder is unset", {}, private),
            ("the private folder when the runtime folder is open",
             {"XDG_RUNTIME_DIR": f.folder("open", 0o777)}, private),
        ]
        listeners = {f.run: self.listen_in(f.run), private: self.listen_in(private)}
        for name, environ, chosen in rows:
            with self.subTest(name):
                expected = os.path.join(chosen, pelora.SERVER_NAME)
                self.assertEqual(os.path.normpath(
                    pelora.resolve_socket_path(environ, fallback=private)), expected)
                client = pelora.connect(environ=environ, fallback=private)
                self.addCleanup(client.close)
                self.assertEqual(os.path.normpath(client.path), expected)
                connection = pending_connection(listeners[chosen])
                self.assertIsNotNone(connection)
                connection.close()

    def test_nobody_answering_raises_connect_error(self):
        path = os.path.join(self.folders.run, pelora.SERVER_NAME)
        rows = [("no socket file", False), ("a socket file nobody listens on", True)]
        for name, stale in rows:
            with self.subTest(name):
                if stale:
                    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                    sock.bind(path)  # bound, never listening: what a crashed server leaves
                    self.addCleanup(sock.close)
                with self.assertRaises(pelora.ConnectError) as raised:
                    pelora.connect(path)
                self.assertIn(path, str(raised.exception))

    @unittest.skipUnless(os.geteuid() == 0, "needs root to serve as another user")
    def test_server_of_another_user_is_refused_before_sending(self):
        # A helper binds the socket, becomes another user and listens (the peer's user is the
        # one at listen time), then reports how many bytes its one connection brought.
        path = os.path.join(self.folders.run, pelora.SERVER_NAME)
        helper = subprocess.Popen(
            [sys.executable, "-c", HELPER, path, str(OTHER_UID)], stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, text=True)
        self.addCleanup(helper.wait, WAIT)
        self.addCleanup(helper.stdout.close)
        self.assertEqual(helper.stdout.readline().strip(), "listening")
        with self.assertRaises(pelora.PeerUserError) as raised:
            pelora.connect(path)  # an explicit path is checked all the same
        self.assertIn("served by another user", str(raised.exception))
        self.assertIn("uid %d" % OTHER_UID, str(raised.exception))
        self.assertEqual(helper.stdout.readline().strip(), "received 0")


HELPER = r"""
import os, socket, sys
path, uid = sys.argv[1], int(sys.argv[2])
server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
server.bind(path)
os.setuid(uid)
server.listen(1)
server.settimeout(30)
print("listening", flush=True)
connection, _ = server.accept()
connection.settimeout(30)
received = 0
while True:
    chunk = connection.recv(4096)
    if not chunk:
        break
    received += len(chunk)
print("received", received, flush=True)
"""


if __name__ == "__main__":
    unittest.main()
