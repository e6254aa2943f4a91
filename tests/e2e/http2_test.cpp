// HTTP/2 with prior knowledge on 127.0.0.1:47890, as clients meet it: curl, nghttp and h2load
// against the real service, and a small client on nghttp2's client API for what those do not
// show: the server's SETTINGS, refused streams, streams served side by side, protocol errors.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <list>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/http_client.h"
#include "support/service_under_test.h"

namespace quillmar::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Upper bounds only, generous for a shared machine; a passing run never waits them out.
constexpr auto START_TIMEOUT = 30s;
// This bounds http1 exchanges, run_until and wait_for_logs.
constexpr auto REPLY_TIMEOUT = 30s;
// Longer than the 30-second limits given to curl and nghttp, so their own timeout reports first.
constexpr auto COMMAND_TIMEOUT = 60s;

constexpr std::string_view BASE_URL = "http://127.0.0.1:47890";
constexpr std::string_view TEXT_TYPE = "text/plain; charset=utf-8";
// HEAD /ping expects content-length 23, which is the size of this text.
constexpr std::string_view NOT_ALLOWED = "HTTP method not allowed";
constexpr std::string_view UNSUPPORTED_TYPE = "The request's content-type is not supported";
// Must equal the server's SETTINGS_MAX_HEADER_LIST_SIZE checked below; header_list_of_size builds
// lists of exactly this size and one byte more.
constexpr std::uint32_t MAX_HEADER_LIST_SIZE = 16777216;
// The SHA-256 digest of 256 MiB of zero bytes: the big file of the slow start below.
constexpr std::string_view ZEROS_256_MIB_SHA256 =
    "a6d72ac7690f53be6ae46ba88506bd97302a093f7108472bd9efc3cefda06484";

// Used with regex_match, so the whole date value must have the fixed IMF form.
const std::regex IMF_FIXDATE(
    R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT)");

// For a path that does not exist, such as NOWHERE, the tests expect an empty digest.
std::string refusal(std::string_view digest, std::string_view approved) {
  return "The SHA256 hash of the program requesting execution is: " + std::string(digest) +
         ". The helper program only allows execution of applications with the SHA256 hash: " +
         std::string(approved) + ".";
}

// `text` as a JSON string literal.
std::string json_string(std::string_view text) {
  // Dumping a JSON string gives it quoted and escaped, so text containing a quote or backslash
  // still produces a valid body.
  return nlohmann::json(std::string(text)).dump();
}

std::string start_body(std::string_view path, std::string_view arg) {
  // Fields are written in the order path, then arg; the duplicate-field case relies on column
  // numbers of a hand-written body instead.
  return "{\"path\":" + json_string(path) + ",\"arg\":" + json_string(arg) + "}";
}

// One request over HTTP/1.1 on a connection of its own.
HttpResponse http1(std::string_view method, std::string_view target) {
  // Connection: close makes every call use a fresh connection that the server ends after the
  // reply.
  std::string text = std::string(method) + " " + std::string(target) +
                     " HTTP/1.1\r\nHost: 127.0.0.1:47890\r\nConnection: close\r\n\r\n";
  std::optional<HttpResponse> response = exchange(SERVICE_PORT, text, REPLY_TIMEOUT);
  EXPECT_TRUE(response.has_value()) << "no HTTP/1 answer to " << method << " " << target;
  // With no answer, the failed EXPECT is recorded and an empty response is returned, so the
  // caller's checks fail against empty values instead of stopping.
  return response.value_or(HttpResponse{});
}

// ---- A client on nghttp2's client API ----

struct H2Reply {
  // Trailers, if any came, would be appended after the response headers.
  Fields headers;  // as received, ":status" first
  std::string body;
  bool closed = false;
  std::uint32_t close_code = 0;             // the error code the stream closed with
  // Set only when the server sends RST_STREAM; a reset sent by the client shows only in
  // close_code.
  std::optional<std::uint32_t> reset_code;  // from a RST_STREAM of the server

  std::string status() const {
    // Empty when the first field is not :status, for example on a stream that got no headers.
    return !headers.empty() && headers.front().first == ":status" ? headers.front().second : "";
  }
  std::vector<std::string> names() const {
    std::vector<std::string> result;
    for (const auto& entry : headers) result.push_back(entry.first);
    return result;
  }
  // Returns the first match, and an empty string when absent, so absence and an empty value look
  // the same.
  std::string header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n == name) return v;
    }
    return "";
  }
};

struct RequestBody {
  std::string bytes;
  // A piece of 1 or 2 forces one DATA frame per byte or per two bytes.
  std::size_t piece = 16384;                // at most this much in one DATA frame
  // read_body sends up to this offset and then defers until release clears it.
  std::size_t hold_at = std::string::npos;  // sending stops here until release()
  // Advanced by read_body; equal to bytes.size() once END_STREAM is set.
  std::size_t sent = 0;
};

