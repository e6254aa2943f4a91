#include "service/windows/service_main.h"

#include <string>
#include <vector>

#include "service/common/fatal.h"
#include "service/common/thread.h"
#include "service/common/wide_text.h"
#include "service/windows/runtime.h"
#include "service/windows/service_body.h"

namespace service::windows {
namespace {

using ServiceArguments = std::vector<std::string>;

ServiceArguments convert_arguments(Dword count, WideChar** arguments) {
  ServiceArguments converted;
  converted.reserve(count);
  for (Dword i = 0; i < count; ++i) {
    common::expect(arguments != nullptr && arguments[i] != nullptr,
                   "service_main: null pointer in the argument vector");
    const auto* text = reinterpret_cast<const char16_t*>(arguments[i]);
    converted.push_back(common::utf16_to_wtf8(std::u16string_view(text)));
  }
  return converted;
}

}  // namespace

void service_main(Dword argument_count, WideChar** arguments) {
  // Start parameters make no difference; they are kept only for the life of this call.
  ServiceArguments service_arguments = convert_arguments(argument_count, arguments);

  auto runtime = Runtime::create(worker_thread_count(common::logical_processor_count()));
  if (!runtime) return;

  // Success or failure, the outcome is not reported: the manager keeps the last status.
  [[maybe_unused]] auto outcome = run_service(*runtime);
  runtime->shutdown();
}

}  // namespace service::windows
