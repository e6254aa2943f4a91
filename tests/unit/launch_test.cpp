// The launch through the real platform calls: what runs is the file that was verified,
// whatever happens to its path afterwards; the digest of real files; and the cutting of a
// stderr stream into lines over scripted reads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/hub/child_process.h"
#include "service/hub/output_capture.h"
#include "service/hub/program_file.h"
#include "service/hub/verification.h"

namespace service::hub {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Path of the helper program, fixed at build time by a macro. The outputs expected below are what
// it writes to stderr for the one argument passed to it.
constexpr std::string_view TEST_CHILD = QUILLMAR_TEST_CHILD;
// Compared with the digest of the zero-byte file below, so that case is pinned to a fixed value
// and not only to sha256sum's agreement.
constexpr std::string_view EMPTY_INPUT_SHA256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Owns a fresh, uniquely named directory under the system temporary directory and deletes it with
// all its contents when destroyed. If mkdtemp fails, path_ stays empty, so users assert path() is
// non-empty first; copying is deleted so two objects never remove the same tree.
class ScratchDirectory {
 public:
  ScratchDirectory() {
    std::string pattern = (fs::temp_directory_path() / "quillmar-launch.XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so it gets the string's own writable buffer, and path_
    // takes the rewritten name only on success.
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ScratchDirectory() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  const fs::path& path() const { return path_; }
  fs::path operator/(std::string_view name) const { return path_ / name; }

 private:
  fs::path path_;
};

void write_file(const fs::path& file, std::string_view bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// sha256sum's answer: a digest computed by another program entirely.
std::string independent_sha256(const fs::path& file) {
  // The digest is the first 64 characters of sha256sum's output line; redirecting the file to
  // standard input keeps the path out of that line.
  std::string command = "sha256sum < '" + file.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  char digest[65] = {};
  // Only the 64 hex characters are read; if fewer arrive, the shorter string makes the comparison
  // fail.
  std::size_t got = std::fread(digest, 1, 64, pipe);
  ::pclose(pipe);
  return std::string(digest, got);
}

// Everything the program writes to its stderr pipe, up to the end of the stream.
std::string read_to_end(StderrPipe& pipe) {
  std::string bytes;
  char chunk[4096];
  for (;;) {
    ReadOutcome read = pipe.read(chunk, sizeof chunk);
    // End and Error both stop the loop, so a failed read looks like the end of output here.
    if (read.kind != ReadOutcome::Kind::Data) return bytes;
    bytes.append(chunk, read.count);
  }
}

// ---- What runs is what was verified ----

class VerifiedFileTest : public testing::Test {
 protected:
  // Each test works on its own copy of the helper, so renaming, deleting or replacing program_
  // never touches the shared build output; owner_all makes the copy executable.
  void SetUp() override {
    ASSERT_FALSE(scratch_.path().empty());
    program_ = scratch_ / "program";
    fs::copy_file(TEST_CHILD, program_);
    fs::permissions(program_, fs::perms::owner_all);
  }

  // Starts the held file, expecting the test child's own output.
  void expect_original_runs(const ProgramFile& file) {
    // The second argument shows up as argv0 and the third as the one argument, which the expected
    // argc=2 reflects.
    auto created = create_child_process(file, program_.string(), "text:original\\n|argv");
    ASSERT_TRUE(created) << created.error();
    // argv0 is the path text even when that path now names another file or nothing, so only the
    // output proves which file ran.
    EXPECT_EQ(read_to_end(created.value().stderr_pipe),
              "original\nargc=2 argv0=" + program_.string() + "\n");
    stop_child_process(created.value().process);
  }

  ScratchDirectory scratch_;
  fs::path program_;
};

// Moves the opened file aside and puts a shell script at its old path; had the launch gone by
// path, stderr would read impostor.
TEST_F(VerifiedFileTest, ReplacingThePathAfterOpeningChangesNothing) {
  auto file = open_program_file(program_.string());
  ASSERT_TRUE(file.has_value());
  fs::rename(program_, scratch_ / "moved");
  write_file(program_, "#!/bin/sh\necho impostor >&2\n");
  fs::permissions(program_, fs::perms::owner_all);
  expect_original_runs(*file);
}

TEST_F(VerifiedFileTest, DeletingThePathAfterOpeningChangesNothing) {
  auto file = open_program_file(program_.string());
  ASSERT_TRUE(file.has_value());
  fs::remove(program_);
  expect_original_runs(*file);
}

// The fds argument makes the helper list its open descriptors, and only 0, 1 and 2 may appear.
TEST_F(VerifiedFileTest, ProgramSeesOnlyTheStandardDescriptors) {
  auto file = open_program_file(program_.string());
  ASSERT_TRUE(file.has_value());
  // Descriptors of ours without close-on-exec must not reach it either.
  int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  // stray is still open here without close-on-exec and is closed only after the launch, so the
  // expectation shows the launch itself keeps it from the child.
  auto created = create_child_process(*file, program_.string(), "fds");
  ::close(stray);
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(read_to_end(created.value().stderr_pipe), "fds=0,1,2\n");
  stop_child_process(created.value().process);
}

TEST_F(VerifiedFileTest, NulInArgumentIsRefusedBeforeAnythingStarts) {
  auto file = open_program_file(program_.string());
  ASSERT_TRUE(file.has_value());
  // The length-taking constructor keeps the NUL that a C string would end at; the launch must
  // refuse this argument with the exact message below.
  auto created = create_child_process(*file, program_.string(), std::string("a\0b", 3));
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), "nul byte found in provided data");
}

TEST_F(VerifiedFileTest, FileThatIsNoProgramFailsWithTheSystemText) {
  const fs::path data = scratch_ / "data";
  // These bytes form no executable format and no script line, yet opening them succeeds, so the
  // failure appears only when the launch tries to run them.
  write_file(data, std::string(64, '\x01'));
  fs::permissions(data, fs::perms::owner_all);
  auto file = open_program_file(data.string());
  ASSERT_TRUE(file.has_value());
  auto created = create_child_process(*file, data.string(), "x");
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), "Exec format error (os error 8)");
}

