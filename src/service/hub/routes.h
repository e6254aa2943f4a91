// The route table of the Control API and how a request is matched against it: routes are
// tried in order, each checking the method, then its path segment, then (start only) its
// body stage; the first route that accepts the request answers it.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "service/hub/rejection.h"
#include "service/hub/reply.h"
#include "service/hub/request_parser.h"

namespace service::hub {

enum class Route { Ping, Start, Stop, Logs };

struct RouteEntry {
  Route route;
  std::string_view method;
  std::string_view segment;
};

inline constexpr std::array<RouteEntry, 4> ROUTES = {{
    {Route::Ping, "GET", "ping"},
    {Route::Start, "POST", "start"},
    {Route::Stop, "POST", "stop"},
    {Route::Logs, "GET", "logs"},
}};

// The path of a request target without its query; "/" when the target has no path.
std::string_view request_path(std::string_view target);

// The segment a route compares: from just after the path's leading "/" (from its first
// character when it has none) up to the next "/" or the end.
std::string_view first_segment(std::string_view path);

struct RouteDecision {
  enum class Kind {
    Handle,       // `route` accepted the request; run its handler
    CollectBody,  // `route` passed its checks up to the body: collect and decode it
    Reject,       // no route accepted: answer error_reply(rejection)
  };
  Kind kind = Kind::Reject;
  Route route = Route::Ping;
  std::size_t next = 0;  // the route after `route`, where matching resumes if the body fails
  Rejection rejection;   // the earlier routes' merged rejection (final with Reject)
};

// Tries the routes from index `first` on, with `so_far` the earlier routes' rejection.
RouteDecision decide_route(const RequestHead& head, std::size_t first = 0,
                           Rejection so_far = Rejection::not_found());

// Runs the handler of a route that reads no body.
Reply run_handler(Route route);

// True for handlers that only read the service's own memory (the digest, the log): they
// never wait, so a connection may answer them in line instead of handing them off.
constexpr bool answers_at_once(Route route) {
  return route == Route::Ping || route == Route::Logs;
}

}  // namespace service::hub
