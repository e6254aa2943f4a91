// Operating-system threads with an explicit stack reservation.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace service::common {

inline constexpr std::size_t THREAD_STACK_BYTES = 2 * 1024 * 1024;

// A started thread that can be joined. Destroying it without join() detaches it.
class JoinableThread {
 public:
  struct Handle;
  explicit JoinableThread(std::unique_ptr<Handle> handle);
  JoinableThread(JoinableThread&&) noexcept;
  JoinableThread& operator=(JoinableThread&&) noexcept;
  ~JoinableThread();

  void join();

 private:
  std::unique_ptr<Handle> handle_;
};

// Starts `body` on a new thread with a stack of `stack_bytes`. A thread that cannot be
// created is a fatal error.
JoinableThread start_thread(std::size_t stack_bytes, std::function<void()> body);

// Starts `body` on a new thread that nobody joins.
void start_detached_thread(std::size_t stack_bytes, std::function<void()> body);

// The number of logical processors the system reports (0 when it reports none).
unsigned logical_processor_count();

}  // namespace service::common