TEST_F(VerifiedFileTest, StopEndsARunningProgramAndAnEndedOneAlike) {
  auto file = open_program_file(program_.string());
  ASSERT_TRUE(file.has_value());
  auto lingering = create_child_process(*file, program_.string(), "text:up\\n|linger");
  ASSERT_TRUE(lingering) << lingering.error();
  char first[3] = {};
  // Three bytes show the lingering child has started and written before it is stopped; the read is
  // expected to return all three at once.
  ASSERT_EQ(lingering.value().stderr_pipe.read(first, 3).count, 3u);
  // Killed and waited for: the pipe's only writer is gone.
  stop_child_process(lingering.value().process);
  // Nothing more arrives, and the read returns End instead of blocking.
  EXPECT_EQ(read_to_end(lingering.value().stderr_pipe), "");

  auto ended = create_child_process(*file, program_.string(), "exit:0");
  ASSERT_TRUE(ended) << ended.error();
  EXPECT_EQ(read_to_end(ended.value().stderr_pipe), "");
  // Stopping an already ended child, and then stopping it again, must simply return.
  stop_child_process(ended.value().process);
  stop_child_process(ended.value().process);
}

// ---- Digests of real files ----

TEST(FileSha256, MatchesAnIndependentDigestAroundThePieceSize) {
  ScratchDirectory scratch;
  ASSERT_FALSE(scratch.path().empty());
  // Bytes that differ from piece to piece, so that a lost or repeated piece shows.
  std::string bytes(3 * 1024 * 1024 + 123, '\0');
  // A linear congruential step in wrapping 32-bit arithmetic, taking the top 8 bits of each state
  // as the byte; the fixed seed makes every run write the same bytes.
  std::uint32_t state = 12345;
  for (char& byte : bytes) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<char>(state >> 24);
  }
  // Sizes sit on and beside 4096 and 8192, plus empty, one byte and the whole buffer, so an
  // off-by-one at a boundary changes the digest.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{4095}, std::size_t{4096},
                           std::size_t{4097}, std::size_t{8192}, bytes.size()}) {
    SCOPED_TRACE(size);
    const fs::path file = scratch / ("size-" + std::to_string(size));
    write_file(file, std::string_view(bytes).substr(0, size));
    std::string digest = file_sha256_hex(file.string());
    EXPECT_EQ(digest, independent_sha256(file));
    EXPECT_EQ(digest.size(), 64u);
  }
  const fs::path empty = scratch / "size-0";
  EXPECT_EQ(file_sha256_hex(empty.string()), EMPTY_INPUT_SHA256);
  EXPECT_EQ(file_sha256_hex(std::string(TEST_CHILD)), independent_sha256(TEST_CHILD));
}

