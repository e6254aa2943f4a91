// Starting, stopping and capturing the approved program, as a local client meets it: the
// real service build that approves quillmar-test-child, real requests on 127.0.0.1:47890,
// and real children whose standard error comes back through GET /logs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/http_client.h"
#include "support/service_process.h"

namespace quillmar::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Upper bounds only, generous for a shared machine; a passing run never waits them out.
constexpr auto START_TIMEOUT = 30s;
constexpr auto EXIT_TIMEOUT = 30s;
constexpr auto LOG_TIMEOUT = 30s;

constexpr std::string_view TEST_CHILD = QUILLMAR_TEST_CHILD;
constexpr std::string_view EMPTY_INPUT_SHA256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr std::string_view NUL_FAILURE = "nul byte found in provided data";

// ---- Requests ----

// `text` as a JSON string literal; control characters and NUL as \u escapes.
std::string json_string(std::string_view text) {
  std::string quoted = "\"";
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (byte < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", byte);
      quoted += escape;
    } else {
      quoted += c;
    }
  }
  return quoted + "\"";
}

std::string start_body(std::string_view path, std::string_view arg) {
  return "{\"path\":" + json_string(path) + ",\"arg\":" + json_string(arg) + "}";
}

HttpResponse request(std::string_view method, std::string_view target, std::string_view body,
                     std::string_view content_type = "application/json") {
  std::string text = std::string(method) + " " + std::string(target) +
                     " HTTP/1.1\r\nHost: 127.0.0.1:47890\r\nConnection: close\r\n";
  if (method == "POST") {
    if (!content_type.empty()) text += "Content-Type: " + std::string(content_type) + "\r\n";
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  text += "\r\n";
  text += body;
  std::optional<HttpResponse> response = exchange(SERVICE_PORT, text, 30s);
  EXPECT_TRUE(response.has_value()) << "no answer to " << method << " " << target;
  return response.value_or(HttpResponse{});
}

HttpResponse post_start(std::string_view path, std::string_view arg) {
  return request("POST", "/start", start_body(path, arg));
}

HttpResponse post_stop() {
  return request("POST", "/stop", "");
}

std::string get_logs() {
  HttpResponse response = request("GET", "/logs", "");
  EXPECT_EQ(response.status_code, 200);
  EXPECT_EQ(response.header("content-type"), "text/plain");
  return response.body;
}

// The logs body for these entries, oldest first.
std::string log_body(const std::vector<std::string>& entries) {
  std::string body;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) body += '\n';
    body += entries[i] + '\n';
  }
  return body;
}

// Polls GET /logs until `done` holds for its body; returns the last body seen. The capture
// runs on its own thread, so lines reach the log some time after the program wrote them.
template <typename Predicate>
std::string wait_for_logs(Predicate done, Milliseconds timeout = LOG_TIMEOUT) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    std::string body = get_logs();
    if (done(body) || Clock::now() >= deadline) return body;
    std::this_thread::sleep_for(20ms);
  }
}

std::string wait_for_log_body(const std::string& expected) {
  return wait_for_logs([&](const std::string& body) { return body == expected; });
}

// The refusal for a file with `digest` (empty if it could not be read) and the approved one.
std::string refusal(std::string_view digest, std::string_view approved) {
  return "The SHA256 hash of the program requesting execution is: " + std::string(digest) +
         ". The helper program only allows execution of applications with the SHA256 hash: " +
         std::string(approved) + ".";
}

// ---- Files and processes ----

std::string sha256sum(const fs::path& file) {
  CommandResult run = run_command({"sha256sum", "--", file.string()}, 30s);
  EXPECT_EQ(run.status, ExitStatus::exited(0)) << run.err;
  return run.out.substr(0, 64);
}

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& file, std::string_view bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool wait_for_file(const fs::path& file, Milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!fs::exists(file)) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A program the service started, watched through a pidfd so that a recycled pid cannot
// be mistaken for it.
class StartedProgram {
 public:
  explicit StartedProgram(pid_t pid) : pid_(pid), process_(open_pidfd(pid)) {}

