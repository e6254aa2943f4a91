#!/usr/bin/env python3
"""The Windows service under Wine's service manager, tested from Linux.

Run by run_wine_tests.sh, which makes the Wine prefix and the persistent wineserver and sets
QUILLMAR_WINDOWS_BUILD (the mingw build tree) and QUILLMAR_WINE_WORK (a scratch directory).

The service is always the real executable installed as C:\\quillmar\\quillmar-helper.exe,
registered with Wine's sc, started and stopped by Wine's service manager. Three builds take
turns at that place: the default one (approving the example program), one approving the test
program quillmar-test-child.exe, and one approving the batch file print_args.cmd.

Where Wine differs from Windows in a way a case can see, the case says so:
- Wine's sc has no interrogate, pause, continue or control command; quillmar-scm-probe.exe
  sends those controls with ControlService, as sc does on Windows.
- Wine's manager answers a user control (128) with success whatever the handler returned.
- After a stop whose handler ends the process, Wine's manager keeps showing the service as
  running (or stop pending); a later start works all the same.
- Wine's message texts differ from Windows' ("Service controller connect failed." for 1063),
  so the expected texts come from FormatMessageW inside the prefix, not from literals.
- Wine's cmd.exe expands %VAR% again in the text that a batch file's %1 brought in; Windows'
  does not. The arguments holding % are reported as that difference, not as passed.
- Wine's accepted sockets are not inheritable whatever the service does, so the check that a
  client's connection closes with the service cannot fail there; the listener check can.
"""

import hashlib
import json
import pathlib
import shutil
import socket
import subprocess
import sys
import time
import traceback

from wine_service import (BATCH_FILE, EXAMPLE, PORT, PROGRAMS, SCRATCH, SERVICE_EXE,
                          SERVICE_NAME, TEST_CHILD, WORK, PortBusy, how_services_ended, install,
                          listeners, message_text, ping_answers, prepare, probe, request,
                          script_path, start_service, stop_service, wait_for, wait_port_free,
                          wine, wine_listens, windows_path)

REFUSAL_MIDDLE = ". The helper program only allows execution of applications with the SHA256 hash: "


STARTED = time.monotonic()


# ---------------------------------------------------------------------------- reporting

results = {"passed": 0, "failed": 0, "wine": 0}


def shown(value, limit=300):
    text = repr(value)
    return text if len(text) <= limit else text[:limit] + f"... ({len(text)} characters)"


def check(name, condition, detail=""):
    if condition:
        results["passed"] += 1
        print(f"ok    {name}", flush=True)
    else:
        results["failed"] += 1
        print(f"FAIL  {name} [{time.strftime('%T')}]" + (f"\n      {detail}" if detail else ""),
              flush=True)
    return condition


def check_equal(name, expected, actual):
    return check(name, expected == actual,
                 f"expected {shown(expected)}\n      actual   {shown(actual)}")


def check_or_wine_difference(name, expected, actual, difference):
    """A case whose Windows outcome Wine is known not to give: a mismatch is reported as that
    difference, with what Wine gave, and not counted as a failure."""
    if expected == actual:
        return check(name, True)
    results["wine"] += 1
    print(f"wine  {name}: {difference}\n      expected {shown(expected)} on Windows\n"
          f"      Wine gave {shown(actual)}", flush=True)
    return False


def note(text):
    print(f"note  {text}", flush=True)


# ---------------------------------------------------------------------------- HTTP

def start_program(path, arg):
    body = json.dumps({"path": windows_path(path) if isinstance(path, pathlib.Path) else path,
                       "arg": arg})
    status, _, reply = request("POST", "/start", body.encode(),
                               {"Content-Type": "application/json"}, timeout=30)
    return status, reply.decode("utf-8")


def logs():
    return request("GET", "/logs")[2].decode("utf-8")


def logs_body(entries):
    return "\n".join(entry + "\n" for entry in entries[-100:])


def curl(*args):
    out_path = WORK / "curl.out"
    with open(out_path, "wb") as out:
        code = subprocess.run(["curl", "-s", "-m", "10", *args], stdout=out,
                              stderr=subprocess.DEVNULL, timeout=20).returncode
    return code, out_path.read_bytes()


def refusal(digest, expected):
    return ("The SHA256 hash of the program requesting execution is: " + digest + REFUSAL_MIDDLE +
            expected + ".")


