// quillmar-test-child: the program the launcher's tests start. Its one argument is a script
// that says exactly which bytes to write to standard error, and when, so that tests can
// produce any stream the capture must cope with.
//
//   argv[1] = command ( "|" command )*
//
//   text:BYTES      write BYTES to stderr in one write()
//   out:BYTES       write BYTES to stdout in one write()
//   sleep:MS        sleep MS milliseconds
//   lines:N:FORMAT  N lines, one write() each: FORMAT with every %d replaced by 1..N, then LF
//   fill:N:C        N copies of the byte C, no line feed, in one write()
//   pid             "pid=<our pid>" and LF
//   argv            "argc=<count> argv0=<argv[0]>" and LF
//   fds             "fds=" and our open descriptors, comma-separated, ascending, and LF
//   signals         the SigBlk and SigIgn lines of /proc/self/status, each with its LF
//   marker:PATH     create the file PATH (proof that the program ran to its normal end)
//   linger[:MS]     sleep MS milliseconds, 60000 without MS (tests kill us long before)
//   exit:N          end at once with exit code N
//
// BYTES, FORMAT and PATH take C-style escapes: \n \r \t \0 \\ \| \xHH. An unescaped "|"
// ends a command. Commands run in order; after the last one the program exits with code 0.
//
//   argv[1] = "echo:" REST  writes REST to stderr exactly as given, then LF: no escapes, no
//                           commands, so hostile arguments can be checked byte for byte.
//
// A malformed script writes "test-child: ..." to stderr and exits with code 2.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "programs/test_script.h"

// In sanitizer builds the leak check at exit can write lines of its own to stderr, which the
// tests compare byte for byte. This program's few allocations die with it anyway.
extern "C" __attribute__((used)) int __lsan_is_turned_off() {
  return 1;
}

namespace {

constexpr int BAD_SCRIPT_EXIT = 2;
constexpr long DEFAULT_LINGER_MS = 60000;
constexpr std::string_view ECHO_PREFIX = "echo:";

// Partial writes only happen on signals or full pipes; the bytes must all arrive anyway.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace

[[noreturn]] void test_script::fail(std::string_view why, std::string_view command) {
  std::string message = "test-child: ";
  message += why;
  message += ": ";
  message += command;
  message += '\n';
  write_all(STDERR_FILENO, message);
  std::_Exit(BAD_SCRIPT_EXIT);
}

namespace {

using test_script::counted_text;
using test_script::fail;
using test_script::numbered_line;
using test_script::parse_count;
using test_script::split_commands;
using test_script::unescape;

void sleep_ms(long milliseconds) {
  timespec left{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

std::string open_descriptors() {
  DIR* directory = ::opendir("/proc/self/fd");
  if (directory == nullptr) return "fds=unreadable";
  const int own = ::dirfd(directory);
  std::vector<int> fds;
  while (const dirent* entry = ::readdir(directory)) {
    long fd = parse_count(entry->d_name, 1L << 30);
    if (fd >= 0 && fd != own) fds.push_back(static_cast<int>(fd));
  }
  ::closedir(directory);
  std::sort(fds.begin(), fds.end());
  std::string line = "fds=";
  for (std::size_t i = 0; i < fds.size(); ++i) {
    if (i > 0) line += ',';
    line += std::to_string(fds[i]);
  }
  return line;
}

std::string signal_lines() {
  int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "signals=unreadable\n";
  std::string status;
  char chunk[4096];
  ssize_t got;
  while ((got = ::read(fd, chunk, sizeof chunk)) > 0)
    status.append(chunk, static_cast<std::size_t>(got));
  ::close(fd);
  std::string lines;
  std::string_view rest = status;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (line.starts_with("SigBlk:") || line.starts_with("SigIgn:")) {
      lines.append(line);
      lines += '\n';
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return lines;
}

void run_command(std::string_view command, int argc, char** argv) {
  const std::size_t colon = command.find(':');
  const std::string_view name = command.substr(0, colon);
  const bool has_operand = colon != std::string_view::npos;
  const std::string_view operand = has_operand ? command.substr(colon + 1) : std::string_view();

  if (name == "text" && has_operand) {
    write_all(STDERR_FILENO, unescape(operand, command));
  } else if (name == "out" && has_operand) {
    write_all(STDOUT_FILENO, unescape(operand, command));
  } else if (name == "sleep" && has_operand) {
    long milliseconds = parse_count(operand, 3600000);
    if (milliseconds < 0) fail("bad duration", command);
    sleep_ms(milliseconds);
  } else if (name == "lines" && has_operand) {
    const auto [count, format] = counted_text(operand, 1000000, "bad line count", command);
    for (long number = 1; number <= count; ++number) {
      write_all(STDERR_FILENO, numbered_line(format, number));
    }
  } else if (name == "fill" && has_operand) {
    const auto [count, byte] = counted_text(operand, 64L << 20, "bad fill count", command);
    if (byte.size() != 1) fail("fill takes one byte", command);
    write_all(STDERR_FILENO, std::string(static_cast<std::size_t>(count), byte[0]));
  } else if (command == "pid") {
    write_all(STDERR_FILENO, "pid=" + std::to_string(::getpid()) + "\n");
  } else if (command == "argv") {
    write_all(STDERR_FILENO, "argc=" + std::to_string(argc) +
                                 " argv0=" + std::string(argc > 0 ? argv[0] : "") + "\n");
  } else if (command == "fds") {
    write_all(STDERR_FILENO, open_descriptors() + "\n");
  } else if (command == "signals") {
    write_all(STDERR_FILENO, signal_lines());
  } else if (name == "marker" && has_operand) {
    const std::string path = unescape(operand, command);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) fail("cannot create the marker", command);
    ::close(fd);
  } else if (name == "linger") {
    long milliseconds = has_operand ? parse_count(operand, 3600000) : DEFAULT_LINGER_MS;
    if (milliseconds < 0) fail("bad duration", command);
    sleep_ms(milliseconds);
  } else if (name == "exit" && has_operand) {
    long code = parse_count(operand, 255);
    if (code < 0) fail("bad exit code", command);
    std::_Exit(static_cast<int>(code));
  } else {
    fail("unknown command", command);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) fail("expected one argument, got", std::to_string(argc > 0 ? argc - 1 : 0));
  const std::string_view script = argv[1];
  if (script.starts_with(ECHO_PREFIX)) {
    std::string line(script.substr(ECHO_PREFIX.size()));
    line += '\n';
    return write_all(STDERR_FILENO, line) ? 0 : 1;
  }
  for (std::string_view command : split_commands(script)) run_command(command, argc, argv);
  return 0;
}
