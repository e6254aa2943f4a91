/*
 * Owns two asio contexts: a service context with concurrency hint 1 that the caller runs itself,
 * and a worker context that the worker threads run, kept busy by a work guard. shutdown undoes
 * create in reverse: it drops the guard, stops both contexts, joins the workers and then destroys
 * the contexts. The destructor calls shutdown again, and the null worker context makes that second
 * call return at once.
 */
#include "service/windows/runtime.h"

#include <exception>

#include "service/common/run_context.h"

namespace service::windows {

unsigned worker_thread_count(unsigned logical_processors) {
  // A count of 0 becomes 1, so the pool never starts without threads; 8 stays 8.
  return logical_processors == 0 ? 1 : logical_processors;
}

std::unique_ptr<Runtime> Runtime::create(unsigned worker_threads) {
  std::unique_ptr<Runtime> runtime(new Runtime());
  try {
    // If either allocation throws, the unique_ptr frees the half-built Runtime before any thread
    // exists.
    runtime->service_context_ = std::make_unique<asio::io_context>(1);
    runtime->worker_context_ = std::make_unique<asio::io_context>(static_cast<int>(worker_threads));
  } catch (const std::exception&) {
    return nullptr;
  }
  runtime->keep_running_ =
      std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(
          runtime->worker_context_->get_executor());
  runtime->workers_.reserve(worker_threads);
  for (unsigned i = 0; i < worker_threads; ++i) {
    asio::io_context* context = runtime->worker_context_.get();
    runtime->workers_.push_back(common::start_thread(common::THREAD_STACK_BYTES,
                                                     [context] { common::run_context(*context); }));
  }
  return runtime;
}

Runtime::~Runtime() {
  shutdown();
}

void Runtime::shutdown() {
  if (!worker_context_) return;
  keep_running_.reset();
  worker_context_->stop();
  service_context_->stop();
  for (auto& worker : workers_) worker.join();
  workers_.clear();
  // Destroying the contexts destroys the tasks still queued, closing their connections.
  worker_context_.reset();
  service_context_.reset();
}

}  // namespace service::windows
