"""The client against the real pelora-host: streamed answers, calls open at once on one
connection, refusals, cancelling and a connection that ends under running calls."""

import json
import os
import subprocess
import sys
import threading
import unittest

import pelora

from pelorahosts import BIN, WAIT, Host, Runtime, StallingChatService


def setUpModule():
    if not BIN:
        raise unittest.SkipTest("needs PELORA_TEST_BIN (the build tree)")


def chat(client, content, **options):
    return client.call("send_completion_msg", component="chat_completion",
                       data={"content": content}, timeout=WAIT, **options)


def check_answer(test, call, pieces, question):
    """pieces are the whole answer of call: deltas in order, then the final piece, all of the
    call's task, and the final content the deltas joined, repeating the question."""
    test.assertGreaterEqual(len(pieces), 3, "the answer did not stream in several pieces")
    for index, piece in enumerate(pieces):
        test.assertEqual(piece["taskId"], call.task_id)
        test.assertEqual(piece["data"]["request_id"], call.task_id)
        test.assertNotIn("error", piece["data"])
        test.assertEqual(piece["msg_finished"], index == len(pieces) - 1)
    deltas = pieces[:-1]
    test.assertEqual([piece["data"]["index"] for piece in deltas], list(range(len(deltas))))
    final = pieces[-1]["data"]
    test.assertEqual(final["content"], "".join(piece["data"]["delta"] for piece in deltas))
    test.assertIn('"%s"' % question, final["content"])
    test.assertTrue(call.finished)


class OfflineAnswerTest(unittest.TestCase):
    """One host with the real plug-in and no configuration: chat is answered offline."""

    @classmethod
    def setUpClass(cls):
        cls.runtime = Runtime()
        cls.host = Host(cls.runtime)
        if not cls.host.wait_serving():
            cls.host.kill()
            cls.runtime.cleanup()
            raise AssertionError("pelora-host did not serve: %r" % cls.host.stderr)

    @classmethod
    def tearDownClass(cls):
        code = cls.host.stop()
        cls.runtime.cleanup()
        if code != 0:
            raise AssertionError("pelora-host ended with %r: %r" % (code, cls.host.stderr))

    def connect(self):
        client = pelora.connect(environ=self.runtime.environ)
        self.addCleanup(client.close)
        return client

    def test_streamed_answer_arrives_whole_and_in_order(self):
        client = self.connect()
        self.assertEqual(client.path, os.path.join(self.runtime.run, pelora.SERVER_NAME))
        call = chat(client, "hello")
        check_answer(self, call, list(call), "hello")
        # The call has ended: iterating again gives nothing more.
        self.assertEqual(list(call), [])

    def test_calls_open_at_once_get_their_own_pieces(self):
        def alternating(calls):
            # One piece of each call in turn, on one thread, until every call has ended.
            pieces = {call: [] for call in calls}
            running = list(calls)
            while running:
                for call in list(running):
                    try:
                        pieces[call].append(next(call))
                    except StopIteration:
                        running.remove(call)
            return pieces

        def one_thread_each(calls):
            pieces = {}
            threads = [threading.Thread(target=lambda c=call: pieces.__setitem__(c, list(c)))
                       for call in calls]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join(WAIT)
            return pieces

        rows = [
            ("two calls read alternately on one thread", 2, alternating),
            ("two calls read by a thread each", 2, one_thread_each),
            ("sixteen calls read by a thread each", 16, one_thread_each),
        ]
        for name, count, read in rows:
            with self.subTest(name):
                client = self.connect()
                # Every call is sent before any piece is read.
                questions = ["question %d of %s" % (i, name) for i in range(count)]
                calls = [chat(client, question) for question in questions]
                self.assertEqual(len({call.task_id for call in calls}), count)
                pieces = read(calls)
                for call, question in zip(calls, questions):
                    check_answer(self, call, pieces[call], question)

    def test_refused_action_raises(self):
        client = self.connect()
        for action in ("no_such_action", "", "Send_Completion_Msg"):
            with self.subTest(action=action):
                call = client.call(action, component="chat_completion", timeout=WAIT)
                with self.assertRaises(pelora.CallRefused) as raised:
                    next(call)
                self.assertEqual(raised.exception.state, 4)
                self.assertIn(repr(action), str(raised.exception))
                self.assertTrue(call.finished)
        # A refusal leaves the connection serving.
        call = chat(client, "after the refusals")
        check_answer(self, call, list(call), "after the refusals")

    def test_one_piece_answers_and_data_as_json_text(self):
        client = self.connect()
        created = list(client.call("get_chat_session", data='{"title": "python notes"}',
                                   timeout=WAIT))
        self.assertEqual(len(created), 1)
        self.assertTrue(created[0]["msg_finished"])
        session = created[0]["data"]["session"]
        self.assertEqual(session["title"], "python notes")
        listed = list(client.call("get_user_sess_list", timeout=WAIT))
        self.assertIn(session["session_id"],
                      [s["session_id"] for s in listed[0]["data"]["sessions"]])

    def test_command_line(self):
        rows = [
            ("a streamed answer", ["send_completion_msg", "component=chat_completion",
                                   "taskId=cli-1", "content=from the command line"], 0),
            ("a refused action", ["no_such_action"], 3),
        ]
        env = dict(os.environ, XDG_RUNTIME_DIR=self.runtime.run)
        for name, arguments, code in rows:
            with self.subTest(name):
                run = subprocess.run([sys.executable, "-m", "pelora", "call"] + arguments,
                                     env=env, capture_output=True, text=True, timeout=WAIT)
                self.assertEqual(run.returncode, code, run.stderr)
                lines = [json.loads(line) for line in run.stdout.splitlines()]
                if code == 0:
                    self.assertTrue(all(line["taskId"] == "cli-1" for line in lines))
                    self.assertEqual([line["msg_finished"] for line in lines],
                                     [False] * (len(lines) - 1) + [True])
                    self.assertIn('"from the command line"', lines[-1]["data"]["content"])
                else:
                    self.assertEqual(lines, [])
                    self.assertIn("refused", run.stderr)

    def test_cancel_of_a_finished_call_sends_nothing(self):
        client = self.connect()
        call = chat(client, "done already")
        list(call)
        self.assertIsNone(call.cancel())


