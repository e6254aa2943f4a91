#include "service/hub/command_line.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace service::hub {
namespace {

using namespace std::string_literals;

constexpr std::string_view NUL_FOUND = "nul byte found in provided data";
constexpr std::string_view BAD_FILE_NAME =
    "Windows file names may not contain `\"` or end with `\\`";
constexpr std::string_view BAD_BATCH_ARGUMENT = "batch file arguments are invalid";

constexpr std::string_view PROGRAM = R"(C:\Program Files\Q\app.exe)";
constexpr std::string_view SCRIPT = R"(C:\q\run.bat)";
constexpr std::string_view BATCH_PREFIX = "cmd.exe /e:ON /v:OFF /d /c ";
constexpr std::string_view PERCENT_REPLACEMENT = "%%cd:~,%";

// For failure messages: control and non-ASCII bytes as \xNN.
std::string visible(std::string_view text) {
  std::string out;
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", byte);
      out += hex;
    } else {
      out += c;
    }
  }
  return out;
}

// Splits a command line the way the Microsoft C runtime (2008 and later) and
// CommandLineToArgvW do, to check our quoting against an independent reading.
std::vector<std::string> split_command_line(std::string_view line) {
  std::vector<std::string> args;
  std::size_t at = 0;
  auto is_blank = [&](std::size_t i) { return line[i] == ' ' || line[i] == '\t'; };

  // Argument zero: double quotes only toggle quoting; backslashes are plain characters.
  std::string program;
  bool in_quotes = false;
  while (at < line.size() && (in_quotes || !is_blank(at))) {
    if (line[at] == '"') {
      in_quotes = !in_quotes;
    } else {
      program += line[at];
    }
    ++at;
  }
  args.push_back(program);

  while (true) {
    while (at < line.size() && is_blank(at)) ++at;
    if (at == line.size()) break;
    std::string arg;
    in_quotes = false;
    while (true) {
      std::size_t backslashes = 0;
      while (at < line.size() && line[at] == '\\') {
        ++backslashes;
        ++at;
      }
      bool copy = true;
      if (at < line.size() && line[at] == '"') {
        if (backslashes % 2 == 0) {
          if (in_quotes && at + 1 < line.size() && line[at + 1] == '"') {
            ++at;  // "" inside quotes: a literal quote, and quoting goes on
          } else {
            copy = false;
            in_quotes = !in_quotes;
          }
        }
        backslashes /= 2;
      }
      arg.append(backslashes, '\\');
      if (at == line.size() || (!in_quotes && is_blank(at))) break;
      if (copy) arg += line[at];
      ++at;
    }
    args.push_back(arg);
  }
  return args;
}

// Arguments built to trip quoting: backslash runs before quotes and at the end, blanks,
// doubled quotes, cmd metacharacters, percent and exclamation signs, non-ASCII text.
const std::vector<std::string> HOSTILE_ARGUMENTS = {
    "",
    " ",
    "\t",
    "plain",
    R"(a b)",
    R"(")",
    R"("")",
    R"(""")",
    R"(\)",
    R"(\\)",
    R"(\")",
    R"(\\")",
    R"(\\\")",
    R"(a\\\\"b c" d e)",
    R"(a"b"" c d)",
    R"(c:\my dir\)",
    R"(c:\my dir\\)",
    R"(" \)",
    R"(\ ")",
    R"(x \\ y)",
    R"(" & calc.exe & ")",
    R"(&|<>^()%!,;=)",
    R"(%PATH%)",
    R"(%%cd:~,%)",
    R"(!PATH!)",
    R"(^" & whoami)",
    R"(a\"b)",
    "caf\xC3\xA9 \xE2\x80\x9C",
    "a\xC2\x85 b",
    "tab\there",
};

std::string random_argument(std::mt19937& random, std::string_view alphabet) {
  std::uniform_int_distribution<std::size_t> length(0, 16);
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::string arg;
  for (std::size_t n = length(random); n > 0; --n) arg += alphabet[pick(random)];
  return arg;
}

// Heavy on the characters the quoting rules turn on; no NUL, CR or LF.
constexpr std::string_view RANDOM_ALPHABET =
    "\\\\\\\\\"\"\"\"  \t\tab%%!&|<>^(),;=#$*+-./:?@_~'`\x01\x1F\x7F\xC2\x85\xC3\xA9";

TEST(CommandLineSplitter, FollowsTheDocumentedRuntimeExamples) {
  // Microsoft's examples of how the C runtime reads a command line.
  struct Case {
    std::string_view line;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {R"("a b\c" "abc" d e)", {R"(a b\c)", "abc", "d", "e"}},
      {R"(p a\\b d"e f"g h)", {"p", R"(a\\b)", "de fg", "h"}},
      {R"(p a\\\"b c d)", {"p", R"(a\"b)", "c", "d"}},
      {R"(p a\\\\"b c" d e)", {"p", R"(a\\b c)", "d", "e"}},
      {R"(p a"b"" c d)", {"p", R"(ab" c d)"}},
      {R"(p "" x)", {"p", "", "x"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_command_line(c.line), c.args) << c.line;
  }
}

