/*
 * Tests decode_start_params as tables of cases, each decoded from its raw bytes: an accepted body
 * must give exactly the expected path and arg, and a refused one the expected refusal text,
 * position included. Cases are built with accepts or refuses and run through check_all. The tables
 * cover the object and two-element array forms, every syntax fault, how a wrongly typed value is
 * described, line and column counting, skipping of unknown values, and nesting a million levels
 * deep.
 */
#include "service/hub/start_params.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace service::hub {
namespace {

using namespace std::string_literals;

const std::string CONTROL_CHARACTER =
    "control character (\\u0000-\\u001F) found while parsing a string";

// One body and what must come of it: the record when `error` is empty, else that message.
struct Case {
  // Raw bytes given to the decoder; bodies that must carry a NUL use the s suffix so the byte is
  // not cut off at construction.
  std::string body;
  // Compared whole, including the trailing "at line L column C", so any shift in the reported
  // position fails the case.
  std::string error;
  // Defaulted so refuses can initialise only body and error; never read for a refusing case.
  std::string path = {};
  std::string arg = {};
};

// The empty error is what check_all takes as the sign of an accepting case.
Case accepts(std::string body, std::string path, std::string arg) {
  return {std::move(body), "", std::move(path), std::move(arg)};
}

// A refusing case must carry a non-empty error, or check_all would read it as an accept expecting
// empty path and arg.
Case refuses(std::string body, std::string error) {
  return {std::move(body), std::move(error)};
}

// A record whose first member, under an unknown key, has `value` for its value.
std::string with_unknown(const std::string& value) {
  // With "1" this gives {"x":1,"path":"a","arg":"b"}, so the value starts at column 6:
  // with_unknown("}") is refused at column 6 and the second byte of "01" at column 7.
  return R"({"x":)" + value + R"(,"path":"a","arg":"b"})";
}

void check_all(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // The body is cut to 200 bytes for the trace because the depth cases pass bodies of millions
    // of bytes.
    SCOPED_TRACE("body: " + testing::PrintToString(c.body.substr(0, 200)));
    auto result = decode_start_params(c.body);
    if (c.error.empty()) {
      // ASSERT returns from check_all itself, so one wrongly refused body ends the rest of that
      // table; value() is only read after ok() holds.
      ASSERT_TRUE(result.ok()) << result.error();
      EXPECT_EQ(result.value().path, c.path);
      EXPECT_EQ(result.value().arg, c.arg);
    } else {
      // Stops before error() is read on a result that succeeded.
      ASSERT_FALSE(result.ok()) << "accepted";
      EXPECT_EQ(result.error(), c.error);
    }
  }
}

// Accepted bodies vary key order, whitespace around every token, empty strings, escaped key names
// and ignored keys; the s suffix keeps the decoded NUL in the expected arg.
TEST(StartParamsTest, ReadsBothFormsAndDecodesStrings) {
  check_all({
      accepts(R"({"path":"a","arg":"b"})", "a", "b"),
      accepts(R"(["a","b"])", "a", "b"),
      accepts(R"({"arg":"b","path":"a"})", "a", "b"),
      accepts(" \t\r\n{ \"path\" : \"a\" , \"arg\" : \"b\" } \n\t\r ", "a", "b"),
      accepts(R"({"path":"","arg":""})", "", ""),
      // Keys match after unescaping; other keys, whatever their values, are dropped.
      accepts(R"({"p\u0061th":"a","\u0061rg":"b"})", "a", "b"),
      accepts(R"({"path":"a","arg":"b","extra":[1,{"x":null}]})", "a", "b"),
      accepts(R"({"Path":1,"path ":[],"ARG":{},"path":"a","arg":"b","":true})", "a", "b"),
      // Every escape, a surrogate pair, raw UTF-8 and an escaped NUL, decoded as they stand.
      accepts(R"(["\"\\\/\b\f\n\r\t","\u00e9\uD83D\uDE00\u0000é😀"])", "\"\\/\b\f\n\r\t",
              "\u00e9\U0001F600\0\u00e9\U0001F600"s),
      accepts("[\"\xef\xbf\xbf\xf4\x8f\xbf\xbf\",\"\x7f\"]", "\xef\xbf\xbf\xf4\x8f\xbf\xbf",
              "\x7f"),
  });
}

