/*
 * Verifies the requested file and either returns its refusal text or passes the verified file on
 * to launch_program.
 */
#include "service/hub/start_handler.h"

#include "service/hub/child_slot.h"
#include "service/hub/verification.h"

namespace service::hub {

std::string start_handler(const StartParams& params) {
  Verification verification = verify_program(params.path);
  if (!verification.file) return std::move(verification.refusal);
  return launch_program(params.path, params.arg, std::move(*verification.file));
}

}  // namespace service::hub
