#!/usr/bin/env python3
"""Holds many idle connections against a daemon and times a fresh client among them.

Starts `glimra server` on 127.0.0.1 in a temporary directory, opens --idle connections that each
make one request and then stay kept alive, and --silent connections that never send a byte, then
reports the daemon's resident set before and after, and the median time of a fresh client's
upload and take (each over a new connection) over --rounds rounds. With --tls the daemon serves
https with a certificate made by the openssl command in the temporary directory, and the kept-alive
connections and the fresh client speak TLS (the silent ones never begin a handshake). With
--stalled N it then stores N items of 8 MiB (more than the kernel's socket buffers hold) and opens N
more connections that each ask to take one and read nothing of the reply, so that each take stalls
with its socket full, and reports the daemon's resident set per stalled take. Every process it starts it ends
by its pid; every wait is bounded. Needs a descriptor limit above the connections it opens.

  python3 bench/idle_connections.py build-release/glimra --idle 5000 --silent 5000 \
      --max-connections 12000
  python3 bench/idle_connections.py build-release/glimra --idle 2000 --silent 0 --tls
"""
import argparse
import json
import os
import resource
import signal
import socket
import ssl
import statistics
import subprocess
import tempfile
import time


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def connect(port, tls=None, timeout=30, source="127.0.0.1"):
    """A new connection to the daemon from `source`, over TLS when `tls` (a client context)."""
    connection = socket.create_connection(("127.0.0.1", port), timeout=timeout,
                                          source_address=(source, 0))
    if tls is None:
        return connection
    try:
        return tls.wrap_socket(connection, server_hostname="127.0.0.1")
    except Exception:
        connection.close()
        raise


def make_certificate(directory):
    """A self-signed certificate for 127.0.0.1 and its key; their paths."""
    certificate = os.path.join(directory, "server.pem")
    key = os.path.join(directory, "server.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", certificate,
                    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-days",
                    "2"], check=True, capture_output=True, timeout=30)
    return certificate, key


def exchange(port, request, timeout=30, source="127.0.0.1", tls=None):
    """One request over a new connection from `source`; the status and the body."""
    with connect(port, tls, timeout, source) as connection:
        connection.sendall(request)
        reply = b""
        while True:
            chunk = connection.recv(65536)
            if not chunk:
                break
            reply += chunk
    head, _, body = reply.partition(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1]) if head else 0
    return status, body


