// The service-control facility on Windows: the Service Control Manager's own calls.
#include <windows.h>

#include <type_traits>
#include <vector>

#include "service/windows/service_control.h"

namespace service::windows {

// The platform-neutral types must be the very ones the manager calls with.
static_assert(std::is_same_v<Dword, DWORD>);
static_assert(std::is_same_v<WideChar, WCHAR>);
static_assert(std::is_same_v<ServiceMainFunction, LPSERVICE_MAIN_FUNCTIONW>);
static_assert(std::is_same_v<ControlHandlerFunction, LPHANDLER_FUNCTION_EX>);
// Only the size is checked, because the handle travels as an integer and set_service_status turns
// it back into a handle with reinterpret_cast.
static_assert(sizeof(StatusHandle) == sizeof(SERVICE_STATUS_HANDLE));

common::Result<void, Dword> start_service_ctrl_dispatcher(const ServiceTableEntry* table) {
  // The manager's table, entry for entry, up to and including the entry of two nulls.
  std::vector<SERVICE_TABLE_ENTRYW> entries;
  // The terminating entry of two nulls is copied as well, so the manager sees the same end mark;
  // the caller's table must contain one.
  for (const ServiceTableEntry* entry = table;; ++entry) {
    entries.push_back({entry->service_name, entry->service_proc});
    if (entry->service_name == nullptr && entry->service_proc == nullptr) break;
  }
  // This blocks until the dispatcher ends. On failure it yields the Win32 error, for example 1063
  // when the process was not started by the manager.
  if (!::StartServiceCtrlDispatcherW(entries.data())) return common::fail(::GetLastError());
  return {};
}

common::Result<StatusHandle, Dword> register_service_ctrl_handler(const WideChar* service_name,
                                                                  ControlHandlerFunction handler,
                                                                  void* context) {
  // A null handle means failure, and GetLastError is read immediately, before any other call can
  // overwrite it.
  SERVICE_STATUS_HANDLE handle = ::RegisterServiceCtrlHandlerExW(service_name, handler, context);
  if (handle == nullptr) return common::fail(::GetLastError());
  return reinterpret_cast<StatusHandle>(handle);
}

common::Result<void, Dword> set_service_status(StatusHandle handle, const ServiceStatus& status) {
  SERVICE_STATUS record{
      .dwServiceType = status.service_type,
      .dwCurrentState = status.current_state,
      .dwControlsAccepted = status.controls_accepted,
      .dwWin32ExitCode = status.win32_exit_code,
      .dwServiceSpecificExitCode = status.service_specific_exit_code,
      .dwCheckPoint = status.check_point,
      .dwWaitHint = status.wait_hint,
  };
  if (!::SetServiceStatus(reinterpret_cast<SERVICE_STATUS_HANDLE>(handle), &record)) {
    return common::fail(::GetLastError());
  }
  return {};
}

// ExitProcess does not return, which is what the [[noreturn]] declaration needs.
void exit_process(Dword exit_code) {
  ::ExitProcess(exit_code);
}

}  // namespace service::windows
