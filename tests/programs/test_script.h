// The script language the test programs share (the POSIX and the Windows one): commands
// separated by "|", with backslash escapes in their operands. Each program defines fail().
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace test_script {

// Writes why a command is wrong to standard error and ends the program with exit code 2.
[[noreturn]] void fail(std::string_view why, std::string_view command);

// A whole decimal number, within [0, limit]; -1 if it is anything else.
inline long parse_count(std::string_view text, long limit) {
  if (text.empty() || text.size() > 12) return -1;
  long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value <= limit ? value : -1;
}

inline int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

inline std::string unescape(std::string_view text, std::string_view command) {
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      bytes += text[i];
      continue;
    }
    if (++i == text.size()) fail("escape at the end", command);
    switch (text[i]) {
      case 'n':
        bytes += '\n';
        break;
      case 'r':
        bytes += '\r';
        break;
      case 't':
        bytes += '\t';
        break;
      case '0':
        bytes += '\0';
        break;
      case '\\':
        bytes += '\\';
        break;
      case '|':
        bytes += '|';
        break;
      case 'x': {
        int high = i + 1 < text.size() ? hex_digit(text[i + 1]) : -1;
        int low = i + 2 < text.size() ? hex_digit(text[i + 2]) : -1;
        if (high < 0 || low < 0) fail("\\x needs two hex digits", command);
        bytes += static_cast<char>(high * 16 + low);
        i += 2;
        break;
      }
      default:
        fail("unknown escape", command);
    }
  }
  return bytes;
}

// Splits at every "|" that no backslash escapes; escapes stay in for unescape().
inline std::vector<std::string_view> split_commands(std::string_view script) {
  std::vector<std::string_view> commands;
  std::size_t start = 0;
  for (std::size_t i = 0; i < script.size(); ++i) {
    if (script[i] == '\\') {
      ++i;
    } else if (script[i] == '|') {
      commands.push_back(script.substr(start, i - start));
      start = i + 1;
    }
  }
  commands.push_back(script.substr(start));
  return commands;
}

}  // namespace test_script
