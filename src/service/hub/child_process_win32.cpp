// Starting the verified program on Windows: CreateProcessW with the service's standard input
// and output and a fresh pipe as standard error, and nothing else of the service.
//
// Handle inheritance has to be on for the standard handles, and with it on, every inheritable
// handle of the service would reach the program (connections, another program's pipe, handles
// made by libraries). So the program's start-up record names its handles explicitly
// (PROC_THREAD_ATTRIBUTE_HANDLE_LIST): it receives exactly its three standard handles.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "service/common/system_error.h"
#include "service/common/wide_text.h"
#include "service/hub/child_process.h"
#include "service/hub/command_line.h"

namespace service::hub {
namespace {

constexpr DWORD PIPE_QUOTA = 65536;
constexpr int PIPE_NAME_ATTEMPTS = 16;
constexpr std::string_view PERCENT_IN_BATCH_PATH =
    "batch file paths may not contain `%`, which the command interpreter would expand";
constexpr std::string_view NOT_UNICODE = "the path or argument is not valid Unicode";

// Owns a handle until released; the service's temporary ends and copies during a start.
class OwnedHandle {
 public:
  OwnedHandle() = default;
  explicit OwnedHandle(HANDLE handle) : handle_(handle) {}
  OwnedHandle(OwnedHandle&& other) noexcept : handle_(other.release()) {}
  OwnedHandle& operator=(OwnedHandle&&) = delete;
  ~OwnedHandle() { reset(); }