def sha256_of(path):
    return hashlib.sha256(pathlib.Path(path).read_bytes()).hexdigest()


# ---------------------------------------------------------------------------- the service

# ---------------------------------------------------------------------------- cases

def outside_the_manager():
    """Started by anything but the service manager: one error line, exit code 1.

    Run while the service runs and the manager is idle: Wine's dispatcher connects to the
    control pipe of the latest service start, so a stray process started while the manager is
    starting a service could take that service's place.
    """
    expected = ("Error: Winapi(Os { code: 1063, kind: Uncategorized, message: " +
                json.dumps(message_text(1063), ensure_ascii=False) + " })\n")
    # Arguments make no difference; Wine's dispatcher waits about 10 s for a manager first.
    code, out, err = wine(windows_path(SERVICE_EXE), "--console", "run")
    check_equal("outside the manager: exit code 1", 1, code)
    check_equal("outside the manager: the error line with the system's text for 1063", expected,
                err.decode("utf-8", errors="replace"))
    check_equal("outside the manager: nothing on standard output", b"", out)


def serving():
    """The default build under the manager: the HTTP surface and the controls."""
    code, out, _ = wine("sc", "create", SERVICE_NAME, "binPath=", windows_path(SERVICE_EXE),
                        "type=", "own")
    check_equal("sc create", 0, code)
    if not check("sc start: the service answers on 127.0.0.1:47890", start_service(use_sc=True)):
        return
    status = probe("status")
    check_equal("manager's view: running, own process, accepting stop only",
                ("4", "16", "1"), (status.get("state"), status.get("type"), status.get("accepted")))

    status_code, headers, body = request("GET", "/ping")
    check_equal("GET /ping: the approved digest", (200, sha256_of(EXAMPLE)),
                (status_code, body.decode()))
    check_equal("GET /ping: text content type", "text/plain; charset=utf-8",
                headers.get("content-type"))
    status_code, headers, body = request("GET", "/logs")
    check_equal("GET /logs: empty, text/plain", (200, "text/plain", b""),
                (status_code, headers.get("content-type"), body))
    status_code, _, body = request("GET", "/other")
    check_equal("GET /other: 405", (405, b"HTTP method not allowed"), (status_code, body))

    code, reply = curl("-i", "--http1.0", f"http://127.0.0.1:{PORT}/ping")
    check("curl --http1.0: an HTTP/1.0 status line and the digest",
          code == 0 and reply.startswith(b"HTTP/1.0 200 ") and
          reply.endswith(sha256_of(EXAMPLE).encode()), repr(reply[:200]))
    code, reply = curl("--http2-prior-knowledge", "-w", "\n%{http_version}",
                       f"http://127.0.0.1:{PORT}/ping")
    check_equal("curl --http2-prior-knowledge: the digest over HTTP/2",
                (0, sha256_of(EXAMPLE) + "\n2"), (code, reply.decode(errors="replace")))

    status_code, reply = start_program(PROGRAMS / "quillmar-example.exe", "hello world")
    check_equal("POST /start: the example program starts", (200, ""), (status_code, reply))
    check("GET /logs: what the example program wrote to its standard error",
          wait_for(lambda: "argument: hello world\n" in logs(), 10), repr(logs()))

    answer = probe("control", "4")
    check_equal("interrogate: NO_ERROR", "0", answer.get("result"))
    for name, code in (("pause", 2), ("continue", 3)):
        answer = probe("control", str(code))
        check(f"{name}: refused", answer.get("result") not in (None, "0"), answer["_text"])
    answer = probe("control", "128")
    if answer.get("result") == "0":
        note("user control 128: Wine's manager reports success whatever the handler returns")
    else:
        check_equal("user control 128: ERROR_CALL_NOT_IMPLEMENTED", "120", answer.get("result"))
    check("after the refused controls: still running and serving",
          probe("status").get("state") == "4" and ping_answers())

    outside_the_manager()

    check_equal("stop: the process ends with exit code 0", "0", stop_service())
    check("stop: the port is free", not wine_listens(), listeners())


