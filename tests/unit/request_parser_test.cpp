/*
 * Drives parse_request_head with a table of buffered inputs, each expected to give a complete
 * head, to wait for more bytes, or to fail with a status. Every row is checked three ways. It must
 * meet its own expectations. Every shorter prefix must wait or give the same answer, since the
 * connection parses again as bytes arrive. Extra bytes after a complete head must change nothing.
 * Case's chaining methods fill in each row's expectations, and a last test checks find_header on a
 * parsed head.
 */
#include "service/hub/request_parser.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace service::hub {
namespace {

using namespace std::string_literals;
using Kind = ParseResult::Kind;

// One row of the table: bytes as buffered, and what the parser must make of them. The parts
// of a Complete head left unset are not checked by that row.
struct Case {
  std::string name;
  std::string input;
  Kind kind = Kind::Incomplete;
  int status = 0;
  // Bytes the parser must report as taken: accepts sets this to the whole input, and consuming
  // overrides it for rows with bytes after the head.
  std::size_t consumed = 0;
  // Unset optionals are skipped by the check. framing, keep_alive and expects_continue are always
  // compared, so their defaults (no body, stays open, no 100-continue) are expectations too.
  std::optional<std::string> method;
  std::optional<std::string> target;
  std::optional<HttpVersion> version;
  std::optional<std::vector<HeaderField>> fields;
  BodyFraming framing = BodyFraming::None;
  std::uint64_t content_length = 0;
  bool keep_alive = true;
  bool expects_continue = false;

