// The program file is opened with read sharing only: while the service holds it, others may
// read and run it but neither write, delete nor rename it, and an open cannot be had while
// anyone else has it open for writing. What runs is therefore what was hashed.
#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <limits>
#include <type_traits>

#include "service/common/wide_text.h"
#include "service/hub/program_file.h"

// The native read, whose status block carries the final status and count of a read that is
// reported pending: it is completed here as ReadFile completes it, by waiting on the handle.
extern "C" NTSTATUS NTAPI NtReadFile(HANDLE file, HANDLE event, PIO_APC_ROUTINE apc_routine,
                                     PVOID apc_context, PIO_STATUS_BLOCK io_status, PVOID buffer,
                                     ULONG length, PLARGE_INTEGER byte_offset, PULONG key);

namespace service::hub {
namespace {

static_assert(std::is_same_v<NativeFile, HANDLE>);

constexpr NTSTATUS STATUS_READ_PENDING = 0x00000103;
constexpr auto STATUS_AT_END_OF_FILE = static_cast<NTSTATUS>(0xC0000011);
constexpr auto STATUS_BROKEN_PIPE = static_cast<NTSTATUS>(0xC000014B);

}  // namespace

ProgramFile::ProgramFile(ProgramFile&& other) noexcept : file_(other.file_) {
  other.file_ = nullptr;
}

ProgramFile& ProgramFile::operator=(ProgramFile&& other) noexcept {
  if (this != &other) {
    if (file_ != nullptr) ::CloseHandle(file_);
    file_ = other.file_;
    other.file_ = nullptr;
  }
  return *this;
}

ProgramFile::~ProgramFile() {
  if (file_ != nullptr) ::CloseHandle(file_);
}

ReadOutcome ProgramFile::read(void* buffer, std::size_t size) {
  IO_STATUS_BLOCK io_status{};
  auto length = static_cast<ULONG>(std::min<std::size_t>(size, std::numeric_limits<ULONG>::max()));
  NTSTATUS status =
      ::NtReadFile(file_, nullptr, nullptr, nullptr, &io_status, buffer, length, nullptr, nullptr);
  if (status == STATUS_READ_PENDING) {
    ::WaitForSingleObject(file_, INFINITE);
    status = io_status.Status;
  }
  if (status == STATUS_AT_END_OF_FILE || status == STATUS_BROKEN_PIPE) {
    return {ReadOutcome::Kind::End, 0, 0};
  }
  if (!NT_SUCCESS(status)) {
    return {ReadOutcome::Kind::Error, 0,
            static_cast<std::uint32_t>(::RtlNtStatusToDosError(status))};
  }
  if (io_status.Information == 0) return {ReadOutcome::Kind::End, 0, 0};
  return {ReadOutcome::Kind::Data, static_cast<std::size_t>(io_status.Information), 0};
}

std::optional<ProgramFile> open_program_file(std::string_view path) {
  if (path.empty()) return std::nullopt;
  auto wide_path = common::to_nul_terminated_utf16(path);
  if (!wide_path) return std::nullopt;  // a NUL inside, or not UTF-8
  // No flags: a synchronous handle, and one that is not inherited by started programs.
  HANDLE file = ::CreateFileW(reinterpret_cast<const wchar_t*>(wide_path->c_str()), GENERIC_READ,
                              FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  return ProgramFile(file);
}

}  // namespace service::hub
