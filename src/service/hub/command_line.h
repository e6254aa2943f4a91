// Windows command lines for starting the approved program with its one argument. Pure text
// work on UTF-8, so it is tested on every platform; the Windows code converts the result to
// UTF-16. Every character that matters here is ASCII, so working byte by byte is right.
#pragma once

#include <string>
#include <string_view>

#include "service/common/result.h"

namespace service::hub {

// The command line for an ordinary program: `path` in double quotes, taken as it is (Windows
// file names cannot hold a double quote), then one space and `arg` quoted so that a program
// splitting its command line by the Microsoft C runtime rules (or CommandLineToArgvW) gets
// `path` as argument zero and `arg`, unchanged, as argument one.
// Refuses an argument holding a NUL character ("nul byte found in provided data").
common::Result<std::string, std::string> ordinary_command_line(std::string_view path,
                                                               std::string_view arg);

// Whether Windows runs the file through the command interpreter: the path ends in ".bat" or
// ".cmd", in any letter case. Pass the full path as Windows resolves it (GetFullPathNameW
// drops trailing dots and spaces, which would otherwise hide the extension from this check).
bool is_batch_file(std::string_view full_path);

// The command line for running the batch file `path` with `arg` through the command
// interpreter: `cmd.exe /e:ON /v:OFF /d /c "` then `"path" ` then `arg` escaped so that the
// interpreter neither runs anything else nor expands a variable in it, then `"`. The caller
// names the interpreter by its full path (from the system directory) as the application to
// start; the command line only names it as cmd.exe.
// Refuses, in this order:
//  - a file name holding a double quote or ending with a backslash
//    ("Windows file names may not contain `\"` or end with `\\`");
//  - an argument holding a carriage return or a line feed, which would end the command
//    there ("batch file arguments are invalid");
//  - an argument holding a NUL character ("nul byte found in provided data").
// The file name is not otherwise escaped: it is the approved program's, not the client's.
common::Result<std::string, std::string> batch_command_line(std::string_view path,
                                                            std::string_view arg);

}  // namespace service::hub