// An empty result means the path could not be hashed, which is distinct from the 64-character
// digest of an empty regular file.
TEST(FileSha256, IsEmptyForWhatCannotBeHashed) {
  ScratchDirectory scratch;
  ASSERT_FALSE(scratch.path().empty());
  const std::string existing = (scratch / "existing").string();
  write_file(existing, "content");
  // If the NUL cut the path short, the existing file would be hashed.
  const std::string cut_by_nul = existing + std::string(1, '\0') + "more";
  // /dev/null reads as zero bytes, so an empty result for it shows that non-regular files are
  // refused rather than hashed as empty input.
  const std::string cases[] = {"", cut_by_nul, (scratch / "missing").string(),
                               scratch.path().string(), "/dev/null"};
  for (const std::string& path : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(file_sha256_hex(path), "");
  }
}

TEST(FileSha256, IsEmptyForAFifoWithoutWaitingForAWriter) {
  ScratchDirectory scratch;
  ASSERT_FALSE(scratch.path().empty());
  const fs::path fifo = scratch / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for reading can block until a writer appears, so the call runs on its own
  // thread and a hang becomes a timed failure.
  auto digest = std::async(std::launch::async, [&] { return file_sha256_hex(fifo.string()); });
  if (digest.wait_for(30s) != std::future_status::ready) {
    ADD_FAILURE() << "blocked on the FIFO";
    // Let it go: a writer that comes and leaves gives the read its end.
    int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
  }
  EXPECT_EQ(digest.get(), "");
}

// ---- Lines over scripted reads ----

// One scripted read: bytes, the end of the stream, or a failure.
struct Step {
  enum class Kind { Data, End, Error } kind;
  std::string bytes;

  static Step data(std::string text) { return {Kind::Data, std::move(text)}; }
  static Step end() { return {Kind::End, {}}; }
  static Step error() { return {Kind::Error, {}}; }
};

// Kept outside the source, which the reader owns, so the test can read it after the reader is
// gone.
struct SourceRecord {
  int reads = 0;
  int abandons = 0;
  bool read_past_script = false;
  bool asked_for_less = false;  // a read asked for fewer bytes than the buffer holds
};

// Plays back its steps in order to a LineReader and records how it is used.
class ScriptedSource : public ByteSource {
 public:
  ScriptedSource(std::vector<Step> steps, SourceRecord& record)
      : steps_(std::move(steps)), record_(record) {}

