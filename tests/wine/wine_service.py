#!/usr/bin/env python3
"""The Windows build of the service under Wine's service manager: installing, starting and
stopping it, and running Windows programs, for the tests that run it there.

As a module, for service_test.py. As a command, the service host of the black-box HTTP
suites (tests/support/service_under_test.h), in a prefix that run_wine_tests.sh prepared:
  wine_service.py start example|test_child|batch
                                             installs that build and starts it; exit 0 once
                                             it answers on 127.0.0.1:47890
  wine_service.py stop                       stops it; exit 0 once its process ended with
                                             exit code 0 and the port is free

QUILLMAR_WINDOWS_BUILD names the mingw build tree, QUILLMAR_WINE_WORK a scratch directory.
"""

import http.client
import os
import pathlib
import shutil
import subprocess
import sys
import time

BUILD = pathlib.Path(os.environ["QUILLMAR_WINDOWS_BUILD"])
WORK = pathlib.Path(os.environ["QUILLMAR_WINE_WORK"])
DRIVE_C = pathlib.Path(os.environ["WINEPREFIX"]) / "drive_c"
INSTALL = DRIVE_C / "quillmar"
PROGRAMS = INSTALL / "programs"
SCRATCH = INSTALL / "scratch"
SERVICE_NAME = "QuillmarHelperService"
SERVICE_EXE = INSTALL / "quillmar-helper.exe"
PORT = 47890

EXAMPLE = BUILD / "tools" / "example_program" / "quillmar-example.exe"
TEST_CHILD = BUILD / "wine" / "quillmar-test-child.exe"
PROBE = BUILD / "wine" / "quillmar-scm-probe.exe"
BATCH_FILE = BUILD / "wine" / "print_args.cmd"
HELPER_BUILDS = {
    "example": BUILD / "quillmar-helper.exe",
    "test_child": BUILD / "wine" / "quillmar-helper-test.exe",
    "batch": BUILD / "wine" / "quillmar-helper-batch.exe",
}

PORT_WAIT_SECONDS = 300
WINE_TIMEOUT = 90


class PortBusy(Exception):
    pass


# ---------------------------------------------------------------------------- Wine

run_counter = [0]


def wine(*args, timeout=WINE_TIMEOUT):
    """Runs a Windows program; its output goes to files, never to a pipe (see the script)."""
    run_counter[0] += 1
    out_path = WORK / f"wine-{os.getpid()}-{run_counter[0]}.out"
    err_path = WORK / f"wine-{os.getpid()}-{run_counter[0]}.err"
    with open(out_path, "wb") as out, open(err_path, "wb") as err:
        try:
            code = subprocess.run(["wine", *map(str, args)], stdin=subprocess.DEVNULL,
                                  stdout=out, stderr=err, timeout=timeout).returncode
        except subprocess.TimeoutExpired:
            code = None
    return code, out_path.read_bytes(), err_path.read_bytes()


def windows_path(path):
    return "C:\\" + str(pathlib.Path(path).relative_to(DRIVE_C)).replace("/", "\\")


def script_path(path):
    """A Windows path as an operand of the test program's script, which takes escapes."""
    return windows_path(path).replace("\\", "\\\\")


def probe(*args, timeout=WINE_TIMEOUT):
    """quillmar-scm-probe.exe's answer as a dict of its key=value words."""
    code, out, _ = wine(windows_path(INSTALL / "quillmar-scm-probe.exe"), *args, timeout=timeout)
    words = out.decode(errors="replace").split()
    answer = dict(word.split("=", 1) for word in words if "=" in word)
    answer["_code"] = code
    answer["_text"] = out.decode(errors="replace").strip()
    return answer


def message_text(code):
    """The prefix's own FormatMessageW text for a system error code."""
    _, _, err = wine(windows_path(PROGRAMS / "quillmar-test-child.exe"), f"message:{code}")
    return err.decode("utf-8").rstrip("\n")


# ---------------------------------------------------------------------------- the port

def listeners():
    text = subprocess.run(["ss", "-Hltnp", f"sport = :{PORT}"], capture_output=True,
                          text=True, timeout=10).stdout
    return text.strip()


def wine_listens():
    # A socket of a Wine process is held by wineserver too; the POSIX service's is not.
    return "wineserver" in listeners()


