#include "service/hub/api_server.h"

#include <asio/generic/raw_protocol.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <memory>

#include "service/common/fatal.h"
#include "service/common/run_context.h"
#include "service/common/system_error.h"
#include "service/hub/http1_connection.h"
#include "service/hub/listener.h"
#include "service/hub/sha256.h"

namespace service::hub {
namespace {

constexpr auto ACCEPT_ERROR_PAUSE = std::chrono::seconds(1);

#if defined(_WIN32)
// On Windows, Asio waits for a stream socket to become readable with a zero-byte receive,
// which a listening socket refuses at once. The listener is therefore registered as a socket
// of no stream protocol, for which Asio waits with select(), as it does for every socket on
// POSIX. Only readiness is asked of it; accepting is accept_connection's.
using ListenerSocket = asio::basic_raw_socket<asio::generic::raw_protocol>;
const auto LISTENER_PROTOCOL = asio::generic::raw_protocol(AF_INET, IPPROTO_TCP);
#else
using ListenerSocket = asio::ip::tcp::acceptor;
const auto LISTENER_PROTOCOL = asio::ip::tcp::v4();
#endif

[[noreturn]] void fail_to_listen(std::uint32_t code) {
  common::fatal_error("error binding to " + to_text(LISTEN_ADDRESS) +
                      ": error creating server listener: " + common::os_error_text(code));
}

class AcceptLoop {
 public:
  AcceptLoop(asio::io_context& accept_context, asio::io_context& worker_context,
             NativeSocket listener)
      : worker_context_(worker_context),
        listener_(accept_context),
        pause_(accept_context),
        native_listener_(listener) {
    asio::error_code error;
    listener_.assign(LISTENER_PROTOCOL, listener, error);
    if (error) {
      close_socket(listener);
      fail_to_listen(static_cast<std::uint32_t>(error.value()));
    }
  }

  void start() { wait_for_connection(); }

 private:
  void wait_for_connection() {
    listener_.async_wait(ListenerSocket::wait_read, [this](asio::error_code error) {
      if (error) return pause_then_accept();
      accept_pending();
    });
  }

  void pause_then_accept() {
    pause_.expires_after(ACCEPT_ERROR_PAUSE);
    pause_.async_wait([this](asio::error_code) { wait_for_connection(); });
  }

  // Takes every pending connection, then waits for readiness again.
  void accept_pending() {
    for (;;) {
      AcceptResult accepted = accept_connection(native_listener_);
      switch (accepted.kind) {
        case AcceptResult::Kind::WouldBlock:
          return wait_for_connection();
        case AcceptResult::Kind::Skip:
          continue;
        case AcceptResult::Kind::Pause:
          return pause_then_accept();
        case AcceptResult::Kind::Accepted:
          switch (serve_connection(accepted.socket)) {
            case Served::Yes:
              continue;
            case Served::NotRegistered:
              return pause_then_accept();
            case Served::ServerEnds:
              return;
          }
      }
    }
  }

  enum class Served { Yes, NotRegistered, ServerEnds };

  // Hands a new connection to a task of its own.
  Served serve_connection(NativeSocket native) {
    asio::ip::tcp::socket socket(worker_context_);
    asio::error_code error;
    socket.assign(asio::ip::tcp::v4(), native, error);
    if (error) {
      close_socket(native);
      return Served::NotRegistered;
    }
    socket.set_option(asio::ip::tcp::no_delay(true), error);  // a failure is ignored
    socket.local_endpoint(error);
    if (error) return Served::ServerEnds;  // destroying `socket` closes the connection
    start_http1_connection(std::move(socket));
    return Served::Yes;
  }

  asio::io_context& worker_context_;
  ListenerSocket listener_;
  asio::steady_timer pause_;
  NativeSocket native_listener_;
};

}  // namespace

void serve_api(asio::io_context& accept_context, asio::io_context& worker_context) {
  // Loaded now rather than by the first start request, which would wait for it.
  prepare_sha256();
  auto listener = open_listener();
  if (!listener) fail_to_listen(listener.error());
  AcceptLoop loop(accept_context, worker_context, listener.value());
  loop.start();
  common::run_context(accept_context);
}

}  // namespace service::hub