  HANDLE get() const { return handle_; }
  HANDLE release() { return std::exchange(handle_, nullptr); }
  void reset() {
    if (handle_ != nullptr) ::CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_ = nullptr;
};

std::wstring to_wide(std::u16string_view text) {
  return std::wstring(reinterpret_cast<const wchar_t*>(text.data()), text.size());
}

// Text from a call that writes into a buffer of a given size and returns the length written
// (less than the size), the size it needs (not less), or 0 on failure (GetLastError).
template <typename Call>
std::optional<std::wstring> text_from(Call call) {
  std::wstring text(MAX_PATH, L'\0');
  for (;;) {
    auto length = static_cast<std::size_t>(call(text.data(), static_cast<DWORD>(text.size())));
    if (length == 0) return std::nullopt;
    bool fitted = length < text.size();
    text.resize(length);
    if (fitted) return text;
  }
}

struct ErrorPipe {
  OwnedHandle read_end;   // the service's: overlapped reads, not inheritable
  OwnedHandle write_end;  // the program's: synchronous writes, inheritable
};

// A one-way byte pipe. An anonymous pipe cannot be read with ReadFileEx, so it is a named
// pipe with a name no one else uses: this process's id and a counter, and the
// first-instance flag so that an existing pipe of that name is never joined.
common::Result<ErrorPipe, DWORD> make_error_pipe() {
  static std::atomic<unsigned long> counter{0};
  DWORD error = ERROR_PIPE_BUSY;
  for (int attempt = 0; attempt < PIPE_NAME_ATTEMPTS; ++attempt) {
    std::wstring name = L"\\\\.\\pipe\\quillmar-stderr-" +
                        std::to_wstring(::GetCurrentProcessId()) + L"-" +
                        std::to_wstring(counter.fetch_add(1));
    OwnedHandle read_end(::CreateNamedPipeW(
        name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, PIPE_QUOTA,
        PIPE_QUOTA, 0, nullptr));
    if (read_end.get() == INVALID_HANDLE_VALUE) {
      read_end.release();
      error = ::GetLastError();
      if (error == ERROR_ACCESS_DENIED || error == ERROR_PIPE_BUSY) continue;  // name taken
      return common::fail(error);
    }
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE write_end =
        ::CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inheritable, OPEN_EXISTING, 0, nullptr);
    if (write_end == INVALID_HANDLE_VALUE) return common::fail(::GetLastError());
    return ErrorPipe{OwnedHandle(read_end.release()), OwnedHandle(write_end)};
  }
  return common::fail(error);
}

// An inheritable copy of one of the service's standard handles, or none when the service has
// none (as a service normally has) or it cannot be copied.
OwnedHandle inheritable_standard_handle(DWORD which) {
  HANDLE own = ::GetStdHandle(which);
  if (own == nullptr || own == INVALID_HANDLE_VALUE) return OwnedHandle();
  HANDLE process = ::GetCurrentProcess();
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(process, own, process, &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    return OwnedHandle();
  }
  return OwnedHandle(copy);
}

// What CreateProcessW is given: the application's file name and the command line.
struct Launch {
  std::wstring application;
  std::wstring command_line;
};

common::Result<Launch, std::string> build_launch(const std::string& path, const std::string& arg) {
  auto wide_path = common::utf8_to_utf16(path);
  if (!wide_path) return common::fail(std::string(NOT_UNICODE));
  std::wstring application = to_wide(*wide_path);

  // Windows runs .bat and .cmd files through the command interpreter whatever the
  // application name says; decide on the name as Windows resolves it.
  auto full_path = text_from([&](wchar_t* buffer, DWORD size) {
    return ::GetFullPathNameW(application.c_str(), size, buffer, nullptr);
  });
  if (!full_path) return common::fail(common::os_error_text(::GetLastError()));
  std::string full_path_text = common::utf16_to_wtf8(
      {reinterpret_cast<const char16_t*>(full_path->data()), full_path->size()});

  common::Result<std::string, std::string> command_line = std::string();
  if (is_batch_file(full_path_text)) {
    // The file name goes into the interpreter's command line as it is, and cmd.exe expands
    // %...% even inside double quotes. Only the file's content is verified, not its name.
    if (path.find('%') != std::string::npos) {
      return common::fail(std::string(PERCENT_IN_BATCH_PATH));
    }
    command_line = batch_command_line(path, arg);
    if (!command_line) return common::fail(command_line.error());

    auto system_directory =
        text_from([](wchar_t* buffer, DWORD size) { return ::GetSystemDirectoryW(buffer, size); });
    if (!system_directory) return common::fail(common::os_error_text(::GetLastError()));
    application = *system_directory + L"\\cmd.exe";
  } else {
    command_line = ordinary_command_line(path, arg);
    if (!command_line) return common::fail(command_line.error());
  }

  auto wide_command_line = common::utf8_to_utf16(command_line.value());
  if (!wide_command_line) return common::fail(std::string(NOT_UNICODE));
  return Launch{std::move(application), to_wide(*wide_command_line)};
}

// The attribute list that limits inheritance to `handles`.
class InheritedHandles {
 public:
  explicit InheritedHandles(std::vector<HANDLE> handles) : handles_(std::move(handles)) {}
  InheritedHandles(const InheritedHandles&) = delete;
  InheritedHandles& operator=(const InheritedHandles&) = delete;
  ~InheritedHandles() {
    if (initialised_) ::DeleteProcThreadAttributeList(list());
  }

  // False with the reason in GetLastError.
  bool build() {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    if (!::InitializeProcThreadAttributeList(list(), 1, 0, &size)) return false;
    initialised_ = true;
    return ::UpdateProcThreadAttribute(list(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                       handles_.data(), handles_.size() * sizeof(HANDLE), nullptr,
                                       nullptr) != 0;
  }

  LPPROC_THREAD_ATTRIBUTE_LIST list() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
  }

