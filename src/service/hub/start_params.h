// StartParams, the start request's record, and the reader of the start request's JSON
// body. The reader's messages (with their " at line L column C" positions) reach the
// client word for word, so it is ours rather than a general JSON library.
#pragma once

#include <string>
#include <string_view>

#include "service/common/result.h"

namespace service::hub {

struct StartParams {
  std::string path;  // file name of the program to verify and start
  std::string arg;   // its one argument
};

// Decodes a start request body: an object {"path": ..., "arg": ...} (other keys ignored) or
// an array [path, arg]. On failure, the message, e.g. "missing field `path` at line 1
// column 2".
common::Result<StartParams, std::string> decode_start_params(std::string_view body);

}  // namespace service::hub
