// The service-control facility: dispatcher start, control-handler registration, status
// reports and process exit. On Windows these are the Service Control Manager's calls; on
// POSIX a stand-in speaks systemd's notification protocol (see service_control_posix.cpp).
#pragma once

#include <cstdint>

#include "service/common/result.h"

namespace service::windows {

#if defined(_WIN32)
using Dword = unsigned long;
using WideChar = wchar_t;
#else
using Dword = std::uint32_t;
using WideChar = char16_t;
#endif

// Control codes and handler results (named apart from <windows.h>'s macros).
inline constexpr Dword CONTROL_STOP = 1;
inline constexpr Dword CONTROL_PAUSE = 2;
inline constexpr Dword CONTROL_CONTINUE = 3;
inline constexpr Dword CONTROL_INTERROGATE = 4;
inline constexpr Dword CONTROL_PARAMCHANGE = 6;
inline constexpr Dword RESULT_NO_ERROR = 0;
inline constexpr Dword RESULT_CALL_NOT_IMPLEMENTED = 120;

// Service status values.
inline constexpr Dword STATUS_WIN32_OWN_PROCESS = 0x10;
inline constexpr Dword STATUS_RUNNING = 4;
inline constexpr Dword STATUS_ACCEPT_STOP = 1;

// System error codes the stand-in reports as Windows would.
inline constexpr Dword ERROR_CODE_INVALID_HANDLE = 6;
inline constexpr Dword ERROR_CODE_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;
inline constexpr Dword ERROR_CODE_SERVICE_NOT_IN_EXE = 1083;

using ServiceMainFunction = void (*)(Dword argument_count, WideChar** arguments);
using ControlHandlerFunction = Dword (*)(Dword control, Dword event_type, void* event_data,
                                         void* context);

// One entry of the service table; the table ends with an entry of two nulls.
struct ServiceTableEntry {
  WideChar* service_name;
  ServiceMainFunction service_proc;
};

// The seven fields of a status report, in the order of the Win32 SERVICE_STATUS record.
struct ServiceStatus {
  Dword service_type;
  Dword current_state;
  Dword controls_accepted;
  Dword win32_exit_code;
  Dword service_specific_exit_code;
  Dword check_point;
  Dword wait_hint;
};

using StatusHandle = std::uintptr_t;

// Connects to the service manager and runs the dispatcher on the calling thread, which
// starts each service's proc on a thread of its own. Returns when the dispatcher ends, or
// at once with the system error code when there is no manager to connect to.
common::Result<void, Dword> start_service_ctrl_dispatcher(const ServiceTableEntry* table);

// Registers the control handler of the named service of this process.
common::Result<StatusHandle, Dword> register_service_ctrl_handler(const WideChar* service_name,
                                                                  ControlHandlerFunction handler,
                                                                  void* context);

// Reports the service's status to the manager.
common::Result<void, Dword> set_service_status(StatusHandle handle, const ServiceStatus& status);

// Ends the process with `exit_code` through the ordinary process exit.
[[noreturn]] void exit_process(Dword exit_code);

}  // namespace service::windows
