"""End-to-end runs of the updater against servers that stall or drip: the
transfer must not hang the updater, and closing the window must end it at
once."""

import os
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import e2e_support as e2e  # noqa: E402
from test_updater import PRODUCT_FILES, SKU, VERSION, UpdaterTestCase  # noqa: E402

# How much the first transfer sends at once before it slows down or stops.
HEAD_START = 64 * 1024


class SlowFileServer(e2e.LoopbackHttpServer):
    """Serves one answer and one installer. The first request for the
    installer sends HEAD_START bytes, then either one byte every `drip`
    seconds or nothing at all (drip None); later requests are served in full
    from their Range."""

    def __init__(self, content, drip):
        self.content = content
        self.drip = drip
        self.answer = b""
        self.file_requests = []  # the Range header of each request
        self.head_sent = threading.Event()  # the first transfer has begun to stall
        self.stop = threading.Event()
        super().__init__(quiet=True)

    def close(self):
        self.stop.set()
        super().close()

    def handle_get(self, handler):
        if handler.path.startswith("/api/resources/"):
            handler.send_response(200)
            handler.send_header("Content-Length", str(len(self.answer)))
            handler.end_headers()
            handler.wfile.write(self.answer)
            return
        range_header = handler.headers.get("Range")
        self.file_requests.append(range_header)
        start = int(range_header[len("bytes="):-1]) if range_header else 0
        if start:
            handler.send_response(206)
            handler.send_header("Content-Range", "bytes %d-%d/%d" % (
                start, len(self.content) - 1, len(self.content)))
        else:
            handler.send_response(200)
        handler.send_header("Content-Length", str(len(self.content) - start))
        handler.end_headers()
        if len(self.file_requests) > 1:
            handler.wfile.write(self.content[start:])
            return
        handler.wfile.write(self.content[:HEAD_START])
        handler.wfile.flush()
        self.head_sent.set()
        at = HEAD_START
        while not self.stop.wait(self.drip or 3600) and at < len(self.content):
            try:
                handler.wfile.write(self.content[at:at + 1])
                handler.wfile.flush()
            except OSError:
                return
            at += 1
        handler.close_connection = True


class SlowLinkTest(UpdaterTestCase):
    def serve(self, drip):
        image = e2e.make_disk_image(self.workspace.path("Demo.dmg"), PRODUCT_FILES,
                                    padding=512 * 1024)
        with open(image, "rb") as stream:
            content = stream.read()
        server = SlowFileServer(content, drip)
        self.addCleanup(server.close)
        server.answer = e2e.resource_answer(SKU, VERSION, "Demo.dmg", content, server.address)
        return server

    def test_dripping_transfer_is_cut_and_resumed(self):
        # One byte every 5 s is far below 1 KiB/s: after 30 s the transfer
        # counts as interrupted and the resume fetches the rest.
        server = self.serve(drip=5)
        run = self.start_updater(server.address)
        self.window(run)
        self.assert_exits_within(run, 0, 120)
        self.assertGreaterEqual(len(server.file_requests), 2, run.text())
        self.assertIsNone(server.file_requests[0])
        resumed_from = int(server.file_requests[1][len("bytes="):-1])
        self.assertGreaterEqual(resumed_from, HEAD_START)
        self.assertTrue(os.path.exists(self.workspace.installed("Demo.app/Contents/version.txt")))
        self.assertIsNotNone(self.workspace.relaunched_with())

    def test_closing_the_window_during_a_stall_ends_the_updater(self):
        server = self.serve(drip=None)
        run = self.start_updater(server.address)
        window = self.window(run)
        # The updater buffers what it receives before writing it out, so the
        # stall shows at the server, not in the partial file.
        self.assertTrue(server.head_sent.wait(e2e.WAIT_SECONDS), run.text())
        self.xvfb.close_window(window)
        # Without a prompt stop the updater waited for the stalled receive,
        # which is cut only after 30 s.
        self.assert_exits_within(run, 0, 20)
        self.assertEqual(run.leftovers(), [])
        self.assertIsNone(self.workspace.relaunched_with())

    def assert_exits_within(self, run, status, seconds):
        code = run.wait(seconds)
        self.assertIsNotNone(code, "the updater did not end within %d s\n%s" % (seconds,
                                                                                run.text()))
        self.assertEqual(code, status, run.text())


if __name__ == "__main__":
    unittest.main()