TEST(OrdinaryCommandLine, QuotesThePathAndEscapesTheArgument) {
  struct Case {
    std::string arg;
    std::string_view written;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"a b", R"("a b")"},
      {"a\tb", "\"a\tb\""},
      {"", R"("")"},
      {R"(a"b)", R"(a\"b)"},
      {R"(")", R"(\")"},
      {R"(c:\my dir\)", R"("c:\my dir\\")"},
      {R"(\\")", R"(\\\\\")"},
      {R"(a\b\)", R"(a\b\)"},  // bare: a trailing run escapes nothing
      {R"(a\\"b c)", R"("a\\\\\"b c")"},
      {R"(x\\ y)", R"("x\\ y")"},  // backslashes before a space stay as they are
      {R"( \\)", R"(" \\\\")"},
      {"%PATH%&|", "%PATH%&|"},  // nothing but blanks and quotes matter to the runtime
  };
  for (const auto& c : cases) {
    auto line = ordinary_command_line(PROGRAM, c.arg);
    ASSERT_TRUE(line.ok()) << c.arg;
    EXPECT_EQ(line.value(), "\"" + std::string(PROGRAM) + "\" " + std::string(c.written)) << c.arg;
  }
}

TEST(OrdinaryCommandLine, RefusesAnArgumentHoldingNul) {
  for (std::string arg : {"\0"s, "a\0b"s, "a b\0"s}) {
    auto line = ordinary_command_line(PROGRAM, arg);
    ASSERT_FALSE(line.ok()) << visible(arg);
    EXPECT_EQ(line.error(), NUL_FOUND);
  }
}

TEST(OrdinaryCommandLine, RuntimeSplittingGivesBackThePathAndTheArgument) {
  const std::string_view paths[] = {PROGRAM, R"(C:\a.exe)", R"(\\host\share\x y\app.exe)"};
  std::vector<std::string> args = HOSTILE_ARGUMENTS;
  std::mt19937 random(20240409);
  for (int i = 0; i < 5000; ++i) args.push_back(random_argument(random, RANDOM_ALPHABET));

  for (auto path : paths) {
    for (const auto& arg : args) {
      auto line = ordinary_command_line(path, arg);
      ASSERT_TRUE(line.ok()) << visible(arg);
      EXPECT_EQ(split_command_line(line.value()),
                (std::vector<std::string>{std::string(path), arg}))
          << "arg: " << visible(arg) << "\nline: " << visible(line.value());
    }
  }
}

TEST(IsBatchFile, LooksOnlyAtATrailingBatOrCmdExtensionInAnyCase) {
  struct Case {
    std::string_view path;
    bool batch;
  };
  const Case cases[] = {
      {R"(C:\q\run.bat)", true},
      {R"(C:\q\run.cmd)", true},
      {"x.BAT", true},
      {"x.CMD", true},
      {"x.Bat", true},
      {"x.cMd", true},
      {".bat", true},
      {"x.bat.exe", false},
      {"bat", false},
      {"xbat", false},
      {"x.cmdx", false},
      {"x.bar", false},
      {R"(C:\x.bat\y)", false},
      {"x.exe", false},
      {"", false},
      {"x_bat", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_batch_file(c.path), c.batch) << c.path;
  }
}

