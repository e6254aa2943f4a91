#include "service/common/run_context.h"

#include <exception>
#include <string>

#include "service/common/fatal.h"

namespace service::common {

void run_context(asio::io_context& context) {
  try {
    context.run();
  } catch (const std::exception& error) {
    fatal_error(std::string("unexpected exception in the run time: ") + error.what());
  } catch (...) {
    fatal_error("unexpected exception in the run time");
  }
}

}  // namespace service::common
