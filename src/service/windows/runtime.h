// The async run time the Control API runs on: a multi-threaded pool of worker threads (one
// per logical processor, 2 MiB stacks) that serve connection tasks, and a context that the
// service thread itself runs for the accept loop.
#pragma once

#include <asio/io_context.hpp>
#include <memory>
#include <vector>

#include "service/common/thread.h"

namespace service::windows {

// One worker per logical processor; 1 when the system reports none.
unsigned worker_thread_count(unsigned logical_processors);

class Runtime {
 public:
  // Starts the worker threads. Returns nullptr when the I/O facility cannot be set up; a
  // worker thread that cannot be created is a fatal error.
  static std::unique_ptr<Runtime> create(unsigned worker_threads);
  ~Runtime();

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& service_context() { return *service_context_; }
  asio::io_context& worker_context() { return *worker_context_; }
  std::size_t worker_count() const { return workers_.size(); }

  // Stops scheduling, drops every task still pending and waits for all worker threads.
  void shutdown();

 private:
  Runtime() = default;

  std::unique_ptr<asio::io_context> service_context_;
  std::unique_ptr<asio::io_context> worker_context_;
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> keep_running_;
  std::vector<common::JoinableThread> workers_;
};

}  // namespace service::windows
