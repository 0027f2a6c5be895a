"""A stand-in for the Docker daemon: just enough of its API for `docker exec`.

Usage: fake_dockerd.py SOCKET LOG

Listens on the Unix socket SOCKET (mode 0660, group docker, as dockerd's
own), answers the real docker client's ping, container inspect, exec create,
exec start and exec inspect, and appends one JSON line per exec to LOG:
{"container": ..., "User": ..., "Cmd": [...]}, which is what Docker would
run. The exec's output is one line saying so. Runs until it is killed.
"""

import grp
import json
import os
import socketserver
import struct
import sys

API_VERSION = "1.41"


class Handler(socketserver.StreamRequestHandler):
    def read_request(self):
        line = self.rfile.readline()
        if not line:
            return None
        method, target, _ = line.decode().split(" ", 2)
        headers = {}
        while True:
            header = self.rfile.readline().decode()
            if header in ("\r\n", "\n", ""):
                break
            name, _, value = header.partition(":")
            headers[name.strip().lower()] = value.strip()
        body = self.rfile.read(int(headers.get("content-length", 0)))
        return method, target.split("?")[0], headers, body

    def reply(self, status, body=b"", content_type="application/json"):
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
        self.wfile.write(f"HTTP/1.1 {status}\r\nApi-Version: {API_VERSION}\r\nOstype: linux\r\n"
                         f"Content-Type: {content_type}\r\nContent-Length: {len(body)}\r\n\r\n".encode() + body)
        self.wfile.flush()

    def handle(self):
        while True:
            request = self.read_request()
            if request is None:
                return
            method, path, headers, body = request
            parts = path.strip("/").split("/")
            if parts and parts[0].startswith("v1."):
                parts = parts[1:]
            if parts == ["_ping"]:
                self.reply("200 OK", b"OK", "text/plain")
            elif len(parts) == 3 and parts[0] == "containers" and parts[2] == "json":
                self.reply("200 OK", {"Id": "c0ffee", "Name": "/" + parts[1],
                                      "State": {"Running": True, "Status": "running"}, "Config": {}})
            elif len(parts) == 3 and parts[0] == "containers" and parts[2] == "exec":
                config = json.loads(body)
                exec_id = os.urandom(8).hex()
                self.server.execs[exec_id] = {"container": parts[1], "User": config.get("User"),
                                              "Cmd": config.get("Cmd")}
                self.reply("201 Created", {"Id": exec_id})
            elif len(parts) == 3 and parts[0] == "exec" and parts[2] == "start":
                run = self.server.execs[parts[1]]
                with open(self.server.log, "a") as f:
                    f.write(json.dumps(run) + "\n")
                # The client upgrades the connection and reads the exec's
                # output as a multiplexed stream: 1 is stdout.
                self.wfile.write(b"HTTP/1.1 101 UPGRADED\r\nContent-Type: application/vnd.docker.raw-stream\r\n"
                                 b"Connection: Upgrade\r\nUpgrade: tcp\r\n\r\n")
                text = f"fake dockerd: {run['container']} runs {' '.join(run['Cmd'])} as {run['User']}\n"
                self.wfile.write(struct.pack(">BxxxI", 1, len(text)) + text.encode())
                self.wfile.flush()
                return
            elif len(parts) == 3 and parts[0] == "exec" and parts[2] == "json":
                self.reply("200 OK", {"ID": parts[1], "Running": False, "ExitCode": 0})
            else:
                self.reply("404 Not Found", {"message": f"fake dockerd: no {method} {path}"})


class Server(socketserver.ThreadingUnixStreamServer):
    daemon_threads = True


def main():
    path, log = sys.argv[1], sys.argv[2]
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass
    server = Server(path, Handler)
    server.execs = {}
    server.log = log
    os.chown(path, 0, grp.getgrnam("docker").gr_gid)
    os.chmod(path, 0o660)
    server.serve_forever()


if __name__ == "__main__":
    main()
