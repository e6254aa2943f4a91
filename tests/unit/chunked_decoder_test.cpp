/*
 * Tests ChunkedDecoder against three tables: bodies that decode, bodies refused with a named
 * cause, and streams that end early. Each case is fed under every plan from feeding_plans: whole,
 * one byte at a time, and split in two at every position. decode() drives one decoder through the
 * pieces and collects its status, consumed count, body and causes into an Outcome. It also records
 * any breach of the feeding contract in `broken`, so that each test checks a single result per
 * plan.
 */
#include "service/hub/chunked_decoder.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace service::hub {
namespace {

using namespace std::string_literals;
using Status = ChunkedDecoder::Status;

// These two causes are what error_at_end_of_stream reports for a stream that stops while the
// decoder still needs bytes. The first applies outside chunk data, the second inside it.
constexpr std::string_view EOF_IN_FRAMING = "unexpected EOF during chunk size line";
constexpr std::string_view EOF_IN_DATA = "end of file before message length reached";
constexpr std::string_view NEXT_REQUEST = "GET /next HTTP/1.1\r\n\r\n";
// The bound the tables probe on chunk extension bytes and on trailer section bytes: one below it
// decodes, reaching it is refused.
constexpr std::size_t LIMIT = 16 * 1024;

// What a decoder made of one input, fed in pieces. `broken` names a breach of the feeding
// contract, so that a fault shows once instead of once per piece.
struct Outcome {
  // NeedMore until the first piece is fed; the loop in decode always feeds at least one piece,
  // even for empty input.
  Status status = Status::NeedMore;
  std::size_t consumed = 0;
  std::string body;
  std::string error;
  std::string eof_cause;
  std::string broken;
};

// The input cut before each position in `cuts` (ascending); every piece is fed, even after
// the decoder has finished, to see that it then takes nothing more.
Outcome decode(std::string_view input, const std::vector<std::size_t>& cuts) {
  ChunkedDecoder decoder;
  Outcome out;
  bool finished = false;
  std::size_t from = 0;
  // The loop runs cuts.size() + 1 times; the last piece reaches to the end of the input.
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    std::size_t to = i < cuts.size() ? cuts[i] : input.size();
    // A piece is empty when a cut sits at 0 or at the end of the input.
    std::string_view piece = input.substr(from, to - from);
    from = to;
    // Decoded data goes into out.body across all calls, and the tests compare it whole.
    ChunkedDecoder::Step step = decoder.feed(piece, out.body);
    if (finished) {
      // Once finished, the decoder must take no bytes and must repeat the status it finished with.
      if (step.consumed != 0 || step.status != out.status) out.broken = "fed after finishing";
      continue;
    }
    out.status = step.status;
    out.consumed += step.consumed;
    // Only Done or Error may leave bytes of a piece untaken; NeedMore must take every byte.
    if (step.status == Status::NeedMore && step.consumed != piece.size()) {
      out.broken = "left bytes while needing more";
    }
    finished = step.status != Status::NeedMore;
  }
  // Both causes are read once, after every piece has been fed.
  out.error = decoder.error();
  out.eof_cause = decoder.error_at_end_of_stream();
  return out;
}

struct Plan {
  std::string name;
  std::vector<std::size_t> cuts;
};

// All at once, a byte at a time, and in two pieces split at every position (empty ends too).
std::vector<Plan> feeding_plans(std::size_t size) {
  // For size 3 the byte-by-byte plan cuts at {1, 2}. For size 0 or 1 it has no cuts and feeds like
  // "whole".
  std::vector<Plan> plans = {{"whole", {}}, {"byte by byte", {}}};
  for (std::size_t at = 1; at < size; ++at) plans[1].cuts.push_back(at);
  // Splits at 0 and at size give an empty first or last piece. Size 3 yields splits at 0, 1, 2 and
  // 3, so size + 3 plans in all.
  for (std::size_t at = 0; at <= size; ++at)
    plans.push_back({"split at " + std::to_string(at), {at}});
  return plans;
}

// Names each row of a table after its case.
struct CaseName {
  template <typename Row>
  std::string operator()(const testing::TestParamInfo<Row>& info) const {
    // Each case name becomes the test name, so names in one table must differ and be valid
    // identifiers.
    return info.param.name;
  }
};

std::string repeated(std::size_t count, char c) {
  return std::string(count, c);
}

std::string trailer_fields(std::size_t count) {
  std::string fields;
  // Each field is "Tn: v\r\n", numbered from 0.
  for (std::size_t i = 0; i < count; ++i) fields += "T" + std::to_string(i) + ": v\r\n";
  return fields;
}

