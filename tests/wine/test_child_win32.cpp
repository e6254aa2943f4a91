// quillmar-test-child.exe: the program the Windows tests start, the counterpart of
// tests/programs/test_child.cpp. Its one argument is a script that says exactly which bytes to
// write to standard error, and when:
//
//   argv[1] = command ( "|" command )*
//
//   text:BYTES      write BYTES to stderr in one WriteFile
//   out:BYTES       write BYTES to stdout in one WriteFile
//   lines:N:FORMAT  N lines, one write each: FORMAT with every %d replaced by 1..N, then LF
//   fill:N:C        N copies of the byte C, no line feed, in one write
//   pid             "pid=<our process id>" and LF
//   linger[:MS]     sleep MS milliseconds, 60000 without MS (tests stop us long before)
//   marker:PATH     create the file PATH (proof that the program ran to its end)
//   hold:PATH       open PATH for writing (others may read and write it) and keep it open
//   message:N       the system's message text for error code N, trailing white space
//                   removed, in UTF-8, then LF
//   exit:N          end at once with exit code N
//
// BYTES, FORMAT and PATH take C-style escapes: \n \r \t \0 \\ \| \xHH. Commands run in order;
// after the last one the program exits with code 0.
//
//   argv[1] = "echo:" REST  writes REST to stderr exactly as given, then LF.
//
// Standard error is written with WriteFile, never through the C runtime's text mode, so the
// bytes are the script's. A malformed script writes "test-child: ..." and exits with code 2.
#include <windows.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "programs/test_script.h"

namespace {

constexpr int BAD_SCRIPT_EXIT = 2;
constexpr DWORD DEFAULT_LINGER_MS = 60000;
constexpr std::string_view ECHO_PREFIX = "echo:";

bool write_all(DWORD which, std::string_view bytes) {
  HANDLE handle = ::GetStdHandle(which);
  while (!bytes.empty()) {
    DWORD written = 0;
    if (!::WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr)) {
      return false;
    }
    bytes.remove_prefix(written);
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
  write_all(STD_ERROR_HANDLE, message);
  ::ExitProcess(BAD_SCRIPT_EXIT);
}

namespace {

using test_script::counted_text;
using test_script::fail;
using test_script::numbered_line;
using test_script::parse_count;
using test_script::split_commands;
using test_script::unescape;

std::wstring to_wide(const std::string& text) {
  int length =
      ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                        length);
  return wide;
}

std::string to_utf8(std::wstring_view text) {
  int length = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                     nullptr, 0, nullptr, nullptr);
  std::string narrow(static_cast<std::size_t>(length), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), narrow.data(),
                        length, nullptr, nullptr);
  return narrow;
}

std::string message_text(DWORD code) {
  wchar_t buffer[2048];
  DWORD length = ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, code, 0, buffer, 2048, nullptr);
  std::wstring_view text(buffer, length);
  while (!text.empty() && (text.back() == L' ' || text.back() == L'\t' || text.back() == L'\r' ||
                           text.back() == L'\n')) {
    text.remove_suffix(1);
  }
  return to_utf8(text);
}

void run_command(std::string_view command) {
  const std::size_t colon = command.find(':');
  const std::string_view name = command.substr(0, colon);
  const bool has_operand = colon != std::string_view::npos;
  const std::string_view operand = has_operand ? command.substr(colon + 1) : std::string_view();

  if (name == "text" && has_operand) {
    write_all(STD_ERROR_HANDLE, unescape(operand, command));
  } else if (name == "out" && has_operand) {
    write_all(STD_OUTPUT_HANDLE, unescape(operand, command));
  } else if (name == "lines" && has_operand) {
    const auto [count, format] = counted_text(operand, 1000000, "bad line count", command);
    for (long number = 1; number <= count; ++number) {
      write_all(STD_ERROR_HANDLE, numbered_line(format, number));
    }
  } else if (name == "fill" && has_operand) {
    const auto [count, byte] = counted_text(operand, 64L << 20, "bad fill count", command);
    if (byte.size() != 1) fail("fill takes one byte", command);
    write_all(STD_ERROR_HANDLE, std::string(static_cast<std::size_t>(count), byte[0]));
  } else if (command == "pid") {
    write_all(STD_ERROR_HANDLE, "pid=" + std::to_string(::GetCurrentProcessId()) + "\n");
  } else if (name == "linger") {
    long milliseconds = has_operand ? parse_count(operand, 3600000) : DEFAULT_LINGER_MS;
    if (milliseconds < 0) fail("bad duration", command);
    ::Sleep(static_cast<DWORD>(milliseconds));
  } else if (name == "marker" && has_operand) {
    HANDLE file = ::CreateFileW(to_wide(unescape(operand, command)).c_str(), GENERIC_WRITE, 0,
                                nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) fail("cannot create the marker", command);
    ::CloseHandle(file);
  } else if (name == "hold" && has_operand) {
    // Kept open until the program ends.
    HANDLE file =
        ::CreateFileW(to_wide(unescape(operand, command)).c_str(), GENERIC_WRITE,
                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) fail("cannot open the file for writing", command);
    write_all(STD_ERROR_HANDLE, "holding\n");
  } else if (name == "message" && has_operand) {
    long code = parse_count(operand, 0x7FFFFFFF);
    if (code < 0) fail("bad error code", command);
    write_all(STD_ERROR_HANDLE, message_text(static_cast<DWORD>(code)) + "\n");
  } else if (name == "exit" && has_operand) {
    long code = parse_count(operand, 255);
    if (code < 0) fail("bad exit code", command);
    ::ExitProcess(static_cast<UINT>(code));
  } else {
    fail("unknown command", command);
  }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) fail("expected one argument, got", std::to_string(argc > 0 ? argc - 1 : 0));
  const std::string script = to_utf8(argv[1]);
  if (std::string_view(script).starts_with(ECHO_PREFIX)) {
    return write_all(STD_ERROR_HANDLE, script.substr(ECHO_PREFIX.size()) + "\n") ? 0 : 1;
  }
  for (std::string_view command : split_commands(script)) run_command(command);
  return 0;
}