  bool valid() const { return process_.valid(); }

  bool wait_ended(Milliseconds timeout) const {
    pollfd watched{process_.get(), POLLIN, 0};
    return ::poll(&watched, 1, static_cast<int>(timeout.count())) > 0;
  }
  bool running() const { return !wait_ended(0ms); }

  // Ended and reaped: its parent waited for it, so no zombie is left.
  bool reaped() const {
    if (running()) return false;
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // "pid (comm) state ...": comm may hold anything, so look after its last ')'. A live
    // process there now is another one that got the recycled pid.
    auto after_name = text.rfind(") ");
    return after_name == std::string::npos || text[after_name + 2] != 'Z';
  }

 private:
  pid_t pid_;
  UniqueFd process_;
};

// The pids announced by "pid" commands, in order.
std::vector<pid_t> announced_pids(std::string_view body) {
  std::vector<pid_t> pids;
  for (std::size_t at = body.find("pid="); at != std::string_view::npos;
       at = body.find("pid=", at + 1)) {
    if (at == 0 || body[at - 1] == '\n') {
      pids.push_back(static_cast<pid_t>(std::stol(std::string(body.substr(at + 4, 12)))));
    }
  }
  return pids;
}

// ---- The fixture ----

class LauncherTest : public testing::Test {
 protected:
  void SetUp() override {
    // Programs the service leaves behind come to us when it ends, so that we can reap them.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    std::string pattern = (fs::temp_directory_path() / "quillmar-launcher.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    scratch_ = pattern;
    approved_ = sha256sum(TEST_CHILD);

    // Another run on this machine may bind the port between our check and our service's
    // bind; then every answer would be that one's. Start again until the listener is ours.
    for (int attempt = 1;; ++attempt) {
      ASSERT_TRUE(wait_port_free(SERVICE_PORT, 60s))
          << "something else listens on 127.0.0.1:47890; these tests need the port";
      start_service();
      ASSERT_TRUE(service_->wait_ready(START_TIMEOUT))
          << "no READY=1; stderr: " << service_->stderr_text();
      ASSERT_TRUE(wait_port_open(SERVICE_PORT, START_TIMEOUT)) << service_->stderr_text();
      if (owns_listener(service_->pid())) break;
      ASSERT_LT(attempt, 10) << "other processes keep taking 127.0.0.1:47890; ours said: "
                             << service_->stderr_text();
      end_service();
      std::this_thread::sleep_for(attempt * 200ms);
    }
  }

  void TearDown() override {
    end_service();
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    std::error_code ignored;
    if (!scratch_.empty()) fs::remove_all(scratch_, ignored);
  }

  // Starts the test child with `script`, expecting success.
  void start(std::string_view script) {
    HttpResponse response = post_start(TEST_CHILD, script);
    EXPECT_EQ(response.status_code, 200);
    EXPECT_EQ(response.body, "") << "starting with " << script;
  }

  // Starts a test child that announces its pid and lingers; returns it once it has.
  std::optional<StartedProgram> start_lingering() {
    const std::size_t before = announced_pids(get_logs()).size();
    start("pid|linger");
    std::string body =
        wait_for_logs([&](const std::string& b) { return announced_pids(b).size() > before; });
    std::vector<pid_t> pids = announced_pids(body);
    EXPECT_GT(pids.size(), before) << "the lingering program never announced itself: " << body;
    if (pids.size() <= before) return std::nullopt;
    StartedProgram program(pids.back());
    EXPECT_TRUE(program.valid());
    EXPECT_TRUE(program.running());
    return program;
  }

  fs::path copy_of_test_child(const std::string& name) const {
    fs::path copy = scratch_ / name;
    fs::copy_file(TEST_CHILD, copy);
    fs::permissions(copy, fs::perms::owner_all);
    return copy;
  }

  ServiceProcess& service() { return *service_; }

  // Signals the service is started with ignored, as a careless manager might leave them.
  std::vector<int> ignored_at_start_;
  fs::path scratch_;
  std::string approved_;