// A trailer section (fields and the final CRLF) of exactly `size` bytes.
std::string trailer_section_of(std::size_t size) {
  // "X: " and the two CRLFs take 7 bytes, so `size` must be at least 7. For example, size 10 gives
  // "X: vvv\r\n\r\n".
  return "X: " + repeated(size - 7, 'v') + "\r\n\r\n";
}

// ---- Bodies that decode ----------------------------------------------------------------------

struct Valid {
  std::string name;
  std::string wire;
  std::string body;
};

// Makes gtest show a failing case by its name alone, not its bytes.
void PrintTo(const Valid& c, std::ostream* out) {
  *out << c.name;
}

class ChunkedDecoderValid : public testing::TestWithParam<Valid> {};

TEST_P(ChunkedDecoderValid, DecodesAlikeHoweverSplitAndLeavesWhatFollows) {
  const Valid& c = GetParam();
  // A following request is appended so each plan checks that the decoder stops at the end of the
  // body and leaves that request untaken.
  const std::string input = c.wire + std::string(NEXT_REQUEST);
  for (const Plan& plan : feeding_plans(input.size())) {
    Outcome got = decode(input, plan.cuts);
    ASSERT_EQ(got.broken, "") << plan.name;
    ASSERT_EQ(got.status, Status::Done) << plan.name << ": " << got.error;
    ASSERT_EQ(got.body, c.body) << plan.name;
    // Exactly the wire is consumed, whatever the split.
    ASSERT_EQ(got.consumed, c.wire.size()) << plan.name;
    // A finished body leaves no end-of-stream cause.
    ASSERT_EQ(got.eof_cause, "") << plan.name;
  }
}

// The leading zeros show that the digit limit applies to the value, not the digit count. The
// extension cases put LIMIT - 1 bytes after the semicolons, counted across both chunks, where the
// refused twins put LIMIT. The trailer cases stop one byte, or one field, below the refused ones:
// 99 fields decode and 100 do not.
INSTANTIATE_TEST_SUITE_P(
    Table, ChunkedDecoderValid,
    testing::Values(
        Valid{"EmptyBody", "0\r\n\r\n", ""},
        Valid{"SingleChunk", "5\r\nhello\r\n0\r\n\r\n", "hello"},
        Valid{"ManyChunks", "1\r\na\r\n2\r\nbc\r\n3\r\ndef\r\n0\r\n\r\n", "abcdef"},
        Valid{"LowercaseHex", "a\r\n0123456789\r\n1f\r\n" + repeated(31, 'x') + "\r\n0\r\n\r\n",
              "0123456789" + repeated(31, 'x')},
        Valid{"UppercaseHex", "A\r\n0123456789\r\n1F\r\n" + repeated(31, 'x') + "\r\n0\r\n\r\n",
              "0123456789" + repeated(31, 'x')},
        Valid{"MixedCaseHex", "fF\r\n" + repeated(255, 'y') + "\r\n0\r\n\r\n", repeated(255, 'y')},
        Valid{"LeadingZerosBeyondSixteenDigits",
              "0000000000000000000000005\r\nhello\r\n00000000000000000000\r\n\r\n", "hello"},
        Valid{"BlanksAfterSize", "5 \t \r\nhello\r\n0\t\r\n\r\n", "hello"},
        Valid{"Extensions", "5;a=b;c\r\nhello\r\n0;last=\"x y\"\r\n\r\n", "hello"},
        Valid{"BlanksBeforeExtension", "5 \t;x\r\nhello\r\n0 ;\r\n\r\n", "hello"},
        Valid{"ExtensionOfAnyBytes", "5;\x80\xff\t\"\\ ;\r\nhello\r\n0\r\n\r\n", "hello"},
        Valid{"Trailers", "5\r\nhello\r\n0\r\nChecksum: abc\r\nX-Other: y\r\n\r\n", "hello"},
        Valid{"TrailerLinesSkippedUnparsed", "0\r\nnot a field\r\n \t\r\n\r\n", ""},
        Valid{"FramingBytesInsideData", "7\r\n0\r\n\r\n\r\n\r\n0\r\n\r\n", "0\r\n\r\n\r\n"},
        Valid{"BinaryData", "4\r\n\0\r\n\xff\r\n0\r\n\r\n"s, "\0\r\n\xff"s},
        Valid{"ExtensionsJustUnderLimit", "1;" + repeated(LIMIT - 1, 'x') + "\r\nA\r\n0\r\n\r\n",
              "A"},
        Valid{"ExtensionsOfAllChunksJustUnderLimit",
              "1;" + repeated(8000, 'x') + "\r\na\r\n0;" + repeated(LIMIT - 8001, 'x') + "\r\n\r\n",
              "a"},
        Valid{"TrailersJustUnderLimit", "0\r\n" + trailer_section_of(LIMIT - 1), ""},
        Valid{"MostTrailerFields", "0\r\n" + trailer_fields(99) + "\r\n", ""}),
    CaseName());

