// What the route set yields for a request that no route accepted, and the error reply made
// from it.
#pragma once

#include <memory>
#include <string>

#include "service/hub/reply.h"

namespace service::hub {

struct RejectionReason {
  int status;
  std::string body;
};

RejectionReason method_not_allowed();
RejectionReason unsupported_content_type();
RejectionReason body_read_error(std::string_view description);
RejectionReason body_decode_error(std::string_view message);

// "Not found" (no reason at all), one reason, or a tree of pairs whose leaves are reasons.
class Rejection {
 public:
  static Rejection not_found();
  static Rejection because(RejectionReason reason);

  // Merges a later route's rejection with the rejection so far: "not found" on either side
  // gives the other side; two reasons give the pair (later first).
  static Rejection merge(Rejection later, Rejection so_far);

  bool is_not_found() const { return kind_ == Kind::NotFound; }

  // The one reason the error reply shows (not for "not found").
  const RejectionReason& pick() const;

 private:
  enum class Kind { NotFound, Reason, Pair };
  Kind kind_ = Kind::NotFound;
  std::shared_ptr<const RejectionReason> reason_;
  std::shared_ptr<const Rejection> later_;
  std::shared_ptr<const Rejection> earlier_;
};

// 404 with no body for "not found" alone; otherwise the picked reason's status and text.
Reply error_reply(const Rejection& rejection);

}  // namespace service::hub
