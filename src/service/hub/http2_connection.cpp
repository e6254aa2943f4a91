#include "service/hub/http2_connection.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <asio/bind_executor.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "service/hub/chunked_decoder.h"
#include "service/hub/http_date.h"
#include "service/hub/rejection.h"
#include "service/hub/reply.h"
#include "service/hub/request_parser.h"
#include "service/hub/routes.h"
#include "service/hub/start_handler.h"
#include "service/hub/start_params.h"

namespace service::hub {
namespace {

constexpr std::uint32_t INITIAL_WINDOW_SIZE = 1048576;
constexpr std::uint32_t MAX_FRAME_SIZE = 16384;
constexpr std::uint32_t MAX_HEADER_LIST_SIZE = 16777216;
constexpr std::int32_t CONNECTION_WINDOW_SIZE = 1048576;

// A field line's share of the header list size: its name, its value and 32 bytes
// (RFC 9113 section 6.5.2).
constexpr std::size_t FIELD_LINE_OVERHEAD = 32;

// Reads go to the stack, so that an idle connection holds no read buffer.
constexpr std::size_t READ_PIECE = 16384;
// Reads in one turn before others get the strand's thread; readiness brings us back.
constexpr int READS_PER_TURN = 8;
// Frames are gathered up to about this much before one write.
constexpr std::size_t SEND_BATCH = 65536;

// The client stopped sending (end of file) before a request body ended.
constexpr std::string_view END_OF_BODY = "end of file before message length reached";

bool is_connection_specific(std::string_view name) {
  return name == "connection" || name == "keep-alive" || name == "proxy-connection" ||
         name == "transfer-encoding" || name == "upgrade" || name == "te" || name == "trailer";
}

nghttp2_nv field(std::string_view name, std::string_view value) {
  // nghttp2 copies both (no NO_COPY flags), so views of temporaries are fine.
  auto bytes = [](std::string_view text) {
    return const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(text.data()));
  };
  return {bytes(name), bytes(value), name.size(), value.size(), NGHTTP2_NV_FLAG_NONE};
}

// ---- Work done on a worker thread, away from the connection ---------------------------------

// The start route once its body is whole: decode, then the handler; a body that does not
// decode rejects the route and matching goes on with the later routes.
Reply finish_body_route(const RequestHead& head, RouteDecision decision, const std::string& body,
                        std::optional<std::string> read_error) {
  for (;;) {
    Rejection rejection = Rejection::not_found();
    if (read_error) {
      rejection = Rejection::because(body_read_error(*read_error));
    } else {
      auto params = decode_start_params(body);
      if (params) return text_reply(start_handler(params.value()));
      rejection = Rejection::because(body_decode_error(params.error()));
    }
    decision = decide_route(head, decision.next,
                            Rejection::merge(std::move(rejection), std::move(decision.rejection)));
    switch (decision.kind) {
      case RouteDecision::Kind::Handle:
        return run_handler(decision.route);
      case RouteDecision::Kind::Reject:
        return error_reply(decision.rejection);
      case RouteDecision::Kind::CollectBody:
        break;  // a later route reading the same body
    }
  }
}

// ---- One request stream ---------------------------------------------------------------------

struct Stream {
  RequestHead head;
  std::size_t header_list_size = 0;
  bool oversized = false;                // the header list went past MAX_HEADER_LIST_SIZE
  bool refuse_after_reply = false;       // RST_STREAM REFUSED_STREAM once the reply is sent
  std::optional<RouteDecision> pending;  // the start route, waiting for the whole body
  std::string body;
  bool omit_body = false;  // a reply to HEAD: the length is announced, the body not sent
  std::string out;         // the reply body, as nghttp2 takes it
  std::size_t out_taken = 0;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  explicit Connection(asio::ip::tcp::socket socket)
      : socket_(std::move(socket)), strand_(asio::make_strand(socket_.get_executor())) {}