// The edge cases a client can meet first, with the texts it sees.
TEST(StartParamsTest, RefusesRecordShapes) {
  // A fault is placed at the byte where it was found: a missing field at the closing brace, as in
  // {"path":"a"} at column 12, a duplicate at the closing quote of the repeated key, column 28 in
  // the first duplicate case, and an empty body at column 0, before any byte of its line.
  check_all({
      refuses("", "EOF while parsing a value at line 1 column 0"),
      refuses(" \n ", "EOF while parsing a value at line 2 column 1"),
      refuses("{}", "missing field `path` at line 1 column 2"),
      refuses(R"({"path":"a"})", "missing field `arg` at line 1 column 12"),
      refuses(R"({"arg":"b"})", "missing field `path` at line 1 column 11"),
      refuses(R"({"Path":"a","arg":"b"})", "missing field `path` at line 1 column 22"),
      refuses("{\n}", "missing field `path` at line 2 column 1"),
      refuses(R"({"path":"a","arg":"b","path":"c"})", "duplicate field `path` at line 1 column 28"),
      refuses(R"({"arg":"a","arg":5})", "duplicate field `arg` at line 1 column 16"),
      // The repeated key is refused before its colon: whatever follows is not read.
      refuses("{\"path\":\"a\",\"path\" \n x", "duplicate field `path` at line 2 column 1"),
      refuses(R"({"path":"a","path")", "duplicate field `path` at line 1 column 18"),
      refuses(R"({"path":"a","path"  })", "duplicate field `path` at line 1 column 21"),
      refuses("[]",
              "invalid length 0, expected struct StartParams with 2 elements at line 1 column 2"),
      refuses("[ \"a\" \n ]",
              "invalid length 1, expected struct StartParams with 2 elements at line 2 column 2"),
      refuses(R"(["a"])",
              "invalid length 1, expected struct StartParams with 2 elements at line 1 column 5"),
      refuses(R"(["a","b","c"])", "trailing characters at line 1 column 10"),
      refuses(R"(["a","b" "c"])", "trailing characters at line 1 column 10"),
      refuses(R"(["a","b",)", "trailing characters at line 1 column 9"),
      refuses(R"(["a","b",])", "trailing comma at line 1 column 10"),
      refuses(R"({"path":"a","arg":"b"} x)", "trailing characters at line 1 column 24"),
      refuses(R"({"path":"a","arg":"b"}})", "trailing characters at line 1 column 23"),
      refuses(R"(["a","b"]])", "trailing characters at line 1 column 10"),
      refuses(R"({"path":"a","arg":"b",})", "trailing comma at line 1 column 23"),
      refuses(R"({"path":"a",})", "trailing comma at line 1 column 13"),
      refuses(R"(["a",])", "trailing comma at line 1 column 6"),
      refuses("null", "invalid type: null, expected struct StartParams at line 1 column 4"),
      // The first fault wins: a bad field value is reported before the missing field.
      refuses(R"({"path":5})", "invalid type: integer `5`, expected a string at line 1 column 9"),
  });
}

