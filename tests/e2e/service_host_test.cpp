// The service as its manager and its clients meet it: the real binary, a real notify socket,
// real signals and real connections on 127.0.0.1:47890; and quillmar-runner standing in for
// the manager.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.h"
#include "support/service_process.h"

namespace quillmar::test {
namespace {

// Upper bounds only, generous for a shared machine; a passing run never waits them out.
constexpr auto START_TIMEOUT = 30s;
constexpr auto EXIT_TIMEOUT = 30s;

constexpr std::string_view NO_MANAGER_LINE =
    "Error: Winapi(Os { code: 1063, kind: Uncategorized, message: \"The service process could "
    "not connect to the service controller.\" })\n";
constexpr std::string_view PORT_TAKEN_LINE =
    "error binding to 127.0.0.1:47890: error creating server listener: Address already in use "
    "(os error 98)\n";
constexpr std::string_view PING_REQUEST_1_0 = "GET /ping HTTP/1.0\r\nHost: 127.0.0.1:47890\r\n\r\n";

bool is_digest(std::string_view text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

CommandResult curl_ping() {
  return run_command(
      {"curl", "-s", "--noproxy", "*", "--max-time", "20", "http://127.0.0.1:47890/ping"}, 30s);
}

// The digest /ping answers, checked on the way.
std::string expect_ping_answers_digest() {
  CommandResult ping = curl_ping();
  EXPECT_EQ(ping.status, ExitStatus::exited(0)) << ping.err;
  EXPECT_TRUE(is_digest(ping.out)) << "GET /ping answered \"" << ping.out << "\"";
  return ping.out;
}

// Until READY=1 and a listener on the port. READY=1 comes just before the listener is
// bound, so a client acting on it alone could be refused.
void wait_until_serving(ServiceProcess& service) {
  if (!service.wait_ready(START_TIMEOUT)) {
    auto ended = service.wait_exit(0ms);
    std::ostringstream how;
    if (ended)
      how << *ended;
    else
      how << "still running";
    FAIL() << "no READY=1 (" << how.str() << "); stderr: " << service.stderr_text();
  }
  ASSERT_TRUE(wait_port_open(SERVICE_PORT, START_TIMEOUT)) << service.stderr_text();
}

class ServiceHostTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(wait_port_free(SERVICE_PORT, 30s))
        << "something else listens on 127.0.0.1:47890; these tests need the port";
  }
};

// ---- Started without a manager ----

struct UnmanagedCase {
  std::string name;
  std::vector<std::string> arguments;
  std::vector<std::string> environment;
};

void PrintTo(const UnmanagedCase& c, std::ostream* out) {
  *out << c.name;
}

class WithoutManagerTest : public ServiceHostTest,
                           public testing::WithParamInterface<UnmanagedCase> {};

TEST_P(WithoutManagerTest, RefusesToStartWithTheControllerError) {
  CommandResult run = run_without_manager(GetParam().arguments, GetParam().environment);
  ASSERT_FALSE(run.timed_out) << "it kept running without a manager; stderr: " << run.err;
  EXPECT_EQ(run.status, ExitStatus::exited(1));
  EXPECT_EQ(run.err, NO_MANAGER_LINE);
  EXPECT_EQ(run.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    NotifySocket, WithoutManagerTest,
    testing::Values(
        UnmanagedCase{"Unset", {}, {}},
        UnmanagedCase{"UnsetWithArguments", {"--console", "run", "-p", "8080"}, {}},
        UnmanagedCase{"Empty", {}, {"NOTIFY_SOCKET="}},
        UnmanagedCase{"RelativePath", {}, {"NOTIFY_SOCKET=notify.sock"}},
        UnmanagedCase{"PathOfNoSocket", {}, {"NOTIFY_SOCKET=/nonexistent/quillmar/notify"}},
        UnmanagedCase{"AbstractNameNobodyBound", {}, {"NOTIFY_SOCKET=@quillmar-e2e-nobody"}},
        UnmanagedCase{"BareAt", {}, {"NOTIFY_SOCKET=@"}}),
    [](const testing::TestParamInfo<UnmanagedCase>& case_info) { return case_info.param.name; });

// ---- Started by a manager ----

TEST_F(ServiceHostTest, ReportsReadyExactlyOnceAndServesPing) {
  ServiceProcess service;
  ASSERT_NO_FATAL_FAILURE(wait_until_serving(service));
  EXPECT_EQ(service.ready_count(), 1);

  std::string digest = expect_ping_answers_digest();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(expect_ping_answers_digest(), digest);
  // A second READY=1 would come from serving or from a delayed status report; give either
  // a moment to show.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(service.ready_count(), 1);
  EXPECT_EQ(service.stderr_text(), "");
}

TEST_F(ServiceHostTest, IgnoresCommandLineArguments) {
  ServiceOptions options;
  options.arguments = {"--port", "8080", "--console", "stop"};
  ServiceProcess service(options);
  ASSERT_NO_FATAL_FAILURE(wait_until_serving(service));
  expect_ping_answers_digest();
  EXPECT_EQ(service.ready_count(), 1);
}

class StopSignalTest : public ServiceHostTest, public testing::WithParamInterface<int> {};

TEST_P(StopSignalTest, EndsAtOnceWithExitCodeZeroAndNoOutput) {
  ServiceProcess service;
  ASSERT_NO_FATAL_FAILURE(wait_until_serving(service));
  // Neither an idle client nor a half-sent request may hold the stop up.
  UniqueFd idle = connect_loopback(SERVICE_PORT);
  UniqueFd half_sent = connect_loopback(SERVICE_PORT);
  ASSERT_TRUE(idle.valid() && half_sent.valid());
  ASSERT_TRUE(send_all(half_sent.get(), "GET /ping HTTP/1.1\r\nHost: 127.0"));

  service.send_signal(GetParam());
  EXPECT_EQ(service.wait_exit(EXIT_TIMEOUT), ExitStatus::exited(0));
  EXPECT_EQ(service.stderr_text(), "");
  EXPECT_EQ(service.stdout_text(), "");
  EXPECT_TRUE(wait_port_free(SERVICE_PORT, 10s));
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignalTest, testing::Values(SIGTERM, SIGINT),
                         [](const testing::TestParamInfo<int>& case_info) {
                           return std::string(sigabbrev_np(case_info.param));
                         });

TEST_F(ServiceHostTest, HangupChangesNothing) {
  ServiceProcess service;
  ASSERT_NO_FATAL_FAILURE(wait_until_serving(service));
  std::string digest = expect_ping_answers_digest();

  service.send_signal(SIGHUP);
  service.send_signal(SIGHUP);
  EXPECT_EQ(expect_ping_answers_digest(), digest);
  EXPECT_EQ(service.wait_exit(200ms), std::nullopt) << "ended after SIGHUP";
  EXPECT_EQ(service.ready_count(), 1);
  EXPECT_EQ(service.stderr_text(), "");

  // And it still stops as before.
  service.send_signal(SIGTERM);
  EXPECT_EQ(service.wait_exit(EXIT_TIMEOUT), ExitStatus::exited(0));
}

TEST_F(ServiceHostTest, SecondInstanceAbortsWhileThePortIsTaken) {
  ServiceProcess first;
  ASSERT_NO_FATAL_FAILURE(wait_until_serving(first));

  ServiceProcess second;
  EXPECT_EQ(second.wait_exit(EXIT_TIMEOUT), ExitStatus::killed_by(SIGABRT));
  EXPECT_TRUE(second.stderr_text().starts_with(PORT_TAKEN_LINE)) << second.stderr_text();

  // The first is untouched by it.
  expect_ping_answers_digest();
  EXPECT_EQ(first.ready_count(), 1);
}

TEST_F(ServiceHostTest, RestartsAtOnceAfterConnectionsItClosedItself) {
  std::string digest;
  {
    ServiceProcess service;
    ASSERT_NO_FATAL_FAILURE(wait_until_serving(service));
    // HTTP/1.0 without keep-alive: the service closes each connection first, which leaves
    // its side of each in TIME_WAIT on port 47890 when it stops.
    for (int i = 0; i < 20; ++i) {
      UniqueFd connection = connect_loopback(SERVICE_PORT);
      ASSERT_TRUE(connection.valid());
      ASSERT_TRUE(send_all(connection.get(), PING_REQUEST_1_0));
      ResponseReader reader(connection.get());
      auto response = reader.next(10s);
      ASSERT_TRUE(response.has_value()) << "request " << i << ": " << reader.pending();
      EXPECT_EQ(response->status_code, 200);
      EXPECT_TRUE(is_digest(response->body)) << response->body;
      digest = response->body;
      ReadResult rest = read_until_closed(connection.get(), 10s);
      EXPECT_TRUE(rest.closed) << "request " << i << ": the service kept the connection";
      EXPECT_EQ(reader.pending() + rest.bytes, "");
    }
    service.send_signal(SIGTERM);
    ASSERT_EQ(service.wait_exit(EXIT_TIMEOUT), ExitStatus::exited(0));
  }

  ServiceProcess restarted;
  ASSERT_NO_FATAL_FAILURE(wait_until_serving(restarted));
  EXPECT_EQ(expect_ping_answers_digest(), digest);
  EXPECT_EQ(restarted.wait_exit(0ms), std::nullopt) << restarted.stderr_text();
  EXPECT_EQ(restarted.stderr_text(), "");
}

// ---- Through quillmar-runner ----

// A process that is not our child, killed on scope exit unless it has gone already. The
// pidfd keeps a recycled pid from being hit.
class StrayProcessGuard {
 public:
  explicit StrayProcessGuard(pid_t pid) : process_(open_pidfd(pid)) {}
  ~StrayProcessGuard() {
    if (process_.valid()) signal_pidfd(process_.get(), SIGKILL);
  }
  StrayProcessGuard(const StrayProcessGuard&) = delete;
  StrayProcessGuard& operator=(const StrayProcessGuard&) = delete;

  bool valid() const { return process_.valid(); }
  bool gone() const { return signal_pidfd(process_.get(), 0) != 0 && errno == ESRCH; }

 private:
  UniqueFd process_;
};

struct ProcessIds {
  pid_t parent = 0;
  pid_t group = 0;
};

ProcessIds process_ids_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // "pid (comm) state ppid pgrp ...": comm may hold anything, so start after its last ')'.
  auto after_name = text.rfind(')');
  if (after_name == std::string::npos) return {};
  std::istringstream fields(text.substr(after_name + 1));
  char state;
  ProcessIds ids;
  fields >> state >> ids.parent >> ids.group;
  return ids;
}

// The service's pid from the runner's "is running" line, if `line` is that line.
std::optional<pid_t> service_pid_announced_in(const std::string& line) {
  static const std::regex RUNNING_LINE(
      R"(quillmar-runner: QuillmarHelperService is running \(pid ([0-9]+)\) on )"
      R"(http://127\.0\.0\.1:47890)");
  std::smatch match;
  if (!std::regex_match(line, match, RUNNING_LINE)) return std::nullopt;
  return static_cast<pid_t>(std::stol(match[1]));
}

class RunnerTest : public ServiceHostTest {
 protected:
  void SetUp() override {
    ServiceHostTest::SetUp();
    std::string pattern = (std::filesystem::temp_directory_path() / "quillmar-e2e.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    tmpdir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    if (!tmpdir_.empty()) std::filesystem::remove_all(tmpdir_, ignored);
  }

  // The runner, with TMPDIR of our own so that we can see its notify socket come and go.
  ServiceOptions runner_options(std::vector<std::string> arguments = {}) const {
    return {.binary = QUILLMAR_RUNNER_BINARY,
            .arguments = std::move(arguments),
            .environment = {"TMPDIR=" + tmpdir_.string()}};
  }

  std::vector<std::string> tmpdir_entries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(tmpdir_)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  std::filesystem::path tmpdir_;
};

struct RunnerStopCase {
  std::string name;
  int signal_number;
  bool to_process_group;  // as a terminal's Ctrl-C does
};

void PrintTo(const RunnerStopCase& c, std::ostream* out) {
  *out << c.name;
}

class RunnerStopTest : public RunnerTest, public testing::WithParamInterface<RunnerStopCase> {};

TEST_P(RunnerStopTest, RunsTheServiceAndStopsItOnTheSignal) {
  ServiceProcess runner(runner_options());
  ASSERT_TRUE(runner.wait_for_stderr("\n", START_TIMEOUT)) << runner.stderr_text();
  const std::string first_line = runner.stderr_text().substr(0, runner.stderr_text().find('\n'));
  auto service_pid = service_pid_announced_in(first_line);
  ASSERT_TRUE(service_pid.has_value()) << runner.stderr_text();
  StrayProcessGuard service(*service_pid);
  ASSERT_TRUE(service.valid()) << "no process " << *service_pid;

  // The runner's child, in a group of its own: the terminal's signals are not for it.
  ProcessIds ids = process_ids_of(*service_pid);
  EXPECT_EQ(ids.parent, runner.pid());
  EXPECT_EQ(ids.group, *service_pid);
  // The notify socket lives in a private directory while the service runs.
  auto entries = tmpdir_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(entries[0].starts_with("quillmar-runner.")) << entries[0];

  ASSERT_TRUE(wait_port_open(SERVICE_PORT, START_TIMEOUT));
  expect_ping_answers_digest();

  // SIGHUP goes through and changes nothing.
  runner.send_signal(SIGHUP);
  expect_ping_answers_digest();
  EXPECT_EQ(runner.wait_exit(200ms), std::nullopt);

  if (GetParam().to_process_group) {
    ASSERT_EQ(::kill(-runner.pid(), GetParam().signal_number), 0);
  } else {
    runner.send_signal(GetParam().signal_number);
  }
  EXPECT_EQ(runner.wait_exit(EXIT_TIMEOUT), ExitStatus::exited(0)) << runner.stderr_text();
  EXPECT_TRUE(
      runner.stderr_text().ends_with("quillmar-runner: QuillmarHelperService exited with code 0\n"))
      << runner.stderr_text();
  EXPECT_TRUE(service.gone());
  EXPECT_EQ(tmpdir_entries(), std::vector<std::string>{});
  EXPECT_TRUE(wait_port_free(SERVICE_PORT, 10s));
}

INSTANTIATE_TEST_SUITE_P(Signals, RunnerStopTest,
                         testing::Values(RunnerStopCase{"CtrlC", SIGINT, true},
                                         RunnerStopCase{"Sigint", SIGINT, false},
                                         RunnerStopCase{"Sigterm", SIGTERM, false}),
                         [](const testing::TestParamInfo<RunnerStopCase>& case_info) {
                           return case_info.param.name;
                         });

TEST_F(RunnerTest, ExitsAsTheServiceDidWhenItIsKilled) {
  ServiceProcess holder;
  ASSERT_NO_FATAL_FAILURE(wait_until_serving(holder));

  // The service named explicitly, with arguments it ignores.
  ServiceProcess runner(runner_options({QUILLMAR_SERVICE_BINARY, "--ignored"}));
  auto ended = runner.wait_exit(EXIT_TIMEOUT);
  const std::string& err = runner.stderr_text();
  // A runner that ends has reaped its service first; one that has not, may have announced
  // it (READY=1 comes before the bind fails), and it must not outlive the test.
  std::optional<StrayProcessGuard> service;
  if (auto pid = service_pid_announced_in(err.substr(0, err.find('\n'))); pid && !ended) {
    service.emplace(*pid);
  }
  EXPECT_EQ(ended, ExitStatus::exited(128 + SIGABRT));
  EXPECT_NE(err.find(PORT_TAKEN_LINE), std::string::npos) << err;
  EXPECT_NE(err.find("quillmar-runner: QuillmarHelperService was killed by signal 6 ("),
            std::string::npos)
      << err;
  EXPECT_EQ(tmpdir_entries(), std::vector<std::string>{});
}

}  // namespace
}  // namespace quillmar::test