// ---- Bodies refused --------------------------------------------------------------------------

struct Rejected {
  std::string name;
  std::string wire;
  std::string cause;
};

void PrintTo(const Rejected& c, std::ostream* out) {
  *out << c.name;
}

class ChunkedDecoderRejected : public testing::TestWithParam<Rejected> {};

// Each wire ends at the refused byte, so the consumed count includes that byte and nothing after
// it.
TEST_P(ChunkedDecoderRejected, StopsWithTheSameCauseHoweverSplit) {
  const Rejected& c = GetParam();
  // Each wire ends with the byte refused. What follows would make a valid ending, but is
  // neither read nor able to change the verdict.
  const std::string input = c.wire + "\r\n0\r\n\r\n";
  for (const Plan& plan : feeding_plans(input.size())) {
    Outcome got = decode(input, plan.cuts);
    ASSERT_EQ(got.broken, "") << plan.name;
    ASSERT_EQ(got.status, Status::Error) << plan.name;
    ASSERT_EQ(got.error, c.cause) << plan.name;
    ASSERT_EQ(got.consumed, c.wire.size()) << plan.name;
    // After a refusal, the end-of-stream cause is the same as the error.
    ASSERT_EQ(got.eof_cause, c.cause) << plan.name;
  }
}

// Causes follow the stage that refuses: missing size digit, invalid size character, overflow past
// sixteen hex digits, blanks followed by other bytes, a missing LF, a newline in an extension,
// limits, chunk data, trailers, and the end. With 100 trailer fields the refusal comes only at the
// last LF of the section.
INSTANTIATE_TEST_SUITE_P(
    Table, ChunkedDecoderRejected,
    testing::Values(
        Rejected{"EmptySizeLine", "\r", "Invalid chunk size line: missing size digit"},
        Rejected{"SizeNotHex", "x", "Invalid chunk size line: missing size digit"},
        Rejected{"BlankBeforeSize", " ", "Invalid chunk size line: missing size digit"},
        Rejected{"ExtensionWithoutSize", ";", "Invalid chunk size line: missing size digit"},
        Rejected{"SignedSize", "-", "Invalid chunk size line: missing size digit"},
        Rejected{"SecondSizeNotHex", "5\r\nhello\r\nz",
                 "Invalid chunk size line: missing size digit"},
        Rejected{"LastChunkMissing", "5\r\nhello\r\n\r",
                 "Invalid chunk size line: missing size digit"},
        Rejected{"LetterAfterDigits", "5g", "Invalid chunk size line: Invalid Size"},
        Rejected{"HexPrefix", "0x", "Invalid chunk size line: Invalid Size"},
        Rejected{"BareLfAfterSize", "5\n", "Invalid chunk size line: Invalid Size"},
        Rejected{"NulInSize", "5\0"s, "Invalid chunk size line: Invalid Size"},
        Rejected{"SeventeenDigits", "10000000000000000", "invalid chunk size: overflow"},
        Rejected{"SeventeenFs", "fffffffffffffffff", "invalid chunk size: overflow"},
        Rejected{"DigitAfterBlank", "5 5", "Invalid chunk size linear white space"},
        Rejected{"OtherAfterBlank", "5\tx", "Invalid chunk size linear white space"},
        Rejected{"BareLfAfterBlank", "5 \n", "Invalid chunk size linear white space"},
        Rejected{"NoLfAfterSize", "5\rh", "Invalid chunk size LF"},
        Rejected{"CrCrLfAfterSize", "5\r\r", "Invalid chunk size LF"},
        Rejected{"NoLfAfterBlanks", "5 \rx", "Invalid chunk size LF"},
        Rejected{"NoLfAfterExtension", "5;a\rx", "Invalid chunk size LF"},
        Rejected{"NoLfAfterLastSize", "0\r\r", "Invalid chunk size LF"},
        Rejected{"LfInExtension", "5;a\n", "invalid chunk extension contains newline"},
        Rejected{"ExtensionAtLimit", "1;" + repeated(LIMIT, 'x'), "chunk extensions over limit"},
        Rejected{"ExtensionsOfAllChunksAtLimit",
                 "1;" + repeated(8000, 'x') + "\r\na\r\n0;" + repeated(LIMIT - 8000, 'x'),
                 "chunk extensions over limit"},
        Rejected{"DataLongerThanSize", "3\r\nhell", "Invalid chunk body CR"},
        Rejected{"LfAfterData", "5\r\nhello\n", "Invalid chunk body CR"},
        Rejected{"NoLfAfterData", "5\r\nhello\rx", "Invalid chunk body LF"},
        Rejected{"CrCrLfAfterData", "5\r\nhello\r\r", "Invalid chunk body LF"},
        Rejected{"NoLfAfterTrailer", "0\r\nA: b\rx", "Invalid trailer end LF"},
        Rejected{"CrCrLfAfterTrailer", "0\r\nA: b\r\r", "Invalid trailer end LF"},
        Rejected{"NoLfAtEnd", "0\r\n\rx", "Invalid chunk end LF"},
        Rejected{"CrCrLfAtEnd", "0\r\n\r\r", "Invalid chunk end LF"},
        Rejected{"NoLfAtEndAfterTrailers", "0\r\nA: b\r\n\rx", "Invalid chunk end LF"},
        Rejected{"TrailersAtLimit", "0\r\n" + trailer_section_of(LIMIT),
                 "chunk trailers bytes over limit"},
        Rejected{"TrailerLineCrAtLimit", "0\r\n" + repeated(LIMIT - 1, 'v') + "\r",
                 "chunk trailers bytes over limit"},
        Rejected{"TrailerLineWithoutEnd", "0\r\n" + repeated(LIMIT, 'v'),
                 "chunk trailers bytes over limit"},
        Rejected{"TrailerFieldsAtLimit", "0\r\n" + trailer_fields(100) + "\r\n",
                 "chunk trailers count overflow"},
        // Refused at the LF of the field over the limit, not first at the end.
        Rejected{"TrailerFieldsOverLimit", "0\r\n" + trailer_fields(101),
                 "chunk trailers count overflow"}),
    CaseName());

