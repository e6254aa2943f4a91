/*
 * Matches a request against the ROUTES table and runs the handlers of routes that read no body.
 * request_path and first_segment reduce the target to the segment compared. decide_route walks the
 * table from a given index while merging each failed route's rejection, so a caller whose body
 * stage fails can resume at `next` with the rejection so far.
 */
#include "service/hub/routes.h"

#include "service/hub/child_slot.h"
#include "service/hub/content_type.h"
#include "service/hub/expected_sha256.h"
#include "service/hub/log_buffer.h"

namespace service::hub {

std::string_view request_path(std::string_view target) {
  std::size_t start = 0;
  if (!target.empty() && target.front() != '/' && target != "*") {
    // Absolute form "scheme://authority/path?query" or authority form "host:port".
    std::size_t scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos) return "/";
    start = target.find_first_of("/?", scheme_end + 3);
    if (start == std::string_view::npos || target[start] == '?') return "/";
  }
  std::string_view path = target.substr(start);
  path = path.substr(0, path.find('?'));
  return path.empty() ? "/" : path;
}

std::string_view first_segment(std::string_view path) {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return path.substr(0, path.find('/'));
}

// A wrong method adds method_not_allowed and a wrong segment adds only not_found. Each is merged
// into so_far before the next route is tried. Returning i + 1 lets matching resume just after the
// accepting route.
RouteDecision decide_route(const RequestHead& head, std::size_t first, Rejection so_far) {
  const std::string_view segment = first_segment(request_path(head.target));
  for (std::size_t i = first; i < ROUTES.size(); ++i) {
    const RouteEntry& entry = ROUTES[i];
    Rejection rejection = Rejection::not_found();
    if (head.method != entry.method) {
      rejection = Rejection::because(method_not_allowed());
    } else if (segment != entry.segment) {
      // "Not found": no reason at all.
    } else if (entry.route != Route::Start) {
      return {RouteDecision::Kind::Handle, entry.route, i + 1, std::move(so_far)};
    } else if (!content_type_accepted(head.find_header("content-type"))) {
      rejection = Rejection::because(unsupported_content_type());
    } else {
      return {RouteDecision::Kind::CollectBody, entry.route, i + 1, std::move(so_far)};
    }
    so_far = Rejection::merge(std::move(rejection), std::move(so_far));
  }
  return {RouteDecision::Kind::Reject, Route::Ping, ROUTES.size(), std::move(so_far)};
}

Reply run_handler(Route route) {
  switch (route) {
    case Route::Ping:
      return text_reply(std::string(EXPECTED_SHA256));
    case Route::Stop:
      return text_reply(stop_child());
    case Route::Logs:
      return logs_reply(logs_text());
    case Route::Start:
      break;
  }
  // Start reads a body and has no case of its own, so it falls through to an empty reply.
  return text_reply(std::string());
}

}  // namespace service::hub
