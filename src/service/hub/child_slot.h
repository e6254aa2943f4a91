// ChildSlot: the one program the service has started, if any. Every start and stop holds
// the slot's lock for its whole length, the wait for the old program's end included, so
// they run strictly one after another.
#pragma once

#include <string>

#include "service/hub/program_file.h"

namespace service::hub {

// Terminates the started program, if any, and waits for its end. Always the empty text.
std::string stop_child();

// Stops the program started before (even if the new one then fails to start), starts the
// verified `file` with `arg`, and captures its standard error stream into the log. Returns
// the empty text, or the failure text, which is also logged.
std::string launch_program(const std::string& path, const std::string& arg, ProgramFile file);

}  // namespace service::hub