TEST(BatchCommandLine, WritesTheInterpreterLineAndTheSafeArgumentForm) {
  struct Case {
    std::string arg;
    std::string_view written;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {R"(-x/y:1.2@z#$*+?_)", R"(-x/y:1.2@z#$*+?_)"},
      {R"(a\b)", R"(a\b)"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},  // non-ASCII text stays bare
      {"", R"("")"},
      {"a b", R"("a b")"},
      {"a\tb", "\"a\tb\""},
      {"a&b", R"("a&b")"},
      {"a|b", R"("a|b")"},
      {"<in", R"("<in")"},
      {">out", R"(">out")"},
      {"^", R"("^")"},
      {"(", R"("(")"},
      {")", "\")\""},
      {"a,b;c=d", R"("a,b;c=d")"},  // the batch file's own parameter delimiters
      {R"(a"b)", R"("a""b")"},
      {R"(a\"b)", R"("a\\""b")"},
      {R"(" & calc & ")", R"(""" & calc & """)"},
      {"%PATH%", R"("%%cd:~,%PATH%%cd:~,%")"},
      {"!PATH!", R"("!PATH!")"},
      {R"(a\)", R"("a\\")"},
      {R"(C:\dir\\)", R"("C:\dir\\\\")"},
      {"a\x01", "\"a\x01\""},
      {"a\xC2\x85", "\"a\xC2\x85\""},  // U+0085, a C1 control
  };
  for (const auto& c : cases) {
    auto line = batch_command_line(SCRIPT, c.arg);
    ASSERT_TRUE(line.ok()) << visible(c.arg);
    EXPECT_EQ(line.value(), std::string(BATCH_PREFIX) + "\"\"" + std::string(SCRIPT) + "\" " +
                                std::string(c.written) + "\"")
        << visible(c.arg);
  }
}

TEST(BatchCommandLine, RefusesBadFileNamesAndArguments) {
  struct Case {
    std::string_view path;
    std::string arg;
    std::string_view error;
  };
  const Case cases[] = {
      {R"(C:\q\"run.bat)", "x", BAD_FILE_NAME},
      {R"(C:\q\run.bat")", "x", BAD_FILE_NAME},
      {R"(C:\q\)", "x", BAD_FILE_NAME},
      {R"(C:\q\)", "a\nb", BAD_FILE_NAME},  // the file name is looked at first
      {SCRIPT, "a\rb", BAD_BATCH_ARGUMENT},
      {SCRIPT, "a\nb", BAD_BATCH_ARGUMENT},
      {SCRIPT, "\r\n", BAD_BATCH_ARGUMENT},
      {SCRIPT, "\0\n"s, BAD_BATCH_ARGUMENT},  // line breaks before NUL
      {SCRIPT, "\0"s, NUL_FOUND},
      {SCRIPT, "a b\0"s, NUL_FOUND},
  };
  for (const auto& c : cases) {
    auto line = batch_command_line(c.path, c.arg);
    ASSERT_FALSE(line.ok()) << c.path << " " << visible(c.arg);
    EXPECT_EQ(line.error(), c.error) << c.path << " " << visible(c.arg);
  }
}

// Checks one batch command line as cmd.exe and then the batch file would read it:
//  - every `%` is part of the no-op form, so no variable can be expanded;
//  - after /c, cmd strips the first and last double quote; in what is left, every
//    metacharacter is inside double quotes and quoting is closed at the end;
//  - once the no-op forms read as `%`, the batch file sees the script and exactly one
//    parameter, which a program given it reads back, by the C runtime rules, as `arg`.
void expect_inert_in_cmd(std::string_view script, const std::string& arg) {
  SCOPED_TRACE("arg: " + visible(arg));
  auto result = batch_command_line(script, arg);
  ASSERT_TRUE(result.ok());
  const std::string& line = result.value();
  SCOPED_TRACE("line: " + visible(line));

  std::string expanded;
  for (std::size_t i = 0; i < line.size();) {
    if (line[i] == '%') {
      ASSERT_EQ(line.compare(i, PERCENT_REPLACEMENT.size(), PERCENT_REPLACEMENT), 0);
      expanded += '%';
      i += PERCENT_REPLACEMENT.size();
    } else {
      expanded += line[i++];
    }
  }

  ASSERT_EQ(expanded.compare(0, BATCH_PREFIX.size(), BATCH_PREFIX), 0);
  std::string payload = expanded.substr(BATCH_PREFIX.size());
  ASSERT_GE(payload.size(), 2u);
  ASSERT_EQ(payload.front(), '"');
  ASSERT_EQ(payload.back(), '"');
  payload = payload.substr(1, payload.size() - 2);

  bool in_quotes = false;
  for (char c : payload) {
    if (c == '"') {
      in_quotes = !in_quotes;
    } else if (std::string_view("&|<>^()").find(c) != std::string_view::npos) {
      EXPECT_TRUE(in_quotes) << "unquoted " << c;
    }
  }
  EXPECT_FALSE(in_quotes);

  // The batch file's parameters: split at blanks, `,`, `;` and `=` outside quotes.
  std::vector<std::string> parameters;
  std::string current;
  bool in_parameter = false;
  in_quotes = false;
  for (char c : payload) {
    bool delimiter = std::string_view(" \t,;=").find(c) != std::string_view::npos;
    if (delimiter && !in_quotes) {
      if (in_parameter) parameters.push_back(current);
      current.clear();
      in_parameter = false;
      continue;
    }
    if (c == '"') in_quotes = !in_quotes;
    current += c;
    in_parameter = true;
  }
  if (in_parameter) parameters.push_back(current);
  ASSERT_EQ(parameters.size(), 2u);
  EXPECT_EQ(parameters[0], "\"" + std::string(script) + "\"");
  EXPECT_EQ(split_command_line("p " + parameters[1]), (std::vector<std::string>{"p", arg}));
}

TEST(BatchCommandLine, NoArgumentReachesCmdAsACommandOrAVariable) {
  const std::string_view scripts[] = {SCRIPT, R"(C:\R&D (x)\run 100.cmd)"};
  std::vector<std::string> args = HOSTILE_ARGUMENTS;
  std::mt19937 random(20240410);
  for (int i = 0; i < 5000; ++i) args.push_back(random_argument(random, RANDOM_ALPHABET));

  for (auto script : scripts) {
    for (const auto& arg : args) expect_inert_in_cmd(script, arg);
  }
}

}  // namespace
}  // namespace service::hub
