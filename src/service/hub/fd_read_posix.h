// A read(2) of up to `size` bytes as a ReadOutcome, retried when a signal interrupts it.
#pragma once

#include <unistd.h>

#include <cerrno>

#include "service/hub/program_file.h"

namespace service::hub {

inline ReadOutcome read_descriptor(int fd, void* buffer, std::size_t size) {
  for (;;) {
    ssize_t count = ::read(fd, buffer, size);
    if (count > 0) return {ReadOutcome::Kind::Data, static_cast<std::size_t>(count), 0};
    if (count == 0) return {ReadOutcome::Kind::End, 0, 0};
    if (errno == EINTR) continue;
    return {ReadOutcome::Kind::Error, 0, static_cast<std::uint32_t>(errno)};
  }
}

}  // namespace service::hub
