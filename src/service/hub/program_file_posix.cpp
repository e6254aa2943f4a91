// POSIX cannot deny rename or delete to others. What runs is still what was hashed: the
// file stays open from hashing to process creation, and the child is executed through that
// descriptor, so renaming, deleting or replacing the path in between changes nothing.
//
// Writers are kept out by a read lease: it cannot be taken while anyone has the file open
// for writing (the file is refused), and a later open for writing blocks until the lease is
// released or the system breaks it (fs.lease-break-time, 45 s by default), far longer than a
// verification and launch hold it. The lease-break signal is ignored. Where no lease can be
// taken (the service neither owns the file nor has CAP_LEASE, or the file system has no
// leases), the file is used without that protection: execution still goes through the
// verified descriptor, but a writer could change the bytes between hashing and execution.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "service/hub/fd_read_posix.h"
#include "service/hub/program_file.h"

namespace service::hub {
namespace {

void ignore_lease_breaks() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGIO, &ignore, nullptr);
  });
}

}  // namespace

ProgramFile::ProgramFile(ProgramFile&& other) noexcept : file_(other.file_) {
  other.file_ = -1;
}

ProgramFile& ProgramFile::operator=(ProgramFile&& other) noexcept {
  if (this != &other) {
    if (file_ >= 0) ::close(file_);
    file_ = other.file_;
    other.file_ = -1;
  }
  return *this;
}

ProgramFile::~ProgramFile() {
  if (file_ < 0) return;
  // A script's child keeps a copy of the descriptor; the lease must not live on with it.
  ::fcntl(file_, F_SETLEASE, F_UNLCK);
  ::close(file_);
}

ReadOutcome ProgramFile::read(void* buffer, std::size_t size) {
  return read_descriptor(file_, buffer, size);
}

std::optional<ProgramFile> open_program_file(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return std::nullopt;
  // Non-blocking so that a FIFO cannot hold the open; regular files ignore the flag.
  int fd = ::open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  ProgramFile file(fd);

  // Only a regular file can be hashed to an end and executed; devices and FIFOs would block
  // or never end.
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;

  ignore_lease_breaks();
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) != 0 && (errno == EAGAIN || errno == EBUSY)) {
    return std::nullopt;  // open for writing elsewhere
  }
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return file;
}

}  // namespace service::hub
