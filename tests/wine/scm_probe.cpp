// quillmar-scm-probe.exe: asks the service manager about QuillmarHelperService and sends it
// controls, reporting what the manager answered. Wine's sc has no interrogate, pause,
// continue or control command, and no command shows how the service's process ended.
//
//   status        "state=S accepted=A type=T pid=P"
//   control CODE  ControlService with CODE: "result=0 state=S" or "result=E" (GetLastError)
//   stop          ControlService(SERVICE_CONTROL_STOP), then waits up to 20 s for the
//                 service's process: "result=R exit=X" (X its exit code, or "running")
//   start MS      StartServiceW, then waits up to MS milliseconds for the service's process
//                 to end: "result=R exit=X" (X as above)
//   watch MS      waits up to MS milliseconds for the service's running process to end:
//                 "exit=X" (X as above)
//
// Exit code 0 when the manager could be asked at all, 2 otherwise.
#include <windows.h>

#include <cstdio>
#include <cwchar>

namespace {

constexpr const wchar_t* SERVICE = L"QuillmarHelperService";
constexpr DWORD PROCESS_WAIT_MS = 20000;

bool query(SC_HANDLE service, SERVICE_STATUS_PROCESS& status) {
  DWORD needed = 0;
  return ::QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                                sizeof status, &needed) != 0;
}

// "exit=<code>" once `process` has ended within `wait_ms`, else "exit=running".
void report_end(HANDLE process, DWORD wait_ms) {
  DWORD exit_code = 0;
  if (process == nullptr) {
    std::printf("exit=unknown\n");
  } else if (::WaitForSingleObject(process, wait_ms) != WAIT_OBJECT_0 ||
             !::GetExitCodeProcess(process, &exit_code)) {
    std::printf("exit=running\n");
  } else {
    std::printf("exit=%lu\n", exit_code);
  }
}

HANDLE open_service_process(SC_HANDLE service) {
  SERVICE_STATUS_PROCESS status{};
  if (!query(service, status) || status.dwProcessId == 0) return nullptr;
  return ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, status.dwProcessId);
}

int start(SC_HANDLE service, DWORD wait_ms) {
  DWORD result = ::StartServiceW(service, 0, nullptr) ? 0 : ::GetLastError();
  std::printf("result=%lu ", result);
  report_end(open_service_process(service), wait_ms);
  return 0;
}

int stop(SC_HANDLE service) {
  HANDLE process = open_service_process(service);
  SERVICE_STATUS status{};
  DWORD result = ::ControlService(service, SERVICE_CONTROL_STOP, &status) ? 0 : ::GetLastError();
  std::printf("result=%lu ", result);
  report_end(process, PROCESS_WAIT_MS);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) {
    std::printf("usage: status | control CODE | stop | start MS | watch MS\n");
    return 2;
  }
  SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE service =
      manager == nullptr ? nullptr : ::OpenServiceW(manager, SERVICE, SERVICE_ALL_ACCESS);
  if (service == nullptr) {
    std::printf("cannot open the service: %lu\n", ::GetLastError());
    return 2;
  }

  int exit_code = 0;
  if (std::wcscmp(argv[1], L"status") == 0) {
    SERVICE_STATUS_PROCESS status{};
    if (query(service, status)) {
      std::printf("state=%lu accepted=%lu type=%lu pid=%lu\n", status.dwCurrentState,
                  status.dwControlsAccepted, status.dwServiceType, status.dwProcessId);
    } else {
      std::printf("query failed %lu\n", ::GetLastError());
      exit_code = 2;
    }
  } else if (std::wcscmp(argv[1], L"control") == 0 && argc == 3) {
    auto code = static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10));
    SERVICE_STATUS status{};
    if (::ControlService(service, code, &status)) {
      std::printf("result=0 state=%lu\n", status.dwCurrentState);
    } else {
      std::printf("result=%lu\n", ::GetLastError());
    }
  } else if (std::wcscmp(argv[1], L"stop") == 0) {
    exit_code = stop(service);
  } else if (std::wcscmp(argv[1], L"watch") == 0 && argc == 3) {
    report_end(open_service_process(service),
               static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10)));
  } else if (std::wcscmp(argv[1], L"start") == 0 && argc == 3) {
    exit_code = start(service, static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10)));
  } else {
    std::printf("unknown command\n");
    exit_code = 2;
  }
  std::fflush(stdout);
  ::CloseServiceHandle(service);
  ::CloseServiceHandle(manager);
  return exit_code;
}
