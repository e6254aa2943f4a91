// Our start body reader against an independent JSON parser: over generated records and byte-level
// mutations of them, both must accept the same bodies and, when they do, agree on the texts.
//
// The reference's verdict is its parse followed by the record's shape: an object whose top-level
// "path" and "arg" are strings, each present once, or an array of exactly two strings. Where the
// two readers differ by design, the reference is adjusted deliberately:
// - Duplicate keys: the reference keeps the last one; we refuse a repeated "path" or "arg". Its
//   parse callback counts those keys, so a repeat is a shape fault.
// - A leading byte-order mark: the reference skips it; for us it is not whitespace.
// - A NUL byte: the reference takes it for the end of the input. Raw NUL is valid nowhere in
//   JSON, so a body holding one is refused.
// - Values of unknown keys: we check their syntax only, so invalid UTF-8, unpaired surrogate
//   escapes and numbers beyond the double range pass there, while the reference refuses them
//   anywhere. When we accept and the reference does not, the body is mended (such bytes and
//   escapes replaced by plain letters, every well-formed number by 0; malformed ones are kept,
//   so that a number we wrongly let through still differs) and the reference must then accept it
//   with the same texts. Mending touches the fields' texts too, so a field we wrongly let through
//   still shows as a difference in the texts.
// - Nesting depth: the generator stays shallow; depth has its own unit test.
#include "service/hub/start_params.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace service::hub {
namespace {

constexpr std::uint64_t SEED = 0x5eed'57a7'0000'0001;
constexpr int CASES = 200'000;
constexpr int MAX_DEPTH = 5;

// splitmix64: fixed output on every platform, unlike the standard distributions.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}

  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    return z ^ (z >> 31);
  }
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
  bool chance(int percent) { return below(100) < static_cast<std::size_t>(percent); }
  template <typename T>
  const T& pick(const std::vector<T>& items) {
    return items[below(items.size())];
  }

 private:
  std::uint64_t state_;
};

struct Verdict {
  bool accepted = false;
  std::string path;
  std::string arg;
};

Verdict reference(std::string_view body) {
  if (body.substr(0, 3) == "\xef\xbb\xbf" || body.find('\0') != std::string_view::npos) return {};
  int paths = 0, args = 0;
  auto count_keys = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    if (depth == 1 && event == nlohmann::json::parse_event_t::key) {
      paths += parsed == "path";
      args += parsed == "arg";
    }
    return true;
  };
  nlohmann::json doc = nlohmann::json::parse(body.begin(), body.end(), count_keys, false);
  if (doc.is_discarded()) return {};
  if (doc.is_object() && paths == 1 && args == 1 && doc["path"].is_string() &&
      doc["arg"].is_string()) {
    return {true, doc["path"].get<std::string>(), doc["arg"].get<std::string>()};
  }
  if (doc.is_array() && doc.size() == 2 && doc[0].is_string() && doc[1].is_string()) {
    return {true, doc[0].get<std::string>(), doc[1].get<std::string>()};
  }
  return {};
}

std::size_t utf8_sequence_length(std::string_view text, std::size_t at) {
  auto b = [&](std::size_t i) {
    return at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : 0u;
  };
  auto tail = [&](std::size_t i) { return b(i) >= 0x80 && b(i) <= 0xBF; };
  unsigned lead = b(0);
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return tail(1) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    bool second = lead == 0xE0   ? b(1) >= 0xA0 && b(1) <= 0xBF
                  : lead == 0xED ? b(1) >= 0x80 && b(1) <= 0x9F
                                 : tail(1);
    return second && tail(2) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    bool second = lead == 0xF0   ? b(1) >= 0x90 && b(1) <= 0xBF
                  : lead == 0xF4 ? b(1) >= 0x80 && b(1) <= 0x8F
                                 : tail(1);
    return second && tail(2) && tail(3) ? 4 : 0;
  }
  return 0;
}

unsigned hex4(std::string_view text, std::size_t at) {
  return static_cast<unsigned>(std::stoul(std::string(text.substr(at, 4)), nullptr, 16));
}

// The number grammar of RFC 8259, written out apart from the reader under test.
bool is_json_number(std::string_view text) {
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t from = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i - from;
  };
  if (i < text.size() && text[i] == '-') ++i;
  if (i < text.size() && text[i] == '0') {
    ++i;
  } else if (digits() == 0) {
    return false;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == text.size();
}

