/*
 * Checks the HTTP/1 reply writer, its reason phrases and the date formatter. Each reply is written
 * with a fixed date, so whole replies can be compared byte for byte. The order is the status line,
 * the reply's own content-type if it has one, content-length, date, and then connection:
 * keep-alive only for HTTP/1.0 that stays open. Going by the case names, the two framing flags
 * mark a connection kept open and a reply to HEAD; a HEAD reply keeps the announced length but
 * drops the body.
 */
#include "service/hub/reply.h"

#include <gtest/gtest.h>

#include "service/hub/http_date.h"

namespace service::hub {
namespace {

constexpr std::string_view DATE = "Sun, 06 Nov 1994 08:49:37 GMT";

// append_http1_reply appends to out, which starts empty here, so the result is exactly one reply.
std::string wire(const Reply& reply, Http1Framing framing) {
  std::string out;
  append_http1_reply(out, reply, framing, DATE);
  return out;
}

TEST(Http1Reply, WritesOwnFieldsThenLengthThenDate) {
  struct Case {
    const char* name;
    Reply reply;
    Http1Framing framing;
    std::string expected;
  };
  const Case cases[] = {
      {"text reply over HTTP/1.1",
       text_reply("abc"),
       {HttpVersion::Http11, true, false},
       "HTTP/1.1 200 OK\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: 3\r\n"
       "date: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\nabc"},
      {"logs reply with an empty body",
       logs_reply(""),
       {HttpVersion::Http11, false, false},
       "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\ncontent-length: 0\r\n"
       "date: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n"},
      {"HTTP/1.0 kept open",
       text_reply("x"),
       {HttpVersion::Http10, true, false},
       "HTTP/1.0 200 OK\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: 1\r\n"
       "date: Sun, 06 Nov 1994 08:49:37 GMT\r\nconnection: keep-alive\r\n\r\nx"},
      {"HTTP/1.0 closed: no connection field",
       text_reply("x"),
       {HttpVersion::Http10, false, false},
       "HTTP/1.0 200 OK\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: 1\r\n"
       "date: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\nx"},
      {"automatic reply",
       empty_reply(431),
       {HttpVersion::Http11, false, false},
       "HTTP/1.1 431 Request Header Fields Too Large\r\ncontent-length: 0\r\n"
       "date: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n"},
      {"reply to HEAD announces the length without the body",
       text_reply("HTTP method not allowed"),
       {HttpVersion::Http11, true, true},
       "HTTP/1.1 200 OK\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: 23\r\n"
       "date: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(wire(c.reply, c.framing), c.expected) << c.name;
}

TEST(Http1Reply, ReasonPhrases) {
  const std::pair<int, std::string_view> cases[] = {
      {200, "OK"},
      {400, "Bad Request"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {431, "Request Header Fields Too Large"},
  };
  for (const auto& [status, phrase] : cases) EXPECT_EQ(reason_phrase(status), phrase);
}

TEST(HttpDate, FormatsImfFixdate) {
  const std::pair<std::time_t, std::string_view> cases[] = {
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {4102444799, "Thu, 31 Dec 2099 23:59:59 GMT"},
  };
  for (const auto& [seconds, text] : cases) {
    EXPECT_EQ(format_imf_fixdate(seconds), text);
    // Every result has the same fixed length, whatever the time.
    EXPECT_EQ(format_imf_fixdate(seconds).size(), IMF_FIXDATE_LENGTH);
  }
  HttpDate now = current_http_date();
  // The current time can't be predicted, so only the tail from offset 25 of the fixed-length text
  // is checked.
  EXPECT_EQ(as_text(now).substr(25), " GMT");
}

}  // namespace
}  // namespace service::hub
