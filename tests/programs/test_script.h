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

// The operand "N:TEXT" of a counting command, N within [0, limit]: N and the unescaped TEXT.
// An operand without both parts, or N out of range, fails with `why`.
struct CountedText {
  long count;
  std::string text;
};
inline CountedText counted_text(std::string_view operand, long limit, std::string_view why,
                                std::string_view command) {
  const std::size_t colon = operand.find(':');
  const long count = parse_count(operand.substr(0, colon), limit);
  if (colon == std::string_view::npos || count < 0) fail(why, command);
  return {count, unescape(operand.substr(colon + 1), command)};
}

// FORMAT with every "%d" replaced by `number`, then LF: one line of the lines command.
inline std::string numbered_line(std::string_view format, long number) {
  std::string line;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format.compare(i, 2, "%d") == 0) {
      line += std::to_string(number);
      ++i;
    } else {
      line += format[i];
    }
  }
  line += '\n';
  return line;
}

}  // namespace test_script
