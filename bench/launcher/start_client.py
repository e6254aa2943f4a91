"""Times POST /start on the running service over ROUNDS starts (a POST /stop, untimed,
between them). Usage: start_client.py PROGRAM ROUNDS  Prints: "<median s> <p99 s> <failures> <GET /logs median s>"."""
import http.client
import json
import sys
import time

program, rounds = sys.argv[1], int(sys.argv[2])
body = json.dumps({"path": program, "arg": ""})
times, failures = [], 0


def post(path, payload, method="POST"):
    conn = http.client.HTTPConnection("127.0.0.1", 47890, timeout=10)
    start = time.perf_counter()
    headers = {"Content-Type": "application/json"} if method == "POST" else {}
    conn.request(method, path, body=payload, headers=headers)
    resp = conn.getresponse()
    data = resp.read()
    elapsed = time.perf_counter() - start
    conn.close()
    return resp.status, data, elapsed


for i in range(rounds):
    status, data, elapsed = post("/start", body)
    if status != 200:
        failures += 1
        if failures == 1:
            print(f"first failing start: {status} {data[:200]!r}", file=sys.stderr)
    else:
        times.append(elapsed)
    post("/stop", "")

post("/stop", "")
# The client's own cost: a plain round trip on a fresh connection.
trips = sorted(post("/logs", None, "GET")[2] for _ in range(rounds))
trip = trips[len(trips) // 2]
times.sort()
if not times:
    print("0 0", failures, f"{trip:.6f}")
    sys.exit(0)
median = times[len(times) // 2]
p99 = times[min(len(times) - 1, -(-99 * len(times) // 100) - 1)]
print(f"{median:.6f} {p99:.6f} {failures} {trip:.6f}")
