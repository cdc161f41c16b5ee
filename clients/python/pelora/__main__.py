"""python3 -m pelora call ACTION [key=value...]: calls one action and prints each piece as one
JSON line. The keys "component", "data", "ext" and "taskId" fill the request's arguments ("data"
and "ext" as JSON text); any other key=value goes into the data object as a string.

Exit codes: 0 finished, 1 cannot connect (no safe socket folder, nobody answers, another
user's server), 2 bad command line, 3 refused (state 4), 4 timeout, 5 connection closed,
6 protocol error or server exception.
"""

import argparse
import json
import sys

from . import (CallRefused, CallTimeout, ConnectError, ConnectionLost, PeerUserError,
               ProtocolError, ServerException, SocketPathError, connect)


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python3 -m pelora", description=__doc__.split("\n\n")[0])
    parser.add_argument("command", choices=["call"])
    parser.add_argument("action")
    parser.add_argument("arguments", nargs="*", metavar="key=value")
    parser.add_argument("--socket", metavar="PATH", help="the socket's path (default: resolved)")
    parser.add_argument("--timeout", type=float, default=30.0,
                        help="seconds to wait for each piece (0 waits forever; default 30)")
    options = parser.parse_args(argv)

    request = {}
    data = {}
    for pair in options.arguments:
        key, equals, value = pair.partition("=")
        if not key or not equals:
            parser.error("argument %r is not key=value" % pair)
        if key in ("component", "data", "ext", "taskId"):
            request[key] = value
        else:
            data[key] = value
    if data and "data" in request:
        parser.error("give the data either as data=JSON or as key=value pairs, not both")

    try:
        with connect(options.socket) as client:
            call = client.call(options.action, data=request.get("data", data or None),
                               component=request.get("component"), ext=request.get("ext"),
                               task_id=request.get("taskId"),
                               timeout=options.timeout or None)
            for piece in call:
                print(json.dumps(piece, ensure_ascii=False), flush=True)
    except (SocketPathError, ConnectError, PeerUserError) as error:
        print("pelora: %s" % error, file=sys.stderr)
        return 1
    except CallRefused as error:
        print("pelora: %s" % error, file=sys.stderr)
        return 3
    except CallTimeout as error:
        print("pelora: %s" % error, file=sys.stderr)
        return 4
    except ConnectionLost as error:
        print("pelora: %s" % error, file=sys.stderr)
        return 5
    except (ProtocolError, ServerException) as error:
        print("pelora: %s" % error, file=sys.stderr)
        return 6
    return 0


if __name__ == "__main__":
    sys.exit(main())