 private:
  void start_service() {
    // Ignored dispositions survive exec: the service inherits these from us.
    std::vector<std::pair<int, struct sigaction>> previous;
    for (int signal_number : ignored_at_start_) {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      previous.emplace_back(signal_number, ignore);
      ::sigaction(signal_number, &ignore, &previous.back().second);
    }
    service_.emplace(
        ServiceOptions{.binary = QUILLMAR_TEST_SERVICE_BINARY, .arguments = {}, .environment = {}});
    group_ = service_->pid();
    for (const auto& [signal_number, action] : previous) {
      ::sigaction(signal_number, &action, nullptr);
    }
  }

  void end_service() {
    // The service's programs share its process group: end them all with it.
    if (group_ > 0) ::kill(-group_, SIGKILL);
    service_.reset();
    if (group_ > 0) reap_group();
    group_ = -1;
  }

  void reap_group() {
    const auto deadline = Clock::now() + 10s;
    for (;;) {
      pid_t reaped = ::waitpid(-group_, nullptr, WNOHANG);
      if (reaped > 0 || (reaped < 0 && errno == EINTR)) continue;
      if (reaped < 0 || Clock::now() >= deadline) return;  // ECHILD: none left
      std::this_thread::sleep_for(10ms);
    }
  }

  // Whether the socket listening on 127.0.0.1:SERVICE_PORT is one of `pid`'s descriptors.
  static bool owns_listener(pid_t pid) {
    char local[16];
    std::snprintf(local, sizeof local, "0100007F:%04X", SERVICE_PORT);
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    std::vector<std::string> inodes;
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local_address, remote_address, state, queues, timer, retransmits, uid,
          timeout, inode;
      fields >> slot >> local_address >> remote_address >> state >> queues >> timer >>
          retransmits >> uid >> timeout >> inode;
      if (local_address == local && state == "0A") inodes.push_back("socket:[" + inode + "]");
    }
    std::error_code error;
    for (const auto& entry :
         fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
      std::string target = fs::read_symlink(entry.path(), error).string();
      if (std::find(inodes.begin(), inodes.end(), target) != inodes.end()) return true;
    }
    return false;
  }

  std::optional<ServiceProcess> service_;
  pid_t group_ = -1;
};

// ---- Starting ----

