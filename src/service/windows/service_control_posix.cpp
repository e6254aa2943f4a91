// The service manager stand-in on POSIX: systemd's service protocol.
//
// - The process has a manager when it was started with NOTIFY_SOCKET naming an AF_UNIX
//   datagram socket (a path, or an abstract name written with a leading "@"). Without one,
//   the dispatcher fails with the code Windows gives a program not started as a service.
// - The calling thread stays the dispatcher: it blocks SIGTERM, SIGINT and SIGHUP in the
//   whole process before any other thread exists, starts the service's proc on a thread of
//   its own, and hands each of those signals to the registered control handler: SIGTERM and
//   SIGINT as a stop, SIGHUP as a parameter change. Signals that arrive before the handler
//   is registered stay pending until it is.
// - The running report is the datagram "READY=1".
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "service/common/fatal.h"
#include "service/common/thread.h"
#include "service/windows/service_control.h"

namespace service::windows {
namespace {

using common::fail;

struct Manager {
  int notify_socket = -1;
  std::u16string service_name;
  WideChar* service_arguments[1] = {nullptr};

  std::mutex mutex;
  std::condition_variable registered;
  ControlHandlerFunction handler = nullptr;
  void* context = nullptr;
};

Manager& manager() {
  static Manager instance;
  return instance;
}

constexpr StatusHandle STATUS_HANDLE = 1;

// A connected datagram socket to the manager, or -1.
int connect_notify_socket() {
  const char* name = std::getenv("NOTIFY_SOCKET");
  if (name == nullptr) return -1;
  std::string_view address(name);
  sockaddr_un peer{};
  peer.sun_family = AF_UNIX;
  if (address.size() < 2 || address.size() >= sizeof peer.sun_path) return -1;
  if (address[0] != '/' && address[0] != '@') return -1;
  std::memcpy(peer.sun_path, address.data(), address.size());
  if (address[0] == '@') peer.sun_path[0] = '\0';
  auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());

  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&peer), length) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

sigset_t control_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

Dword control_code_for(int signal_number) {
  return signal_number == SIGHUP ? CONTROL_PARAMCHANGE : CONTROL_STOP;
}

}  // namespace

common::Result<void, Dword> start_service_ctrl_dispatcher(const ServiceTableEntry* table) {
  Manager& m = manager();
  m.notify_socket = connect_notify_socket();
  if (m.notify_socket < 0) return fail(ERROR_CODE_FAILED_SERVICE_CONTROLLER_CONNECT);
  if (table == nullptr || table[0].service_name == nullptr || table[0].service_proc == nullptr) {
    return fail(ERROR_CODE_SERVICE_NOT_IN_EXE);
  }

  // Before any other thread exists, so that every thread inherits the mask and only the
  // dispatcher receives these signals.
  sigset_t signals = control_signals();
  common::expect(::pthread_sigmask(SIG_BLOCK, &signals, nullptr) == 0, "pthread_sigmask failed");

  m.service_name = table[0].service_name;
  m.service_arguments[0] = m.service_name.data();
  ServiceMainFunction service_proc = table[0].service_proc;
  common::start_detached_thread(common::THREAD_STACK_BYTES,
                                [service_proc, &m] { service_proc(1, m.service_arguments); });

  ControlHandlerFunction handler;
  void* context;
  {
    std::unique_lock lock(m.mutex);
    m.registered.wait(lock, [&] { return m.handler != nullptr; });
    handler = m.handler;
    context = m.context;
  }
  for (;;) {
    int signal_number = 0;
    if (::sigwait(&signals, &signal_number) != 0) continue;
    handler(control_code_for(signal_number), 0, nullptr, context);
  }
}

common::Result<StatusHandle, Dword> register_service_ctrl_handler(const WideChar* service_name,
                                                                  ControlHandlerFunction handler,
                                                                  void* context) {
  Manager& m = manager();
  std::lock_guard lock(m.mutex);
  if (service_name == nullptr || m.service_name.empty() ||
      std::u16string_view(service_name) != std::u16string_view(m.service_name)) {
    return fail(ERROR_CODE_SERVICE_NOT_IN_EXE);
  }
  m.handler = handler;
  m.context = context;
  m.registered.notify_all();
  return STATUS_HANDLE;
}

common::Result<void, Dword> set_service_status(StatusHandle handle, const ServiceStatus& status) {
  Manager& m = manager();
  if (handle != STATUS_HANDLE || m.notify_socket < 0) return fail(ERROR_CODE_INVALID_HANDLE);
  if (status.current_state != STATUS_RUNNING) return {};
  static constexpr std::string_view READY = "READY=1";
  if (::send(m.notify_socket, READY.data(), READY.size(), MSG_NOSIGNAL) < 0) {
    return fail(static_cast<Dword>(errno));
  }
  return {};
}

void exit_process(Dword exit_code) {
  ::_exit(static_cast<int>(exit_code));
}

}  // namespace service::windows