// An input that ends early is reported at its last byte, so {"path" is at column 7, its closing
// quote; a number out of range is reported at its last digit, as 1e400 at column 5.
TEST(StartParamsTest, RefusesSyntaxFaults) {
  // A leading byte-order mark is not skipped and counts as an unexpected first byte; faults in raw
  // UTF-8 are reported at the closing quote, as in the xff case at column 4.
  check_all({
      refuses("[", "EOF while parsing a list at line 1 column 1"),
      refuses(R"(["a")", "EOF while parsing a list at line 1 column 4"),
      refuses(R"(["a","b")", "EOF while parsing a list at line 1 column 8"),
      refuses("{", "EOF while parsing an object at line 1 column 1"),
      refuses(R"({"path")", "EOF while parsing an object at line 1 column 7"),
      refuses(R"({"path":"a")", "EOF while parsing an object at line 1 column 11"),
      refuses(R"({"path":"a)", "EOF while parsing a string at line 1 column 10"),
      refuses(R"({"pa)", "EOF while parsing a string at line 1 column 4"),
      refuses(R"(["a\)", "EOF while parsing a string at line 1 column 4"),
      refuses(R"(["\u12)", "EOF while parsing a string at line 1 column 6"),
      refuses(R"(["\uD800)", "EOF while parsing a string at line 1 column 8"),
      refuses(R"(["\uD800\)", "EOF while parsing a string at line 1 column 9"),
      refuses(R"({"path":)", "EOF while parsing a value at line 1 column 8"),
      refuses(R"(["a",)", "EOF while parsing a value at line 1 column 5"),
      refuses(R"({"path":"a",)", "EOF while parsing a value at line 1 column 12"),
      refuses("nul", "EOF while parsing a value at line 1 column 3"),
      refuses(R"({"path":tr)", "EOF while parsing a value at line 1 column 10"),
      refuses(R"({"path" 1)", "expected `:` at line 1 column 9"),
      refuses(R"({"x"})", "expected `:` at line 1 column 5"),
      refuses(R"(["a" "b"])", "expected `,` or `]` at line 1 column 6"),
      refuses(R"(["a"})", "expected `,` or `]` at line 1 column 5"),
      refuses(R"({"path":"a" "arg":"b"})", "expected `,` or `}` at line 1 column 13"),
      refuses(R"({"path":"a"])", "expected `,` or `}` at line 1 column 12"),
      refuses("nulx", "expected ident at line 1 column 4"),
      refuses("tRue", "expected ident at line 1 column 2"),
      refuses(R"({"path":fals})", "expected ident at line 1 column 13"),
      refuses("x", "expected value at line 1 column 1"),
      refuses("  ]", "expected value at line 1 column 3"),
      refuses(R"({"path":x})", "expected value at line 1 column 9"),
      refuses(R"(["a",,"b"])", "expected value at line 1 column 6"),
      refuses("[,", "expected value at line 1 column 2"),
      refuses(R"({"path":})", "expected value at line 1 column 9"),
      refuses("\xef\xbb\xbf[\"a\",\"b\"]", "expected value at line 1 column 1"),
      refuses(R"(["\x"])", "invalid escape at line 1 column 4"),
      refuses(R"(["\U0041"])", "invalid escape at line 1 column 4"),
      refuses(R"(["\u12G4"])", "invalid escape at line 1 column 8"),
      refuses(R"(["\u00e"])", "invalid escape at line 1 column 8"),
      refuses("01", "invalid number at line 1 column 2"),
      refuses("-01", "invalid number at line 1 column 3"),
      refuses(R"({"path":00})", "invalid number at line 1 column 10"),
      refuses("-x", "invalid number at line 1 column 2"),
      refuses("1.x", "invalid number at line 1 column 3"),
      refuses("1.e5", "invalid number at line 1 column 3"),
      refuses("1ex", "invalid number at line 1 column 3"),
      refuses("1e+-1", "invalid number at line 1 column 4"),
      // Cut short where its digits must start, a number is a value that ended early.
      refuses("-", "EOF while parsing a value at line 1 column 1"),
      refuses("1.", "EOF while parsing a value at line 1 column 2"),
      refuses("1e", "EOF while parsing a value at line 1 column 2"),
      refuses(R"(["a",1e-)", "EOF while parsing a value at line 1 column 8"),
      refuses("1e400", "number out of range at line 1 column 5"),
      refuses("-1e400", "number out of range at line 1 column 6"),
      refuses(R"({"path":1.8e308})", "number out of range at line 1 column 15"),
      refuses("[18446744073709551616e292]", "number out of range at line 1 column 25"),
      // An exponent past 32 bits is refused as soon as it gets there.
      refuses("1e99999999999", "number out of range at line 1 column 12"),
      refuses("[\"\xff\"]", "invalid unicode code point at line 1 column 4"),
      refuses("[\"a\xc3(b\"]", "invalid unicode code point at line 1 column 7"),
      refuses("[\"\xc0\xaf\"]", "invalid unicode code point at line 1 column 5"),
      refuses("[\"\xed\xa0\x80\"]", "invalid unicode code point at line 1 column 6"),
      refuses("[\"\xf4\x90\x80\x80\"]", "invalid unicode code point at line 1 column 7"),
      refuses("[\"\xe2\x82\"]", "invalid unicode code point at line 1 column 5"),
      refuses("[\"\xc3\\u00a9\"]", "invalid unicode code point at line 1 column 10"),
      refuses("{\"p\xe1th\":\"a\"}", "invalid unicode code point at line 1 column 7"),
      // Bytes are judged once the string is whole, so a fault further in comes first.
      refuses("[\"\xff\x01\"]", CONTROL_CHARACTER + " at line 1 column 4"),
      refuses("[\"\xff", "EOF while parsing a string at line 1 column 3"),
      refuses("[\"a\nb\"]", CONTROL_CHARACTER + " at line 2 column 0"),
      refuses("[\"\x1f\"]", CONTROL_CHARACTER + " at line 1 column 3"),
      refuses("[\"\0\"]"s, CONTROL_CHARACTER + " at line 1 column 3"),
      refuses("{1:2}", "key must be a string at line 1 column 2"),
      refuses("{,}", "key must be a string at line 1 column 2"),
      refuses(R"({"path":"a",1})", "key must be a string at line 1 column 13"),
      refuses(R"(["\uDC00"])", "lone leading surrogate in hex escape at line 1 column 8"),
      refuses(R"(["\uD800\u0041"])", "lone leading surrogate in hex escape at line 1 column 14"),
      refuses(R"(["\uDBFF\uDBFF"])", "lone leading surrogate in hex escape at line 1 column 14"),
      refuses(R"(["\uD800"])", "unexpected end of hex escape at line 1 column 9"),
      refuses(R"(["\uD800\n"])", "unexpected end of hex escape at line 1 column 10"),
      refuses(R"(["\uD800x\uDC00"])", "unexpected end of hex escape at line 1 column 9"),
      refuses(R"(["\uD800\uDC0"])", "invalid escape at line 1 column 14"),
  });
}

