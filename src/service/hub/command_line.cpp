#include "service/hub/command_line.h"

#include <cstddef>

namespace service::hub {
namespace {

constexpr std::string_view NUL_FOUND = "nul byte found in provided data";
constexpr std::string_view BAD_FILE_NAME =
    "Windows file names may not contain `\"` or end with `\\`";
constexpr std::string_view BAD_BATCH_ARGUMENT = "batch file arguments are invalid";

constexpr std::string_view BATCH_PREFIX = "cmd.exe /e:ON /v:OFF /d /c ";
constexpr std::string_view PERCENT_REPLACEMENT = "%%cd:~,%";

// ASCII characters that cmd.exe and a batch file's parameter splitting both take literally
// outside double quotes. Everything else ASCII (delimiters `,;=`, `&|<>^()`, `%`, `!`, `"`,
// spaces...) makes the batch argument quoted.
constexpr std::string_view BATCH_BARE_SYMBOLS = R"(#$*+-./:?@\_)";

bool is_ascii_letter_or_digit(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

void append_backslashes(std::string& out, std::size_t count) {
  out.append(count, '\\');
}

// Whether the batch argument must be quoted: empty, ending with a backslash (which would
// otherwise escape a closing quote the batch file puts around %1), or holding any ASCII
// character outside the bare set or any control character, C1 controls (U+0080..U+009F,
// UTF-8 C2 80..C2 9F) included.
bool batch_argument_needs_quotes(std::string_view arg) {
  if (arg.empty() || arg.back() == '\\') return true;
  for (std::size_t i = 0; i < arg.size(); ++i) {
    auto c = static_cast<unsigned char>(arg[i]);
    if (c < 0x80) {
      if (!is_ascii_letter_or_digit(c) &&
          BATCH_BARE_SYMBOLS.find(static_cast<char>(c)) == std::string_view::npos) {
        return true;
      }
    } else if (c == 0xC2 && i + 1 < arg.size()) {
      auto next = static_cast<unsigned char>(arg[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

}  // namespace

common::Result<std::string, std::string> ordinary_command_line(std::string_view path,
                                                               std::string_view arg) {
  if (arg.find('\0') != std::string_view::npos) return common::fail(std::string(NUL_FOUND));

  std::string line;
  line.reserve(path.size() + arg.size() * 2 + 6);
  line += '"';
  line += path;
  line += "\" ";

  // The C runtime splits at unquoted spaces and tabs and drops an empty unquoted argument.
  bool quote = arg.empty() || arg.find_first_of(" \t") != std::string_view::npos;
  if (quote) line += '"';
  // Backslashes are literal unless a double quote follows them, so only runs ending at a
  // double quote (or at the closing quote) need doubling.
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
    } else {
      if (c == '"') {
        append_backslashes(line, backslashes + 1);
      }
      backslashes = 0;
    }
    line += c;
  }
  if (quote) {
    append_backslashes(line, backslashes);
    line += '"';
  }
  return line;
}

bool is_batch_file(std::string_view full_path) {
  if (full_path.size() < 4 || full_path[full_path.size() - 4] != '.') return false;
  std::string extension;
  for (char c : full_path.substr(full_path.size() - 3)) {
    extension += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return extension == "bat" || extension == "cmd";
}

// How a batch file's argument is written for cmd.exe.
//
// cmd.exe has no escaping rule that holds everywhere: `^` works only outside double quotes,
// `%VAR%` is expanded inside quotes as well, and `""` is how the batch file itself and the C
// runtime of any program it passes the argument on to read a literal quote. So we use the
// form that mainstream language runtimes settled on in 2024 for batch-file arguments, rather
// than one of our own:
//  - the interpreter runs with /d (no AutoRun commands), /e:ON (the documented extensions,
//    which `%cd:~,%` needs) and /v:OFF (no delayed expansion, so `!VAR!` stays inert);
//  - the argument is quoted unless it is non-empty, does not end with a backslash and holds
//    only letters, digits, `#$*+-./:?@\_` and non-ASCII text that is not a control character.
//    The allowlist, not a list of known metacharacters, is what keeps it safe;
//  - inside, `"` becomes `""` (each backslash directly before it doubled), so cmd's quote
//    toggling leaves everything after it still quoted and the C runtime reads one `"`;
//  - each `%` becomes `%%cd:~,%`: `%%` names no variable, so cmd keeps the first `%`, and
//    `%cd:~,%` is an empty substring of the always-defined CD variable. The text reads as a
//    single `%`, and `%PATH%` in the argument reaches the batch file as that text;
//  - backslashes before the closing quote are doubled so that they do not escape it.
// Carriage returns and line feeds are refused: cmd.exe drops carriage returns and ends the
// command at a line feed, quoted or not.
common::Result<std::string, std::string> batch_command_line(std::string_view path,
                                                            std::string_view arg) {
  if (path.find('"') != std::string_view::npos || (!path.empty() && path.back() == '\\')) {
    return common::fail(std::string(BAD_FILE_NAME));
  }
  if (arg.find_first_of("\r\n") != std::string_view::npos) {
    return common::fail(std::string(BAD_BATCH_ARGUMENT));
  }
  if (arg.find('\0') != std::string_view::npos) return common::fail(std::string(NUL_FOUND));

  std::string line;
  line.reserve(BATCH_PREFIX.size() + path.size() + arg.size() * 2 + 8);
  line += BATCH_PREFIX;
  // The outer quotes are the ones cmd.exe strips from what follows /c.
  line += "\"\"";
  line += path;
  line += "\" ";

  bool quote = batch_argument_needs_quotes(arg);
  if (quote) line += '"';
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      line += c;
      continue;
    }
    if (c == '"') {
      append_backslashes(line, backslashes);
      line += "\"\"";
    } else if (c == '%') {
      line += PERCENT_REPLACEMENT;
    } else {
      line += c;
    }
    backslashes = 0;
  }
  if (quote) {
    append_backslashes(line, backslashes);
    line += '"';
  }
  line += '"';
  return line;
}

}  // namespace service::hub
