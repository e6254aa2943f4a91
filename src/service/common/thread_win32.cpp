#include <windows.h>

#include <string>

#include "service/common/fatal.h"
#include "service/common/system_error.h"
#include "service/common/thread.h"

namespace service::common {

struct JoinableThread::Handle {
  HANDLE thread;
};

namespace {

DWORD WINAPI run_body(void* raw) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(raw));
  (*body)();
  return 0;
}

HANDLE create_thread(std::size_t stack_bytes, std::function<void()> body) {
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  // A reservation, not a commitment: the stack's pages are committed as they are used.
  HANDLE thread = ::CreateThread(nullptr, stack_bytes, run_body, owned.get(),
                                 STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == nullptr) {
    fatal_error("cannot create a thread: " + os_error_text(::GetLastError()));
  }
  owned.release();  // the thread owns it now
  return thread;
}

}  // namespace

JoinableThread::JoinableThread(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
JoinableThread::JoinableThread(JoinableThread&&) noexcept = default;
JoinableThread& JoinableThread::operator=(JoinableThread&&) noexcept = default;

JoinableThread::~JoinableThread() {
  if (handle_) ::CloseHandle(handle_->thread);
}

void JoinableThread::join() {
  if (!handle_) return;
  ::WaitForSingleObject(handle_->thread, INFINITE);
  ::CloseHandle(handle_->thread);
  handle_.reset();
}

JoinableThread start_thread(std::size_t stack_bytes, std::function<void()> body) {
  return JoinableThread(
      std::make_unique<JoinableThread::Handle>(create_thread(stack_bytes, std::move(body))));
}

void start_detached_thread(std::size_t stack_bytes, std::function<void()> body) {
  ::CloseHandle(create_thread(stack_bytes, std::move(body)));
}

unsigned logical_processor_count() {
  SYSTEM_INFO info{};
  ::GetSystemInfo(&info);
  return info.dwNumberOfProcessors;
}

}  // namespace service::common
