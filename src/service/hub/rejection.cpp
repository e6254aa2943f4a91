/*
 * Builds rejections as immutable trees whose nodes are shared through shared_ptr. merge folds each
 * later route's rejection onto the ones before it, and pick walks the tree down to the single
 * reason that the error reply shows.
 */
#include "service/hub/rejection.h"

namespace service::hub {

RejectionReason method_not_allowed() {
  return {405, "HTTP method not allowed"};
}

RejectionReason unsupported_content_type() {
  return {415, "The request's content-type is not supported"};
}

RejectionReason body_read_error(std::string_view description) {
  return {400, "Request body read error: " + std::string(description)};
}

RejectionReason body_decode_error(std::string_view message) {
  return {400, "Request body deserialize error: " + std::string(message)};
}

Rejection Rejection::not_found() {
  return Rejection();
}

Rejection Rejection::because(RejectionReason reason) {
  Rejection rejection;
  rejection.kind_ = Kind::Reason;
  rejection.reason_ = std::make_shared<const RejectionReason>(std::move(reason));
  return rejection;
}

Rejection Rejection::merge(Rejection later, Rejection so_far) {
  // Not-found sides are dropped here, so each side of a Pair is a reason or another pair, which
  // pick relies on.
  if (later.is_not_found()) return so_far;
  if (so_far.is_not_found()) return later;
  Rejection pair;
  pair.kind_ = Kind::Pair;
  pair.later_ = std::make_shared<const Rejection>(std::move(later));
  pair.earlier_ = std::make_shared<const Rejection>(std::move(so_far));
  return pair;
}

const RejectionReason& Rejection::pick() const {
  if (kind_ == Kind::Reason) return *reason_;
  const RejectionReason& a = later_->pick();
  const RejectionReason& b = earlier_->pick();
  // 404 and then 405 give way to anything else; otherwise the higher status wins, and
  // the later route's on a tie.
  if (b.status == 404) return a;
  if (a.status == 404) return b;
  if (b.status == 405) return a;
  if (a.status == 405) return b;
  // For example, 400 from the later route against 415 from the earlier one gives 415, and 405
  // against 400 gives 400.
  if (a.status < b.status) return b;
  return a;
}

Reply error_reply(const Rejection& rejection) {
  // Only a rejection with no reason at all gets the bare 404; pick is never called for it.
  if (rejection.is_not_found()) return empty_reply(404);
  const RejectionReason& reason = rejection.pick();
  Reply reply = text_reply(reason.body);
  reply.status = reason.status;
  return reply;
}

}  // namespace service::hub
