"""Where the module's local socket lives, by the rules the server itself follows.

The socket is named "_KPELORA_SERVER_IPC_". It lives in $XDG_RUNTIME_DIR when that is an
absolute path to a real directory (not a symbolic link) owned by the effective user and closed to
group and others; otherwise in the private folder /tmp/pelora-<euid>/, which must pass the same
checks. The client never creates that folder: the server does, when it starts.
"""

import os
import stat

from ._errors import SocketPathError

SERVER_NAME = "_KPELORA_SERVER_IPC_"


def fallback_folder(euid=None):
    """The private folder used when $XDG_RUNTIME_DIR is not usable."""
    return "/tmp/pelora-%d" % (os.geteuid() if euid is None else euid)


def folder_problem(path):
    """Why path cannot hold the socket, or None when it can."""
    if not path:
        return "it is empty"
    if not os.path.isabs(path):
        return "it is not an absolute path"
    try:
        info = os.lstat(path)
    except FileNotFoundError:
        return "it does not exist"
    except OSError as error:
        return "it cannot be examined (%s)" % (error.strerror or error)
    if stat.S_ISLNK(info.st_mode):
        return "it is a symbolic link"
    if not stat.S_ISDIR(info.st_mode):
        return "it is not a directory"
    euid = os.geteuid()
    if info.st_uid != euid:
        return "it is owned by uid %d, not by uid %d" % (info.st_uid, euid)
    mode = stat.S_IMODE(info.st_mode)
    if mode & 0o077:
        return "its mode %04o lets group or others in (0700 is wanted)" % mode
    return None


def resolve_socket_path(environ=None, fallback=None):
    """The socket's path for this user.

    environ: the environment to read $XDG_RUNTIME_DIR from (os.environ by default); fallback:
    the private folder to try next (fallback_folder() by default). Raises SocketPathError when
    neither folder is safe.
    """
    environ = os.environ if environ is None else environ
    fallback = fallback_folder() if fallback is None else fallback
    runtime = environ.get("XDG_RUNTIME_DIR")
    if runtime is None:
        runtime_problem = "XDG_RUNTIME_DIR is not set"
    else:
        problem = folder_problem(runtime)
        if problem is None:
            return os.path.join(runtime, SERVER_NAME)
        runtime_problem = "XDG_RUNTIME_DIR %r is not usable: %s" % (runtime, problem)

    problem = folder_problem(fallback)
    if problem is None:
        return os.path.join(fallback, SERVER_NAME)
    if problem == "it does not exist":
        problem += " (the server creates it when it starts)"
    raise SocketPathError("no safe folder for the socket %s: %s; the private folder %r is not "
                          "usable: %s" % (SERVER_NAME, runtime_problem, fallback, problem))
