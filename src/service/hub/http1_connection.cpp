#include "service/hub/http1_connection.h"

#include <asio/write.hpp>
#include <memory>
#include <optional>
#include <string>

#include "service/hub/chunked_decoder.h"
#include "service/hub/http2_connection.h"
#include "service/hub/http_date.h"
#include "service/hub/read_buffer.h"
#include "service/hub/rejection.h"
#include "service/hub/reply.h"
#include "service/hub/request_parser.h"
#include "service/hub/routes.h"
#include "service/hub/start_handler.h"
#include "service/hub/start_params.h"

namespace service::hub {
namespace {

constexpr std::string_view CONTINUE_LINE = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view END_OF_BODY = "end of file before message length reached";

// A body collected in pieces starts with room for at most this much of the announced rest.
constexpr std::size_t BODY_RESERVE_CAP = 16384;

// What one request needs while it is served; an idle connection holds none of it.
struct Exchange {
  RequestHead head;
  std::optional<RouteDecision> pending;
  ChunkedDecoder chunked;
  std::string body;
  std::string out;
  bool body_read = false;
  bool body_unreadable = false;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  explicit Connection(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

  void start() {
    asio::error_code ignored;
    socket_.non_blocking(true, ignored);
    wait_for_request();
  }

 private:
  // ---- Reading a request head -------------------------------------------------------------

  void wait_for_request() {
    buffer_.release_if_empty();
    socket_.async_wait(asio::ip::tcp::socket::wait_read,
                       [self = shared_from_this()](asio::error_code error) {
                         if (!error) self->read_request();
                       });
  }

  // Reads what has arrived and serves the requests it completes.
  void read_request() {
    std::size_t available = 0;
    char* space = buffer_.space(available);
    if (space == nullptr) return answer_malformed(431);
    asio::error_code error;
    std::size_t count = socket_.read_some(asio::buffer(space, available), error);
    if (error == asio::error::would_block) return wait_for_request();
    if (error || count == 0) return;  // closed or failed: the connection ends
    buffer_.commit(count);
    serve_buffered();
  }

  // Serves buffered requests one after another for as long as each is answered at once
  // (pipelined requests); a loop rather than recursion, whatever their number.
  void serve_buffered() {
    while (serve_one()) {
    }
  }

  // The functions below return true when the reply has been written and the next buffered
  // request may be served right away; false when an operation is under way or the
  // connection ends.
  bool serve_one() {
    if (first_request_ && starts_like_http2_preface()) {
      if (buffer_.size() < HTTP2_PREFACE.size()) {
        wait_for_request();
      } else {
        start_http2_connection(std::move(socket_), buffer_.data());
      }
      return false;
    }
    ParseResult parsed = parse_request_head(buffer_.data());
    switch (parsed.kind) {
      case ParseResult::Kind::Incomplete:
        if (buffer_.size() >= READ_BUFFER_MAX) {
          answer_malformed(431);
        } else {
          wait_for_request();
        }
        return false;
      case ParseResult::Kind::Error:
        answer_malformed(parsed.status);
        return false;
      case ParseResult::Kind::Complete:
        break;
    }
    first_request_ = false;
    buffer_.consume(parsed.consumed);
    exchange_ = std::make_unique<Exchange>();
    exchange_->head = std::move(parsed.head);
    return route(decide_route(exchange_->head));
  }

  bool starts_like_http2_preface() const {
    std::string_view data = buffer_.data();
    std::size_t n = data.size() < HTTP2_PREFACE.size() ? data.size() : HTTP2_PREFACE.size();
    return data.substr(0, n) == HTTP2_PREFACE.substr(0, n);
  }

  // Continues serving after an operation that completed later.
  void resume(bool next_request_ready) {
    if (next_request_ready) serve_buffered();
  }

  // ---- Routing ------------------------------------------------------------------------------

  bool route(RouteDecision decision) {
    switch (decision.kind) {
      case RouteDecision::Kind::Handle:
        return answer(run_handler(decision.route));
      case RouteDecision::Kind::Reject:
        return answer(error_reply(decision.rejection));
      case RouteDecision::Kind::CollectBody:
        exchange_->pending = std::move(decision);
        return collect_body();
    }
    return false;
  }

  // The body arrived whole (`body`), or reading it failed (`read_error`).
  bool body_collected(std::string_view body, std::optional<std::string> read_error) {
    RouteDecision decision = std::move(*exchange_->pending);
    exchange_->pending.reset();
    Rejection rejection = Rejection::not_found();
    if (read_error) {
      exchange_->body_unreadable = true;
      rejection = Rejection::because(body_read_error(*read_error));
    } else {
      auto params = decode_start_params(body);
      if (params) return answer(text_reply(start_handler(params.value())));
      rejection = Rejection::because(body_decode_error(params.error()));
    }
    return route(
        decide_route(exchange_->head, decision.next,
                     Rejection::merge(std::move(rejection), std::move(decision.rejection))));
  }

  // ---- Collecting the start request's body --------------------------------------------------

  bool collect_body() {
    Exchange& x = *exchange_;
    x.body_read = true;
    bool has_body = x.head.framing == BodyFraming::Chunked ||
                    (x.head.framing == BodyFraming::ContentLength && x.head.content_length > 0);
    if (x.head.expects_continue && x.head.version == HttpVersion::Http11 && has_body) {
      x.out.assign(CONTINUE_LINE);
      asio::async_write(socket_, asio::buffer(x.out),
                        [self = shared_from_this()](asio::error_code error, std::size_t) {
                          if (error) return;
                          self->exchange_->out.clear();
                          self->resume(self->begin_body());
                        });
      return false;
    }
    return begin_body();
  }

  bool begin_body() {
    Exchange& x = *exchange_;
    switch (x.head.framing) {
      case BodyFraming::None:
        return body_collected({}, std::nullopt);
      case BodyFraming::ContentLength: {
        std::uint64_t length = x.head.content_length;
        if (buffer_.size() >= length) {
          // Whole in the buffer: decoded where it lies (consuming only moves indices).
          std::string_view body = buffer_.data().substr(0, static_cast<std::size_t>(length));
          buffer_.consume(body.size());
          return body_collected(body, std::nullopt);
        }
        x.body.reserve(buffer_.size() + static_cast<std::size_t>(std::min<std::uint64_t>(
                                            length - buffer_.size(), BODY_RESERVE_CAP)));
        x.body.append(buffer_.data());
        buffer_.consume(buffer_.size());
        read_length_body();
        return false;
      }
      case BodyFraming::Chunked:
        return decode_chunked();
    }
    return false;
  }

  void read_length_body() {
    socket_.async_wait(asio::ip::tcp::socket::wait_read,
                       [self = shared_from_this()](asio::error_code error) {
                         if (error) return self->resume(self->body_cut_short(END_OF_BODY));
                         self->resume(self->continue_length_body());
                       });
  }

  bool continue_length_body() {
    Exchange& x = *exchange_;
    while (x.body.size() < x.head.content_length) {
      std::size_t room = static_cast<std::size_t>(
          std::min<std::uint64_t>(x.head.content_length - x.body.size(), 65536));
      std::size_t old_size = x.body.size();
      x.body.resize(old_size + room);
      asio::error_code error;
      std::size_t count = socket_.read_some(asio::buffer(x.body.data() + old_size, room), error);
      x.body.resize(old_size + (error ? 0 : count));
      if (error == asio::error::would_block) {
        read_length_body();
        return false;
      }
      if (error || count == 0) return body_cut_short(END_OF_BODY);
    }
    std::string body = std::move(x.body);
    return body_collected(body, std::nullopt);
  }

  bool decode_chunked() {
    Exchange& x = *exchange_;
    if (!buffer_.empty()) {
      ChunkedDecoder::Step step = x.chunked.feed(buffer_.data(), x.body);
      buffer_.consume(step.consumed);
      if (step.status == ChunkedDecoder::Status::Error) return body_cut_short(x.chunked.error());
      if (step.status == ChunkedDecoder::Status::Done) {
        std::string body = std::move(x.body);
        return body_collected(body, std::nullopt);
      }
    }
    socket_.async_wait(
        asio::ip::tcp::socket::wait_read, [self = shared_from_this()](asio::error_code error) {
          if (error) {
            return self->resume(
                self->body_cut_short(self->exchange_->chunked.error_at_end_of_stream()));
          }
          self->resume(self->read_chunked());
        });
    return false;
  }

  bool read_chunked() {
    std::size_t available = 0;
    char* space = buffer_.space(available);
    asio::error_code error;
    std::size_t count = socket_.read_some(asio::buffer(space, available), error);
    if (error == asio::error::would_block) return decode_chunked();
    if (error || count == 0) return body_cut_short(exchange_->chunked.error_at_end_of_stream());
    buffer_.commit(count);
    return decode_chunked();
  }

  bool body_cut_short(std::string_view cause) {
    return body_collected({}, body_read_description(cause));
  }

  // ---- Answering ----------------------------------------------------------------------------

  bool answer(const Reply& reply) {
    Exchange& x = *exchange_;
    bool keep_alive = x.head.keep_alive && !x.body_unreadable && skip_unread_body();
    Http1Framing framing{x.head.version, keep_alive, x.head.method == "HEAD"};
    x.out.clear();
    append_http1_reply(x.out, reply, framing, as_text(current_http_date()));
    return send_reply(keep_alive);
  }

  // A body that no handler read is skipped when it is already buffered; otherwise the
  // connection cannot be reused. False when it must close after the reply.
  bool skip_unread_body() {
    const Exchange& x = *exchange_;
    if (x.body_read || x.head.framing == BodyFraming::None) return true;
    if (x.head.framing == BodyFraming::ContentLength && buffer_.size() >= x.head.content_length) {
      buffer_.consume(static_cast<std::size_t>(x.head.content_length));
      return true;
    }
    return false;
  }

  // Malformed or over a limit: status line, content-length 0 and the date, then close.
  void answer_malformed(int status) {
    exchange_ = std::make_unique<Exchange>();
    append_http1_reply(exchange_->out, empty_reply(status),
                       Http1Framing{HttpVersion::Http11, false, false},
                       as_text(current_http_date()));
    send_reply(false);
  }

  // Writes at once what the socket takes; only the rest goes through the reactor. Most
  // replies fit, which saves waking another worker for the completion.
  bool send_reply(bool keep_alive) {
    std::string_view out = exchange_->out;
    asio::error_code error;
    std::size_t written = 0;
    while (written < out.size()) {
      std::size_t count = socket_.write_some(asio::buffer(out.substr(written)), error);
      if (error) break;
      written += count;
    }
    if (written == out.size()) return reply_done(keep_alive);
    if (error != asio::error::would_block) return false;  // the connection ends
    exchange_->out.erase(0, written);
    asio::async_write(
        socket_, asio::buffer(exchange_->out),
        [self = shared_from_this(), keep_alive](asio::error_code write_error, std::size_t) {
          if (write_error) return;
          self->resume(self->reply_done(keep_alive));
        });
    return false;
  }

  bool reply_done(bool keep_alive) {
    exchange_.reset();
    if (!keep_alive) {
      asio::error_code ignored;
      socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
      return false;  // the last reference goes, closing the socket
    }
    // Pipelined requests are already buffered: the caller serves the next at once.
    if (!buffer_.empty()) return true;
    wait_for_request();
    return false;
  }

  asio::ip::tcp::socket socket_;
  ReadBuffer buffer_;
  std::unique_ptr<Exchange> exchange_;
  bool first_request_ = true;
};

}  // namespace

void start_http1_connection(asio::ip::tcp::socket socket) {
  std::make_shared<Connection>(std::move(socket))->start();
}

}  // namespace service::hub