TEST_F(LauncherTest, StartsTheProgramWithPathAndArgumentAndLogsItsLines) {
  EXPECT_EQ(get_logs(), "");
  // curl, as a client would send it.
  CommandResult curl = run_command(
      {"curl", "-s", "--noproxy", "*", "--max-time", "20", "-o", "/dev/null", "-w",
       "%{http_code} %{size_download}", "-H", "Content-Type: application/json", "--data-binary",
       start_body(TEST_CHILD, "text:hello\\n|argv|out:to stdout\\n|text:world\\n"),
       "http://127.0.0.1:47890/start"},
      30s);
  EXPECT_EQ(curl.status, ExitStatus::exited(0)) << curl.err;
  EXPECT_EQ(curl.out, "200 0");

  const std::string expected =
      log_body({"hello", "argc=2 argv0=" + std::string(TEST_CHILD), "world"});
  EXPECT_EQ(wait_for_log_body(expected), expected);
  // Its standard output is the service's own.
  const auto deadline = Clock::now() + LOG_TIMEOUT;
  while (service().stdout_text().find("to stdout\n") == std::string::npos &&
         Clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(service().stdout_text(), "to stdout\n");
}

TEST_F(LauncherTest, StartsWithoutContentType) {
  HttpResponse response = request("POST", "/start", start_body(TEST_CHILD, "text:bare\\n"), "");
  EXPECT_EQ(response.status_code, 200);
  EXPECT_EQ(response.body, "");
  EXPECT_EQ(wait_for_log_body("bare\n"), "bare\n");
}

TEST_F(LauncherTest, RelativePathIsTakenFromTheServiceDirectory) {
  std::error_code error;
  const fs::path relative = fs::relative(TEST_CHILD, fs::current_path(), error);
  if (error || relative.empty() || relative.is_absolute()) {
    GTEST_SKIP() << "no relative path from " << fs::current_path() << " to " << TEST_CHILD;
  }
  HttpResponse response = post_start(relative.string(), "argv");
  EXPECT_EQ(response.status_code, 200);
  EXPECT_EQ(response.body, "");
  const std::string expected = log_body({"argc=2 argv0=" + relative.string()});
  EXPECT_EQ(wait_for_log_body(expected), expected);
}

TEST_F(LauncherTest, SecondStartEndsTheFirstProgram) {
  auto first = start_lingering();
  ASSERT_TRUE(first.has_value());
  auto second = start_lingering();
  ASSERT_TRUE(second.has_value());
  // The first was killed and waited for before the second start answered.
  EXPECT_TRUE(first->reaped());
  EXPECT_TRUE(second->running());

  HttpResponse stop = post_stop();
  EXPECT_EQ(stop.status_code, 200);
  EXPECT_EQ(stop.body, "");
  EXPECT_TRUE(second->reaped());
}

TEST_F(LauncherTest, KeepsOnlyTheLastHundredLines) {
  start("lines:150:line-%d");
  std::vector<std::string> last_hundred;
  for (int i = 51; i <= 150; ++i) last_hundred.push_back("line-" + std::to_string(i));
  const std::string expected = log_body(last_hundred);
  EXPECT_EQ(wait_for_log_body(expected), expected);
}

// ---- Refusals ----

struct Candidate {
  std::string path;
  std::string digest;  // what the refusal quotes
  UniqueFd holder;     // kept open while the service is asked
};

struct RefusalCase {
  std::string name;
  // Makes the candidate file in the scratch directory.
  Candidate (*prepare)(const fs::path& scratch);
};

void PrintTo(const RefusalCase& refusal_case, std::ostream* out) {
  *out << refusal_case.name;
}

class RefusalTest : public LauncherTest, public testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusalTest, AnswersWithBothDigestsAndChangesNothing) {
  auto running = start_lingering();
  ASSERT_TRUE(running.has_value());
  const std::string log_before = get_logs();

  Candidate candidate = GetParam().prepare(scratch_);
  HttpResponse response = post_start(candidate.path, "text:must not run\\n");
  EXPECT_EQ(response.status_code, 200);
  EXPECT_EQ(response.body, refusal(candidate.digest, approved_));
  candidate.holder.reset();

  // The program started before runs on, still in the slot: a stop ends it.
  EXPECT_TRUE(running->running());
  EXPECT_EQ(get_logs(), log_before);
  EXPECT_EQ(post_stop().status_code, 200);
  EXPECT_TRUE(running->reaped());
  EXPECT_EQ(get_logs(), log_before);
}

INSTANTIATE_TEST_SUITE_P(
    Files, RefusalTest,
    testing::Values(
        RefusalCase{"OneByteChanged",
                    [](const fs::path& scratch) {
                      fs::path copy = scratch / "changed";
                      std::string bytes = read_file(TEST_CHILD);
                      bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 1);
                      write_file(copy, bytes);
                      fs::permissions(copy, fs::perms::owner_all);
                      return Candidate{copy.string(), sha256sum(copy), {}};
                    }},
        RefusalCase{"Missing",
                    [](const fs::path& scratch) {
                      return Candidate{(scratch / "missing").string(), "", {}};
                    }},
        RefusalCase{"Directory",
                    [](const fs::path& scratch) {
                      return Candidate{scratch.string(), "", {}};
                    }},
        RefusalCase{"EmptyFile",
                    [](const fs::path& scratch) {
                      fs::path empty = scratch / "empty";
                      write_file(empty, "");
                      fs::permissions(empty, fs::perms::owner_all);
                      return Candidate{empty.string(), std::string(EMPTY_INPUT_SHA256), {}};
                    }},
        RefusalCase{"OpenForWritingElsewhere",
                    [](const fs::path& scratch) {
                      // The approved bytes, but someone could still change them.
                      fs::path copy = scratch / "held";
                      fs::copy_file(TEST_CHILD, copy);
                      UniqueFd writer(::open(copy.c_str(), O_WRONLY | O_CLOEXEC));
                      EXPECT_TRUE(writer.valid());
                      return Candidate{copy.string(), "", std::move(writer)};
                    }},
        RefusalCase{"Fifo",
                    [](const fs::path& scratch) {
                      fs::path fifo = scratch / "fifo";
                      EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
                      return Candidate{fifo.string(), "", {}};
                    }},
        RefusalCase{"NulInPath",
                    [](const fs::path&) {
                      return Candidate{std::string(TEST_CHILD) + std::string(1, '\0'), "", {}};
                    }},
        RefusalCase{"EmptyPath",
                    [](const fs::path&) {
                      return Candidate{"", "", {}};
                    }}),
    [](const testing::TestParamInfo<RefusalCase>& case_info) { return case_info.param.name; });