  // Each modifier changes this copy and returns it by value, so calls chain on the temporaries
  // that accepts, waits and rejects return.
  Case request(std::string m, std::string t, HttpVersion v) {
    method = std::move(m), target = std::move(t), version = v;
    return *this;
  }
  Case with_fields(std::vector<HeaderField> f) {
    fields = std::move(f);
    return *this;
  }
  Case length(std::uint64_t n) {
    framing = BodyFraming::ContentLength, content_length = n;
    return *this;
  }
  // Sets only framing; content_length stays 0 and goes unchecked.
  Case chunked() {
    framing = BodyFraming::Chunked;
    return *this;
  }
  // Rows that never call this expect the connection to stay open.
  Case closes() {
    keep_alive = false;
    return *this;
  }
  Case continues() {
    expects_continue = true;
    return *this;
  }
  Case consuming(std::size_t n) {
    consumed = n;
    return *this;
  }
};

// Keeps failure messages readable when an input is tens of kilobytes long.
void PrintTo(const Case& c, std::ostream* out) {
  *out << c.name;
}

// Builds a row with only its kind and status set; the modifiers fill in the rest.
Case make_case(std::string name, std::string input, Kind kind, int status = 0) {
  Case c;
  c.name = std::move(name);
  c.input = std::move(input);
  c.kind = kind;
  c.status = status;
  return c;
}

Case accepts(std::string name, std::string input) {
  // The size is read before input is moved into make_case, because after the move input is left
  // valid but unspecified.
  std::size_t whole_input = input.size();
  return make_case(std::move(name), std::move(input), Kind::Complete).consuming(whole_input);
}

// Incomplete rows check only the kind.
Case waits(std::string name, std::string input) {
  return make_case(std::move(name), std::move(input), Kind::Incomplete);
}

// Error rows check only the kind and the status.
Case rejects(std::string name, std::string input, int status) {
  return make_case(std::move(name), std::move(input), Kind::Error, status);
}

std::string get_with_fields(std::string_view fields, std::string_view version = "HTTP/1.1") {
  // The fields text supplies each field's own CRLF, and the last append adds the empty line. For
  // example, get_with_fields("A: b\r\n") gives "GET / HTTP/1.1\r\nA: b\r\n\r\n".
  return "GET / "s.append(version).append("\r\n").append(fields).append("\r\n");
}

std::string target_of_length(std::size_t length) {
  // The result is exactly length bytes including the slash, so length must be at least 1. A length
  // of 65534 is the longest target accepted, and 65535 earns 414.
  return "/" + std::string(length - 1, 'a');
}

std::string numbered_fields(std::size_t count) {
  std::string fields;
  // Each field is one line ("X-0: v", "X-1: v" and so on); 100 such fields are accepted and a
  // 101st earns 431.
  for (std::size_t i = 0; i < count; ++i) fields += "X-" + std::to_string(i) + ": v\r\n";
  return fields;
}

std::string hex_name(std::string_view prefix, unsigned char byte) {
  char digits[3];
  // Two uppercase hex digits plus the terminator fill the 3-byte buffer. Prefix TargetByte with
  // byte 0x7F gives TargetByte7F, a valid and unique test name.
  std::snprintf(digits, sizeof digits, "%02X", byte);
  return std::string(prefix) + digits;
}

// Builds every row: accepted heads, heads still waiting, rejected heads, then one rejected row per
// byte a target may not hold. The limit rows fix which status wins. A malformed line before the
// 101st field gives 400, but once a 101st field line begins the answer is 431, even if that line
// or a later one is malformed. A 65535-byte target gives 414 only if the head ends with no 400 or
// 431 fault, which is why OverlongTargetBeforeEnd still waits; a bad Content-Length does not
// override that 414.
std::vector<Case> table() {
  // Used as a row of its own and after leading empty lines, which are skipped before the request
  // line; a bare CR among them earns 400 instead.
  const std::string simple = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  // Accepted rows show values trimmed of outer spaces and tabs but not inner ones, names kept as
  // sent, and CRLF and bare LF mixed freely. Content-Length may repeat, in a list or across
  // fields, only with one value; it may have leading zeros and may reach the largest 64-bit value.
  // chunked must appear once and last, and any Content-Length beside it, even a malformed one, is
  // ignored, though HTTP/1.0 refuses Transfer-Encoding. HTTP/1.1 closes on a whole close token,
  // HTTP/1.0 stays open only on a whole keep-alive token without close, and 100-continue counts
  // only in HTTP/1.1.
  std::vector<Case> cases = {
      // Request heads that are accepted.
      accepts("SimpleGet", simple)
          .request("GET", "/", HttpVersion::Http11)
          .with_fields({{"Host", "a"}}),
      accepts("NoFields", "GET /x HTTP/1.1\r\n\r\n").with_fields({}),
      accepts("LeadingEmptyLines", "\r\n\n\r\n" + simple).request("GET", "/", HttpVersion::Http11),
      accepts("LfOnlyLineEndings", "GET / HTTP/1.1\nHost: a\nB: c\n\n")
          .with_fields({{"Host", "a"}, {"B", "c"}}),
      accepts("LfThenCrLfEndsHead", "GET / HTTP/1.1\r\nHost: a\n\r\n"),
      accepts("CrLfThenLfEndsHead", "GET / HTTP/1.1\nHost: a\r\n\n"),
      accepts("ValuesTrimmedNamesAsSent",
              get_with_fields("X-Mixed-Case:  x  y \t\r\nEmpty:\r\nBlank: \t \r\nTab:\tv\r\n"
                              "Utf8: caf\xC3\xA9\r\nPunct: !\"#~\r\n"))
          .with_fields({{"X-Mixed-Case", "x  y"},
                        {"Empty", ""},
                        {"Blank", ""},
                        {"Tab", "v"},
                        {"Utf8", "caf\xC3\xA9"},
                        {"Punct", "!\"#~"}}),
      accepts("AllTokenCharactersInMethod", "X!#$%&'*+-.^_`|~09Z /a HTTP/1.1\r\n\r\n")
          .request("X!#$%&'*+-.^_`|~09Z", "/a", HttpVersion::Http11),
      accepts("OriginFormWithQuery", "GET /a/b?c=d&e=%20[x]@!$'()*+,;=: HTTP/1.1\r\n\r\n")
          .request("GET", "/a/b?c=d&e=%20[x]@!$'()*+,;=:", HttpVersion::Http11),
      accepts("AsteriskForm", "OPTIONS * HTTP/1.1\r\n\r\n")
          .request("OPTIONS", "*", HttpVersion::Http11),
      accepts("AbsoluteForm", "GET http://example.com:80/a?b HTTP/1.1\r\n\r\n")
          .request("GET", "http://example.com:80/a?b", HttpVersion::Http11),
      accepts("AbsoluteFormNoPath", "GET svn+ssh.1-x://h HTTP/1.1\r\n\r\n"),
      accepts("AuthorityForm", "CONNECT example.com:443 HTTP/1.1\r\n\r\n")
          .request("CONNECT", "example.com:443", HttpVersion::Http11),
      accepts("AuthorityFormIpLiteral", "CONNECT [::1]:8080 HTTP/1.1\r\n\r\n"),
      accepts("AuthorityFormAnyMethod", "GET 127.0.0.1:47890 HTTP/1.1\r\n\r\n"),
      accepts("AuthorityFormPercentEncoded", "CONNECT a%2Db:1 HTTP/1.1\r\n\r\n"),
      accepts("Http10", "GET / HTTP/1.0\r\n\r\n").request("GET", "/", HttpVersion::Http10).closes(),
      accepts("LongestTarget", "GET " + target_of_length(65534) + " HTTP/1.1\r\n\r\n"),
      accepts("MostFields", get_with_fields(numbered_fields(100))),

      // Lengths and codings of the body.
      accepts("ContentLength", get_with_fields("Content-Length: 5\r\n")).length(5),
      accepts("ContentLengthZero", get_with_fields("content-length: 0\r\n")).length(0),
      accepts("ContentLengthRepeatedInList", get_with_fields("Content-Length: 5 ,5\r\n")).length(5),
      accepts("ContentLengthRepeatedFields",
              get_with_fields("Content-Length: 42\r\nX: y\r\nCONTENT-LENGTH: 42\r\n"))
          .length(42),
      accepts("ContentLengthLeadingZeros", get_with_fields("Content-Length: 007\r\n")).length(7),
      accepts("ContentLengthLargest", get_with_fields("Content-Length: 18446744073709551615\r\n"))
          .length(18446744073709551615u),
      accepts("Chunked", get_with_fields("Transfer-Encoding: chunked\r\n")).chunked(),
      accepts("ChunkedAfterOtherCoding", get_with_fields("Transfer-Encoding: gzip, CHUNKED\r\n"))
          .chunked(),
      accepts("ChunkedInLaterField",
              get_with_fields("Transfer-Encoding: gzip\r\ntransfer-encoding: Chunked\r\n"))
          .chunked(),
      accepts("ChunkedIgnoresEmptyElements",
              get_with_fields("Transfer-Encoding: ,gzip,,chunked ,\r\n"))
          .chunked(),
      accepts("ChunkedOverridesContentLength",
              get_with_fields("Content-Length: 5\r\nTransfer-Encoding: chunked\r\n"))
          .chunked(),
      accepts("ChunkedOverridesBadContentLength",
              get_with_fields("Transfer-Encoding: chunked\r\nContent-Length: x\r\n"))
          .chunked(),

      // Whether the connection stays open, and 100-continue.
      accepts("Http11Close", get_with_fields("Connection: close\r\n")).closes(),
      accepts("Http11CloseInList", get_with_fields("Connection: Upgrade ,CLOSE\r\n")).closes(),
      accepts("Http11CloseInLaterField",
              get_with_fields("Connection: upgrade\r\nCONNECTION: close\r\n"))
          .closes(),
      accepts("Http11CloseIsWholeToken", get_with_fields("Connection: closed, unclose\r\n")),
      accepts("Http11KeepAlive", get_with_fields("Connection: keep-alive\r\n")),
      accepts("Http10KeepAlive", get_with_fields("Connection: Keep-Alive\r\n", "HTTP/1.0")),
      accepts("Http10KeepAliveInList",
              get_with_fields("Connection: x\r\nConnection: foo, keep-alive\r\n", "HTTP/1.0")),
      accepts("Http10KeepAliveIsWholeToken",
              get_with_fields("Connection: keep-alive-ish\r\n", "HTTP/1.0"))
          .closes(),
      accepts("Http10KeepAliveAndClose",
              get_with_fields("Connection: keep-alive, close\r\n", "HTTP/1.0"))
          .closes(),
      accepts("ExpectContinue", get_with_fields("Expect: 100-Continue \r\n")).continues(),
      accepts("ExpectOther", get_with_fields("Expect: 100-continue-x\r\n")),
      accepts("ExpectContinueIgnoredInHttp10",
              get_with_fields("Expect: 100-continue\r\n", "HTTP/1.0"))
          .closes(),

      // Only the first head is taken; what follows it belongs to the connection.
      accepts("PipelinedRequest", "GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n")
          .request("GET", "/a", HttpVersion::Http11)
          .consuming(19),
      accepts("BodyNotConsumed", "\nPOST / HTTP/1.1\nContent-Length: 3\n\nabc")
          .length(3)
          .consuming(36),
      accepts("GarbageAfterHead", "GET / HTTP/1.1\r\n\r\n\r\x01\x7F"s + "\0 x"s).consuming(18),

      // Not yet a whole head.
      waits("Empty", ""),
      waits("LoneCr", "\r"),
      waits("OnlyEmptyLines", "\r\n\n\r\n\n"),
      waits("PartialMethod", "\r\nGE"),
      waits("PartialTarget", "GET /ind"),
      waits("PartialVersion", "GET / HTTP/1."),
      waits("RequestLineWithoutLf", "GET / HTTP/1.1\r"),
      waits("RequestLineOnly", "GET / HTTP/1.1\r\n"),
      waits("PartialFieldName", "GET / HTTP/1.1\r\nHos"),
      waits("PartialFieldValue", "GET / HTTP/1.1\r\nHost: a"),
      waits("FieldWithoutLf", "GET / HTTP/1.1\r\nHost: a\r"),
      waits("NoEmptyLine", "GET / HTTP/1.1\r\nHost: a\r\n"),
      waits("EmptyLineWithoutLf", "GET / HTTP/1.1\r\nHost: a\r\n\r"),
      // Which of 414 and 431 an overlong target earns depends on fields yet to come.
      waits("OverlongTargetBeforeEnd", "GET " + target_of_length(65535) + " HTTP/1.1\r\n"),

      // The request line.
      rejects("BareCrBeforeRequest", "\r\rGET / HTTP/1.1\r\n\r\n", 400),
      rejects("EmptyMethod", " / HTTP/1.1\r\n\r\n", 400),
      rejects("SeparatorInMethod", "GE(T / HTTP/1.1\r\n\r\n", 400),
      rejects("NonAsciiInMethod", "G\xC3\x89T / HTTP/1.1\r\n\r\n", 400),
      rejects("TabAfterMethod", "GET\t/ HTTP/1.1\r\n\r\n", 400),
      rejects("TwoSpacesAfterMethod", "GET  / HTTP/1.1\r\n\r\n", 400),
      rejects("TwoSpacesAfterTarget", "GET /  HTTP/1.1\r\n\r\n", 400),
      rejects("SpaceAfterVersion", "GET / HTTP/1.1 \r\n\r\n", 400),
      rejects("MissingVersion", "GET /\r\n\r\n", 400),
      rejects("MissingTarget", "GET HTTP/1.1\r\n\r\n", 400),
      rejects("MethodOnly", "GET\r\n\r\n", 400),
      rejects("SpaceInTarget", "GET /a b HTTP/1.1\r\n\r\n", 400),
      rejects("BareCrInTarget", "GET /\r HTTP/1.1\r\n\r\n", 400),
      rejects("BareCrAfterVersion", "GET / HTTP/1.1\r\r\n\r\n", 400),
      rejects("RelativeTarget", "GET index.html HTTP/1.1\r\n\r\n", 400),
      rejects("QueryOnlyTarget", "GET ?a HTTP/1.1\r\n\r\n", 400),
      rejects("AsteriskWithMore", "OPTIONS *a HTTP/1.1\r\n\r\n", 400),
      rejects("SchemeWithoutSlashes", "GET http:/a HTTP/1.1\r\n\r\n", 400),
      rejects("SchemeWithoutAuthority", "GET http:///a HTTP/1.1\r\n\r\n", 400),
      rejects("SchemeOnly", "GET http:// HTTP/1.1\r\n\r\n", 400),
      rejects("SchemeStartsWithDigit", "GET 1http://a/ HTTP/1.1\r\n\r\n", 400),
      rejects("AuthorityWithoutPort", "CONNECT a: HTTP/1.1\r\n\r\n", 400),
      rejects("AuthorityWithoutHost", "CONNECT :443 HTTP/1.1\r\n\r\n", 400),
      rejects("AuthorityNonDigitPort", "CONNECT a:44x HTTP/1.1\r\n\r\n", 400),
      rejects("AuthorityWithPath", "CONNECT a:443/x HTTP/1.1\r\n\r\n", 400),
      rejects("AuthorityWithUserinfo", "CONNECT u@a:443 HTTP/1.1\r\n\r\n", 400),
      rejects("AuthorityBadPercent", "CONNECT a%2:443 HTTP/1.1\r\n\r\n", 400),
      rejects("AuthorityUnclosedIpLiteral", "CONNECT [::1:443 HTTP/1.1\r\n\r\n", 400),
      rejects("AuthorityIpLiteralWithoutPort", "CONNECT [::1] HTTP/1.1\r\n\r\n", 400),
      rejects("Version12", "GET / HTTP/1.2\r\n\r\n", 400),
      rejects("Version20", "GET / HTTP/2.0\r\n\r\n", 400),
      rejects("Version10Extra", "GET / HTTP/1.10\r\n\r\n", 400),
      rejects("VersionShort", "GET / HTTP/1\r\n\r\n", 400),
      rejects("VersionLowerCase", "GET / http/1.1\r\n\r\n", 400),
      rejects("Http2Preface", std::string(HTTP2_PREFACE), 400),

      // Field lines.
      rejects("SpaceBeforeColon", get_with_fields("Host : a\r\n"), 400),
      rejects("TabBeforeColon", get_with_fields("Host\t: a\r\n"), 400),
      rejects("NoColon", get_with_fields("Host a\r\n"), 400),
      rejects("EmptyName", get_with_fields(": a\r\n"), 400),
      rejects("SeparatorInName", get_with_fields("Ho(st: a\r\n"), 400),
      rejects("NonAsciiInName", get_with_fields("H\xC3\xB6: a\r\n"), 400),
      rejects("FoldedWithSpace", get_with_fields("A: b\r\n c\r\n"), 400),
      rejects("FoldedWithTab", get_with_fields("A: b\r\n\tc\r\n"), 400),
      rejects("FoldedFirstLine", get_with_fields(" A: b\r\n"), 400),
      rejects("NulInValue", get_with_fields("A: b\0c\r\n"s), 400),
      rejects("DelInValue", get_with_fields("A: b\x7F\r\n"), 400),
      rejects("ControlInValue",
              get_with_fields("A: \x01"
                              "b\r\n"),
              400),
      rejects("BareCrInValue", get_with_fields("A: b\rc\r\n"), 400),
      rejects("BareCrAtEndOfValue", get_with_fields("A: b\r\r\n"), 400),
      rejects("BareCrInEmptyLine", "GET / HTTP/1.1\r\n\rX\r\n\r\n", 400),

      // Limits, and which fault is reported when there are several.
      rejects("OverlongTarget", "GET " + target_of_length(65535) + " HTTP/1.1\r\n\r\n", 414),
      rejects("TooManyFields", get_with_fields(numbered_fields(101)), 431),
      rejects("TooManyFieldsBeforeBadField",
              get_with_fields(numbered_fields(101) + "Bad Field\r\n"), 431),
      rejects("TooManyFieldsLastMalformed", get_with_fields(numbered_fields(100) + "Bad Field\r\n"),
              431),
      rejects("BadFieldBeforeTooMany", get_with_fields("Bad Field\r\n" + numbered_fields(101)),
              400),
      rejects("TooManyFieldsBeforeEndOfHead", "GET / HTTP/1.1\r\n" + numbered_fields(101), 431),
      rejects("TooManyFieldsWinsOverOverlongTarget",
              "GET " + target_of_length(65535) + " HTTP/1.1\r\n" + numbered_fields(101) + "\r\n",
              431),
      rejects("BadMethodWinsOverOverlongTarget",
              "GE@T " + target_of_length(65535) + " HTTP/1.1\r\n\r\n", 400),
      rejects("BadFieldWinsOverOverlongTarget",
              "GET " + target_of_length(65535) + " HTTP/1.1\r\nA : b\r\n\r\n", 400),
      rejects("OverlongTargetWinsOverBadLength",
              "GET " + target_of_length(65535) + " HTTP/1.1\r\nContent-Length: x\r\n\r\n", 414),
      rejects("TooManyFieldsWinsOverChunkedInHttp10",
              get_with_fields("Transfer-Encoding: chunked\r\n" + numbered_fields(100), "HTTP/1.0"),
              431),

      // Lengths and codings that leave the end of the body unknown.
      rejects("ContentLengthNotNumber", get_with_fields("Content-Length: abc\r\n"), 400),
      rejects("ContentLengthEmpty", get_with_fields("Content-Length:\r\n"), 400),
      rejects("ContentLengthNegative", get_with_fields("Content-Length: -1\r\n"), 400),
      rejects("ContentLengthPlus", get_with_fields("Content-Length: +5\r\n"), 400),
      rejects("ContentLengthInnerSpace", get_with_fields("Content-Length: 1 0\r\n"), 400),
      rejects("ContentLengthHex", get_with_fields("Content-Length: 0x10\r\n"), 400),
      rejects("ContentLengthDecimal", get_with_fields("Content-Length: 5.0\r\n"), 400),
      rejects("ContentLengthEmptyElement", get_with_fields("Content-Length: 5,\r\n"), 400),
      rejects("ContentLengthConflictingList", get_with_fields("Content-Length: 5, 6\r\n"), 400),
      rejects("ContentLengthConflictingFields",
              get_with_fields("Content-Length: 5\r\nContent-Length: 6\r\n"), 400),
      rejects("ContentLengthOneBadField",
              get_with_fields("Content-Length: 5\r\nContent-Length: 5x\r\n"), 400),
      rejects("ContentLengthOverflow", get_with_fields("Content-Length: 18446744073709551616\r\n"),
              400),
      rejects("ContentLengthFarOverflow",
              get_with_fields("Content-Length: 99999999999999999999999\r\n"), 400),
      rejects("ChunkedNotLast", get_with_fields("Transfer-Encoding: chunked, gzip\r\n"), 400),
      rejects("ChunkedNotLastAcrossFields",
              get_with_fields("Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n"), 400),
      rejects("ChunkedTwice", get_with_fields("Transfer-Encoding: chunked, chunked\r\n"), 400),
      rejects("ChunkedTwiceAcrossFields",
              get_with_fields("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"), 400),
      rejects("CodingWithoutChunked", get_with_fields("Transfer-Encoding: gzip\r\n"), 400),
      rejects("CodingEmpty", get_with_fields("Transfer-Encoding: \r\n"), 400),
      rejects("CodingChunkedLookalike", get_with_fields("Transfer-Encoding: chunked2\r\n"), 400),
      rejects("CodingInHttp10", get_with_fields("Transfer-Encoding: chunked\r\n", "HTTP/1.0"), 400),
      rejects("CodingInHttp10WithLength",
              get_with_fields("Transfer-Encoding: chunked\r\nContent-Length: 1\r\n", "HTTP/1.0"),
              400),

      // Faults already certain before the head is complete.
      rejects("EarlyBadMethod", "GE(", 400),
      rejects("EarlyCrInMethod", "GE\r", 400),
      rejects("EarlyBadTarget", "GET /a\x01", 400),
      rejects("EarlyBadTargetForm", "GET a ", 400),
      rejects("EarlyBadVersion", "GET / HTTP/2", 400),
      rejects("EarlyVersionTooLong", "GET / HTTP/1.1 ", 400),
      rejects("EarlyBareCrAfterVersion", "GET / HTTP/1.1\rX", 400),
      rejects("EarlyNameWithSpace", "GET / HTTP/1.1\r\nHost ", 400),
      rejects("EarlyNameWithoutColon", "GET / HTTP/1.1\r\nHost\r", 400),
      rejects("EarlyFolded", "GET / HTTP/1.1\r\nA: b\r\n c", 400),
      rejects("EarlyBadValue", "GET / HTTP/1.1\r\nA: b\x7F", 400),
      rejects("EarlyTooManyFields", "GET / HTTP/1.1\r\n" + numbered_fields(100) + "X", 431),
      rejects("EarlyBadLengthBeforeLastLf", "GET / HTTP/1.1\r\nContent-Length: x\r\n\r", 400),
  };

  // Every byte a target may not hold, whatever its position.
  for (unsigned byte : {0x00u, 0x09u, 0x0Bu, 0x1Fu, 0x22u, 0x3Cu, 0x3Eu, 0x5Cu, 0x5Eu, 0x60u, 0x7Bu,
                        0x7Cu, 0x7Du, 0x7Fu, 0x80u, 0xFFu}) {
    // Appending after "/a" keeps the rest a valid origin-form target, so the one byte alone
    // decides the 400.
    std::string target = "/a";
    target.push_back(static_cast<char>(byte));
    // The raw byte cannot appear in a test name, so the row is named by its hex value.
    cases.push_back(rejects(hex_name("TargetByte", static_cast<unsigned char>(byte)),
                            "GET " + target + " HTTP/1.1\r\n\r\n", 400));
  }
  return cases;
}

// Compares two results field by field, with headers compared by count only. The kind is asserted
// first, and that ASSERT returns only from this helper, so callers check HasFailure to stop.
void expect_same_result(const ParseResult& actual, const ParseResult& expected) {
  ASSERT_EQ(actual.kind, expected.kind);
  EXPECT_EQ(actual.status, expected.status);
  EXPECT_EQ(actual.consumed, expected.consumed);
  EXPECT_EQ(actual.head.method, expected.head.method);
  EXPECT_EQ(actual.head.target, expected.head.target);
  EXPECT_EQ(actual.head.headers.size(), expected.head.headers.size());
  EXPECT_EQ(actual.head.framing, expected.head.framing);
  EXPECT_EQ(actual.head.content_length, expected.head.content_length);
  EXPECT_EQ(actual.head.keep_alive, expected.head.keep_alive);
  EXPECT_EQ(actual.head.expects_continue, expected.head.expects_continue);
}

// Runs each table row as its own parameterized test.
class RequestHeadTable : public testing::TestWithParam<Case> {};

// Error rows check just the status, and Incomplete rows nothing beyond the kind; only Complete
// rows reach the head checks below.
TEST_P(RequestHeadTable, ParsesAsExpected) {
  const Case& c = GetParam();
  ParseResult result = parse_request_head(c.input);
  ASSERT_EQ(result.kind, c.kind);
  if (c.kind == Kind::Error) {
    EXPECT_EQ(result.status, c.status);
    return;
  }
  if (c.kind == Kind::Incomplete) return;

  const RequestHead& head = result.head;
  // consumed is always checked, so rows with bytes after the head must set it with consuming.
  EXPECT_EQ(result.consumed, c.consumed);
  if (c.method) {
    EXPECT_EQ(head.method, *c.method);
  }
  if (c.target) {
    EXPECT_EQ(head.target, *c.target);
  }
  if (c.version) {
    EXPECT_EQ(head.version, *c.version);
  }
  if (c.fields) {
    // Asserted so that the loop below never indexes past the shorter list.
    ASSERT_EQ(head.headers.size(), c.fields->size());
    for (std::size_t i = 0; i < head.headers.size(); ++i) {
      EXPECT_EQ(head.headers[i].name, (*c.fields)[i].name) << "field " << i;
      EXPECT_EQ(head.headers[i].value, (*c.fields)[i].value) << "field " << i;
    }
  }
  EXPECT_EQ(head.framing, c.framing);
  // content_length is compared only when a length frames the body; other rows leave it unchecked.
  if (c.framing == BodyFraming::ContentLength) {
    EXPECT_EQ(head.content_length, c.content_length);
  }
  EXPECT_EQ(head.keep_alive, c.keep_alive);
  EXPECT_EQ(head.expects_continue, c.expects_continue);
}

// The connection calls again as bytes arrive, so every shorter buffer must either still be
// waiting or already give the answer the full buffer gives; an early answer may not differ.
TEST_P(RequestHeadTable, ShorterBuffersWaitOrAgree) {
  const Case& c = GetParam();
  // The full-buffer answer that every early answer must equal.
  ParseResult full = parse_request_head(c.input);
  std::string_view input = c.input;
  // Long inputs are sampled: every length near the ends, and a spread in between.
  for (std::size_t length = 0; length < input.size(); ++length) {
    // Inputs over 4096 bytes keep lengths up to 512, lengths within 64 of the end, and multiples
    // of 997. For 10000 bytes that is 0–512, 997, 1994, …, 8973 and 9936–9999, instead of ten
    // thousand parses of long prefixes.
    if (input.size() > 4096 && length > 512 && length + 64 < input.size() && length % 997 != 0) {
      continue;
    }
    // The loop bound excludes the full length itself; length 0 parses an empty buffer, which
    // waits.
    ParseResult partial = parse_request_head(input.substr(0, length));
    if (partial.kind == Kind::Incomplete) continue;
    SCOPED_TRACE("first " + std::to_string(length) + " bytes");
    expect_same_result(partial, full);
    // HasFailure covers the whole test, so the first disagreeing prefix ends the loop instead of
    // every later prefix reporting the same fault.
    if (testing::Test::HasFailure()) return;
  }
}

// Whatever arrives after a complete head is left for later.
TEST_P(RequestHeadTable, LaterBytesDoNotChangeCompleteHead) {
  const Case& c = GetParam();
  ParseResult full = parse_request_head(c.input);
  // Waiting or failing rows have no head to keep, so only Complete rows are extended.
  if (full.kind != Kind::Complete) return;
  // The tails are another request, control bytes including a NUL kept by the s suffix, and a line
  // starting with a space. The head, consumed included, must stay as it was, so parsing stops at
  // the empty line.
  for (const std::string& tail : {"GET /next HTTP/1.1\r\n\r\n"s, "\0\r\x7F"s, " x\r\n"s}) {
    ParseResult longer = parse_request_head(c.input + tail);
    // PrintToString shows the tail's bytes escaped in the failure trace.
    SCOPED_TRACE(testing::PrintToString(tail));
    expect_same_result(longer, full);
  }
}

// Rows are named by Case.name, which gtest needs to be unique and made of letters, digits and
// underscores; the generated TargetByte names keep to that.
INSTANTIATE_TEST_SUITE_P(Cases, RequestHeadTable, testing::ValuesIn(table()),
                         [](const testing::TestParamInfo<Case>& param_info) {
                           return param_info.param.name;
                         });

TEST(RequestHeadFindHeader, MatchesWholeNameWithoutRegardToCase) {
  // Two of the fields differ only in case, and one has an empty value.
  ParseResult result = parse_request_head(
      "GET / HTTP/1.1\r\nContent-Type: text/plain\r\nX-Dup: first\r\nx-dup: second\r\n"
      "Empty:\r\n\r\n");
  ASSERT_EQ(result.kind, Kind::Complete);
  const RequestHead& head = result.head;

  struct Lookup {
    std::string_view name;
    const char* value;  // nullptr: no such field
  };
  // Lookups ignore case but need the whole name. A duplicate gives the first field's value, and an
  // empty value is found as an empty string. Prefixes, longer names, absent names and the empty
  // name give null.
  for (const Lookup& lookup : std::vector<Lookup>{{"content-type", "text/plain"},
                                                  {"CONTENT-TYPE", "text/plain"},
                                                  {"x-DUP", "first"},
                                                  {"empty", ""},
                                                  {"Content-Typ", nullptr},
                                                  {"Content-Type2", nullptr},
                                                  {"Host", nullptr},
                                                  {"", nullptr}}) {
    SCOPED_TRACE(lookup.name);
    // find_header returns a pointer into head, or null when no field matches.
    const std::string* found = head.find_header(lookup.name);
    if (lookup.value == nullptr) {
      EXPECT_EQ(found, nullptr);
    } else {
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(*found, lookup.value);
    }
  }
}

}  // namespace
}  // namespace service::hub