 private:
  std::vector<HANDLE> handles_;  // must outlive the list, which refers to it
  std::vector<unsigned char> storage_;
  bool initialised_ = false;
};

}  // namespace

StderrPipe::StderrPipe(StderrPipe&& other) noexcept : read_end_(other.read_end_) {
  other.read_end_ = nullptr;
}

StderrPipe::~StderrPipe() {
  if (read_end_ != nullptr) ::CloseHandle(read_end_);
}

namespace {

struct PendingRead {
  OVERLAPPED overlapped{};
  DWORD error = 0;
  DWORD count = 0;
  bool completed = false;
};

void CALLBACK read_completed(DWORD error, DWORD count, LPOVERLAPPED overlapped) {
  auto* read = CONTAINING_RECORD(overlapped, PendingRead, overlapped);
  read->error = error;
  read->count = count;
  read->completed = true;
}

}  // namespace

ReadOutcome StderrPipe::read(void* buffer, std::size_t size) {
  PendingRead pending;
  auto length = static_cast<DWORD>(std::min<std::size_t>(size, MAXDWORD));
  DWORD error = 0;
  if (!::ReadFileEx(read_end_, buffer, length, &pending.overlapped, read_completed)) {
    error = ::GetLastError();
  } else {
    // The completion routine runs only in an alertable wait of this thread.
    while (!pending.completed) ::SleepEx(INFINITE, TRUE);
    error = pending.error;
  }
  if (error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA) return {ReadOutcome::Kind::End, 0, 0};
  if (error != ERROR_SUCCESS) return {ReadOutcome::Kind::Error, 0, error};
  if (pending.count == 0) return {ReadOutcome::Kind::End, 0, 0};
  return {ReadOutcome::Kind::Data, pending.count, 0};
}

void StderrPipe::abandon() {
  // Closing the read end makes the program's later writes to standard error fail on its side;
  // unlike a POSIX pipe, that sends it no signal.
  if (read_end_ != nullptr) ::CloseHandle(read_end_);
  read_end_ = nullptr;
}

common::Result<CreatedChild, std::string> create_child_process(const ProgramFile& /*file*/,
                                                               const std::string& path,
                                                               const std::string& arg) {
  // The verified file is held open (write, delete and rename denied) by the caller until
  // this returns, so the file that the system opens by its name is the one that was hashed.
  auto launch = build_launch(path, arg);
  if (!launch) return common::fail(launch.error());

  auto pipe = make_error_pipe();
  if (!pipe) return common::fail(common::os_error_text(pipe.error()));
  ErrorPipe& error_pipe = pipe.value();

  OwnedHandle input = inheritable_standard_handle(STD_INPUT_HANDLE);
  OwnedHandle output = inheritable_standard_handle(STD_OUTPUT_HANDLE);
  std::vector<HANDLE> inherited;
  for (HANDLE handle : {input.get(), output.get(), error_pipe.write_end.get()}) {
    if (handle != nullptr) inherited.push_back(handle);
  }
  InheritedHandles attributes(std::move(inherited));
  if (!attributes.build()) return common::fail(common::os_error_text(::GetLastError()));

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input.get();
  startup.StartupInfo.hStdOutput = output.get();
  startup.StartupInfo.hStdError = error_pipe.write_end.get();
  startup.lpAttributeList = attributes.list();

  PROCESS_INFORMATION created{};
  BOOL started = ::CreateProcessW(launch.value().application.c_str(),
                                  launch.value().command_line.data(), nullptr, nullptr, TRUE,
                                  CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
                                  nullptr, nullptr, &startup.StartupInfo, &created);
  DWORD error = started ? ERROR_SUCCESS : ::GetLastError();
  // The service's copies go at once, whether the start worked or not: the end of the stream
  // must come when the program's copy of the write end closes.
  error_pipe.write_end.reset();
  input.reset();
  output.reset();
  if (!started) return common::fail(common::os_error_text(error));

  return CreatedChild{ChildProcess{created.hProcess, created.hThread},
                      StderrPipe(error_pipe.read_end.release())};
}

void stop_child_process(ChildProcess& child) {
  if (child.process == nullptr) return;
  if (!::TerminateProcess(child.process, 1)) {
    // Access denied may only mean that the process has ended already; whether or not, the
    // error is dropped and the wait below settles it.
    if (::GetLastError() == ERROR_ACCESS_DENIED) {
      DWORD exit_code = 0;
      if (::WaitForSingleObject(child.process, 0) == WAIT_OBJECT_0) {
        ::GetExitCodeProcess(child.process, &exit_code);
      }
    }
  }
  ::WaitForSingleObject(child.process, INFINITE);
  DWORD exit_code = 0;
  ::GetExitCodeProcess(child.process, &exit_code);
}

void release_child_process(ChildProcess& child) {
  if (child.process != nullptr) ::CloseHandle(child.process);
  if (child.thread != nullptr) ::CloseHandle(child.thread);
  child.process = nullptr;
  child.thread = nullptr;
}

}  // namespace service::hub
