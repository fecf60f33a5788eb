#!/usr/bin/env python3
"""What scripts/run does not do well in the shell: talking to an engine's
control socket, starting a daemon and waiting for its READY=1, turning a
configuration text into the engine's settings, waiting for processes to end.

  run_helper.py uapi IFNAME                < settings   (prints the reply)
  run_helper.py uapi-pid IFNAME            the pid serving IFNAME's socket
  run_helper.py start-notify LOG CMD...    starts CMD in its own session with
                                           NOTIFY_SOCKET, waits for READY=1,
                                           prints its pid
  run_helper.py config-uapi FILE           the engine settings of a text
  run_helper.py config-value FILE KEY      the first value of KEY in a text
  run_helper.py wait-gone SECONDS PID...   waits until every PID has ended
  run_helper.py fetch-config ORIGIN ID OUT a new device's configuration text
                                           for server ID, from the service
                                           (trusted through the system's store)
  run_helper.py servers-listed ORIGIN FILE whether the service lists exactly
                                           the servers of FILE
  run_helper.py catalogue-entry FILE ID    "TYPE NAME" of server ID in the
                                           server list FILE
"""

import base64
import json
import os
import select
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.request
import uuid


def control_socket(name):
    return f"/var/run/wireguard/{name}.sock"


def uapi(name, request):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(10)
        s.connect(control_socket(name))
        s.sendall(request.encode())
        reply = b""
        while not reply.endswith(b"\n\n"):
            chunk = s.recv(65536)
            if not chunk:
                break
            reply += chunk
    return reply.decode()


def uapi_pid(name):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.connect(control_socket(name))
        creds = s.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i"))
        return struct.unpack("3i", creds)[0]


def start_notify(log, argv):
    folder = tempfile.mkdtemp(prefix="harbrix-run-notify.")
    path = os.path.join(folder, "notify.sock")
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind(path)
    env = dict(os.environ, NOTIFY_SOCKET=path)
    with open(log, "ab") as out:
        process = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=out,
                                   stderr=out, start_new_session=True)
    pidfd = os.pidfd_open(process.pid)
    ready = False
    try:
        while not ready:
            readable, _, _ = select.select([sock, pidfd], [], [], 60)
            if not readable or pidfd in readable:
                break
            ready = b"READY=1" in sock.recv(4096)
    finally:
        sock.close()
        os.unlink(path)
        os.rmdir(folder)
    if not ready:
        process.terminate()
        process.wait()
        sys.exit(f"{argv[0]} did not become ready; see {log}")
    print(process.pid)


def parse_config(path):
    """[(section, key, value)] with keys lower-cased, in order."""
    entries, section = [], ""
    with open(path) as f:
        for raw in f:
            line = raw.split("#", 1)[0].strip()
            if not line:
                continue
            if line.startswith("["):
                section = line.strip("[]").lower()
                continue
            key, _, value = line.partition("=")
            entries.append((section, key.strip().lower(), value.strip()))
    return entries


def key_hex(text):
    return base64.b64decode(text).hex()


OBFUSCATION = {"jc", "jmin", "jmax", "s1", "s2", "s3", "s4", "h1", "h2", "h3", "h4"}


def config_uapi(path):
    lines = ["set=1", "replace_peers=true"]
    for section, key, value in parse_config(path):
        if section == "interface" and key == "privatekey":
            lines.append("private_key=" + key_hex(value))
        elif section == "interface" and key in OBFUSCATION:
            lines.append(f"{key}={value}")
        elif section == "peer" and key == "publickey":
            lines.append("public_key=" + key_hex(value))
        elif section == "peer" and key == "endpoint":
            lines.append("endpoint=" + value)
        elif section == "peer" and key == "allowedips":
            lines.extend("allowed_ip=" + p.strip() for p in value.split(",") if p.strip())
        elif section == "peer" and key == "persistentkeepalive":
            lines.append("persistent_keepalive_interval=" + value)
    return "\n".join(lines) + "\n\n"


def config_value(path, wanted):
    for _, key, value in parse_config(path):
        if key == wanted.lower():
            return value
    sys.exit(f"{path} has no {wanted}")


def wait_gone(seconds, pids):
    deadline = time.monotonic() + seconds
    for pid in pids:
        try:
            fd = os.pidfd_open(pid)
        except ProcessLookupError:
            continue
        try:
            left = max(0.0, deadline - time.monotonic())
            if not select.select([fd], [], [], left)[0]:
                sys.exit(f"process {pid} is still running")
        finally:
            os.close(fd)


class Account:
    """A new account with the service, trusted through the system's store."""

    def __init__(self, origin):
        self.origin = origin
        self.device = str(uuid.uuid4())
        self.auth = {}
        made = self.call("POST", "/auth/auto/bootstrap", {"device_id": self.device})
        self.auth = {"Authorization": "Bearer " + made["access_token"],
                     "X-App-Device-Key": made["device_key"]}

    def call(self, method, path, body=None):
        request = urllib.request.Request(
            self.origin + "/client-portal" + path, method=method,
            data=None if body is None else json.dumps(body).encode(),
            headers={"X-Device-Id": self.device, "Content-Type": "application/json",
                     **self.auth})
        with urllib.request.urlopen(request, timeout=20) as reply:
            return json.load(reply)


def fetch_config(origin, server_id, out):
    account = Account(origin)
    made = account.call("POST", "/devices", {"label": "check", "initial_server_id": server_id})
    text = account.call("GET", f"/devices/{made['id']}/config/{server_id}")["config_text"]
    with open(os.open(out, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
        f.write(text)


def servers_listed(origin, path):
    with open(path) as f:
        catalogue = json.load(f)
    listed = Account(origin).call("GET", "/servers")
    if listed != catalogue:
        sys.exit(f"the service lists {json.dumps(listed)}, not the servers of {path}")


def catalogue_entry(path, server_id):
    with open(path) as f:
        servers = json.load(f)
    for server in servers:
        if server.get("id") == server_id:
            return f"{server['server_type']} {server['name']}"
    sys.exit(f"{path} lists no server {server_id}")


def main(argv):
    if len(argv) < 2:
        sys.exit(__doc__)
    command, args = argv[1], argv[2:]
    if command == "uapi":
        reply = uapi(args[0], sys.stdin.read())
        sys.stdout.write(reply)
        if "errno=0\n" not in reply:
            sys.exit(1)
    elif command == "uapi-pid":
        print(uapi_pid(args[0]))
    elif command == "start-notify":
        start_notify(args[0], args[1:])
    elif command == "config-uapi":
        sys.stdout.write(config_uapi(args[0]))
    elif command == "config-value":
        print(config_value(args[0], args[1]))
    elif command == "fetch-config":
        fetch_config(args[0], int(args[1]), args[2])
    elif command == "servers-listed":
        servers_listed(args[0], args[1])
    elif command == "catalogue-entry":
        print(catalogue_entry(args[0], int(args[1])))
    elif command == "wait-gone":
        wait_gone(float(args[0]), [int(p) for p in args[1:]])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
