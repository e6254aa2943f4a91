// The read buffer of an HTTP/1 connection: allocated only while a request is being read
// (an idle connection holds none), 8192 bytes at first, grown while a request head is
// incomplete up to READ_BUFFER_MAX.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>

#include "service/hub/request_parser.h"

namespace service::hub {

class ReadBuffer {
 public:
  std::string_view data() const { return {storage_.get() + begin_, end_ - begin_}; }
  bool empty() const { return begin_ == end_; }
  std::size_t size() const { return end_ - begin_; }

  void consume(std::size_t count) {
    begin_ += count;
    if (begin_ == end_) begin_ = end_ = 0;
  }

  // Room to read into at the end, making some when there is none: by moving the unread
  // bytes to the front, else by growing. Null when the buffer is full at READ_BUFFER_MAX.
  char* space(std::size_t& available) {
    if (!storage_) {
      storage_ = std::make_unique_for_overwrite<char[]>(READ_BUFFER_INITIAL);
      capacity_ = READ_BUFFER_INITIAL;
    }
    if (end_ == capacity_ && begin_ > 0) {
      std::memmove(storage_.get(), storage_.get() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (end_ == capacity_) {
      if (capacity_ >= READ_BUFFER_MAX) return nullptr;
      std::size_t grown = capacity_ * 2 < READ_BUFFER_MAX ? capacity_ * 2 : READ_BUFFER_MAX;
      auto larger = std::make_unique_for_overwrite<char[]>(grown);
      std::memcpy(larger.get(), storage_.get(), end_);
      storage_ = std::move(larger);
      capacity_ = grown;
    }
    available = capacity_ - end_;
    return storage_.get() + end_;
  }

  void commit(std::size_t count) { end_ += count; }

  // Gives the memory back while nothing is buffered (between requests).
  void release_if_empty() {
    if (begin_ == end_ && storage_) {
      storage_.reset();
      capacity_ = begin_ = end_ = 0;
    }
  }

 private:
  std::unique_ptr<char[]> storage_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace service::hub
