/*
 * Tests how service errors and texts are rendered and converted. render writes each ServiceError
 * kind in a debug-like form, and quote_text escapes the texts inside it. The system text for code
 * 1063 is checked, and the UTF-8 to UTF-16 conversions are checked, including the WTF-8 form that
 * keeps unpaired surrogates.
 */
#include "service/windows/service_error.h"

#include <gtest/gtest.h>

#include "service/common/system_error.h"
#include "service/common/wide_text.h"

namespace service::windows {
namespace {

TEST(ServiceError, RendersEachKind) {
  EXPECT_EQ(render(ServiceError::argument_has_nul_byte("service name")),
            "ArgumentHasNulByte(\"service name\")");
  // In the aggregate, the second field holds the argument name, the third the parse message and
  // the fourth the element index.
  EXPECT_EQ(render(ServiceError{ServiceError::Kind::LaunchArgumentsNotSupported, {}, {}, 0, 0}),
            "LaunchArgumentsNotSupported");
  EXPECT_EQ(
      render(ServiceError{ServiceError::Kind::ArgumentArrayElementHasNulByte, "args", {}, 3, 0}),
      "ArgumentArrayElementHasNulByte(\"args\", 3)");
  EXPECT_EQ(render(ServiceError{ServiceError::Kind::ParseValue, "port", "invalid digit", 0, 0}),
            "ParseValue(\"port\", invalid digit)");
  // A missing service manager, in the system's own words.
  EXPECT_EQ(render(ServiceError::winapi(1063)),
            "Winapi(Os { code: 1063, kind: Uncategorized, message: " +
                quote_text(common::system_message_text(1063)) + " })");
}

#ifndef _WIN32
// Where no system has texts for the manager's codes, ours are Windows' own.
TEST(ServiceError, ManagerCodesReadAsWindowsWritesThem) {
  EXPECT_EQ(common::system_message_text(1063),
            "The service process could not connect to the service controller.");
  EXPECT_EQ(common::os_error_text(1063),
            "The service process could not connect to the service controller. (os error 1063)");
}
#endif

TEST(ServiceError, QuotesTextsWithEscapes) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\t\r\n", "\"\\t\\r\\n\""},
      {std::string_view("a\0b", 3), "\"a\\0b\""},
      {"\x01\x1b\x7f", "\"\\u{1}\\u{1b}\\u{7f}\""},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      {"\xc2\x85", "\"\\u{85}\""},
  };
  for (const auto& [text, quoted] : cases) EXPECT_EQ(quote_text(text), quoted);
}

TEST(WideText, NulTerminatedConversion) {
  // The 21 characters plus the terminating NUL give a length of 22.
  EXPECT_EQ(common::to_nul_terminated_utf16("QuillmarHelperService"),
            std::u16string(u"QuillmarHelperService\0", 22));
  // A single trailing NUL is kept and not doubled. An interior NUL, or invalid UTF-8, yields an
  // empty optional.
  EXPECT_EQ(common::to_nul_terminated_utf16(std::string_view("ab\0", 3)),
            std::u16string(u"ab\0", 3));
  EXPECT_FALSE(common::to_nul_terminated_utf16(std::string_view("a\0b", 3)).has_value());
  EXPECT_FALSE(common::to_nul_terminated_utf16("\xff").has_value());
  // A four-byte UTF-8 sequence becomes a UTF-16 surrogate pair.
  EXPECT_EQ(common::utf8_to_utf16("\xf0\x9f\x98\x80"), std::u16string(u"\U0001F600"));
}

TEST(WideText, KeepsUnpairedSurrogates) {
  const char16_t lone[] = {u'a', 0xD800, u'b', 0xDC00, 0};
  // Each lone surrogate is written as its own three-byte sequence, so D800 becomes ED A0 80, while
  // a proper pair is joined into a four-byte sequence.
  EXPECT_EQ(common::utf16_to_wtf8(lone),
            "a\xed\xa0\x80"
            "b\xed\xb0\x80");
  EXPECT_EQ(common::utf16_to_wtf8(u"\U0001F600"), "\xf0\x9f\x98\x80");
}

}  // namespace
}  // namespace service::windows