// A body we accepted with what only we let pass in skipped values replaced (see the top).
std::string mend(std::string_view body) {
  std::string out;
  std::size_t i = 0;
  while (i < body.size()) {
    char c = body[i];
    if (c == '-' || (c >= '0' && c <= '9')) {
      std::size_t end = i;
      while (end < body.size() &&
             std::string_view("+-.eE0123456789").find(body[end]) != std::string_view::npos) {
        ++end;
      }
      std::string_view number = body.substr(i, end - i);
      out += is_json_number(number) ? std::string("0") : std::string(number);
      i = end;
      continue;
    }
    out += c;
    ++i;
    if (c != '"') continue;
    while (body[i] != '"') {
      if (body[i] != '\\') {
        std::size_t length = utf8_sequence_length(body, i);
        if (length == 0) {
          out += 'x';
          ++i;
        } else {
          out.append(body, i, length);
          i += length;
        }
      } else if (body[i + 1] != 'u') {
        out.append(body, i, 2);
        i += 2;
      } else {
        unsigned unit = hex4(body, i + 2);
        bool high = unit >= 0xD800 && unit <= 0xDBFF;
        bool paired = high && body.substr(i + 6, 2) == "\\u" && hex4(body, i + 8) >= 0xDC00 &&
                      hex4(body, i + 8) <= 0xDFFF;
        if (paired) {
          out.append(body, i, 12);
          i += 12;
        } else {
          out += (unit >= 0xD800 && unit <= 0xDFFF) ? std::string("\\u0041") : body.substr(i, 6);
          i += 6;
        }
      }
    }
    out += '"';
    ++i;
  }
  return out;
}

class BodyGenerator {
 public:
  explicit BodyGenerator(Random& random) : random_(random) {}

  std::string record() {
    std::size_t form = random_.below(10);
    if (form < 2) return value(0);  // no record at all
    if (form < 5) return array_record();
    return object_record();
  }

  std::string mutated(std::string body) {
    static const std::string ALPHABET =
        "{}[],:\"\\\"\\0123456789-+.eEtrufalsn \n\t\r\x01\x1f\x7f\x80\xbf\xc3\xe2\xed\xf0\xff"
        "uDdcC/bx";
    int edits = 1 + static_cast<int>(random_.below(3));
    for (int e = 0; e < edits; ++e) {
      std::size_t at = random_.below(body.size() + 1);
      char byte = random_.chance(90) ? ALPHABET[random_.below(ALPHABET.size())]
                                     : static_cast<char>(random_.below(256));
      switch (random_.below(6)) {
        case 0:
          body.insert(at, 1, byte);
          break;
        case 1:
          if (at < body.size()) body.erase(at, 1);
          break;
        case 2:
          if (at < body.size()) body[at] = byte;
          break;
        case 3:
          body.resize(at);
          break;
        case 4: {
          std::size_t from = random_.below(body.size() + 1);
          body.insert(at, body.substr(from, random_.below(8)));
          break;
        }
        default:
          if (at < body.size()) body[at] = static_cast<char>(body[at] ^ (1 << random_.below(8)));
      }
    }
    return body;
  }

 private:
  std::string space() {
    static const std::vector<std::string> SPACES = {"", "", "", " ", "\n", "\t", "\r\n  ", "  "};
    return random_.pick(SPACES);
  }

  std::string number() {
    std::string out;
    if (random_.chance(30)) out += '-';
    auto digits = [&](std::size_t count) {
      for (std::size_t i = 0; i < count; ++i) out += static_cast<char>('0' + random_.below(10));
    };
    if (random_.chance(25)) {
      out += '0';
    } else {
      out += static_cast<char>('1' + random_.below(9));
      digits(random_.below(random_.chance(10) ? 30 : 6));
    }
    if (random_.chance(30)) {
      out += '.';
      digits(1 + random_.below(random_.chance(10) ? 25 : 4));
    }
    if (random_.chance(25)) {
      out += random_.chance(50) ? 'e' : 'E';
      if (random_.chance(50)) out += random_.chance(50) ? '+' : '-';
      digits(1 + random_.below(random_.chance(10) ? 4 : 2));
    }
    if (random_.chance(8)) {
      // Damage it the ways numbers are commonly malformed.
      static const std::vector<std::string> PREFIXES = {"0", "-", "+", ".", "00", "-0"};
      static const std::vector<std::string> SUFFIXES = {".", "e", "E+", "e-", ".e1", "x", "-"};
      if (random_.chance(50)) return random_.pick(PREFIXES) + out;
      return out + random_.pick(SUFFIXES);
    }
    return out;
  }