class ScriptedStreamTest(unittest.TestCase):
    def test_stream_longer_than_the_push_bound_arrives_whole(self):
        # The server cuts off a connection with more than 4096 pushes unanswered; the client
        # answers each one, so a longer stream arrives in full.
        runtime = Runtime()
        self.addCleanup(runtime.cleanup)
        host = Host(runtime, plugin="scripted")
        self.addCleanup(host.kill)
        self.assertTrue(host.wait_serving(), host.stderr)
        pieces = 10000
        with pelora.connect(environ=runtime.environ) as client:
            call = client.call("send_completion_msg", component="chat_completion",
                               data={"pieces": pieces}, timeout=WAIT)
            received = list(call)
        self.assertEqual([piece["data"]["seq"] for piece in received], list(range(pieces)))
        self.assertEqual([piece["msg_finished"] for piece in received],
                         [False] * (pieces - 1) + [True])
        self.assertEqual(host.stop(), 0, host.stderr)


class RunningCallTest(unittest.TestCase):
    """Calls held running by a chat service on 127.0.0.1 that starts each answer and then waits."""

    def setUp(self):
        self.service = StallingChatService()
        self.addCleanup(self.service.close)
        self.runtime = Runtime()
        self.addCleanup(self.runtime.cleanup)
        self.host = Host(self.runtime, config=self.service.config)
        self.addCleanup(self.host.kill)
        self.assertTrue(self.host.wait_serving(), self.host.stderr)

    def start_running(self, client, content):
        """A chat call whose first piece (the service's delta) has arrived: it is running."""
        call = chat(client, content)
        first = next(call)
        self.assertEqual(first["data"]["delta"], StallingChatService.DELTA)
        self.assertFalse(first["msg_finished"])
        return call

    def test_cancel_ends_a_running_call_with_the_cancelled_piece(self):
        with pelora.connect(environ=self.runtime.environ) as client:
            call = self.start_running(client, "stop me")
            other = self.start_running(client, "keep me")
            stop = call.cancel()
            rest = list(call)
            self.assertEqual(len(rest), 1)
            self.assertTrue(rest[0]["msg_finished"])
            self.assertEqual(rest[0]["taskId"], call.task_id)
            self.assertEqual(rest[0]["data"]["error"]["code"], "cancelled")
            self.assertEqual([piece["data"] for piece in stop],
                             [{"request_id": stop.task_id, "stopped_request_id": call.task_id,
                               "stopped": True}])
            # The plug-in dropped its transfer; the other call still runs.
            self.assertTrue(self.service.closed.acquire(timeout=WAIT))
            self.assertFalse(other.finished)
            self.assertTrue(client.connected)
        self.assertEqual(self.host.stop(), 0, self.host.stderr)

    def test_wait_past_the_timeout_gives_the_call_up(self):
        with pelora.connect(environ=self.runtime.environ) as client:
            call = self.start_running(client, "never finished")
            # The service sends nothing more: the next wait can only end by the timeout.
            call.timeout = 0.1
            with self.assertRaises(pelora.CallTimeout):
                next(call)
            self.assertTrue(call.finished)
            # The connection goes on serving.
            again = self.start_running(client, "again")
            self.assertTrue(client.connected)
            self.assertIsNotNone(again.cancel())
            self.assertEqual(list(again)[-1]["data"]["error"]["code"], "cancelled")

    def test_lost_connection_fails_every_running_call(self):
        rows = [
            ("the server is killed", lambda client: self.host.kill()),
            ("the client closes", lambda client: client.close()),
        ]
        for name, end in rows:
            with self.subTest(name):
                if self.host.process.poll() is not None:
                    self.host = Host(self.runtime, config=self.service.config)
                    self.addCleanup(self.host.kill)
                    self.assertTrue(self.host.wait_serving(), self.host.stderr)
                client = pelora.connect(environ=self.runtime.environ)
                self.addCleanup(client.close)
                calls = [self.start_running(client, "call %d" % i) for i in range(2)]
                end(client)
                for call in calls:
                    with self.assertRaises(pelora.ConnectionLost):
                        next(call)
                    self.assertTrue(call.finished)
                self.assertFalse(client.connected)
                with self.assertRaises(pelora.ConnectionLost):
                    chat(client, "too late")


if __name__ == "__main__":
    unittest.main()