// ---- Connection ending early -----------------------------------------------------------------

struct CutShort {
  std::string name;
  std::string wire;
  std::string body;
  // Points at one of the two constants above, which live for the whole program.
  std::string_view eof_cause;
};

void PrintTo(const CutShort& c, std::ostream* out) {
  *out << c.name;
}

class ChunkedDecoderCutShort : public testing::TestWithParam<CutShort> {};

TEST_P(ChunkedDecoderCutShort, NamesWhereTheStreamEnded) {
  const CutShort& c = GetParam();
  // Nothing is appended: every input ends where the stream is cut.
  for (const Plan& plan : feeding_plans(c.wire.size())) {
    Outcome got = decode(c.wire, plan.cuts);
    ASSERT_EQ(got.broken, "") << plan.name;
    ASSERT_EQ(got.status, Status::NeedMore) << plan.name << ": " << got.error;
    ASSERT_EQ(got.body, c.body) << plan.name;
    // EOF_IN_DATA applies only while chunk data is still owed, including right after a size line.
    // Once a chunk's data is complete, waiting for its CRLF counts as framing again.
    ASSERT_EQ(got.eof_cause, c.eof_cause) << plan.name;
  }
}

// Sixteen f digits are the largest size that fits, so InLargestChunk is accepted and waits for
// data, where seventeen digits are refused as overflow.
INSTANTIATE_TEST_SUITE_P(
    Table, ChunkedDecoderCutShort,
    testing::Values(CutShort{"NothingSent", "", "", EOF_IN_FRAMING},
                    CutShort{"InSize", "5", "", EOF_IN_FRAMING},
                    CutShort{"InBlanksAfterSize", "5 ", "", EOF_IN_FRAMING},
                    CutShort{"InExtension", "5;a", "", EOF_IN_FRAMING},
                    CutShort{"BeforeSizeLf", "5\r", "", EOF_IN_FRAMING},
                    CutShort{"BeforeData", "5\r\n", "", EOF_IN_DATA},
                    CutShort{"InData", "5\r\nhel", "hel", EOF_IN_DATA},
                    CutShort{"InLargestChunk", "ffffffffffffffff\r\nab", "ab", EOF_IN_DATA},
                    CutShort{"BeforeDataCr", "5\r\nhello", "hello", EOF_IN_FRAMING},
                    CutShort{"BeforeDataLf", "5\r\nhello\r", "hello", EOF_IN_FRAMING},
                    CutShort{"BeforeNextSize", "5\r\nhello\r\n", "hello", EOF_IN_FRAMING},
                    CutShort{"AfterLastChunk", "0\r\n", "", EOF_IN_FRAMING},
                    CutShort{"InTrailer", "0\r\nA: b", "", EOF_IN_FRAMING},
                    CutShort{"BeforeTrailerLf", "0\r\nA: b\r", "", EOF_IN_FRAMING},
                    CutShort{"AfterTrailer", "0\r\nA: b\r\n", "", EOF_IN_FRAMING},
                    CutShort{"BeforeEndLf", "0\r\n\r", "", EOF_IN_FRAMING}),
    CaseName());

// The cause is kept verbatim after a fixed prefix naming the body read.
TEST(BodyReadDescription, PrefixesTheCause) {
  EXPECT_EQ(body_read_description("Invalid chunk body CR"),
            "error reading a body from connection: Invalid chunk body CR");
}

}  // namespace
}  // namespace service::hub