  ~Connection() {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void start(std::string_view already_read) {
    asio::post(strand_, [self = shared_from_this(), start = std::string(already_read)] {
      self->begin(start);
    });
  }

 private:
  // ---- Session set-up -----------------------------------------------------------------------

  void begin(std::string_view already_read) {
    asio::error_code ignored;
    socket_.non_blocking(true, ignored);
    if (!open_session()) return close();
    const std::array<nghttp2_settings_entry, 3> settings = {{
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, INITIAL_WINDOW_SIZE},
        {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, MAX_FRAME_SIZE},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, MAX_HEADER_LIST_SIZE},
    }};
    if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size()) !=
            0 ||
        nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                              CONNECTION_WINDOW_SIZE) != 0) {
      return close();
    }
    if (!receive(already_read.data(), already_read.size())) return;
    after_io();
  }

  bool open_session() {
    struct Setup {
      nghttp2_session_callbacks* callbacks = nullptr;
      nghttp2_option* option = nullptr;
      Setup() {
        if (nghttp2_session_callbacks_new(&callbacks) != 0) return;
        nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
        nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
        nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk_recv);
        nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
        nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, on_frame_send);
        if (nghttp2_option_new(&option) != 0) return;
        // Closed streams are otherwise kept for priorities, and with no limit on concurrent
        // streams they would pile up for the connection's whole life.
        nghttp2_option_set_no_closed_streams(option, 1);
      }
    };
    // The session copies both; one set serves every connection.
    static const Setup setup;
    if (setup.callbacks == nullptr || setup.option == nullptr) return false;
    return nghttp2_session_server_new2(&session_, setup.callbacks, this, setup.option) == 0;
  }

  // ---- nghttp2 callbacks (always inside receive() or send_pending(), on the strand) ---------

  static Connection& self_of(void* user_data) { return *static_cast<Connection*>(user_data); }

  Stream* stream(std::int32_t id) {
    return static_cast<Stream*>(nghttp2_session_get_stream_user_data(session_, id));
  }

  static int on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame,
                              void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto& stream = self_of(user_data).streams_[frame->hd.stream_id];
    stream = std::make_unique<Stream>();
    nghttp2_session_set_stream_user_data(session, frame->hd.stream_id, stream.get());
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t name_length, const std::uint8_t* value, std::size_t value_length,
                       std::uint8_t, void* user_data) {
    // Trailer fields are not part of the request head.
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    Stream* stream = self_of(user_data).stream(frame->hd.stream_id);
    if (stream == nullptr || stream->oversized) return 0;
    stream->header_list_size += name_length + value_length + FIELD_LINE_OVERHEAD;
    if (stream->header_list_size > MAX_HEADER_LIST_SIZE) {
      // The rest is still decoded (the compression state needs it) but not kept.
      stream->oversized = true;
      std::vector<HeaderField>().swap(stream->head.headers);
      return 0;
    }
    std::string_view name_text(reinterpret_cast<const char*>(name), name_length);
    std::string_view value_text(reinterpret_cast<const char*>(value), value_length);
    if (name_text == ":method") {
      stream->head.method = value_text;
    } else if (name_text == ":path") {
      stream->head.target = value_text;
    } else if (!name_text.starts_with(':')) {
      stream->head.headers.push_back({std::string(name_text), std::string(value_text)});
    }
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    Connection& self = self_of(user_data);
    const std::int32_t id = frame->hd.stream_id;
    Stream* stream = self.stream(id);
    if (stream == nullptr) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      self.request_head_received(id, *stream);
    }
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) self.request_ended(id, *stream);
    return 0;
  }

  static int on_data_chunk_recv(nghttp2_session*, std::uint8_t, std::int32_t id,
                                const std::uint8_t* data, std::size_t length, void* user_data) {
    Stream* stream = self_of(user_data).stream(id);
    if (stream != nullptr && stream->pending) {
      stream->body.append(reinterpret_cast<const char*>(data), length);
    }
    return 0;
  }

  static int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    Stream* stream = self_of(user_data).stream(frame->hd.stream_id);
    if (stream != nullptr && stream->refuse_after_reply) {
      stream->refuse_after_reply = false;
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id,
                                NGHTTP2_REFUSED_STREAM);
    }
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user_data) {
    // A handler still running for it finishes; its reply is dropped.
    self_of(user_data).streams_.erase(id);
    return 0;
  }

  static ssize_t read_reply_body(nghttp2_session*, std::int32_t id, std::uint8_t* buffer,
                                 std::size_t length, std::uint32_t* data_flags,
                                 nghttp2_data_source*, void* user_data) {
    Stream* stream = self_of(user_data).stream(id);
    if (stream == nullptr) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    std::size_t count = std::min(length, stream->out.size() - stream->out_taken);
    std::memcpy(buffer, stream->out.data() + stream->out_taken, count);
    stream->out_taken += count;
    if (stream->out_taken == stream->out.size()) {
      *data_flags |= NGHTTP2_DATA_FLAG_EOF;
      std::string().swap(stream->out);
      stream->out_taken = 0;
    }
    return static_cast<ssize_t>(count);
  }

  // ---- Requests -----------------------------------------------------------------------------

  void request_head_received(std::int32_t id, Stream& stream) {
    if (stream.oversized) {
      // 431, then the stream is refused once that reply is out (a RST_STREAM queued now
      // would make nghttp2 drop the reply).
      stream.refuse_after_reply = true;
      return submit_reply(id, stream, empty_reply(431));
    }
    stream.omit_body = stream.head.method == "HEAD";
    RouteDecision decision = decide_route(stream.head);
    switch (decision.kind) {
      case RouteDecision::Kind::Handle:
        // A stream whose handler cannot wait is answered here, without two hand-offs
        // between threads; the others run as tasks of their own and hold up no stream.
        if (answers_at_once(decision.route)) {
          return submit_reply(id, stream, run_handler(decision.route));
        }
        return run_task(id, [route = decision.route] { return run_handler(route); });
      case RouteDecision::Kind::Reject:
        return submit_reply(id, stream, error_reply(decision.rejection));
      case RouteDecision::Kind::CollectBody:
        stream.pending = std::move(decision);
        return;
    }
  }

  void request_ended(std::int32_t id, Stream& stream) { body_done(id, stream, std::nullopt); }

  // The body of a stream waiting for one is whole, or cannot be (`read_error`).
  void body_done(std::int32_t id, Stream& stream, std::optional<std::string> read_error) {
    if (!stream.pending) return;
    RouteDecision decision = std::move(*stream.pending);
    stream.pending.reset();
    run_task(id, [head = std::move(stream.head), decision = std::move(decision),
                  body = std::move(stream.body), read_error = std::move(read_error)]() mutable {
      return finish_body_route(head, std::move(decision), body, std::move(read_error));
    });
  }

  // Runs `work` (which returns the reply) as a task of its own on the worker context; the
  // reply comes back through the strand. Handlers may block their thread for long.
  template <typename Work>
  void run_task(std::int32_t id, Work work) {
    ++tasks_;
    asio::post(socket_.get_executor(),
               [self = shared_from_this(), id, work = std::move(work)]() mutable {
                 Reply reply = work();
                 asio::post(self->strand_, [self, id, reply = std::move(reply)]() mutable {
                   self->task_done(id, std::move(reply));
                 });
               });
  }

  void task_done(std::int32_t id, Reply reply) {
    --tasks_;
    if (closed_) return;
    if (Stream* target = stream(id)) submit_reply(id, *target, std::move(reply));
    if (tasks_ == 0) return after_io();  // no other reply on its way: out at once
    // Replies that are already queued on the strand go out with this one, in one write.
    if (send_scheduled_) return;
    send_scheduled_ = true;
    asio::post(strand_, [self = shared_from_this()] {
      self->send_scheduled_ = false;
      self->after_io();
    });
  }

  // ":status", the reply's own fields, content-length and date; then the body, if any.
  void submit_reply(std::int32_t id, Stream& stream, Reply reply) {
    std::array<char, 8> status{};
    std::string_view status_text(
        status.data(),
        static_cast<std::size_t>(
            std::to_chars(status.data(), status.data() + status.size(), reply.status).ptr -
            status.data()));
    std::array<char, 24> length{};
    std::string_view length_text(
        length.data(),
        static_cast<std::size_t>(
            std::to_chars(length.data(), length.data() + length.size(), reply.body.size()).ptr -
            length.data()));
    const HttpDate date = current_http_date();

    std::vector<nghttp2_nv> fields;
    fields.reserve(reply.headers.size() + 3);
    fields.push_back(field(":status", status_text));
    for (const HeaderField& own : reply.headers) {
      if (!is_connection_specific(own.name)) fields.push_back(field(own.name, own.value));
    }
    fields.push_back(field("content-length", length_text));
    fields.push_back(field("date", as_text(date)));

    nghttp2_data_provider provider{};
    provider.read_callback = read_reply_body;
    const bool has_body = !reply.body.empty() && !stream.omit_body;
    if (has_body) {
      stream.out = std::move(reply.body);
      stream.out_taken = 0;
    }
    nghttp2_submit_response(session_, id, fields.data(), fields.size(),
                            has_body ? &provider : nullptr);
  }

  // ---- Reading ------------------------------------------------------------------------------

  // Hands received bytes to nghttp2. False (and the connection closed) on a fatal error; a
  // protocol error is not one: nghttp2 queues its GOAWAY and stops wanting to read.
  bool receive(const char* data, std::size_t size) {
    ssize_t used =
        nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(data), size);
    if (used < 0) {
      close();
      return false;
    }
    return true;
  }

  void wait_readable() {
    if (reading_ || read_closed_ || closed_) return;
    reading_ = true;
    socket_.async_wait(
        asio::ip::tcp::socket::wait_read,
        asio::bind_executor(strand_, [self = shared_from_this()](asio::error_code error) {
          self->reading_ = false;
          if (self->closed_) return;
          if (error) return self->close();
          self->read_available();
        }));
  }

  void read_available() {
    std::array<char, READ_PIECE> piece;
    for (int turn = 0; turn < READS_PER_TURN && !write_waiting_; ++turn) {
      asio::error_code error;
      std::size_t count = socket_.read_some(asio::buffer(piece), error);
      if (error == asio::error::would_block) break;
      if (error && error != asio::error::eof) return close();
      if (error || count == 0) {
        read_closed_ = true;
        end_of_input();
        break;
      }
      if (!receive(piece.data(), count)) return;
      if (nghttp2_session_want_read(session_) == 0) break;
      send_pending();
      if (closed_) return;
    }
    after_io();
  }

  // The client sends nothing more. Bodies still arriving cannot end: their requests get the
  // read error; the connection closes once every reply has gone out.
  void end_of_input() {
    for (auto& [id, open] : streams_) {
      if (open->pending) body_done(id, *open, body_read_description(END_OF_BODY));
    }
  }

  // ---- Writing ------------------------------------------------------------------------------

  // Writes what nghttp2 has queued, as far as the socket takes it without waiting; the rest
  // waits in `unsent_` for the socket to become writable.
  void send_pending() {
    if (write_waiting_ || closed_) return;
    if (!unsent_.empty()) {
      std::size_t written = write_now(unsent_);
      if (closed_) return;
      if (written < unsent_.size()) {
        unsent_.erase(0, written);
        return wait_writable();
      }
      std::string().swap(unsent_);
    }
    // Shared by the connections a thread serves; only used within this call.
    thread_local std::string batch;
    for (;;) {
      batch.clear();
      while (batch.size() < SEND_BATCH) {
        const std::uint8_t* data = nullptr;
        ssize_t size = nghttp2_session_mem_send(session_, &data);
        if (size < 0) return close();
        if (size == 0) break;
        batch.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
      }
      if (batch.empty()) return;
      std::size_t written = write_now(batch);
      if (closed_) return;
      if (written < batch.size()) {
        unsent_.assign(batch, written);
        return wait_writable();
      }
    }
  }

  // Bytes of `bytes` the socket took at once; a write error closes the connection.
  std::size_t write_now(std::string_view bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
      asio::error_code error;
      std::size_t count = socket_.write_some(asio::buffer(bytes.substr(written)), error);
      if (error == asio::error::would_block) break;
      if (error) {
        close();
        break;
      }
      written += count;
    }
    return written;
  }

  void wait_writable() {
    write_waiting_ = true;
    socket_.async_wait(
        asio::ip::tcp::socket::wait_write,
        asio::bind_executor(strand_, [self = shared_from_this()](asio::error_code error) {
          self->write_waiting_ = false;
          if (self->closed_) return;
          if (error) return self->close();
          self->after_io();
        }));
  }

  // ---- After every event --------------------------------------------------------------------

  // Sends what is due, then ends the connection if it is done, or waits for more input.
  void after_io() {
    if (closed_) return;
    send_pending();
    if (closed_ || write_waiting_) return;
    const bool wants_write = nghttp2_session_want_write(session_) != 0;
    if (!wants_write && nghttp2_session_want_read(session_) == 0) return finish();
    if (read_closed_) {
      if (!wants_write && tasks_ == 0) finish();
      return;
    }
    wait_readable();
  }

  // Everything due went out: a FIN, then the socket closes.
  void finish() {
    asio::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    close();
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    asio::error_code ignored;
    socket_.close(ignored);
    streams_.clear();
    std::string().swap(unsent_);
  }

  asio::ip::tcp::socket socket_;
  asio::strand<asio::ip::tcp::socket::executor_type> strand_;
  nghttp2_session* session_ = nullptr;
  // The streams whose request head has begun, owned here; nghttp2 holds plain pointers.
  std::unordered_map<std::int32_t, std::unique_ptr<Stream>> streams_;
  std::string unsent_;     // output the socket has not taken yet
  std::size_t tasks_ = 0;  // handler tasks running or queued
  bool reading_ = false;
  bool send_scheduled_ = false;  // an after_io() is queued on the strand
  bool write_waiting_ = false;
  bool read_closed_ = false;  // the client sent its FIN
  bool closed_ = false;
};

}  // namespace

void start_http2_connection(asio::ip::tcp::socket socket, std::string_view already_read) {
  std::make_shared<Connection>(std::move(socket))->start(already_read);
}

}  // namespace service::hub