def wait_port_free():
    deadline = time.monotonic() + PORT_WAIT_SECONDS
    while listeners():
        if time.monotonic() > deadline:
            raise PortBusy(f"port {PORT} stayed taken for {PORT_WAIT_SECONDS} s: {listeners()}")
        time.sleep(2)


def wait_for(condition, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.2)
    return condition()


# ---------------------------------------------------------------------------- HTTP

def request(method, path, body=None, headers=None, timeout=15):
    connection = http.client.HTTPConnection("127.0.0.1", PORT, timeout=timeout)
    try:
        connection.request(method, path, body=body, headers=headers or {})
        response = connection.getresponse()
        return response.status, dict(response.getheaders()), response.read()
    finally:
        connection.close()


# ---------------------------------------------------------------------------- the service

def prepare():
    """The install directory: the programs the tests start, the probe, and a service build."""
    for directory in (PROGRAMS, SCRATCH):
        directory.mkdir(parents=True, exist_ok=True)
    for source in (TEST_CHILD, BATCH_FILE, EXAMPLE):
        shutil.copyfile(source, PROGRAMS / source.name)
    shutil.copyfile(PROBE, INSTALL / PROBE.name)
    if not SERVICE_EXE.exists():
        install("example")


def register():
    """Registers the service with the manager unless it already is; True when it is."""
    if wine("sc", "query", SERVICE_NAME)[0] == 0:
        return True
    return wine("sc", "create", SERVICE_NAME, "binPath=", windows_path(SERVICE_EXE),
                "type=", "own")[0] == 0


def install(build):
    shutil.copyfile(HELPER_BUILDS[build], SERVICE_EXE)


def start_service(use_sc=False, watch=True):
    """Starts the service once the port is free; True when our service answers on it."""
    for _ in range(3):
        wait_port_free()
        if use_sc:
            code, out, err = wine("sc", "start", SERVICE_NAME)
            started = code == 0
            out = f"sc exit code {code}: {out!r} {err!r}"
        else:
            answer = probe("start", "0")
            started, out = answer.get("result") == "0", answer["_text"]
        if not started:
            # The manager may still be busy with a start of its own; try again shortly.
            print(f"      start failed: {out!r}")
            time.sleep(5)
            continue
        if wait_for(lambda: wine_listens(), 20) and wait_for(ping_answers, 10):
            if watch:
                watch_service()
            return True
        # Someone else's service took the port in between; ours ended at its bind.
        time.sleep(5)
    return False


watchers = []


def watch_service():
    """Records how the service's process ends, whenever that is (watch.out)."""
    out = open(WORK / f"watch-{len(watchers)}.out", "wb")
    watchers.append(subprocess.Popen(
        ["wine", windows_path(INSTALL / "quillmar-scm-probe.exe"), "watch", "600000"],
        stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.DEVNULL))


def how_services_ended():
    """What the watchers saw of the services' processes, for a failure's detail."""
    lines = []
    for number in range(len(watchers)):
        seen = (WORK / f"watch-{number}.out").read_bytes().decode(errors="replace").strip()
        lines.append(f"service process {number}: {seen or 'still running'}")
    return "\n      ".join(lines)


def ping_answers():
    try:
        return request("GET", "/ping", timeout=3)[0] == 200
    except OSError:
        return False


def stop_service():
    """Stops the service through the manager; the exit code of its process, as text."""
    answer = probe("stop", timeout=60)
    wait_for(lambda: not wine_listens(), 10)
    if answer.get("exit") == "unknown":
        print(f"      the service's process was gone before the stop:\n      "
              f"{how_services_ended()}")
    return answer.get("exit")


# ---------------------------------------------------------------------------- the command

def main(arguments):
    if arguments[:1] == ["start"] and len(arguments) == 2 and arguments[1] in HELPER_BUILDS:
        prepare()
        if not register():
            print(f"could not register {SERVICE_NAME}")
            return 1
        install(arguments[1])
        return 0 if start_service(watch=False) else 1
    if arguments == ["stop"]:
        exit_code = stop_service()
        if exit_code != "0" or wine_listens():
            print(f"the service's process ended with {exit_code}; listeners: {listeners()}")
            return 1
        return 0
    print("usage: wine_service.py start example|test_child|batch, or stop", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