def metric(admin_port, name):
    _, body = exchange(admin_port, b"GET /metrics HTTP/1.1\r\nConnection: close\r\n\r\n")
    for line in body.decode().splitlines():
        if line.startswith(name + " "):
            return float(line.split()[1])
    return -1.0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("glimra")
    parser.add_argument("--idle", type=int, default=5000)
    parser.add_argument("--silent", type=int, default=5000)
    parser.add_argument("--max-connections", type=int, default=12000)
    parser.add_argument("--per-address", type=int, default=0,
                        help="max_connections_per_address (0: none, -1: the default)")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--tls", action="store_true", help="the daemon serves https")
    parser.add_argument("--stalled", type=int, default=0,
                        help="takes of 8 MiB items held with nothing read")
    args = parser.parse_args()
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    port, admin_port = free_port(), free_port()
    with tempfile.TemporaryDirectory() as directory:
        settings = {"port": str(port), "bind_address": "127.0.0.1",
                    "storage_path": os.path.join(directory, "uploads"),
                    "max_file_size": 18643468, "max_connections": args.max_connections,
                    "max_connections_per_address": args.per_address,
                    "admin_address": f"127.0.0.1:{admin_port}"}
        tls = None
        if args.tls:
            certificate, key = make_certificate(directory)
            settings["tls_certificate"], settings["tls_private_key"] = certificate, key
            tls = ssl.create_default_context(cafile=certificate)
        config = os.path.join(directory, "glimra.json")
        with open(config, "w") as out:
            json.dump(settings, out)
        # The log goes to a file: a pipe nobody reads would fill and stop the daemon.
        log = open(os.path.join(directory, "daemon.log"), "wb")
        daemon = subprocess.Popen([os.path.abspath(args.glimra), "server", "-config", config],
                                  cwd=directory, stdout=subprocess.DEVNULL, stderr=log)
        log.close()
        held = []
        try:
            # The admin listener may come up before the public one (which first reads the TLS
            # files): both must accept.
            for listening in (admin_port, port):
                for _ in range(100):
                    try:
                        socket.create_connection(("127.0.0.1", listening), timeout=1).close()
                        break
                    except OSError:
                        time.sleep(0.05)
            before = rss_kib(daemon.pid)
            started = time.monotonic()
            for _ in range(args.idle):
                connection = connect(port, tls)
                connection.sendall(b"GET /nowhere HTTP/1.1\r\n\r\n")
                held.append(connection)
            refused = 0
            for connection in held:
                refused += connection.recv(4096).startswith(b"HTTP/1.1 503")
            for _ in range(args.silent):
                held.append(socket.create_connection(("127.0.0.1", port), timeout=30))
            opened = time.monotonic() - started
            expected = args.idle + args.silent
            for _ in range(600):
                if metric(admin_port, "glimra_connections_open") >= min(expected,
                                                                       args.max_connections):
                    break
                time.sleep(0.05)
            # Past the grace after which a silent connection may make room.
            time.sleep(1.2)
            after = rss_kib(daemon.pid)
            uploads, takes = [], []
            for _ in range(args.rounds):
                body = os.urandom(1024)
                request = (b"POST /upload HTTP/1.1\r\nConnection: close\r\nContent-Length: 1024"
                           b"\r\n\r\n" + body)
                begin = time.monotonic()
                status, item = exchange(port, request, source="127.0.0.2", tls=tls)
                uploads.append(time.monotonic() - begin)
                assert status == 200, status
                begin = time.monotonic()
                status, taken = exchange(port, b"GET /download/" + item +
                                         b" HTTP/1.1\r\nConnection: close\r\n\r\n",
                                         source="127.0.0.2", tls=tls)
                takes.append(time.monotonic() - begin)
                assert status == 200 and taken == body, status
            evicted = (metric(admin_port, 'glimra_evictions_total{reason="idle"}') +
                       metric(admin_port, 'glimra_evictions_total{reason="silent"}'))
            open_now = metric(admin_port, "glimra_connections_open")
            stalled_before = stalled_after = 0
            if args.stalled:
                ids = []
                for _ in range(args.stalled):
                    request = (b"POST /upload HTTP/1.1\r\nConnection: close\r\n"
                               b"Content-Length: 8388608\r\n\r\n" + os.urandom(8 << 20))
                    status, item = exchange(port, request, tls=tls)
                    assert status == 200, status
                    ids.append(item)
                stalled_before = rss_kib(daemon.pid)
                for item in ids:
                    connection = connect(port, tls)
                    connection.sendall(b"GET /download/" + item + b" HTTP/1.1\r\n\r\n")
                    held.append(connection)
                time.sleep(1.5)
                stalled_after = rss_kib(daemon.pid)
        finally:
            for connection in held:
                connection.close()
            daemon.send_signal(signal.SIGKILL)
            daemon.wait(timeout=10)
    print(f"| connections held (idle + silent) | {args.idle} + {args.silent} |")
    print(f"| max_connections | {args.max_connections} |")
    print(f"| open on the daemon | {open_now:.0f} ({refused} kept-alive ones refused 503) |")
    print(f"| time to open them | {opened:.2f} s |")
    print(f"| daemon RSS before / after | {before} KiB / {after} KiB "
          f"({(after - before) / max(open_now, 1):.2f} KiB per open connection) |")
    print(f"| fresh client: upload, median of {args.rounds} | "
          f"{statistics.median(uploads) * 1000:.1f} ms |")
    print(f"| fresh client: take, median of {args.rounds} | "
          f"{statistics.median(takes) * 1000:.1f} ms |")
    print(f"| evictions | {evicted:.0f} |")
    if args.stalled:
        print(f"| {args.stalled} stalled takes of 8 MiB: RSS before / after | {stalled_before} KiB"
              f" / {stalled_after} KiB "
              f"({(stalled_after - stalled_before) / args.stalled:.2f} KiB per stalled take) |")


if __name__ == "__main__":
    main()
