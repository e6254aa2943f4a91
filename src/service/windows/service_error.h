// ServiceError: the failures of the service-host operations (dispatcher start, handler
// registration, status report), and their one-line rendering.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace service::windows {

struct ServiceError {
  enum class Kind {
    LaunchArgumentsNotSupported,
    ParseValue,
    ArgumentHasNulByte,
    ArgumentArrayElementHasNulByte,
    Winapi,
  };

  Kind kind;
  std::string name;         // ParseValue, ArgumentHasNulByte, ArgumentArrayElementHasNulByte
  std::string parse_error;  // ParseValue: the parse error's rendering
  std::uint64_t index = 0;  // ArgumentArrayElementHasNulByte
  std::uint32_t code = 0;   // Winapi: the system error code

  static ServiceError argument_has_nul_byte(std::string_view argument_name);
  static ServiceError winapi(std::uint32_t system_error_code);
};

// For example: Winapi(Os { code: 1063, kind: Uncategorized, message: "..." })
std::string render(const ServiceError& error);

// A text in double quotes with \" \\ \t \r \n \0 escaped and other non-printable
// characters written as \u{hex}.
std::string quote_text(std::string_view text);

}  // namespace service::windows
