/*
 * Tests that refusal_text puts the program's digest and EXPECTED_SHA256 between two fixed pieces
 * and a final full stop, and that verify_program gives no file and the empty-digest text for any
 * path it cannot open.
 */
#include "service/hub/verification.h"

#include <gtest/gtest.h>

#include "service/hub/expected_sha256.h"

namespace service::hub {
namespace {

constexpr std::string_view PIECE_1 = "The SHA256 hash of the program requesting execution is: ";
constexpr std::string_view PIECE_3 =
    ". The helper program only allows execution of applications with the SHA256 hash: ";

TEST(RefusalText, QuotesBothDigestsBetweenTheFixedPieces) {
  // With an empty digest the text is 56 bytes of PIECE_1, then 146 more: PIECE_3 (81),
  // EXPECTED_SHA256 (so 64) and the full stop.
  ASSERT_EQ(PIECE_1.size(), 56u);
  ASSERT_EQ(PIECE_3.size(), 81u);
  const std::string digest(64, 'f');
  EXPECT_EQ(refusal_text(digest), std::string(PIECE_1) + digest + std::string(PIECE_3) +
                                      std::string(EXPECTED_SHA256) + ".");
  // A file that could not be read: the space of the first piece meets the full stop.
  std::string unreadable = refusal_text("");
  EXPECT_EQ(unreadable.substr(0, 58), std::string(PIECE_1) + ". ");
  EXPECT_EQ(unreadable.size(), 56u + 146u);
}

TEST(VerifyProgram, RefusesWhatCannotBeOpened) {
  for (std::string_view path : {std::string_view(""), std::string_view("/nonexistent/program"),
                                std::string_view("/tmp"), std::string_view("a\0b", 3)}) {
    Verification verification = verify_program(path);
    EXPECT_FALSE(verification.file.has_value());
    EXPECT_EQ(verification.refusal, refusal_text(""));
  }
}

}  // namespace
}  // namespace service::hub
