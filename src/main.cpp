// QuillmarHelperService: a service that starts one approved program on request from a
// local client. It takes no command-line options; the service manager starts it.
#include "service/windows/process_entry.h"

int main() {
  return service::windows::run_process_entry();
}
