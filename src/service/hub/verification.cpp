/*
 * Hashes a program file with SHA-256 and compares the hex digest with EXPECTED_SHA256. On a match
 * it returns the still-open file; otherwise it returns a refusal text quoting both digests.
 * verify_program hashes through the same handle it returns, so the file handed back is the one
 * whose bytes were checked.
 */
#include "service/hub/verification.h"

#include <array>

#include "service/hub/expected_sha256.h"
#include "service/hub/sha256.h"

namespace service::hub {
namespace {

constexpr std::size_t READ_PIECE = 4096;

// The digest text of an open file, or empty when a read fails part-way.
std::string hash_file(ProgramFile& file) {
  std::array<unsigned char, READ_PIECE> buffer{};
  Sha256 sha256;
  for (;;) {
    ReadOutcome read = file.read(buffer.data(), buffer.size());
    if (read.kind == ReadOutcome::Kind::End) break;
    // A part-read digest is dropped, so a failed read gives the empty text.
    if (read.kind == ReadOutcome::Kind::Error) return std::string();
    sha256.update(buffer.data(), read.count);
  }
  return to_hex(sha256.finish());
}

}  // namespace

std::string file_sha256_hex(std::string_view path) {
  auto file = open_program_file(path);
  return file ? hash_file(*file) : std::string();
}

std::string refusal_text(std::string_view digest) {
  std::string text;
  // 56 and 81 are the lengths of the two fixed phrases and 1 is the final period, so the text is
  // never reallocated.
  text.reserve(56 + digest.size() + 81 + EXPECTED_SHA256.size() + 1);
  text += "The SHA256 hash of the program requesting execution is: ";
  text += digest;
  text += ". The helper program only allows execution of applications with the SHA256 hash: ";
  text += EXPECTED_SHA256;
  text += '.';
  return text;
}

Verification verify_program(std::string_view path) {
  auto file = open_program_file(path);
  std::string digest = file ? hash_file(*file) : std::string();
  if (digest.size() == EXPECTED_SHA256.size() && digest == EXPECTED_SHA256) {
    // The open file moves into the result, keeping it held between check and start.
    return {std::move(file), {}};
  }
  return {std::nullopt, refusal_text(digest)};
}

}  // namespace service::hub