TEST_F(LauncherTest, StartsOnceTheWriterHasGone) {
  const fs::path copy = copy_of_test_child("copy");
  {
    UniqueFd writer(::open(copy.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(writer.valid());
    EXPECT_EQ(post_start(copy.string(), "text:early\\n").body, refusal("", approved_));
  }
  HttpResponse response = post_start(copy.string(), "text:late\\n");
  EXPECT_EQ(response.status_code, 200);
  EXPECT_EQ(response.body, "");
  EXPECT_EQ(wait_for_log_body("late\n"), "late\n");
}

// ---- Failures to create the process ----

TEST_F(LauncherTest, NulInArgumentFailsAfterStoppingThePreviousProgram) {
  auto previous = start_lingering();
  ASSERT_TRUE(previous.has_value());
  const std::string log_before = get_logs();

  HttpResponse response = post_start(TEST_CHILD, std::string("text:a\0b", 8));
  EXPECT_EQ(response.status_code, 200);
  EXPECT_EQ(response.body, NUL_FAILURE);
  EXPECT_TRUE(previous->reaped());
  EXPECT_EQ(get_logs(), log_before + "\n" + std::string(NUL_FAILURE) + "\n");

  // Nothing runs now: a stop is still answered the same way.
  HttpResponse stop = post_stop();
  EXPECT_EQ(stop.status_code, 200);
  EXPECT_EQ(stop.body, "");
}

// ---- Stopping ----

TEST_F(LauncherTest, StopWithNothingStartedIsAnsweredEmpty) {
  for (int i = 0; i < 2; ++i) {
    HttpResponse stop = post_stop();
    EXPECT_EQ(stop.status_code, 200);
    EXPECT_EQ(stop.body, "");
  }
  EXPECT_EQ(get_logs(), "");
}

TEST_F(LauncherTest, StopAfterTheProgramEndedByItself) {
  start("pid|text:done\\n");
  std::string body = wait_for_logs([](const std::string& b) { return b.ends_with("done\n"); });
  std::vector<pid_t> pids = announced_pids(body);
  ASSERT_EQ(pids.size(), 1u) << body;
  StartedProgram program(pids[0]);
  ASSERT_TRUE(program.valid());
  ASSERT_TRUE(program.wait_ended(EXIT_TIMEOUT));

  for (int i = 0; i < 2; ++i) {
    HttpResponse stop = post_stop();
    EXPECT_EQ(stop.status_code, 200);
    EXPECT_EQ(stop.body, "");
  }
  EXPECT_TRUE(program.reaped());
  // And the service starts the next one as usual.
  start("text:again\\n");
  const std::string expected = body + "\nagain\n";
  EXPECT_EQ(wait_for_log_body(expected), expected);
}

TEST_F(LauncherTest, ProgramOutlivesTheServiceWhichFreesThePortAtOnce) {
  auto program = start_lingering();
  ASSERT_TRUE(program.has_value());

  service().send_signal(SIGTERM);
  EXPECT_EQ(service().wait_exit(EXIT_TIMEOUT), ExitStatus::exited(0));
  EXPECT_TRUE(program->running());
  // Had the program inherited the listener, the port would stay taken while it runs.
  EXPECT_TRUE(wait_port_free(SERVICE_PORT, 10s));
  EXPECT_TRUE(program->running());
}

// ---- What the program gets ----

TEST_F(LauncherTest, ProgramGetsOnlyTheStandardDescriptors) {
  // Give the service something to leak: a program with a pipe, and an open connection.
  ASSERT_TRUE(start_lingering().has_value());
  UniqueFd idle = connect_loopback(SERVICE_PORT);
  ASSERT_TRUE(idle.valid());
  const std::string before = get_logs();

  start("fds");
  const std::string expected = before + "\n" + log_body({"fds=0,1,2"});
  EXPECT_EQ(wait_for_log_body(expected), expected);
}

// The SigIgn line of /proc/<pid>/status, for the failure message.
std::string ignored_signals_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("SigIgn:")) return line;
  }
  return "no SigIgn line";
}

