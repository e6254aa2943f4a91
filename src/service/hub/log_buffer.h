// LogBuffer: the service's one log, the last LOG_CAPACITY text entries in memory, oldest
// first. Each entry is the pushed text plus one line feed. Safe to use from any thread.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace service::hub {

inline constexpr std::size_t LOG_CAPACITY = 100;

class LogBuffer {
 public:
  // The process-wide buffer, created on first use and never destroyed.
  static LogBuffer& instance();

  // Appends `text` + "\n", dropping the oldest entry when the buffer is full.
  void push(std::string text);

  // A copy of all entries, oldest first.
  std::vector<std::string> snapshot() const;

  // The entries joined with one line feed between neighbours (the logs reply's body),
  // built under the lock so that it shows exactly the entries present when it was taken.
  std::string joined() const;

  LogBuffer() = default;
  LogBuffer(const LogBuffer&) = delete;
  LogBuffer& operator=(const LogBuffer&) = delete;

 private:
  mutable std::mutex mutex_;
  // A ring over storage reserved once for LOG_CAPACITY entries.
  std::vector<std::string> ring_ = std::vector<std::string>(LOG_CAPACITY);
  std::size_t front_ = 0;
  std::size_t count_ = 0;
};

// The logs handler: the log's entries joined for the logs reply.
std::string logs_text();

}  // namespace service::hub