  ReadOutcome read(void* buffer, std::size_t size) override {
    ++record_.reads;
    // LINE_READER_BUFFER is the request size the reader must use every time; any smaller request
    // is flagged.
    if (size < LINE_READER_BUFFER) record_.asked_for_less = true;
    // A read after the script is used up answers End but is flagged, so a reader that keeps
    // reading after End or Error fails.
    if (next_ == steps_.size()) {
      record_.read_past_script = true;
      return {ReadOutcome::Kind::End, 0, 0};
    }
    Step& step = steps_[next_];
    switch (step.kind) {
      case Step::Kind::End:
        ++next_;
        return {ReadOutcome::Kind::End, 0, 0};
      case Step::Kind::Error:
        ++next_;
        return {ReadOutcome::Kind::Error, 0, 5};
      case Step::Kind::Data:
        break;
    }
    // A chunk larger than the request comes in pieces, as a pipe would give it.
    const std::size_t count = std::min(size, step.bytes.size());
    std::memcpy(buffer, step.bytes.data(), count);
    step.bytes.erase(0, count);
    // The step advances only once its bytes are used up; a 10-byte chunk against 4-byte requests
    // goes out as 4, 4 and 2.
    if (step.bytes.empty()) ++next_;
    return {ReadOutcome::Kind::Data, count, 0};
  }

  void abandon() override { ++record_.abandons; }

 private:
  std::vector<Step> steps_;
  std::size_t next_ = 0;
  SourceRecord& record_;
};

struct CaptureResult {
  std::vector<std::string> lines;
  SourceRecord record;
};

// Runs capture_lines to completion and returns each pushed line in order with the record, which
// lives in result and so outlives the reader.
CaptureResult capture(std::vector<Step> steps) {
  CaptureResult result;
  LineReader reader(std::make_unique<ScriptedSource>(std::move(steps), result.record));
  capture_lines(reader, [&](std::string line) { result.lines.push_back(std::move(line)); });
  return result;
}

struct LineCase {
  std::string name;
  std::vector<Step> steps;
  std::vector<std::string> lines;
  std::optional<bool> abandoned;  // nullopt: either is fine
};

void PrintTo(const LineCase& line_case, std::ostream* out) {
  *out << line_case.name;
}

class CaptureLinesTest : public testing::TestWithParam<LineCase> {};

TEST_P(CaptureLinesTest, PushesTheLinesItShould) {
  CaptureResult result = capture(GetParam().steps);
  EXPECT_EQ(result.lines, GetParam().lines);
  if (GetParam().abandoned) {
    EXPECT_EQ(result.record.abandons, *GetParam().abandoned ? 1 : 0);
  }
  // Every row fails if the source was read after End or Error, or was asked for less than a full
  // buffer.
  EXPECT_FALSE(result.record.read_past_script) << "read on after the stream had ended";
  EXPECT_FALSE(result.record.asked_for_less);
}

// Concatenated decimal numbers with no line feed, longer than three buffers, so the line must be
// assembled across several full-buffer reads and come out whole.
const std::string BIG_LINE = [] {
  std::string line;
  for (int i = 0; line.size() < 3 * LINE_READER_BUFFER + 100; ++i) line += std::to_string(i);
  return line;
}();