class InheritedSignalsTest : public LauncherTest {
 protected:
  InheritedSignalsTest() { ignored_at_start_ = {SIGUSR1, SIGUSR2, SIGWINCH}; }
};

TEST_F(InheritedSignalsTest, ProgramStartsWithNothingBlockedOrIgnored) {
  const std::string service_ignores = ignored_signals_of(service().pid());
  start("signals");
  const std::string expected = log_body({"SigBlk:\t0000000000000000", "SigIgn:\t0000000000000000"});
  EXPECT_EQ(wait_for_log_body(expected), expected)
      << "the service itself started with " << service_ignores;
}

TEST_F(LauncherTest, ArgumentArrivesVerbatimWithoutAShell) {
  const std::vector<std::string> hostile = {
      "$(id)",   "`id`",        "; touch pwned",
      "'",       "\"",          "a b  c",
      "x && y",  "*",           "$HOME",
      "\\",      "%s%n",        "a\tb",
      "|text:x", "-h",          "--help",
      "",        "héllo wörld", "> out < in",
      "${IFS}",  "!!",          "\"'$(echo `id`)'\" && rm -rf / ; *"};
  std::vector<std::string> entries;
  for (const std::string& text : hostile) {
    SCOPED_TRACE(text);
    start("echo:" + text);
    entries.push_back(text);
    const std::string expected = log_body(entries);
    ASSERT_EQ(wait_for_log_body(expected), expected);
  }
  // No shell ran any of it.
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
  EXPECT_FALSE(fs::exists(fs::current_path() / "out"));
}

// ---- Lines through a real pipe ----

TEST_F(LauncherTest, CutsTheStreamIntoLines) {
  const std::string long_line(50000, 'x');
  start(
      "text:lf\\n|text:crlf\\r\\n|text:lone\\rcr\\n|text:crcr\\r\\r\\n|text:\\n|text:\\r\\n"
      "|text:split-\\xC3|sleep:50|text:\\xA9-joined\\n|text:across|sleep:50|text: writes\\n"
      "|fill:50000:x|text:\\n|text:tail");
  const std::string expected = log_body({"lf", "crlf", "lone\rcr", "crcr\r", "", "",
                                         "split-é-joined", "across writes", long_line, "tail"});
  EXPECT_EQ(wait_for_log_body(expected), expected);
}

TEST_F(LauncherTest, LineThatIsNotUtf8EndsTheCaptureButNotTheProgram) {
  const fs::path marker = scratch_ / "finished";
  // After the bad line the program writes far more than the pipe holds: had the service
  // closed its end, that write would kill the program before it made the marker.
  start(
      "text:before\\n|text:bad-\\xFF\\n|text:after\\n|fill:1000000:y|text:\\n|text:last\\n"
      "|marker:" +
      marker.string());
  EXPECT_TRUE(wait_for_file(marker, EXIT_TIMEOUT)) << "the program never reached its end";
  EXPECT_EQ(get_logs(), "before\n");

  // The next program is captured again.
  start("text:next\\n");
  EXPECT_EQ(wait_for_log_body("before\n\nnext\n"), "before\n\nnext\n");
}

}  // namespace
}  // namespace quillmar::test