// What was found where the record or a string was wanted, each value read whole first.
TEST(StartParamsTest, DescribesWhatWasFound) {
  // Suffix for a value found where the whole record was wanted; each case appends only the column.
  const std::string record = ", expected struct StartParams at line 1 column ";
  // Suffix for a value found where path or arg was wanted, inside the array or after a key.
  const std::string text = ", expected a string at line 1 column ";
  // Integers that fit in 64 bits, unsigned or signed, are quoted as written, so
  // 18446744073709551616 and -9223372036854775809 become floating point; floats print in plain
  // form with .0 when whole, up to 1e15 and down to 0.00001, and in exponent form past that, as
  // 1e16 and 1e-6; -0 and underflow give -0.0 and 0.0; the column is the value's last byte.
  check_all({
      refuses("true", "invalid type: boolean `true`" + record + "4"),
      refuses(" false ", "invalid type: boolean `false`" + record + "6"),
      refuses("[null]", "invalid type: null" + text + "5"),
      refuses("0", "invalid type: integer `0`" + record + "1"),
      refuses("-12", "invalid type: integer `-12`" + record + "3"),
      refuses("[18446744073709551615]",
              "invalid type: integer `18446744073709551615`" + text + "21"),
      refuses("-9223372036854775808",
              "invalid type: integer `-9223372036854775808`" + record + "20"),
      refuses("18446744073709551616",
              "invalid type: floating point `1.8446744073709552e19`" + record + "20"),
      refuses("-9223372036854775809",
              "invalid type: floating point `-9.223372036854776e18`" + record + "20"),
      refuses("-0", "invalid type: floating point `-0.0`" + record + "2"),
      refuses("0.0", "invalid type: floating point `0.0`" + record + "3"),
      refuses("1.0", "invalid type: floating point `1.0`" + record + "3"),
      refuses("1e300", "invalid type: floating point `1e300`" + record + "5"),
      refuses("0.1", "invalid type: floating point `0.1`" + record + "3"),
      refuses("1.5e-7", "invalid type: floating point `1.5e-7`" + record + "6"),
      refuses("2.5E+3", "invalid type: floating point `2500.0`" + record + "6"),
      refuses("-1.25e-2", "invalid type: floating point `-0.0125`" + record + "8"),
      refuses("0.00001", "invalid type: floating point `0.00001`" + record + "7"),
      refuses("0.000001", "invalid type: floating point `1e-6`" + record + "8"),
      refuses("1e15", "invalid type: floating point `1000000000000000.0`" + record + "4"),
      refuses("1e16", "invalid type: floating point `1e16`" + record + "4"),
      refuses("123456e10", "invalid type: floating point `1234560000000000.0`" + record + "9"),
      refuses("12.5e20", "invalid type: floating point `1.25e21`" + record + "7"),
      refuses("5e-324", "invalid type: floating point `5e-324`" + record + "6"),
      refuses("1e-400", "invalid type: floating point `0.0`" + record + "6"),
      refuses("-0e99999999999", "invalid type: floating point `-0.0`" + record + "14"),
      refuses("1e-99999999999", "invalid type: floating point `0.0`" + record + "14"),
      refuses("3.14159265358979323846264338327950288",
              "invalid type: floating point `3.141592653589793`" + record + "37"),
      refuses("100000000000000000000000", "invalid type: floating point `1e23`" + record + "24"),
      refuses(R"("a")", "invalid type: string \"a\"" + record + "3"),
      refuses(
          R"("q\"b\\s/\t\r\n\u0000\u0001\u001f\u007f\u0085\u00a0é'")",
          "invalid type: string \"q\\\"b\\\\s/\\t\\r\\n\\0\\u{1}\\u{1f}\\u{7f}\\u{85}\u00a0é'\"" +
              record + "55"),
      // Arrays and objects are named at their opening bracket, unread.
      refuses(R"({"path": [1,2]})", "invalid type: sequence" + text + "9"),
      refuses(R"(["a", {"x":)", "invalid type: map" + text + "6"),
      refuses("[[[[[[", "invalid type: sequence" + text + "1"),
      // Numbers are read no further than their own end.
      refuses(R"({"path":1.5.3})", "invalid type: floating point `1.5`" + text + "11"),
      refuses("1x", "invalid type: integer `1`" + record + "1"),
  });
}

