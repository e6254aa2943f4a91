#include "service/hub/start_handler.h"

#include "service/hub/expected_sha256.h"

namespace service::hub {

// Until programs can be verified, every start is refused as if the file could not be read.
std::string start_handler(const StartParams& /*params*/) {
  return "The SHA256 hash of the program requesting execution is: . The helper program only "
         "allows execution of applications with the SHA256 hash: " +
         std::string(EXPECTED_SHA256) + ".";
}

}  // namespace service::hub
