#include <gtest/gtest.h>

#include "service/windows/control_handler.h"
#include "service/windows/runtime.h"

namespace service::windows {
namespace {

TEST(ControlHandler, AcknowledgesInterrogateAndRefusesAllButStop) {
  int context = 0;
  EXPECT_EQ(service_control_handler(CONTROL_INTERROGATE, 0, nullptr, &context), RESULT_NO_ERROR);
  // Pause, continue, shutdown, param change, net-bind, device event, preshutdown,
  // session change, time change, trigger event, and user-defined codes.
  const Dword refused[] = {2, 3, 5, 6, 7, 11, 15, 0x0E, 0x10, 0x20, 0x40, 128, 200, 255};
  for (Dword control : refused) {
    EXPECT_EQ(service_control_handler(control, 0, nullptr, &context), RESULT_CALL_NOT_IMPLEMENTED)
        << control;
    // The event type and data change nothing.
    EXPECT_EQ(service_control_handler(control, 7, &context, nullptr), RESULT_CALL_NOT_IMPLEMENTED);
  }
}

TEST(Runtime, OneWorkerPerLogicalProcessor) {
  EXPECT_EQ(worker_thread_count(8), 8u);
  EXPECT_EQ(worker_thread_count(1), 1u);
  EXPECT_EQ(worker_thread_count(0), 1u);

  auto runtime = Runtime::create(3);
  ASSERT_NE(runtime, nullptr);
  EXPECT_EQ(runtime->worker_count(), 3u);
  runtime->shutdown();
}

}  // namespace
}  // namespace service::windows
