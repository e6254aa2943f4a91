/*
 * Keeps the log as a fixed ring of LOG_CAPACITY strings under one mutex. push writes into the slot
 * after the newest entry, or over the oldest once the ring is full. snapshot and joined both walk
 * count_ entries from front_, so they see entries oldest first.
 */
#include "service/hub/log_buffer.h"

namespace service::hub {

LogBuffer& LogBuffer::instance() {
  // Never destroyed: capture threads may push while the process ends.
  static LogBuffer* buffer = new LogBuffer();
  return *buffer;
}

void LogBuffer::push(std::string text) {
  text.push_back('\n');
  std::lock_guard lock(mutex_);
  std::size_t slot;
  if (count_ == LOG_CAPACITY) {
    // Evict the oldest first; its slot takes the new entry.
    slot = front_;
    front_ = (front_ + 1) % LOG_CAPACITY;
  } else {
    // With front_ 98 and count_ 5, the free slot wraps to (98 + 5) % 100 = 3.
    slot = (front_ + count_) % LOG_CAPACITY;
    ++count_;
  }
  ring_[slot] = std::move(text);
}

std::vector<std::string> LogBuffer::snapshot() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> entries;
  entries.reserve(count_);
  for (std::size_t i = 0; i < count_; ++i) entries.push_back(ring_[(front_ + i) % LOG_CAPACITY]);
  return entries;
}

std::string LogBuffer::joined() const {
  std::lock_guard lock(mutex_);
  // count_ - 1 separators plus the entry sizes make one reservation that fits the whole body; with
  // no entries the result is empty.
  std::size_t length = count_ == 0 ? 0 : count_ - 1;
  for (std::size_t i = 0; i < count_; ++i) length += ring_[(front_ + i) % LOG_CAPACITY].size();
  std::string body;
  body.reserve(length);
  for (std::size_t i = 0; i < count_; ++i) {
    if (i != 0) body.push_back('\n');
    body += ring_[(front_ + i) % LOG_CAPACITY];
  }
  return body;
}

std::string logs_text() {
  return LogBuffer::instance().joined();
}

}  // namespace service::hub
