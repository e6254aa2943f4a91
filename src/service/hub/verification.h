// Verification of a requested program file against the approved digest.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "service/hub/program_file.h"

namespace service::hub {

// The SHA-256 digest of the file at `path` as 64 lowercase hex digits, or the empty text
// when the file cannot be opened or read. The file is read in 4096-byte pieces.
std::string file_sha256_hex(std::string_view path);

// The refusal text, quoting `digest` (possibly empty) and the approved digest.
std::string refusal_text(std::string_view digest);

struct Verification {
  std::optional<ProgramFile> file;  // verified: the file, still held open
  std::string refusal;              // refused: the refusal text
};

// Hashes the file at `path` and compares the digest with EXPECTED_SHA256.
Verification verify_program(std::string_view path);

}  // namespace service::hub