def launching():
    """The build approving the test program: start, capture, refusals, stop."""
    install("test_child")
    if not check("the test program's build starts", start_service()):
        return
    child = PROGRAMS / "quillmar-test-child.exe"
    child_digest = sha256_of(TEST_CHILD)
    expected_log = []

    script = ("text:a\\r\\nb\\n\\nc\\r\\r\\nd\\re\\n|out:never logged\\n|lines:3:line %d|"
              "fill:20000:x|text:\\n|text:\\xc3|text:\\xa9 split|text:\\ntail")
    status_code, reply = start_program(child, script)
    check_equal("start: the test program", (200, ""), (status_code, reply))
    expected_log += ["a", "b", "", "c\r", "d\re", "line 1", "line 2", "line 3", "x" * 20000,
                     "\u00e9 split", "tail"]
    check_equal("capture: line rules (CRLF, lone CR, empty lines, long line, split UTF-8, "
                "last line without LF; standard output not logged)",
                logs_body(expected_log),
                logs() if wait_for(lambda: logs().endswith("tail\n"), 10) else logs())

    start_program(child, "text:kept\\n|text:bad \\xff\\n|text:never\\n")
    expected_log += ["kept"]
    time.sleep(1.5)
    check_equal("capture: invalid UTF-8 ends it, earlier lines stay", logs_body(expected_log),
                logs())

    start_program(child, "text:first\\n|linger:2000|text:second\\n")
    status_code, reply = start_program(PROGRAMS / "quillmar-example.exe", "")
    check_equal("refused digest: the refusal quotes both digests",
                (200, refusal(sha256_of(EXAMPLE), child_digest)), (status_code, reply))
    expected_log += ["first", "second"]
    check("refused digest: the running program was not stopped",
          wait_for(lambda: logs() == logs_body(expected_log), 8), repr(logs()[-200:]))

    missing = windows_path(PROGRAMS / "missing.exe")
    check_equal("missing file: the refusal with an empty digest",
                (200, refusal("", child_digest)), start_program(missing, ""))

    held = PROGRAMS / "held.exe"
    shutil.copyfile(TEST_CHILD, held)
    holder_err = WORK / "holder.err"
    with open(holder_err, "wb") as err:
        holder = subprocess.Popen(
            ["wine", windows_path(child), f"hold:{script_path(held)}|linger:30000"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
    try:
        if check("another process holds the copy open for writing",
                 wait_for(lambda: b"holding" in holder_err.read_bytes(), 30)):
            check_equal("file open for writing elsewhere: refused with an empty digest",
                        (200, refusal("", child_digest)), start_program(held, "echo:held"))
    finally:
        holder.kill()
        holder.wait(timeout=30)
    check_equal("the same file once released: started", (200, ""),
                start_program(held, "echo:released"))
    expected_log += ["released"]
    wait_for(lambda: logs() == logs_body(expected_log), 10)

    check_equal("NUL in the argument: refused", (200, "nul byte found in provided data"),
                start_program(child, "echo:a\0b"))
    expected_log += ["nul byte found in provided data"]
    check_equal("NUL in the argument: one log entry", logs_body(expected_log), logs())

    first_marker = SCRATCH / "first-ran-to-its-end"
    start_program(child, f"linger:2500|marker:{script_path(first_marker)}")
    start_program(child, "text:second start\\n")
    expected_log += ["second start"]
    time.sleep(4)
    check("two starts in a row: the first program was stopped", not first_marker.exists())
    check_equal("two starts in a row: the second one's output", logs_body(expected_log), logs())

    stopped_marker = SCRATCH / "stopped-ran-to-its-end"
    start_program(child, f"linger:2500|marker:{script_path(stopped_marker)}")
    status_code, _, body = request("POST", "/stop")
    check_equal("POST /stop: empty reply", (200, b""), (status_code, body))
    time.sleep(4)
    check("POST /stop: the program was terminated", not stopped_marker.exists())
    status_code, _, body = request("POST", "/stop")
    check_equal("POST /stop with nothing running: empty reply", (200, b""), (status_code, body))

    start_program(child, "lines:150:entry %d")
    expected_log += [f"entry {n}" for n in range(1, 151)]
    check("150 lines: the last 100 remain",
          wait_for(lambda: logs() == logs_body(expected_log), 10), repr(logs()[:80]))

    # The service ends while its program runs and a client's connection, open since before
    # the program started, is idle.
    survivor_marker = SCRATCH / "survivor-ran-to-its-end"
    client = socket.create_connection(("127.0.0.1", PORT), timeout=10)
    client.sendall(b"GET /ping HTTP/1.1\r\nHost: x\r\n\r\n")
    reply = b""
    while not reply.endswith(child_digest.encode()):
        chunk = client.recv(4096)
        if not chunk:
            break
        reply += chunk
    check("an idle kept-alive connection before the stop", reply.startswith(b"HTTP/1.1 200"))
    start_program(child, f"linger:6000|marker:{script_path(survivor_marker)}")
    check_equal("stop with a program running: exit code 0", "0", stop_service())
    check("the port is free once the service is gone, while its program still runs",
          not wine_listens() and not survivor_marker.exists(), listeners())
    client.settimeout(10)
    try:
        closed = client.recv(1) == b""
    except (ConnectionResetError, socket.timeout) as error:
        closed = isinstance(error, ConnectionResetError)
    client.close()
    check("the client's connection closes when the service ends", closed)
    check("the started program outlived the service",
          wait_for(survivor_marker.exists, 15))


def batch_route():
    """A .cmd file approved by digest, started through the command interpreter."""
    install("batch")
    if not check("the batch file's build starts", start_service()):
        return
    batch = PROGRAMS / "print_args.cmd"
    pwned = SCRATCH / "pwned"
    hostile = [
        "plain",
        "two words",
        "a&b",
        "x|y",
        "<in >out",
        "%PATH%",
        "%%",
        "!PATH!",
        "^caret^",
        'say "hi"',
        '"',
        "trailing\\",
        f"& type nul > {windows_path(pwned)}",
        f'" & type nul > {windows_path(pwned)} & "',
        f"%COMSPEC% /c type nul > {windows_path(pwned)}",
    ]
    for arg in hostile:
        before = logs()
        status_code, reply = start_program(batch, "echo:" + arg)
        arrived = wait_for(lambda: logs() != before, 15)
        entry = logs()[len(before):].removeprefix("\n").removesuffix("\n") if arrived else None
        name = f"batch argument {arg!r}: arrives intact"
        if "%" in arg:
            # Windows' cmd.exe substitutes %1 once; Wine's expands %...% again in the text
            # that %1 brought in, so the batch file (not the command line) expands it there.
            check_or_wine_difference(name, ((200, ""), arg), ((status_code, reply), entry),
                                     "Wine's cmd.exe expands %VAR% inside a substituted %1")
        else:
            check_equal(name, ((200, ""), arg), ((status_code, reply), entry))
    check("batch arguments: nothing else ran", not pwned.exists())

    check_equal("batch argument with a line feed: refused",
                (200, "batch file arguments are invalid"), start_program(batch, "echo:a\nb"))
    percent = PROGRAMS / "100%.cmd"
    shutil.copyfile(BATCH_FILE, percent)
    status_code, reply = start_program(percent, "echo:x")
    check_equal("batch file whose path holds %: refused",
                (200, "batch file paths may not contain `%`, which the command interpreter "
                      "would expand"), (status_code, reply))
    check_equal("stop", "0", stop_service())


def fatal_listener():
    """The port taken by another listener: the service ends by fail-fast."""
    install("example")
    wait_port_free()
    taker = socket.socket()
    taker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        taker.bind(("127.0.0.1", PORT))
        taker.listen(1)
        answer = probe("start", "20000", timeout=60)
    finally:
        taker.close()
    # STATUS_STACK_BUFFER_OVERRUN, the exit status of every fail-fast.
    check_equal("port taken: the manager started it, then it ended by fail-fast",
                ("0", str(0xC0000409)), (answer.get("result"), answer.get("exit")))


def main():
    prepare()

    try:
        for case in (serving, launching, batch_route, fatal_listener):
            print(f"---- {case.__name__}: {case.__doc__.strip()}", flush=True)
            try:
                case()
            except PortBusy:
                raise
            except Exception:  # a case that breaks counts as failed; the rest still run
                check(f"{case.__name__} ran to its end", False,
                      traceback.format_exc() + how_services_ended())
                if wine_listens():
                    stop_service()
    except PortBusy as busy:
        check("port 47890 became free", False, str(busy))

    if results["wine"]:
        print(f"{results['wine']} cases gave Wine's known different outcome (see 'wine' above)")
    print(f"{results['passed']} passed, {results['failed']} failed "
          f"(in {time.monotonic() - STARTED:.0f} s)", flush=True)
    return 0 if results["failed"] == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
