// The process entry: hands the service table to the service manager's dispatcher and stays
// in it. Returns the process exit code: 0 when the dispatcher ended, 1 after writing
// "Error: <rendering>" to standard error when it could not start.
#pragma once

namespace service::windows {

int run_process_entry();

}  // namespace service::windows
