#!/usr/bin/env python3
"""Serves the files of one folder on 127.0.0.1 for the benchmarks, straight from the disk.

    file_server.py FOLDER PORT_FILE SECONDS

GET /{name} answers the file FOLDER/{name} (a query is ignored, so cache-busted addresses work) with
its length and the content type its ending names, the body sent by sendfile from the file, so the server costs the measured programs as
little as it can. It listens on a free port, writes that port to PORT_FILE once it listens, and stops
by itself after SECONDS should the benchmark not stop it first. Standard library only.
"""

import http.server
import os
import sys
import threading
import urllib.parse


# A page's files need their own types: a browser runs a module script only when it is served as JavaScript.
CONTENT_TYPES = {".json": "application/json", ".html": "text/html", ".js": "text/javascript",
                 ".css": "text/css", ".png": "image/png"}


class FileHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # connections kept alive, as a real download server keeps them
    folder = "."

    def do_GET(self):
        name = os.path.basename(urllib.parse.urlsplit(self.path).path)
        try:
            source = open(os.path.join(self.folder, name), "rb")
        except OSError:
            self.send_error(404)
            return
        with source:
            size = os.fstat(source.fileno()).st_size
            self.send_response(200)
            self.send_header("Content-Type", CONTENT_TYPES.get(os.path.splitext(name)[1], "application/zip"))
            self.send_header("Content-Length", str(size))
            self.end_headers()
            self.wfile.flush()
            self.connection.sendfile(source)

    def log_message(self, *args):
        pass


def main():
    folder, port_file, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
    FileHandler.folder = folder
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), FileHandler)
    server.daemon_threads = True
    with open(port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(port_file + ".tmp", port_file)
    threading.Timer(seconds, server.shutdown).start()
    server.serve_forever()


if __name__ == "__main__":
    main()