// Lines are pushed without their line feed and one carriage return just before it; any other
// carriage return stays, even at the very end. A last line without a line feed is pushed at End,
// but a read error drops it. Bytes that are not valid UTF-8, even split across reads, end the
// capture: their line and everything after are never pushed, and where checked the source is
// abandoned once.
INSTANTIATE_TEST_SUITE_P(
    Chunks, CaptureLinesTest,
    testing::Values(
        LineCase{"SplitMidLine",
                 {Step::data("hel"), Step::data("lo\nwor"), Step::data("ld\n"), Step::end()},
                 {"hello", "world"},
                 false},
        LineCase{"SplitMidCrlf",
                 {Step::data("a\r"), Step::data("\nb\r"), Step::data("\n"), Step::end()},
                 {"a", "b"},
                 false},
        LineCase{"SplitMidUtf8Character",
                 {Step::data("caf\xC3"), Step::data("\xA9\n\xF0\x9F"), Step::data("\x98\x80\n"),
                  Step::end()},
                 {"caf\xC3\xA9", "\xF0\x9F\x98\x80"},
                 false},
        LineCase{"ManyLinesInOneChunk",
                 {Step::data("one\ntwo\r\n\n\r\nlone\rcr\ncr cr\r\r\n"), Step::end()},
                 {"one", "two", "", "", "lone\rcr", "cr cr\r"},
                 false},
        LineCase{"LastLineWithoutLineFeed",
                 {Step::data("x\n"), Step::data("tail"), Step::end()},
                 {"x", "tail"},
                 false},
        LineCase{"CarriageReturnAtTheEndIsKept", {Step::data("x\r"), Step::end()}, {"x\r"}, false},
        LineCase{"EmptyStream", {Step::end()}, {}, false},
        LineCase{"EmptyReadEndsTheStream",
                 {Step::data("x\n"), Step::data("partial"), Step::end(), Step::data("never\n")},
                 {"x", "partial"},
                 false},
        LineCase{"LineLongerThanTheBufferStaysWhole",
                 {Step::data(BIG_LINE + "\n" + BIG_LINE), Step::end()},
                 {BIG_LINE, BIG_LINE},
                 false},
        LineCase{"ReadErrorDropsThePartialLine",
                 {Step::data("ok\n"), Step::data("partial"), Step::error()},
                 {"ok"},
                 std::nullopt},
        LineCase{"ReadErrorAtTheStartOfALine",
                 {Step::data("ok\n"), Step::error()},
                 {"ok"},
                 std::nullopt},
        LineCase{"ByteFFEndsTheCapture",
                 {Step::data("good\nb"), Step::data("\xFF"), Step::data("d\nlater\n"),
                  Step::data("more\n"), Step::end()},
                 {"good"},
                 true},
        LineCase{"ByteFFInALastLineWithoutLineFeed",
                 {Step::data("good\n\xFF"), Step::end()},
                 {"good"},
                 std::nullopt},
        LineCase{"TruncatedCharacterBeforeLineFeed",
                 {Step::data("good\n\xE2\x82\nlater\n"), Step::end()},
                 {"good"},
                 true},
        LineCase{"OverlongEncoding",
                 {Step::data("good\n\xC0\xAF\nlater\n"), Step::end()},
                 {"good"},
                 true},
        LineCase{
            "Surrogate", {Step::data("good\n\xED\xA0\x80\nlater\n"), Step::end()}, {"good"}, true},
        LineCase{"BeyondTheLastCodePoint",
                 {Step::data("good\n\xF4\x90\x80\x80\nlater\n"), Step::end()},
                 {"good"},
                 true},
        LineCase{"LargestCodePointIsFine",
                 {Step::data("\xF4\x8F\xBF\xBF\n"), Step::end()},
                 {"\xF4\x8F\xBF\xBF"},
                 false}),
    [](const testing::TestParamInfo<LineCase>& case_info) { return case_info.param.name; });

// collect_line returns the raw line with its line feed and reads only when no complete line is
// buffered. The first read serves a and b; c waits for a second read to become cd; End needs a
// third read and appends nothing.
TEST(LineReader, ReadsOnlyOnceEveryBufferedByteIsTaken) {
  SourceRecord record;
  LineReader reader(std::make_unique<ScriptedSource>(
      std::vector<Step>{Step::data("a\nb\nc"), Step::data("d\n"), Step::end()}, record));
  std::string line;
  EXPECT_EQ(reader.collect_line(line), LineReader::Collected::Line);
  EXPECT_EQ(line, "a\n");
  EXPECT_EQ(record.reads, 1);
  line.clear();
  EXPECT_EQ(reader.collect_line(line), LineReader::Collected::Line);
  EXPECT_EQ(line, "b\n");
  EXPECT_EQ(record.reads, 1);
  line.clear();
  EXPECT_EQ(reader.collect_line(line), LineReader::Collected::Line);
  EXPECT_EQ(line, "cd\n");
  EXPECT_EQ(record.reads, 2);
  line.clear();
  EXPECT_EQ(reader.collect_line(line), LineReader::Collected::End);
  EXPECT_EQ(line, "");
  EXPECT_EQ(record.reads, 3);
}

}  // namespace
}  // namespace service::hub
