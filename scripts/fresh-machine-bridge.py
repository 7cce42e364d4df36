#!/usr/bin/env python3
"""The package bridge of fresh-machine-check.sh.

A root in a network namespace of its own has only its loopback. A UNIX socket on the shared file system still
crosses into it, so two halves carry apt's HTTP requests out:

  bridge.py outside SOCKET HOST...      a plain HTTP forward proxy on SOCKET, to port 80 of the named hosts only
  bridge.py inside PORT SOCKET          inside the namespace: 127.0.0.1:PORT piped to SOCKET

Both halves end when the process that started them ends.
"""
import os
import socket
import sys
import threading
import time

HEAD_LIMIT = 64 * 1024


def pipe(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    finally:
        for s, how in ((dst, socket.SHUT_WR), (src, socket.SHUT_RD)):
            try:
                s.shutdown(how)
            except OSError:
                pass


def join(a, b):
    """Pipes a and b both ways until both sides are done, then closes them."""
    t = threading.Thread(target=pipe, args=(b, a), daemon=True)
    t.start()
    pipe(a, b)
    t.join()
    a.close()
    b.close()


def refuse(conn, status):
    try:
        conn.sendall(b"HTTP/1.1 " + status + b"\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
    except OSError:
        pass
    conn.close()


def target_of(head):
    """The host and port of an absolute-form proxy request, or None."""
    try:
        line = head.split(b"\r\n", 1)[0].decode("ascii")
        method, uri, _ = line.split(" ", 2)
    except (UnicodeDecodeError, ValueError):
        return None
    if method == "CONNECT" or not uri.startswith("http://"):
        return None
    authority = uri[len("http://"):].split("/", 1)[0]
    host, _, port = authority.partition(":")
    return host.lower(), int(port) if port.isdigit() else 80


def serve_outside(conn, hosts):
    head = b""
    while b"\r\n\r\n" not in head:
        data = conn.recv(4096)
        if not data or len(head) > HEAD_LIMIT:
            conn.close()
            return
        head += data
    target = target_of(head)
    if target is None or target[0] not in hosts or target[1] != 80:
        refuse(conn, b"403 Forbidden")
        return
    try:
        upstream = socket.create_connection(target, timeout=30)
        upstream.settimeout(None)
    except OSError:
        refuse(conn, b"502 Bad Gateway")
        return
    # Servers take the absolute form too, so the request goes on as it came, later requests of the connection included.
    upstream.sendall(head)
    join(conn, upstream)


def serve_inside(conn, path):
    upstream = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        upstream.connect(path)
    except OSError:
        conn.close()
        return
    join(conn, upstream)


def end_with_parent():
    parent = os.getppid()

    def watch():
        while os.getppid() == parent:
            time.sleep(1)
        os._exit(0)

    threading.Thread(target=watch, daemon=True).start()


def main(argv):
    if len(argv) >= 3 and argv[0] == "outside":
        path, hosts = argv[1], {h.lower() for h in argv[2:]}
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        if os.path.exists(path):
            os.unlink(path)
        listener.bind(path)
        serve, arg = serve_outside, hosts
    elif len(argv) == 3 and argv[0] == "inside":
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", int(argv[1])))
        serve, arg = serve_inside, argv[2]
    else:
        print("usage: fresh-machine-bridge.py outside SOCKET HOST... | inside PORT SOCKET", file=sys.stderr)
        return 2
    listener.listen(64)
    end_with_parent()
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn, arg), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
