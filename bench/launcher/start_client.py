"""Times POST /start on the running service over ROUNDS starts (a POST /stop, untimed,
between them). Each request goes out in one write on a fresh connection, as curl sends it,
so the figure is the service's and not the client's way of sending.
Usage: start_client.py PROGRAM ROUNDS
Prints: "<median s> <p99 s> <failures> <GET /logs median s>"."""
import json
import socket
import sys
import time

program, rounds = sys.argv[1], int(sys.argv[2])
body = json.dumps({"path": program, "arg": ""}).encode()


def request(method, path, payload=b""):
    head = f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
    if method == "POST":
        head += f"Content-Type: application/json\r\nContent-Length: {len(payload)}\r\n"
    data = head.encode() + b"\r\n" + payload
    start = time.perf_counter()
    with socket.create_connection(("127.0.0.1", 47890), timeout=10) as conn:
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        conn.sendall(data)
        reply = b""
        while True:
            chunk = conn.recv(65536)
            if not chunk:
                break
            reply += chunk
    elapsed = time.perf_counter() - start
    status = int(reply.split(b" ", 2)[1]) if reply.startswith(b"HTTP/1.1 ") else 0
    return status, reply.partition(b"\r\n\r\n")[2], elapsed


# A first request warms the client up (its first connection loads the resolver's modules,
# some milliseconds), so that it is not counted as the service's.
request("GET", "/ping")
times, failures = [], 0
for i in range(rounds):
    status, data, elapsed = request("POST", "/start", body)
    if status != 200 or data:
        failures += 1
        if failures == 1:
            print(f"first failing start: {status} {data[:200]!r}", file=sys.stderr)
    else:
        times.append(elapsed)
    request("POST", "/stop")

request("POST", "/stop")
# The client's own cost: a plain round trip on a fresh connection.
trips = sorted(request("GET", "/logs")[2] for _ in range(rounds))
trip = trips[len(trips) // 2]
times.sort()
if not times:
    print("0 0", failures, f"{trip:.6f}")
    sys.exit(0)
median = times[len(times) // 2]
p99 = times[min(len(times) - 1, -(-99 * len(times) // 100) - 1)]
print(f"{median:.6f} {p99:.6f} {failures} {trip:.6f}")
