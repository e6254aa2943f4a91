// Any body must come out as a record or as a message that ends in " at line L column C", naming
// an offset of the body; the sanitizers catch what a bad read would do on the way.
#include "service/hub/start_params.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

// Reads the decimal number that ends `text`, removing it; false when there is none.
bool take_trailing_number(std::string_view& text, std::size_t& number) {
  std::size_t digits = 0;
  while (digits < text.size() && digits < 20 && text[text.size() - 1 - digits] >= '0' &&
         text[text.size() - 1 - digits] <= '9') {
    ++digits;
  }
  if (digits == 0 || digits == 20) return false;
  number = std::stoull(std::string(text.substr(text.size() - digits)));
  text.remove_suffix(digits);
  return true;
}

bool remove_suffix(std::string_view& text, std::string_view suffix) {
  if (text.size() < suffix.size() || text.substr(text.size() - suffix.size()) != suffix) {
    return false;
  }
  text.remove_suffix(suffix.size());
  return true;
}

// True when line `line`, column `column` names an offset of the body (its end included).
bool is_position_in(std::string_view body, std::size_t line, std::size_t column) {
  std::size_t start = 0;
  for (std::size_t l = 1; l < line; ++l) {
    std::size_t lf = body.find('\n', start);
    if (lf == std::string_view::npos) return false;
    start = lf + 1;
  }
  if (column > body.size() - start) return false;
  return body.substr(start, column).find('\n') == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto result = service::hub::decode_start_params(body);
  if (result.ok()) {
    // Decoded texts never outgrow their escaped form.
    require(result.value().path.size() + result.value().arg.size() <= body.size());
    return 0;
  }

  std::string_view message = result.error();
  std::size_t line = 0, column = 0;
  require(take_trailing_number(message, column));
  require(remove_suffix(message, " column "));
  require(take_trailing_number(message, line));
  require(remove_suffix(message, " at line "));
  require(!message.empty());
  require(line >= 1 && column <= body.size());
  require(is_position_in(body, line, column));
  return 0;
}