// Only the \n byte starts a new line and every other byte, \r and each UTF-8 byte included, is one
// column: the two é in ["éé" x take two bytes each, putting x at column 9.
TEST(StartParamsTest, CountsLinesAndColumnsInBytes) {
  check_all({
      refuses("\n\n  x", "expected value at line 3 column 3"),
      refuses("{\r\n\"path\"\r\n1", "expected `:` at line 3 column 1"),
      refuses("[\n\"a\"\n]",
              "invalid length 1, expected struct StartParams with 2 elements at line 3 column 1"),
      refuses("[\"\xc3\xa9\xc3\xa9\" x", "expected `,` or `]` at line 1 column 9"),
      refuses("[\"a\"\n", "EOF while parsing a list at line 2 column 0"),
      refuses("{\"path\":\n  [", "invalid type: sequence, expected a string at line 2 column 2"),
      refuses("\n{\"path\":\"a\",\"arg\":\"b\"}\n\n x", "trailing characters at line 4 column 2"),
  });
}

// Values of unknown keys are checked for syntax only, at any depth.
TEST(StartParamsTest, SkipsUnknownValues) {
  // Unknown values are checked only for syntax and never decoded, so huge numbers, lone surrogates
  // and bad UTF-8 pass. Their faults are worded differently from those of decoded values: a number
  // cut short is an invalid number here but an early end elsewhere, a trailing comma is an
  // expected value or a key that must be a string rather than a trailing comma, and positions
  // count from the start of the whole body.
  check_all({
      accepts(with_unknown(R"([1,-2.5e+3,0,-0.0,1E-2,true,false,null,"s",[],{},{"a":[{}]}])"), "a",
              "b"),
      accepts(with_unknown(" [ 1 , { \"k\" : [ ] } ] "), "a", "b"),
      // Not decoded, so neither range, surrogate pairing nor UTF-8 applies.
      accepts(with_unknown("1e400"), "a", "b"),
      accepts(with_unknown("123456789012345678901234567890e999999999999"), "a", "b"),
      accepts(with_unknown(R"("\uDC00\uD800x")"), "a", "b"),
      accepts(with_unknown("\"\xff\xc0\""), "a", "b"),
      accepts(with_unknown("{\"\xff\":\"\\uDEAD\"}"), "a", "b"),
      refuses(with_unknown("[1,2}"), "expected `,` or `]` at line 1 column 10"),
      refuses(R"({"x":[)", "EOF while parsing a list at line 1 column 6"),
      refuses(R"({"x":[1,)", "EOF while parsing a value at line 1 column 8"),
      refuses(R"({"x":{)", "EOF while parsing an object at line 1 column 6"),
      refuses(R"({"x":{"a")", "EOF while parsing an object at line 1 column 9"),
      refuses(R"({"x":{"a":1,)", "EOF while parsing an object at line 1 column 12"),
      refuses(R"({"x":"ab)", "EOF while parsing a string at line 1 column 8"),
      refuses(R"({"x":"\u00)", "EOF while parsing a string at line 1 column 10"),
      refuses(R"({"x")", "EOF while parsing an object at line 1 column 4"),
      refuses(R"({"x":)", "EOF while parsing a value at line 1 column 5"),
      refuses(with_unknown("{\"a\" 1}"), "expected `:` at line 1 column 11"),
      refuses(with_unknown("[1 2]"), "expected `,` or `]` at line 1 column 9"),
      refuses(with_unknown("{\"a\":1 \"b\":2}"), "expected `,` or `}` at line 1 column 13"),
      refuses(with_unknown("nil"), "expected ident at line 1 column 7"),
      refuses(with_unknown("}"), "expected value at line 1 column 6"),
      refuses(with_unknown("[1,]"), "expected value at line 1 column 9"),
      refuses(with_unknown("{\"a\":1,}"), "key must be a string at line 1 column 13"),
      refuses(with_unknown("{1:2}"), "key must be a string at line 1 column 7"),
      refuses(with_unknown(R"("\q")"), "invalid escape at line 1 column 8"),
      refuses(with_unknown(R"("\u0g00")"), "invalid escape at line 1 column 12"),
      refuses(with_unknown("\"a\tb\""), CONTROL_CHARACTER + " at line 1 column 8"),
      refuses(with_unknown("01"), "invalid number at line 1 column 7"),
      refuses(with_unknown("-"), "invalid number at line 1 column 7"),
      refuses(R"({"x":-)", "invalid number at line 1 column 6"),
      refuses(R"({"x":1.)", "invalid number at line 1 column 7"),
      refuses(R"({"x":1e)", "invalid number at line 1 column 7"),
      refuses(with_unknown("1.}"), "invalid number at line 1 column 8"),
      refuses(with_unknown("1e+x"), "invalid number at line 1 column 9"),
  });
}

