// The service as the black-box HTTP suites meet it, wherever it runs. By default that is
// the POSIX build, started here the way systemd starts it (ServiceProcess). With
// QUILLMAR_SERVICE_HOST set, it is whatever that command starts and stops elsewhere, such
// as the Windows build under Wine's service manager (tests/wine/wine_service.py):
//   $QUILLMAR_SERVICE_HOST start example|test_child   starts the build approving that
//                                                     program; exit 0 once it answers
//   $QUILLMAR_SERVICE_HOST stop                       stops it; exit 0 once it is gone
//   QUILLMAR_SERVICE_TEST_CHILD  the host's test program, as a file here
//   QUILLMAR_SERVICE_DRIVE       a drive ("Z:") under which the host sees our root: the
//                                paths sent to the service are then written the Windows way
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "support/http_client.h"
#include "support/service_process.h"

namespace quillmar::test {

// Which program the build under test approves.
enum class ApprovedProgram { EXAMPLE, TEST_CHILD };

class ServiceUnderTest {
 public:
  // Throws std::runtime_error if it cannot be started.
  explicit ServiceUnderTest(ApprovedProgram approved);
  ~ServiceUnderTest();
  ServiceUnderTest(const ServiceUnderTest&) = delete;
  ServiceUnderTest& operator=(const ServiceUnderTest&) = delete;

  // True once it has reported itself started and accepts connections on port 47890.
  bool wait_serving(Milliseconds timeout);
  // Empty while it runs and has written nothing of its own; otherwise what went wrong.
  // A host elsewhere shows only whether the service still answers.
  std::string trouble();
  // What it wrote, for failure messages ("" where the host keeps that to itself).
  std::string output();

  // True where the service runs under another host than ours.
  static bool elsewhere();

 private:
  std::optional<ServiceProcess> local_;
  std::string host_;  // the host command, when elsewhere
};

// The test program the build approving it accepts: the file here, for its digest.
std::string test_child_file();
// A file here, named as the service under test must name it in a start request.
std::string service_path(const std::string& local_path);

}  // namespace quillmar::test
