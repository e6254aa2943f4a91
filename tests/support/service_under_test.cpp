/*
 * Starts and stops the service for the black-box suites in one of two ways, chosen once in the
 * constructor from QUILLMAR_SERVICE_HOST. Unset or empty, it builds a local ServiceProcess held in
 * local_; otherwise it keeps the command in host_ and runs it with "start" and "stop" words. Every
 * later method branches on whether local_ holds a process. The free functions adapt test file
 * names for a host that sees them under a drive.
 */
#include "support/service_under_test.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

namespace quillmar::test {
namespace {

// Each start or stop run is cut off after this long; callers count a timeout as failure.
constexpr auto HOST_TIMEOUT = 300s;

// An unset variable and an empty one both give "", so callers treat them alike.
std::string from_environment(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// The host command with `words` appended, run by the shell: the command may carry words of
// its own ("python3 tests/wine/wine_service.py").
CommandResult run_host(const std::string& host, const std::string& words) {
  return run_command({"/bin/sh", "-c", host + " " + words}, HOST_TIMEOUT);
}

std::string describe(const CommandResult& result) {
  std::ostringstream text;
  text << "exit " << result.status << (result.timed_out ? " (timed out)" : "")
       << "; stdout: " << result.out << "; stderr: " << result.err;
  return text.str();
}

}  // namespace

// Reads the environment on each call, by the same test the constructor uses to choose its mode.
bool ServiceUnderTest::elsewhere() {
  return !from_environment("QUILLMAR_SERVICE_HOST").empty();
}

ServiceUnderTest::ServiceUnderTest(ApprovedProgram approved) {
  host_ = from_environment("QUILLMAR_SERVICE_HOST");
  if (host_.empty()) {
    local_.emplace(ServiceOptions{.binary = approved == ApprovedProgram::EXAMPLE
                                                ? QUILLMAR_SERVICE_BINARY
                                                : QUILLMAR_TEST_SERVICE_BINARY,
                                  .arguments = {},
                                  .environment = {}});
    return;
  }
  CommandResult started =
      run_host(host_, approved == ApprovedProgram::EXAMPLE ? "start example" : "start test_child");
  // Only a run that finished in time with exit status 0 counts as started.
  if (started.timed_out || started.status != ExitStatus::exited(0)) {
    throw std::runtime_error("the service host did not start the service: " + describe(started));
  }
}

ServiceUnderTest::~ServiceUnderTest() {
  if (local_) return;  // ServiceProcess ends what it started
  CommandResult stopped = run_host(host_, "stop");
  if (stopped.timed_out || stopped.status != ExitStatus::exited(0)) {
    // A destructor cannot fail the test; the next start would find the port taken.
    std::fprintf(stderr, "the service host did not stop the service: %s\n",
                 describe(stopped).c_str());
  }
}

// Locally, the ready report is awaited first and then the port, each with the full timeout, so the
// whole wait can approach twice `timeout`. Elsewhere only the port is checked, since the host's
// start already waited for an answer.
bool ServiceUnderTest::wait_serving(Milliseconds timeout) {
  if (local_ && !local_->wait_ready(timeout)) return false;
  return wait_port_open(SERVICE_PORT, timeout);
}

std::string ServiceUnderTest::trouble() {
  if (local_) {
    // A zero wait only polls whether the process has already ended.
    if (local_->wait_exit(0ms)) return "the service ended; stderr: " + local_->stderr_text();
    std::string written = local_->stderr_text() + local_->stdout_text();
    return written.empty() ? "" : "the service wrote: " + written;
  }
  // One request per call: no reply at all or any status other than 200 counts as trouble.
  auto ping = exchange(SERVICE_PORT, "GET /ping HTTP/1.1\r\n\r\n");
  return ping && ping->status_code == 200 ? "" : "the service no longer answers GET /ping";
}

std::string ServiceUnderTest::output() {
  return local_ ? local_->stderr_text() + local_->stdout_text() : std::string();
}

std::string test_child_file() {
  std::string file = from_environment("QUILLMAR_SERVICE_TEST_CHILD");
  return file.empty() ? std::string(QUILLMAR_TEST_CHILD) : file;
}

std::string service_path(const std::string& local_path) {
  std::string drive = from_environment("QUILLMAR_SERVICE_DRIVE");
  // Only absolute paths are rewritten: with drive "Z:", "/tmp/a" becomes "Z:\tmp\a".
  if (drive.empty() || !local_path.starts_with('/')) return local_path;
  std::string path = drive + local_path;
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

}  // namespace quillmar::test
