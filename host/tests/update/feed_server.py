"""HTTPS file server for the updater tests, on 127.0.0.1 and a free port (or
the PORT given after the key).

Serves ROOT, plus a few answers a real server might give:
  /status/N           an empty answer with status N
  /to-plain/PATH      a redirect to PATH over plain HTTP
  /to-https/PATH      a redirect to PATH over HTTPS
  /trickle/ANY        announces a megabyte, then sends a byte every tenth of a
                      second for as long as the client listens
  /huge/ANY           announces ten gibibytes, then sends a trickle the same way
Prints the port on the first line of standard output once it accepts.
"""
import http.server
import ssl
import sys
import time

root, cert, key = sys.argv[1:4]
port = int(sys.argv[4]) if len(sys.argv) > 4 else 0


class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, directory=root, **kwargs)

    def redirect(self, scheme, rest):
        self.send_response(302)
        self.send_header("Location", "%s://127.0.0.1:%d/%s" % (scheme, self.server.server_port, rest))
        self.send_header("Content-Length", "0")
        self.end_headers()

    def trickle(self, length):
        self.send_response(200)
        self.send_header("Content-Length", str(length))
        self.end_headers()
        try:
            for _ in range(3000):
                self.wfile.write(b"x")
                self.wfile.flush()
                time.sleep(0.1)
        except OSError:
            pass

    def do_GET(self):
        parts = self.path.split("/", 2)
        if len(parts) == 3 and parts[1] == "trickle":
            self.trickle(1_000_000)
        elif len(parts) == 3 and parts[1] == "huge":
            self.trickle(10 * 1024 ** 3)
        elif len(parts) == 3 and parts[1] == "status":
            self.send_response(int(parts[2]))
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif len(parts) == 3 and parts[1] == "to-plain":
            self.redirect("http", parts[2])
        elif len(parts) == 3 and parts[1] == "to-https":
            self.redirect("https", parts[2])
        else:
            super().do_GET()

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_port, flush=True)
server.serve_forever()
