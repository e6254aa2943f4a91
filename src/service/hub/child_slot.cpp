#include "service/hub/child_slot.h"

#include <memory>
#include <mutex>
#include <optional>

#include "service/common/thread.h"
#include "service/hub/child_process.h"
#include "service/hub/log_buffer.h"
#include "service/hub/output_capture.h"

namespace service::hub {
namespace {

struct ChildSlot {
  std::mutex mutex;
  std::optional<ChildProcess> child;

  static ChildSlot& instance() {
    // Never destroyed: a stop control ends the process wherever the slot is.
    static ChildSlot* slot = new ChildSlot();
    return *slot;
  }

  // Takes the child out of the slot and stops it. The lock must be held.
  void stop_current() {
    if (!child) return;
    ChildProcess stopped = *child;
    child.reset();
    stop_child_process(stopped);
    release_child_process(stopped);
  }
};

class PipeSource : public ByteSource {
 public:
  explicit PipeSource(StderrPipe pipe) : pipe_(std::move(pipe)) {}
  ReadOutcome read(void* buffer, std::size_t size) override { return pipe_.read(buffer, size); }
  void abandon() override { pipe_.abandon(); }

 private:
  StderrPipe pipe_;
};

}  // namespace

std::string stop_child() {
  ChildSlot& slot = ChildSlot::instance();
  std::lock_guard lock(slot.mutex);
  slot.stop_current();
  return std::string();
}

std::string launch_program(const std::string& path, const std::string& arg, ProgramFile file) {
  ChildSlot& slot = ChildSlot::instance();
  std::lock_guard lock(slot.mutex);
  slot.stop_current();

  auto created = create_child_process(file, path, arg);
  {
    ProgramFile released = std::move(file);  // held until the process exists, then let go
  }
  if (!created) {
    LogBuffer::instance().push(created.error());
    return created.error();
  }
  slot.child = created.value().process;

  auto* reader =
      new LineReader(std::make_unique<PipeSource>(std::move(created.value().stderr_pipe)));
  common::start_detached_thread(common::THREAD_STACK_BYTES, [reader] {
    capture_child_stderr(std::unique_ptr<LineReader>(reader));
  });
  return std::string();
}

}  // namespace service::hub
