"""A real keep-alive client against a real server that keeps HTTP/1.1 connections and never says
that it closes: one requests.Session, thousands of requests through the proxy while another load
runs, none failed, since every reply tells the client that its connection closes."""

import http.server
import threading
import unittest

from harness import LOOPBACK, FakeOrigin, fetch, path_request, start_proxy
from real_origin import require_tools

REQUESTS = 2000
LOAD_CLIENTS = 3
BODY = b"kept alive\n" * 20


class KeepingHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):  # pylint: disable=invalid-name
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(BODY)))
        self.end_headers()
        self.wfile.write(BODY)

    def log_message(self, *args):  # pylint: disable=arguments-differ
        pass


class KeepAliveSessionTest(unittest.TestCase):
    def test_a_session_against_a_server_that_keeps_its_connections(self):
        try:
            import requests  # pylint: disable=import-outside-toplevel
        except ImportError:
            require_tools("python3-requests")  # skips, or fails the full run
        server = http.server.ThreadingHTTPServer((LOOPBACK, 0), KeepingHandler)
        server.daemon_threads = True
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        proxy, port = start_proxy()
        self.addCleanup(proxy.stop)
        load = FakeOrigin(reply=b"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nload")
        self.addCleanup(load.close)
        stop = threading.Event()
        load_failures = []

        def other_load():
            while not stop.is_set():
                try:
                    reply = fetch(port, path_request(load.port))
                    if not reply.endswith(b"\r\n\r\nload"):
                        load_failures.append(reply)
                except OSError as error:
                    load_failures.append(error)
        loaders = [threading.Thread(target=other_load) for _ in range(LOAD_CLIENTS)]
        for loader in loaders:
            loader.start()
        session = requests.Session()
        session.trust_env = False
        session.proxies = {"http": "http://%s:%d" % (LOOPBACK, port)}
        self.addCleanup(session.close)
        failed = []
        url = "http://%s:%d/page" % (LOOPBACK, server.server_address[1])
        try:
            for _ in range(REQUESTS):
                try:
                    reply = session.get(url, timeout=10)
                    if reply.status_code != 200 or reply.content != BODY:
                        failed.append(reply.status_code)
                except requests.RequestException as error:
                    failed.append(error)
        finally:
            stop.set()
            for loader in loaders:
                loader.join()
        self.assertEqual(failed[:5], [])
        self.assertEqual(load_failures[:5], [])


if __name__ == "__main__":
    unittest.main()
