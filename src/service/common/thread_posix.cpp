#include "service/common/thread.h"

#include <pthread.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "service/common/fatal.h"

namespace service::common {

struct JoinableThread::Handle {
  pthread_t thread;
};

namespace {

void* run_body(void* raw) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(raw));
  (*body)();
  return nullptr;
}

pthread_t create_thread(std::size_t stack_bytes, std::function<void()> body) {
  pthread_attr_t attributes;
  expect(::pthread_attr_init(&attributes) == 0, "pthread_attr_init failed");
  expect(::pthread_attr_setstacksize(&attributes, stack_bytes) == 0,
         "pthread_attr_setstacksize failed");
  auto* owned = new std::function<void()>(std::move(body));
  pthread_t thread;
  int error = ::pthread_create(&thread, &attributes, run_body, owned);
  ::pthread_attr_destroy(&attributes);
  if (error != 0) {
    fatal_error(std::string("cannot create a thread: ") + std::strerror(error));
  }
  return thread;
}

}  // namespace

JoinableThread::JoinableThread(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
JoinableThread::JoinableThread(JoinableThread&&) noexcept = default;
JoinableThread& JoinableThread::operator=(JoinableThread&&) noexcept = default;

JoinableThread::~JoinableThread() {
  if (handle_) ::pthread_detach(handle_->thread);
}

void JoinableThread::join() {
  if (!handle_) return;
  ::pthread_join(handle_->thread, nullptr);
  handle_.reset();
}

JoinableThread start_thread(std::size_t stack_bytes, std::function<void()> body) {
  return JoinableThread(std::unique_ptr<JoinableThread::Handle>(
      new JoinableThread::Handle{create_thread(stack_bytes, std::move(body))}));
}

void start_detached_thread(std::size_t stack_bytes, std::function<void()> body) {
  ::pthread_detach(create_thread(stack_bytes, std::move(body)));
}

unsigned logical_processor_count() {
  long count = ::sysconf(_SC_NPROCESSORS_ONLN);
  return count > 0 ? static_cast<unsigned>(count) : 0;
}

}  // namespace service::common
