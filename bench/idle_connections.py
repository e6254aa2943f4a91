#!/usr/bin/env python3
"""Holds many idle keep-alive HTTP/1.1 connections to one server and reports its RSS.

Used by bench/http_ping.sh. Every connection sends ONE request (GET /ping, keep-alive) and
reads the whole reply, so the server has served it and holds it idle afterwards. At most
--window connections are being opened or answered at a time (the servers' listen backlogs are
small). The RSS of the given processes (summed) is read before opening anything, once every
connection is idle, and after they have all been closed.

Output: key=value lines on stdout (sizes in KiB); progress and problems on stderr.
Only loopback addresses are accepted. The run is bounded by --timeout seconds.
"""
import argparse
import errno
import ipaddress
import resource
import selectors
import socket
import sys
import time


def rss_kib(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/status", encoding="ascii") as status:
                for line in status:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
                        break
        except OSError:
            print(f"idle_connections: cannot read /proc/{pid}/status", file=sys.stderr)
    return total


class Conn:
    __slots__ = ("sock", "state", "out", "inbuf", "need", "head_len")

    def __init__(self, sock, request):
        self.sock = sock
        self.state = "connecting"
        self.out = request
        self.inbuf = b""
        self.need = None  # total bytes of head + body, once the head is known
        self.head_len = 0


def parse_reply(data):
    """(status, head_len, content_length) once the head is complete, else None."""
    end = data.find(b"\r\n\r\n")
    if end < 0:
        return None
    lines = data[:end].split(b"\r\n")
    parts = lines[0].split(b" ", 2)
    status = int(parts[1]) if len(parts) >= 2 and parts[1].isdigit() else -1
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip() or b"0")
    return status, end + 4, length


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--count", type=int, default=10000)
    ap.add_argument("--pids", required=True, help="comma-separated pids whose RSS is summed")
    ap.add_argument("--expect-body", help="file holding the body every reply must carry")
    ap.add_argument("--window", type=int, default=64)
    ap.add_argument("--timeout", type=float, default=60.0)
    ap.add_argument("--settle", type=float, default=1.0)
    args = ap.parse_args()

    if not ipaddress.ip_address(args.host).is_loopback:
        sys.exit("idle_connections: only loopback addresses are allowed")
    pids = [int(p) for p in args.pids.split(",") if p]
    expected = None
    if args.expect_body:
        with open(args.expect_body, "rb") as f:
            expected = f.read()

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = args.count + 64
    if soft != resource.RLIM_INFINITY and soft < want:
        if hard != resource.RLIM_INFINITY:
            want = min(want, hard)
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))

    request = (f"GET /ping HTTP/1.1\r\nHost: {args.host}:{args.port}\r\n"
               f"Connection: keep-alive\r\n\r\n").encode("ascii")

    time.sleep(args.settle)
    baseline = rss_kib(pids)

    sel = selectors.DefaultSelector()
    idle = []
    failed = 0
    bad_status = 0
    bad_body = 0
    started = 0
    active = 0
    deadline = time.monotonic() + args.timeout
    errors = {}

    def fail(conn, why):
        nonlocal failed, active
        errors[why] = errors.get(why, 0) + 1
        failed += 1
        active -= 1
        sel.unregister(conn.sock)
        conn.sock.close()

    while (started < args.count or active > 0) and time.monotonic() < deadline:
        while started < args.count and active < args.window:
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setblocking(False)
            rc = s.connect_ex((args.host, args.port))
            started += 1
            if rc not in (0, errno.EINPROGRESS):
                why = errno.errorcode.get(rc, str(rc))
                errors[why] = errors.get(why, 0) + 1
                failed += 1
                s.close()
                continue
            c = Conn(s, request)
            sel.register(s, selectors.EVENT_WRITE, c)
            active += 1
        for key, _ in sel.select(timeout=0.5):
            c = key.data
            if c.state == "connecting":
                err = c.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                if err:
                    fail(c, errno.errorcode.get(err, str(err)))
                    continue
                c.state = "sending"
            if c.state == "sending":
                try:
                    n = c.sock.send(c.out)
                except BlockingIOError:
                    continue
                except OSError as e:
                    fail(c, errno.errorcode.get(e.errno, str(e.errno)))
                    continue
                c.out = c.out[n:]
                if not c.out:
                    c.state = "reading"
                    sel.modify(c.sock, selectors.EVENT_READ, c)
                continue
            if c.state == "reading":
                try:
                    chunk = c.sock.recv(4096)
                except BlockingIOError:
                    continue
                except OSError as e:
                    fail(c, errno.errorcode.get(e.errno, str(e.errno)))
                    continue
                if not chunk:
                    fail(c, "closed before the reply was complete")
                    continue
                c.inbuf += chunk
                if c.need is None:
                    parsed = parse_reply(c.inbuf)
                    if parsed is None:
                        continue
                    status, head_len, length = parsed
                    if status != 200:
                        bad_status += 1
                    c.head_len = head_len
                    c.need = head_len + length
                if len(c.inbuf) >= c.need:
                    body = c.inbuf[c.head_len:c.need]
                    if expected is not None and body != expected:
                        bad_body += 1
                    sel.unregister(c.sock)
                    c.inbuf = b""
                    c.state = "idle"
                    idle.append(c.sock)
                    active -= 1
    opening_time = args.timeout - max(0.0, deadline - time.monotonic())
    timed_out = started < args.count or active > 0
    if timed_out:
        print(f"idle_connections: time limit reached with {active} connections unanswered and "
              f"{args.count - started} never started", file=sys.stderr)
    for key in list(sel.get_map().values()):
        sel.unregister(key.fileobj)
        key.fileobj.close()

    time.sleep(args.settle)
    loaded = rss_kib(pids)

    # A connection the server has closed meanwhile reads as ready (end of file).
    closed_by_server = 0
    if idle:
        check = selectors.DefaultSelector()
        for s in idle:
            check.register(s, selectors.EVENT_READ)
        closed_by_server = len(check.select(timeout=0))
        check.close()

    for s in idle:
        s.close()
    time.sleep(args.settle)
    after_close = rss_kib(pids)

    print(f"requested={args.count}")
    print(f"idle={len(idle)}")
    print(f"failed={failed}")
    print(f"non_200={bad_status}")
    print(f"wrong_body={bad_body}")
    print(f"closed_by_server={closed_by_server}")
    print(f"timed_out={1 if timed_out else 0}")
    print(f"open_seconds={opening_time:.1f}")
    print(f"rss_before_kib={baseline}")
    print(f"rss_idle_kib={loaded}")
    print(f"rss_after_close_kib={after_close}")
    if errors:
        print("idle_connections: failures: " +
              ", ".join(f"{k}: {v}" for k, v in sorted(errors.items())), file=sys.stderr)


if __name__ == "__main__":
    main()