// Talks HTTP/2 over one connection; every wait is bounded. Raw bytes can be slipped in
// after what nghttp2 wrote, to break the protocol on purpose.
class H2Client {
 public:
  // Any failed step leaves fd_ or session_ unset, so valid() turns false and the test stops at its
  // ASSERT.
  explicit H2Client(const std::vector<nghttp2_settings_entry>& settings = {})
      : fd_(connect_loopback(SERVICE_PORT)) {
    if (!fd_.valid()) return;
    // Without TCP_NODELAY, small frames and dribbled single bytes could be held back and merged.
    int on = 1;
    ::setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) return;
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
    nghttp2_option* option = nullptr;
    nghttp2_option_new(&option);
    // nghttp2 judges a header block by its uncompressed size; the big header lists below
    // compress to a few kilobytes.
    nghttp2_option_set_max_send_header_block_length(option, std::size_t{64} << 20);
    // `this` becomes the user data that every static callback turns back into the client through
    // self_of; copying is deleted so this pointer stays the client's.
    if (nghttp2_session_client_new2(&session_, callbacks, this, option) != 0) session_ = nullptr;
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    if (session_ != nullptr) {
      // Queued as the first SETTINGS frame after the preface; nothing goes out until the first
      // flush.
      nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
    }
  }
  ~H2Client() {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  bool valid() const { return fd_.valid() && session_ != nullptr; }
  nghttp2_session* session() { return session_; }

  std::int32_t submit(std::string_view method, std::string_view path, const Fields& extra = {},
                      std::optional<RequestBody> body = std::nullopt) {
    // Pseudo-header fields come first, as HTTP/2 requires, with the caller's fields after them.
    Fields fields = {{":method", std::string(method)},
                     {":scheme", "http"},
                     {":authority", "127.0.0.1:47890"},
                     {":path", std::string(path)}};
    fields.insert(fields.end(), extra.begin(), extra.end());
    return submit_fields(fields, std::move(body));
  }

  // Without a body the request ends with its HEADERS frame.
  std::int32_t submit_fields(const Fields& fields, std::optional<RequestBody> body = std::nullopt) {
    // Not copied, so that nghttp2 cannot lower the case of names: kept here until sent.
    const Fields& kept = kept_fields_.emplace_back(fields);
    std::vector<nghttp2_nv> nv;
    for (const auto& [name, value] : kept) {
      nv.push_back({bytes_of(name), bytes_of(value), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE});
    }
    nghttp2_data_provider provider{};
    provider.read_callback = read_body;
    // A negative result is an nghttp2 error code; only a positive stream id gets its body
    // recorded.
    std::int32_t id = nghttp2_submit_request(session_, nullptr, nv.data(), nv.size(),
                                             body ? &provider : nullptr, nullptr);
    // Storing the body after the submit is enough, because read_body runs only later, inside
    // flush.
    if (id > 0 && body) bodies_[id] = std::move(*body);
    return id;
  }

  // Lets a held body go on.
  void release(std::int32_t id) {
    // read_body returned NGHTTP2_ERR_DEFERRED at the hold, and nghttp2 does not call it again
    // until resume_data.
    bodies_[id].hold_at = std::string::npos;
    nghttp2_session_resume_data(session_, id);
  }

  // The next bytes written go out one at a time, a few milliseconds apart.
  void dribble(std::size_t count) { dribble_ = count; }

  void send_raw(std::string_view bytes) {
    // Flushing first puts the raw bytes after everything nghttp2 has queued, so they arrive in the
    // intended place in the stream.
    flush();
    if (!send_all(fd_.get(), bytes)) peer_closed_ = true;
  }

  void shutdown_write() {
    // Pending frames go out before the write side closes; write_closed_ then keeps flush from
    // writing anything more.
    flush();
    ::shutdown(fd_.get(), SHUT_WR);
    write_closed_ = true;
  }

  // Exchanges frames until `done` holds; false if it still does not after `timeout` or once
  // the server has closed the connection.
  bool run_until(const std::function<bool()>& done, Milliseconds timeout = REPLY_TIMEOUT) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      // Flushing on every pass sends nghttp2's own answers to server frames, such as SETTINGS ACK
      // and WINDOW_UPDATE, as well as queued requests.
      flush();
      if (done()) return true;
      if (peer_closed_) return false;
      auto left = std::chrono::duration_cast<Milliseconds>(deadline - Clock::now());
      if (left <= 0ms) return false;
      pollfd readable{fd_.get(), POLLIN, 0};
      // A timeout or EINTR goes back to the top, where the deadline is checked again.
      if (::poll(&readable, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      ssize_t got = ::recv(fd_.get(), chunk, sizeof chunk, MSG_DONTWAIT);
      // poll can report readable with no data ready; only other errors count as the peer closing.
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      // 0 is an orderly close by the server; any other error is treated the same way.
      if (got <= 0) {
        peer_closed_ = true;
        continue;
      }
      if (nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(chunk),
                                   static_cast<std::size_t>(got)) < 0) {
        // A negative mem_recv result means nghttp2 found the server's bytes malformed; the
        // connection is then considered over.
        peer_closed_ = true;  // the server broke the protocol
      }
    }
  }

  // Runs for `duration` whatever happens (to let frames go out and settle).
  void run_for(Milliseconds duration) {
    // done never holds, so this returns after `duration`, or sooner if the server closes.
    run_until([] { return false; }, duration);
  }

  bool wait(std::int32_t id, Milliseconds timeout = REPLY_TIMEOUT) {
    // operator[] creates an empty reply for an unknown id, so the wait simply times out.
    return run_until([&] { return replies_[id].closed; }, timeout);
  }
  bool wait_closed(Milliseconds timeout = REPLY_TIMEOUT) {
    return run_until([&] { return peer_closed_; }, timeout);
  }

  // Like wait, this creates an empty entry for an id that was never seen.
  const H2Reply& reply(std::int32_t id) { return replies_[id]; }
  const std::optional<std::vector<nghttp2_settings_entry>>& server_settings() const {
    return server_settings_;
  }
  std::int64_t connection_window_increase() const { return connection_window_increase_; }
  int pings() const { return pings_; }
  std::optional<std::uint32_t> goaway_code() const { return goaway_code_; }
  bool peer_closed() const { return peer_closed_; }
  // Streams in the order they closed.
  const std::vector<std::int32_t>& finished() const { return finished_; }

 private:
  static std::uint8_t* bytes_of(const std::string& text) {
    // nghttp2_nv takes non-const pointers; with the NO_COPY flags nghttp2 only reads through them.
    return reinterpret_cast<std::uint8_t*>(const_cast<char*>(text.data()));
  }
  static H2Client& self_of(void* user_data) { return *static_cast<H2Client*>(user_data); }

  void flush() {
    // Once either side is closed nothing more is written, so a broken connection does not fail
    // every later call.
    if (peer_closed_ || write_closed_) return;
    for (;;) {
      const std::uint8_t* data = nullptr;
      // Each mem_send returns the next block of serialised frames; 0 means nothing is left and a
      // negative value is an error, and both end the loop.
      ssize_t size = nghttp2_session_mem_send(session_, &data);
      if (size <= 0) return;
      std::string_view bytes(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
      // The dribble count carries across blocks and calls; dribble(40) sends the first 40 bytes
      // one at a time, 3 ms apart, so about 120 ms pass.
      for (; dribble_ > 0 && !bytes.empty(); --dribble_) {
        if (!send_all(fd_.get(), bytes.substr(0, 1))) peer_closed_ = true;
        bytes.remove_prefix(1);
        std::this_thread::sleep_for(3ms);
      }
      if (!send_all(fd_.get(), bytes)) peer_closed_ = true;
      if (peer_closed_) return;
    }
  }

  static ssize_t read_body(nghttp2_session*, std::int32_t id, std::uint8_t* buffer,
                           std::size_t length, std::uint32_t* flags, nghttp2_data_source*,
                           void* user_data) {
    RequestBody& body = self_of(user_data).bodies_[id];
    // Example: 30 bytes with hold_at 10 send 10, then count is 0 with 10 < 30, so the body defers;
    // after release, end is 30, the last 20 go out and EOF is set.
    const std::size_t end = std::min(body.hold_at, body.bytes.size());
    const std::size_t count = std::min({length, body.piece, end - body.sent});
    // An empty body gets count 0 with sent == size, so it is not deferred: one empty DATA frame
    // with END_STREAM goes out.
    if (count == 0 && body.sent < body.bytes.size()) return NGHTTP2_ERR_DEFERRED;
    std::memcpy(buffer, body.bytes.data() + body.sent, count);
    body.sent += count;
    if (body.sent == body.bytes.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(count);
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    H2Client& self = self_of(user_data);
    switch (frame->hd.type) {
      case NGHTTP2_SETTINGS:
        // Only the first non-ACK SETTINGS is kept, so a later change would not replace what the
        // test checks.
        if ((frame->hd.flags & NGHTTP2_FLAG_ACK) == 0 && !self.server_settings_) {
          self.server_settings_.emplace(frame->settings.iv,
                                        frame->settings.iv + frame->settings.niv);
        }
        break;
      case NGHTTP2_WINDOW_UPDATE:
        // Stream 0 is the connection window; stream-level increments are not counted.
        if (frame->hd.stream_id == 0) {
          self.connection_window_increase_ += frame->window_update.window_size_increment;
        }
        break;
      case NGHTTP2_PING:
        // ACK pings answer the client; only pings that the server starts are counted.
        if ((frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) ++self.pings_;
        break;
      case NGHTTP2_GOAWAY:
        self.goaway_code_ = frame->goaway.error_code;
        break;
      case NGHTTP2_RST_STREAM:
        // on_stream_close fires for the same stream as well and records the same code as
        // close_code.
        self.replies_[frame->hd.stream_id].reset_code = frame->rst_stream.error_code;
        break;
      default:
        break;
    }
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t name_length, const std::uint8_t* value, std::size_t value_length,
                       std::uint8_t, void* user_data) {
    // Fields are kept in arrival order with their case as received, so names() checks order as
    // well as presence.
    self_of(user_data).replies_[frame->hd.stream_id].headers.emplace_back(
        std::string(reinterpret_cast<const char*>(name), name_length),
        std::string(reinterpret_cast<const char*>(value), value_length));
    return 0;
  }

  static int on_data_chunk_recv(nghttp2_session*, std::uint8_t, std::int32_t id,
                                const std::uint8_t* data, std::size_t length, void* user_data) {
    self_of(user_data).replies_[id].body.append(reinterpret_cast<const char*>(data), length);
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t error_code,
                             void* user_data) {
    H2Client& self = self_of(user_data);
    // A stream id is pushed to finished_ when it closes, for any reason.
    self.replies_[id].closed = true;
    self.replies_[id].close_code = error_code;
    self.finished_.push_back(id);
    return 0;
  }

  UniqueFd fd_;
  nghttp2_session* session_ = nullptr;
  // Owns the field strings that nghttp2 points at without copying; entries are never removed.
  std::list<Fields> kept_fields_;
  // Indexed by stream id for read_body and release.
  std::map<std::int32_t, RequestBody> bodies_;
  std::map<std::int32_t, H2Reply> replies_;
  std::optional<std::vector<nghttp2_settings_entry>> server_settings_;
  std::int64_t connection_window_increase_ = 0;
  int pings_ = 0;
  std::optional<std::uint32_t> goaway_code_;
  std::vector<std::int32_t> finished_;
  std::size_t dribble_ = 0;
  bool peer_closed_ = false;
  bool write_closed_ = false;
};

// A frame as it goes on the wire, for breaking the protocol on purpose.
std::string raw_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                      std::string_view payload) {
  std::string frame;
  const auto length = static_cast<std::uint32_t>(payload.size());
  // A 24-bit big-endian length: a one-byte payload gives 00 00 01.
  for (int shift : {16, 8, 0}) frame += static_cast<char>((length >> shift) & 0xff);
  frame += static_cast<char>(type);
  frame += static_cast<char>(flags);
  // A 32-bit big-endian stream id, with no masking of the reserved bit.
  for (int shift : {24, 16, 8, 0}) frame += static_cast<char>((stream >> shift) & 0xff);
  frame += payload;
  return frame;
}

// A header list of exactly `size` bytes as RFC 9113 counts it (name + value + 32 per field
// line), made mostly of one repeated field that HPACK sends as a one-byte index.
Fields header_list_of_size(std::size_t size, std::string_view path) {
  Fields fields = {{":method", "GET"},
                   {":scheme", "http"},
                   {":authority", "127.0.0.1:47890"},
                   {":path", std::string(path)}};
  // RFC 9113 counts name length, value length and 32 for each field line.
  auto cost = [](const auto& field) { return field.first.size() + field.second.size() + 32; };
  std::size_t used = 0;
  for (const auto& entry : fields) used += cost(entry);
  const std::pair<std::string, std::string> filler{"x-fill", std::string(3000, 'f')};
  const std::size_t last_minimum = std::string_view("x-last").size() + 32;
  // Fillers are added while room remains for one more filler plus the smallest x-last field.
  // Example with size 4000 and /ping: the pseudo-headers cost 184, 3816 >= 3076 adds one filler
  // (used 3222), and 778 < 3076 stops the loop.
  while (size - used >= cost(filler) + last_minimum) {
    fields.push_back(filler);
    used += cost(filler);
  }
  // The x-last value takes up the rest: 778 - 38 = 740 'l's, and 3222 + 6 + 740 + 32 = 4000.
  fields.emplace_back("x-last", std::string(size - used - last_minimum, 'l'));
  return fields;
}

// ---- External clients ----

struct CommandReply {
  int status = 0;
  Fields headers;  // without the status
  std::string body;
};

// curl --http2-prior-knowledge: its "-i" output split into status, fields and body.
CommandReply curl_h2(const std::vector<std::string>& arguments) {
  // -i puts the response head in the output, --noproxy * sends straight to loopback, and
  // --max-time 30 ends a stalled request.
  std::vector<std::string> argv = {"curl",      "-sS", "-i",         "--http2-prior-knowledge",
                                   "--noproxy", "*",   "--max-time", "30"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  CommandResult run = run_command(argv, COMMAND_TIMEOUT);
  EXPECT_EQ(run.status, ExitStatus::exited(0)) << run.err;
  CommandReply reply;
  // The first blank line ends the head; the body starts 4 bytes after it.
  const std::size_t head_end = run.out.find("\r\n\r\n");
  EXPECT_NE(head_end, std::string::npos) << run.out;
  if (head_end == std::string::npos) return reply;
  reply.body = run.out.substr(head_end + 4);
  std::string head = run.out.substr(0, head_end);
  std::smatch status;
  // The status line is read from the first line only, with curl's optional trailing space.
  EXPECT_TRUE(std::regex_search(head, status, std::regex(R"(^HTTP/2 (\d{3}) ?\r\n)"))) << head;
  if (status.empty()) return reply;
  reply.status = std::stoi(status[1]);
  // Each field line follows a CRLF; the status line has no colon, so it never matches.
  const std::regex field_line(R"(\r\n([^:\r\n]+): ([^\r\n]*))");
  for (std::sregex_iterator it(head.begin(), head.end(), field_line), end; it != end; ++it) {
    reply.headers.emplace_back((*it)[1], (*it)[2]);
  }
  return reply;
}

// nghttp: the body from its output, status and fields from its HAR record.
CommandReply nghttp(const fs::path& scratch, const std::vector<std::string>& arguments) {
  const fs::path har = scratch / "nghttp.har";
  // nghttp writes the response body to stdout and the status and fields to the HAR file.
  std::vector<std::string> argv = {"nghttp", "--timeout=30", "--har=" + har.string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  CommandResult run = run_command(argv, COMMAND_TIMEOUT);
  EXPECT_EQ(run.status, ExitStatus::exited(0)) << run.err;
  CommandReply reply;
  reply.body = run.out;
  std::ifstream in(har);
  // With exceptions off, a missing or unparsable file yields a discarded value instead of a throw.
  nlohmann::json record = nlohmann::json::parse(in, nullptr, false);
  EXPECT_FALSE(record.is_discarded()) << "nghttp wrote no HAR record; stderr: " << run.err;
  if (record.is_discarded() || record["log"]["entries"].empty()) return reply;
  const nlohmann::json& response = record["log"]["entries"][0]["response"];
  reply.status = response["status"].get<int>();
  for (const auto& entry : response["headers"]) {
    auto name = entry["name"].get<std::string>();
    // The HAR record lists :status as a field; it is skipped so the fields compare the same way as
    // curl's.
    if (name != ":status") reply.headers.emplace_back(name, entry["value"].get<std::string>());
  }
  return reply;
}

// ---- The fixture: the service build that approves quillmar-test-child ----

class Http2Test : public testing::Test {
 protected:
  void SetUp() override {
    // The service must bind this fixed port, so a leftover listener would make every test fail.
    ASSERT_TRUE(wait_port_free(SERVICE_PORT, 30s))
        << "something else listens on 127.0.0.1:47890; these tests need the port";
    std::string pattern = (fs::temp_directory_path() / "quillmar-http2.XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place through the writable data() buffer.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    scratch_ = pattern;
    service_.emplace(ApprovedProgram::TEST_CHILD);
    ASSERT_TRUE(service_->wait_serving(START_TIMEOUT)) << service_->output();
    // The service must come up with nothing to report, which TearDown checks again at the end.
    ASSERT_EQ(service_->trouble(), "");
    // Ours, not another service that took the port first: it approves the test child.
    CommandResult digest = run_command({"sha256sum", "--", test_child_file()}, 30s);
    // The body of /ping is the approved program's digest, compared with the first 64 characters of
    // sha256sum's output.
    digest_ = http1("GET", "/ping").body;
    ASSERT_EQ(digest_, digest.out.substr(0, 64));
    test_child_ = service_path(test_child_file());
  }

  void TearDown() override {
    if (service_) {
      // Whatever happened on the connections, the service runs on and reports nothing.
      EXPECT_EQ(service_->trouble(), "");
      service_.reset();
    }
    std::error_code ignored;
    // The error_code overload does not throw, so cleanup cannot hide the test's own failure.
    if (!scratch_.empty()) fs::remove_all(scratch_, ignored);
  }

  fs::path write_scratch(const std::string& name, std::string_view bytes) {
    fs::path file = scratch_ / name;
    // Binary mode and truncation keep the file byte-for-byte equal to `bytes`.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return file;
  }

  // The logs body over HTTP/1, polled until `done` holds (the capture runs on its own).
  std::string wait_for_logs(const std::function<bool(const std::string&)>& done) {
    const auto deadline = Clock::now() + REPLY_TIMEOUT;
    for (;;) {
      std::string body = http1("GET", "/logs").body;
      // At the deadline the last body is returned anyway, and each caller checks its condition
      // again with a failing EXPECT.
      if (done(body) || Clock::now() >= deadline) return body;
      std::this_thread::sleep_for(20ms);
    }
  }

  std::optional<ServiceUnderTest> service_;
  fs::path scratch_;
  std::string digest_;      // what GET /ping answers: the approved program's digest
  std::string test_child_;  // the approved program, as the service names it
};

// ---- curl and nghttp ----

struct ClientCase {
  std::string name;
  std::string method;
  std::string path;
  std::optional<std::string> content_type;  // nullopt: none sent
  std::optional<std::string> body;          // nullopt: no body
  int status;
  // For example, Logs expects "text/plain" with no charset.
  std::string type;           // the reply's content type; empty for none
  std::string expected_body;  // "$DIGEST" and "$APPROVED" stand for the approved digest
};
void PrintTo(const ClientCase& c, std::ostream* out) {
  *out << c.name;
}

class Http2ClientTest : public Http2Test, public testing::WithParamInterface<ClientCase> {
 protected:
  std::string expected_body() const {
    std::string text = GetParam().expected_body;
    // Both marks become digest_, because the program that /ping names is the approved one.
    for (std::string_view mark : {"$DIGEST", "$APPROVED"}) {
      for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark)) {
        text.replace(at, mark.size(), digest_);
      }
    }
    return text;
  }

  void expect_reply(const CommandReply& reply) const {
    const ClientCase& c = GetParam();
    EXPECT_EQ(reply.status, c.status);
    std::vector<std::string> names;
    for (const auto& entry : reply.headers) names.push_back(entry.first);
    // The names must match exactly and in this order, so an extra or reordered field fails.
    std::vector<std::string> expected_names = {"content-length", "date"};
    if (!c.type.empty()) expected_names.insert(expected_names.begin(), "content-type");
    EXPECT_EQ(names, expected_names);
    auto value_of = [&](std::string_view name) {
      for (const auto& [n, v] : reply.headers) {
        if (n == name) return v;
      }
      return std::string();
    };
    EXPECT_EQ(value_of("content-type"), c.type);
    // The length comes from the expected body after substitution; for Ping, that is 64.
    EXPECT_EQ(value_of("content-length"), std::to_string(expected_body().size()));
    EXPECT_TRUE(std::regex_match(value_of("date"), IMF_FIXDATE)) << value_of("date");
    EXPECT_EQ(reply.body, expected_body());
  }
};

TEST_P(Http2ClientTest, CurlGetsTheRoutesReply) {
  const ClientCase& c = GetParam();
  std::vector<std::string> arguments = {"-X", c.method};
  // --data-binary with an empty string still sends an empty body, as StartEmptyWithoutType needs.
  if (c.body) arguments.insert(arguments.end(), {"--data-binary", *c.body});
  // curl would add a form content type of its own to a body; an empty value drops it.
  arguments.insert(arguments.end(),
                   {"-H", c.content_type ? "content-type: " + *c.content_type : "content-type:"});
  arguments.push_back(std::string(BASE_URL) + c.path);
  expect_reply(curl_h2(arguments));
}

TEST_P(Http2ClientTest, NghttpGetsTheRoutesReply) {
  const ClientCase& c = GetParam();
  // nghttp takes the method from a :method field; --data reads the body from the scratch file.
  std::vector<std::string> arguments = {"-H", ":method: " + c.method};
  if (c.body) arguments.push_back("--data=" + write_scratch("body", *c.body).string());
  if (c.content_type) arguments.insert(arguments.end(), {"-H", "content-type: " + *c.content_type});
  arguments.push_back(std::string(BASE_URL) + c.path);
  expect_reply(nghttp(scratch_, arguments));
}

// A path that does not exist, so /start always refuses it and nothing is run.
const std::string NOWHERE = "/nonexistent/quillmar/program";

// A request without a body.
ClientCase ask(std::string name, std::string method, std::string path, int status, std::string type,
               std::string body) {
  // No content type and no body are sent.
  return {std::move(name), std::move(method), std::move(path), {}, {},
          status,          std::move(type),   std::move(body)};
}

// POST /start with `body`, answered as text.
ClientCase start(std::string name, std::optional<std::string> content_type, std::string body,
                 int status, std::string reply) {
  // POST /start always replies with TEXT_TYPE.
  return {std::move(name),         "POST",          "/start",
          std::move(content_type), std::move(body), status,
          std::string(TEXT_TYPE),  std::move(reply)};
}

// Prefixes and query strings still reach /ping; other methods on known paths get 405. A missing
// content type with an empty body reaches the JSON parser, and a JSON type with parameters is
// accepted.
INSTANTIATE_TEST_SUITE_P(
    Http2Routes, Http2ClientTest,
    testing::Values(
        ask("Ping", "GET", "/ping", 200, std::string(TEXT_TYPE), "$DIGEST"),
        ask("PingWithMore", "GET", "/ping/more?x=1", 200, std::string(TEXT_TYPE), "$DIGEST"),
        ask("Logs", "GET", "/logs", 200, "text/plain", ""),
        ask("Stop", "POST", "/stop", 200, std::string(TEXT_TYPE), ""),
        ask("PostOther", "POST", "/other", 405, std::string(TEXT_TYPE), std::string(NOT_ALLOWED)),
        ask("GetStart", "GET", "/start", 405, std::string(TEXT_TYPE), std::string(NOT_ALLOWED)),
        ask("PutPing", "PUT", "/ping", 405, std::string(TEXT_TYPE), std::string(NOT_ALLOWED)),
        start("StartAsText", "text/plain", start_body(NOWHERE, ""), 415,
              std::string(UNSUPPORTED_TYPE)),
        start("StartDuplicateField", "application/json", R"({"path":"a","arg":"b","path":"c"})",
              400, "Request body deserialize error: duplicate field `path` at line 1 column 28"),
        start("StartEmptyWithoutType", std::nullopt, "", 400,
              "Request body deserialize error: EOF while parsing a value at line 1 column 0"),
        start("StartRefused", "application/json; charset=utf-8", start_body(NOWHERE, ""), 200,
              refusal("", "$APPROVED"))),
    [](const testing::TestParamInfo<ClientCase>& case_info) { return case_info.param.name; });

TEST_F(Http2Test, CurlAndNghttpStartTheApprovedProgram) {
  CommandReply by_curl = curl_h2({"-H", "content-type: application/json", "--data-binary",
                                  start_body(test_child_, "text:started through curl\\n"),
                                  std::string(BASE_URL) + "/start"});
  // A start that is allowed is answered 200 with an empty body; the child's output reaches /logs
  // later.
  EXPECT_EQ(by_curl.status, 200);
  EXPECT_EQ(by_curl.body, "");
  std::string logs = wait_for_logs([](const std::string& body) {
    return body.find("started through curl") != std::string::npos;
  });
  EXPECT_NE(logs.find("started through curl"), std::string::npos) << logs;

  fs::path body =
      write_scratch("start.json", start_body(test_child_, "text:started through nghttp\\n"));
  CommandReply by_nghttp =
      nghttp(scratch_, {"-H", "content-type: application/json", "--data=" + body.string(),
                        std::string(BASE_URL) + "/start"});
  EXPECT_EQ(by_nghttp.status, 200);
  EXPECT_EQ(by_nghttp.body, "");
  logs = wait_for_logs([](const std::string& text) {
    return text.find("started through nghttp") != std::string::npos;
  });
  EXPECT_NE(logs.find("started through nghttp"), std::string::npos) << logs;

  CommandReply over_h2 = curl_h2({std::string(BASE_URL) + "/logs"});
  EXPECT_EQ(over_h2.status, 200);
  // /logs must give the same body over HTTP/2 and over HTTP/1.1.
  EXPECT_EQ(over_h2.body, http1("GET", "/logs").body);
}

TEST_F(Http2Test, H2loadGetsEveryPingOnManyStreamsOfFewConnections) {
  // 2000 requests over 4 connections, with up to 10 streams open at once on each.
  CommandResult run = run_command(
      {"h2load", "-n", "2000", "-c", "4", "-m", "10", "-T", "30", std::string(BASE_URL) + "/ping"},
      COMMAND_TIMEOUT);
  ASSERT_EQ(run.status, ExitStatus::exited(0)) << run.out << run.err;
  // Every request must succeed, with none failed, errored or timed out.
  EXPECT_NE(run.out.find("2000 total, 2000 started, 2000 done, 2000 succeeded, 0 failed, 0 "
                         "errored, 0 timeout"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("status codes: 2000 2xx, 0 3xx, 0 4xx, 0 5xx"), std::string::npos)
      << run.out;
}

// ---- Frame by frame ----

TEST_F(Http2Test, SendsItsSettingsWidensTheWindowAndFramesRepliesLikeHttp1) {
  H2Client client;
  ASSERT_TRUE(client.valid());
  const std::int32_t ping = client.submit("GET", "/ping");
  const std::int32_t head = client.submit("HEAD", "/ping");
  ASSERT_TRUE(client.wait(ping) && client.wait(head));
  // Leaves time for a server PING or a late SETTINGS frame to arrive before the counts are read.
  client.run_for(200ms);  // a ping or late setting would show now

  ASSERT_TRUE(client.server_settings().has_value());
  std::vector<std::pair<std::int32_t, std::uint32_t>> settings;
  for (const auto& entry : *client.server_settings())
    settings.emplace_back(entry.settings_id, entry.value);
  // In this order, with no MAX_CONCURRENT_STREAMS, so the server sets no stream limit.
  const std::vector<std::pair<std::int32_t, std::uint32_t>> expected = {
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1048576},
      {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, 16384},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, 16777216}};
  EXPECT_EQ(settings, expected) << "no MAX_CONCURRENT_STREAMS, nothing else";
  // The connection window grows from the protocol's initial 65535 to 1 MiB: 1048576 - 65535 =
  // 983041.
  EXPECT_EQ(client.connection_window_increase(), 1048576 - 65535);
  EXPECT_EQ(client.pings(), 0);

  const H2Reply& ping_reply = client.reply(ping);
  EXPECT_EQ(ping_reply.names(),
            (std::vector<std::string>{":status", "content-type", "content-length", "date"}));
  EXPECT_EQ(ping_reply.status(), "200");
  EXPECT_EQ(ping_reply.header("content-type"), TEXT_TYPE);
  // 64 hex digits of the SHA-256 digest.
  EXPECT_EQ(ping_reply.header("content-length"), "64");
  EXPECT_TRUE(std::regex_match(ping_reply.header("date"), IMF_FIXDATE));
  EXPECT_EQ(ping_reply.body, digest_);
  EXPECT_EQ(ping_reply.close_code, NGHTTP2_NO_ERROR);

  // HEAD is refused by every route; its reply announces the length but carries no body.
  const H2Reply& head_reply = client.reply(head);
  EXPECT_EQ(head_reply.status(), "405");
  // 23 is the size of NOT_ALLOWED, announced even though HEAD carries no body.
  EXPECT_EQ(head_reply.header("content-length"), "23");
  EXPECT_EQ(head_reply.body, "");
  EXPECT_EQ(head_reply.close_code, NGHTTP2_NO_ERROR);
  EXPECT_FALSE(client.peer_closed());
}

TEST_F(Http2Test, AnswersEveryStreamOfOneConnectionWithItsOwnReply) {
  struct Ask {
    std::string method;
    std::string path;
    Fields fields;
    std::optional<std::string> body;
    std::string status;
    std::string reply_body;
  };
  // /logs/x answers 200 with an empty body, because nothing has been captured yet in this fixture.
  const std::vector<Ask> asks = {
      {"GET", "/ping", {}, {}, "200", digest_},
      {"GET", "/logs/x", {}, {}, "200", ""},
      {"POST", "/ping", {}, {}, "405", std::string(NOT_ALLOWED)},
      {"POST", "/stop", {}, {}, "200", ""},
      {"POST",
       "/start",
       {{"content-type", "text/json"}},
       "{}",
       "415",
       std::string(UNSUPPORTED_TYPE)},
      {"POST",
       "/start",
       {{"content-type", "application/json"}},
       "[1]",
       "400",
       "Request body deserialize error: invalid type: integer `1`, expected a string at line 1 "
       "column 2"},
      {"POST", "/start", {}, start_body(NOWHERE, "x"), "200", refusal("", digest_)},
  };
  H2Client client;
  ASSERT_TRUE(client.valid());
  std::vector<std::pair<std::int32_t, const Ask*>> sent;
  // 7 asks times 15 rounds gives 105 streams open on one connection at the same time.
  for (int round = 0; round < 15; ++round) {
    for (const Ask& ask : asks) {
      std::optional<RequestBody> body;
      // Two-byte DATA frames: "{}" goes out as one frame and "[1]" as two.
      if (ask.body) body = RequestBody{.bytes = *ask.body, .piece = 2};
      // Each pointer points into asks, which is not changed after this point.
      sent.emplace_back(client.submit(ask.method, ask.path, ask.fields, body), &ask);
    }
  }
  ASSERT_TRUE(client.run_until([&] {
    return std::all_of(sent.begin(), sent.end(),
                       [&](const auto& entry) { return client.reply(entry.first).closed; });
  }));
  for (const auto& [id, ask] : sent) {
    SCOPED_TRACE(ask->method + " " + ask->path + " on stream " + std::to_string(id));
    // Each reply is checked against the ask sent on that stream id, so replies swapped between
    // streams would fail.
    EXPECT_EQ(client.reply(id).status(), ask->status);
    EXPECT_EQ(client.reply(id).body, ask->reply_body);
  }
}

TEST_F(Http2Test, ASlowStartHoldsUpNoOtherStreamOfItsConnection) {
  // Hashing 256 MiB keeps the start handler busy for a good while.
  const fs::path big = scratch_ / "big";
  { std::ofstream create(big, std::ios::binary); }
  // Growing the empty file fills it with 256 MiB (268435456 bytes) of zeros without writing them.
  fs::resize_file(big, std::uintmax_t{256} << 20);

  H2Client client;
  ASSERT_TRUE(client.valid());
  const std::int32_t start =
      client.submit("POST", "/start", {{"content-type", "application/json"}},
                    RequestBody{.bytes = start_body(service_path(big.string()), "")});
  std::vector<std::int32_t> pings;
  // The pings are submitted after the start, on the same connection.
  for (int i = 0; i < 3; ++i) pings.push_back(client.submit("GET", "/ping"));
  for (std::int32_t ping : pings) {
    ASSERT_TRUE(client.wait(ping));
    EXPECT_EQ(client.reply(ping).body, digest_);
  }
  // If the start had already closed, the pings would not show that it left them unblocked.
  EXPECT_FALSE(client.reply(start).closed) << "the start was not slow after all";
  ASSERT_TRUE(client.wait(start, 120s));
  EXPECT_EQ(client.reply(start).status(), "200");
  EXPECT_EQ(client.reply(start).body, refusal(ZEROS_256_MIB_SHA256, digest_));
  // The start must be the last stream to close, after all three pings.
  EXPECT_EQ(client.finished().back(), start);
}

struct BodyCase {
  std::string name;
  Fields fields;
  std::optional<RequestBody> body;
  std::string status;
  std::string reply_body;  // "$APPROVED" stands for the approved digest
};
void PrintTo(const BodyCase& c, std::ostream* out) {
  *out << c.name;
}

class Http2BodyTest : public Http2Test, public testing::WithParamInterface<BodyCase> {};

TEST_P(Http2BodyTest, StartCollectsTheWholeBodyFromDataFrames) {
  H2Client client;
  ASSERT_TRUE(client.valid());
  const std::int32_t id = client.submit("POST", "/start", GetParam().fields, GetParam().body);
  ASSERT_TRUE(client.wait(id, 60s));
  std::string expected = GetParam().reply_body;
  // 9 is the length of "$APPROVED".
  if (auto at = expected.find("$APPROVED"); at != std::string::npos) {
    expected.replace(at, 9, digest_);
  }
  EXPECT_EQ(client.reply(id).status(), GetParam().status);
  EXPECT_EQ(client.reply(id).body, expected);
  EXPECT_EQ(client.reply(id).close_code, NGHTTP2_NO_ERROR);
}

// Past the connection and stream windows (1 MiB each), in frames of every size.
const std::string BIG_BODY = R"({"padding":")" + std::string(3 << 20, 'p') + R"(","path":)" +
                             json_string(NOWHERE) + R"(,"arg":""})";

// The body's frame size must not change the reply, and the media type is matched without regard to
// case. The trailing-characters case: {"path":"a","arg":"b"} is 22 characters, the space is 23 and
// the x is 24. A missing body and an empty DATA frame both reach the parser as empty input. A
// refused type gets 415 even with a big body.
INSTANTIATE_TEST_SUITE_P(
    Http2Bodies, Http2BodyTest,
    testing::Values(
        BodyCase{"ThreeMebibytesWithoutLength",
                 {{"content-type", "application/json"}},
                 RequestBody{.bytes = BIG_BODY},
                 "200",
                 refusal("", "$APPROVED")},
        BodyCase{"ThreeMebibytesWithLengthInSmallFrames",
                 {{"content-length", std::to_string(BIG_BODY.size())}},
                 RequestBody{.bytes = BIG_BODY, .piece = 1000},
                 "200",
                 refusal("", "$APPROVED")},
        BodyCase{"OneByteFrames",
                 {{"content-type", "Application/JSON"}},
                 RequestBody{.bytes = R"({"path":"a","arg":"b"} x)", .piece = 1},
                 "400",
                 "Request body deserialize error: trailing characters at line 1 column 24"},
        BodyCase{"EndsWithItsHeaders",
                 {{"content-type", "application/json"}},
                 std::nullopt,
                 "400",
                 "Request body deserialize error: EOF while parsing a value at line 1 column 0"},
        BodyCase{"EmptyDataFrame",
                 {},
                 RequestBody{.bytes = ""},
                 "400",
                 "Request body deserialize error: EOF while parsing a value at line 1 column 0"},
        BodyCase{"RefusedTypeWithBigBody",
                 {{"content-type", "text/plain"}},
                 RequestBody{.bytes = BIG_BODY},
                 "415",
                 std::string(UNSUPPORTED_TYPE)}),
    [](const testing::TestParamInfo<BodyCase>& case_info) { return case_info.param.name; });

TEST_F(Http2Test, ABodyCutShortByTheEndOfInputGetsTheReadError) {
  H2Client client;
  ASSERT_TRUE(client.valid());
  const std::string body = start_body(NOWHERE, "");
  const std::int32_t id = client.submit(
      "POST", "/start",
      {{"content-type", "application/json"}, {"content-length", std::to_string(body.size())}},
      RequestBody{.bytes = body, .hold_at = 10});
  // Lets the HEADERS frame and the first 10 bytes go out before the write side closes.
  client.run_for(200ms);
  client.shutdown_write();
  // The client's half of the stream stays open: the reply, then the server's close, end it.
  ASSERT_TRUE(client.wait_closed()) << "the connection stayed open with nothing left to do";
  EXPECT_EQ(client.reply(id).status(), "400");
  EXPECT_EQ(client.reply(id).body,
            "Request body read error: error reading a body from connection: end of file before "
            "message length reached");
}

TEST_F(Http2Test, AStreamResetMidBodyLeavesItsConnectionServing) {
  H2Client client;
  ASSERT_TRUE(client.valid());
  const std::int32_t cut =
      client.submit("POST", "/start", {{"content-type", "application/json"}},
                    RequestBody{.bytes = start_body(NOWHERE, ""), .hold_at = 10});
  client.run_for(200ms);
  // Queued by nghttp2 and sent by the next flush, together with the ping's HEADERS.
  ASSERT_EQ(nghttp2_submit_rst_stream(client.session(), NGHTTP2_FLAG_NONE, cut, NGHTTP2_CANCEL), 0);
  const std::int32_t ping = client.submit("GET", "/ping");
  ASSERT_TRUE(client.wait(ping));
  EXPECT_EQ(client.reply(ping).body, digest_);
  // Gives the server time to send anything it would still send on the reset stream.
  client.run_for(200ms);
  EXPECT_TRUE(client.reply(cut).headers.empty()) << "a reset stream got a reply";
  // The client reset the stream, so the close carries CANCEL and reset_code stays empty.
  EXPECT_EQ(client.reply(cut).close_code, NGHTTP2_CANCEL);
}

TEST_F(Http2Test, RefusesAHeaderListOverItsLimitWith431) {
  H2Client client;
  ASSERT_TRUE(client.valid());
  const std::int32_t at_limit =
      client.submit_fields(header_list_of_size(MAX_HEADER_LIST_SIZE, "/ping"));
  ASSERT_TRUE(client.wait(at_limit, 60s));
  EXPECT_EQ(client.reply(at_limit).status(), "200");
  EXPECT_EQ(client.reply(at_limit).body, digest_);

  const std::int32_t over =
      client.submit_fields(header_list_of_size(MAX_HEADER_LIST_SIZE + 1, "/ping"));
  ASSERT_TRUE(client.wait(over, 60s));
  // Waiting for the stream to close may stop before the RST_STREAM that follows the 431 reply has
  // been read.
  client.run_for(200ms);  // the RST_STREAM after the reply
  const H2Reply& refused = client.reply(over);
  EXPECT_EQ(refused.names(), (std::vector<std::string>{":status", "content-length", "date"}));
  EXPECT_EQ(refused.status(), "431");
  EXPECT_EQ(refused.header("content-length"), "0");
  EXPECT_EQ(refused.body, "");
  // The server answers 431 and then resets the stream with REFUSED_STREAM; the connection stays
  // open.
  EXPECT_EQ(refused.reset_code, NGHTTP2_REFUSED_STREAM);

  // Only that stream was refused.
  const std::int32_t after = client.submit("GET", "/ping");
  ASSERT_TRUE(client.wait(after));
  EXPECT_EQ(client.reply(after).body, digest_);
}

TEST_F(Http2Test, ABigReplyFlowsThroughASmallClientWindow) {
  std::string script = "lines:100:" + std::string(2000, 'y') + " %d";
  H2Client starter;
  ASSERT_TRUE(starter.valid());
  const std::int32_t start =
      starter.submit("POST", "/start", {}, RequestBody{.bytes = start_body(test_child_, script)});
  ASSERT_TRUE(starter.wait(start));
  ASSERT_EQ(starter.reply(start).body, "");
  const std::string logs = wait_for_logs(
      [](const std::string& body) { return body.find(" 100\n") != std::string::npos; });
  // 100 lines of more than 2000 bytes each.
  ASSERT_GT(logs.size(), 200000u);

  // A 4096-byte stream window makes the server send the reply in small pieces, each waiting for
  // nghttp2's WINDOW_UPDATE as the client consumes data.
  H2Client client({{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 4096}});
  ASSERT_TRUE(client.valid());
  const std::int32_t id = client.submit("GET", "/logs");
  ASSERT_TRUE(client.wait(id));
  EXPECT_EQ(client.reply(id).header("content-length"), std::to_string(logs.size()));
  EXPECT_EQ(client.reply(id).body, logs);
}

TEST_F(Http2Test, ServesHttp1AndHttp2ConnectionsSideBySide) {
  // One HTTP/1.1 connection kept open for all rounds; ResponseReader reads its replies one after
  // another.
  UniqueFd h1 = connect_loopback(SERVICE_PORT);
  ASSERT_TRUE(h1.valid());
  ResponseReader h1_replies(h1.get());
  H2Client h2;
  ASSERT_TRUE(h2.valid());
  // The first flush sends the 24-byte preface and the start of SETTINGS one byte at a time, about
  // 120 ms in all, while the HTTP/1 connection waits.
  h2.dribble(40);  // the preface arrives in pieces, before the HTTP/1 request
  const std::string h1_ping = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1:47890\r\n\r\n";

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::int32_t id = h2.submit("GET", "/ping");
    // Starts the HTTP/2 exchange before the HTTP/1 request is written.
    h2.run_for(20ms);
    ASSERT_TRUE(send_all(h1.get(), h1_ping));
    std::optional<HttpResponse> over_h1 = h1_replies.next(REPLY_TIMEOUT);
    ASSERT_TRUE(over_h1.has_value());
    EXPECT_EQ(over_h1->status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(over_h1->body, digest_);
    ASSERT_TRUE(h2.wait(id));
    EXPECT_EQ(h2.reply(id).status(), "200");
    EXPECT_EQ(h2.reply(id).body, digest_);
  }
}

// ---- Protocol errors: answered as RFC 9113 says, ending at most their connection ----

struct ConnectionErrorCase {
  std::string name;
  // The first frame's stream id: DATA on stream 3 is on the next client stream after the ping's
  // stream 1.
  std::string bytes;  // sent after the preface and SETTINGS
  std::uint32_t goaway_code;
};
void PrintTo(const ConnectionErrorCase& c, std::ostream* out) {
  *out << c.name;
}

class Http2ConnectionErrorTest : public Http2Test,
                                 public testing::WithParamInterface<ConnectionErrorCase> {};

TEST_P(Http2ConnectionErrorTest, EndsOnlyThatConnectionWithGoaway) {
  H2Client bystander;
  ASSERT_TRUE(bystander.valid());
  // The bystander's connection is set up and proven to work before the error.
  const std::int32_t before = bystander.submit("GET", "/ping");
  ASSERT_TRUE(bystander.wait(before));

  H2Client client;
  ASSERT_TRUE(client.valid());
  const std::int32_t ping = client.submit("GET", "/ping");
  ASSERT_TRUE(client.wait(ping));
  // Sent only after a ping succeeds, so the error comes on a connection that is already working.
  client.send_raw(GetParam().bytes);
  EXPECT_TRUE(client.wait_closed()) << "the connection stayed open";
  EXPECT_EQ(client.goaway_code(), GetParam().goaway_code);

  const std::int32_t after = bystander.submit("GET", "/ping");
  ASSERT_TRUE(bystander.wait(after));
  EXPECT_EQ(bystander.reply(after).body, digest_);
  // The connection error must not reach the service's captured output.
  EXPECT_EQ(http1("GET", "/logs").body, "") << "a protocol error was logged";
}

// DATA on stream 0 is a protocol error. The HEADERS block is bytes the server's HPACK decoder
// rejects, and 16385 is one byte over the 16384 maximum frame size. An increment of 2147483647
// added to the connection window of at least 65535 passes the 2^31 - 1 limit.
INSTANTIATE_TEST_SUITE_P(
    Http2Frames, Http2ConnectionErrorTest,
    testing::Values(ConnectionErrorCase{"DataOnStreamZero", raw_frame(NGHTTP2_DATA, 0, 0, "x"),
                                        NGHTTP2_PROTOCOL_ERROR},
                    ConnectionErrorCase{
                        "BrokenHeaderCompression",
                        raw_frame(NGHTTP2_HEADERS,
                                  NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM, 3,
                                  std::string(6, '\xff')),
                        NGHTTP2_COMPRESSION_ERROR},
                    ConnectionErrorCase{"FrameOverMaxFrameSize",
                                        raw_frame(NGHTTP2_DATA, 0, 3, std::string(16385, 'd')),
                                        NGHTTP2_FRAME_SIZE_ERROR},
                    ConnectionErrorCase{
                        "ConnectionWindowOverflow",
                        raw_frame(NGHTTP2_WINDOW_UPDATE, 0, 0, std::string("\x7f\xff\xff\xff", 4)),
                        NGHTTP2_FLOW_CONTROL_ERROR}),
    [](const testing::TestParamInfo<ConnectionErrorCase>& case_info) {
      return case_info.param.name;
    });

struct StreamErrorCase {
  std::string name;
  Fields fields;  // the whole request head
  std::optional<RequestBody> body;
};
void PrintTo(const StreamErrorCase& c, std::ostream* out) {
  *out << c.name;
}

class Http2StreamErrorTest : public Http2Test,
                             public testing::WithParamInterface<StreamErrorCase> {};

TEST_P(Http2StreamErrorTest, ResetsOnlyThatStream) {
  H2Client client;
  ASSERT_TRUE(client.valid());
  // submit_fields sends the whole head as given; NO_COPY keeps uppercase names as they are.
  const std::int32_t bad = client.submit_fields(GetParam().fields, GetParam().body);
  ASSERT_TRUE(client.wait(bad));
  // The server resets the stream with PROTOCOL_ERROR and sends no headers.
  EXPECT_EQ(client.reply(bad).reset_code, NGHTTP2_PROTOCOL_ERROR);
  EXPECT_TRUE(client.reply(bad).headers.empty()) << "a malformed request was answered";

  const std::int32_t ping = client.submit("GET", "/ping");
  // The connection keeps serving after the reset.
  ASSERT_TRUE(client.wait(ping));
  EXPECT_EQ(client.reply(ping).body, digest_);
  EXPECT_EQ(http1("GET", "/logs").body, "") << "a protocol error was logged";
}

Fields request_head(std::string method, std::string path, Fields more = {}) {
  Fields fields = {{":method", std::move(method)},
                   {":scheme", "http"},
                   {":authority", "127.0.0.1:47890"},
                   {":path", std::move(path)}};
  fields.insert(fields.end(), more.begin(), more.end());
  return fields;
}

// Requests that must be refused: a connection-specific field, te other than "trailers", an
// uppercase or space-containing name, a missing :path, and a 9-byte body ending the stream against
// a content-length of 100.
INSTANTIATE_TEST_SUITE_P(
    Http2Requests, Http2StreamErrorTest,
    testing::Values(
        StreamErrorCase{
            "ConnectionField", request_head("GET", "/ping", {{"connection", "close"}}), {}},
        StreamErrorCase{"TeOtherThanTrailers", request_head("GET", "/ping", {{"te", "gzip"}}), {}},
        StreamErrorCase{"UppercaseFieldName", request_head("GET", "/ping", {{"X-Upper", "1"}}), {}},
        StreamErrorCase{"SpaceInFieldName", request_head("GET", "/ping", {{"x bad", "1"}}), {}},
        StreamErrorCase{
            "NoPath", {{":method", "GET"}, {":scheme", "http"}, {":authority", "127.0.0.1"}}, {}},
        StreamErrorCase{
            "BodyShorterThanItsLength",
            request_head("POST", "/start",
                         {{"content-type", "application/json"}, {"content-length", "100"}}),
            RequestBody{.bytes = "[\"a\",\"b\"]"}}),
    [](const testing::TestParamInfo<StreamErrorCase>& case_info) { return case_info.param.name; });

}  // namespace
}  // namespace quillmar::test