  std::string hex_escape(unsigned unit) {
    static constexpr char HEX[] = "0123456789abcdefABCDEF";
    std::string out = "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned nibble = (unit >> shift) & 0xF;
      out += nibble >= 10 && random_.chance(50) ? HEX[nibble + 6] : HEX[nibble];
    }
    return out;
  }

  std::string text() {
    static const std::vector<std::string> PIECES = {
        "a", "path", "arg", "Z", " ", "'", "\\\"", "\\\\", "\\/", "\\b", "\\f", "\\n", "\\r", "\\t",
        // UTF-8 of two, three and four bytes, the last of the BMP, DEL
        "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xef\xbf\xbf", "\x7f"};
    // Valid nowhere, or only where strings are not decoded.
    static const std::vector<std::string> DAMAGED = {
        "\\uD800", "\\uDC00",  "\\uD800\\u0041", "\\uDBFF\\n", "\\uD800\\uD800",
        "\\x",     "\\u12",    "\\u00G0",        "\x01",       "\t",
        "\xff",    "\xc0\xaf", "\xed\xa0\x80",   "\xe2\x82",   "\xf4\x90\x80\x80"};
    std::string out = "\"";
    std::size_t count = random_.below(6);
    for (std::size_t i = 0; i < count; ++i) {
      if (random_.chance(4)) {
        out += random_.pick(DAMAGED);
        continue;
      }
      switch (random_.below(8)) {
        case 0: {
          unsigned unit = static_cast<unsigned>(random_.below(0x10000));
          if (unit >= 0xD800 && unit <= 0xDFFF && random_.chance(90)) unit = 0x41;
          out += hex_escape(unit);
          break;
        }
        case 1:
          out += hex_escape(0xD800 + static_cast<unsigned>(random_.below(0x400)));
          out += hex_escape(0xDC00 + static_cast<unsigned>(random_.below(0x400)));
          break;
        default:
          out += random_.pick(PIECES);
      }
    }
    return out + "\"";
  }

  std::string key() {
    static const std::vector<std::string> KEYS = {
        "\"path\"", "\"arg\"", "\"Path\"", "\"p\\u0061th\"", "\"\\u0061rg\"", "\"args\"", "\"\""};
    return random_.chance(60) ? random_.pick(KEYS) : text();
  }

  std::string value(int depth) {
    std::size_t kinds = depth >= MAX_DEPTH ? 6 : 8;
    switch (random_.below(kinds)) {
      case 0:
        return "null";
      case 1:
        return random_.chance(50) ? "true" : "false";
      case 2:
      case 3:
        return number();
      case 4:
      case 5:
        return text();
      case 6: {
        std::string out = "[" + space();
        std::size_t count = random_.below(4);
        for (std::size_t i = 0; i < count; ++i) {
          out += (i ? "," + space() : "") + value(depth + 1) + space();
        }
        return out + "]";
      }
      default: {
        std::string out = "{" + space();
        std::size_t count = random_.below(4);
        for (std::size_t i = 0; i < count; ++i) {
          out += (i ? "," + space() : "") + key() + space() + ":" + space() + value(depth + 1) +
                 space();
        }
        return out + "}";
      }
    }
  }

  std::string field_value() { return random_.chance(90) ? text() : value(1); }

  std::string array_record() {
    std::size_t count = random_.chance(80) ? 2 : random_.below(4);
    std::string out = space() + "[" + space();
    for (std::size_t i = 0; i < count; ++i) {
      out += (i ? "," + space() : "") + field_value() + space();
    }
    return out + "]" + space();
  }

  std::string object_record() {
    std::vector<std::string> members;
    if (random_.chance(92)) members.push_back("\"path\"");
    if (random_.chance(92)) members.push_back("\"arg\"");
    if (random_.chance(5)) members.push_back(random_.chance(50) ? "\"path\"" : "\"arg\"");
    std::size_t extra = random_.below(4);
    for (std::size_t i = 0; i < extra; ++i) members.push_back(key());
    for (std::size_t i = members.size(); i > 1; --i)
      std::swap(members[i - 1], members[random_.below(i)]);
    std::string out = space() + "{" + space();
    for (std::size_t i = 0; i < members.size(); ++i) {
      bool field = members[i] == "\"path\"" || members[i] == "\"arg\"";
      out += (i ? "," + space() : "") + members[i] + space() + ":" + space() +
             (field ? field_value() : value(1)) + space();
    }
    return out + "}" + space();
  }

  Random& random_;
};

TEST(StartParamsDifferentialTest, AcceptsWhatAnIndependentParserAccepts) {
  Random random(SEED);
  BodyGenerator generator(random);
  int accepted = 0, refused = 0, mended = 0;
  for (int i = 0; i < CASES; ++i) {
    std::string body = generator.record();
    if (random.chance(60)) body = generator.mutated(body);

    auto ours = decode_start_params(body);
    Verdict theirs = reference(body);
    if (ours.ok() && !theirs.accepted) {
      theirs = reference(mend(body));
      ++mended;
    }
    ASSERT_EQ(ours.ok(), theirs.accepted)
        << "body: " << testing::PrintToString(body)
        << (ours.ok() ? " accepted by us only" : " refused by us only: " + ours.error());
    if (!ours.ok()) {
      ++refused;
      continue;
    }
    ++accepted;
    ASSERT_EQ(ours.value().path, theirs.path) << "body: " << testing::PrintToString(body);
    ASSERT_EQ(ours.value().arg, theirs.arg) << "body: " << testing::PrintToString(body);
  }
  // Guards against a generator that drifted into producing only one kind of body.
  EXPECT_GT(accepted, CASES / 10);
  EXPECT_GT(refused, CASES / 10);
  EXPECT_GT(mended, 0);
}

}  // namespace
}  // namespace service::hub