// One million nested arrays and 200000 levels of alternating objects and arrays must be skipped as
// unknown values.
TEST(StartParamsTest, NestingDepthCostsNoStack) {
  // The unclosed case is refused at column DEPTH + 5 because the five bytes {"x": come before the
  // brackets.
  constexpr std::size_t DEPTH = 1'000'000;
  // Serves both as the deep unknown value and, alone, as a whole body whose first element is an
  // array.
  const std::string open(DEPTH, '[');
  std::string members;
  // Opens DEPTH / 10 = 100000 objects of six bytes each, every one holding an array.
  for (std::size_t i = 0; i < DEPTH / 10; ++i) members += "{\"k\":[";
  // Each "]}" closes the innermost array and then the object around it, so the nesting balances in
  // reverse order.
  for (std::size_t i = 0; i < DEPTH / 10; ++i) members += "]}";
  check_all({
      accepts(with_unknown(open + std::string(DEPTH, ']')), "a", "b"),
      accepts(with_unknown(members), "a", "b"),
      refuses(R"({"x":)" + open,
              "EOF while parsing a list at line 1 column " + std::to_string(DEPTH + 5)),
      refuses(open, "invalid type: sequence, expected a string at line 1 column 1"),
  });
}

}  // namespace
}  // namespace service::hub
