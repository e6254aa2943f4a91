/*
 * Tests the hub's request routing from target to error reply. request_path reduces a request
 * target to its path, and first_segment takes the first segment of that path. decide_route matches
 * the method and then the segment against a route table, and returns one of three kinds: Handle,
 * CollectBody for the start route, which needs its body, or Reject. When the start body fails, the
 * caller calls decide_route again with the decision's next position and a merged rejection.
 * error_reply reduces a merged rejection tree to a single status and message.
 */
#include "service/hub/routes.h"

#include <gtest/gtest.h>

#include "service/hub/content_type.h"
#include "service/hub/rejection.h"

namespace service::hub {
namespace {

// Headers default to none, so most routing cases carry no Content-Type.
RequestHead request(std::string method, std::string target, std::vector<HeaderField> headers = {}) {
  RequestHead head;
  head.method = std::move(method);
  head.target = std::move(target);
  head.headers = std::move(headers);
  return head;
}

TEST(RequestPath, TakesThePathWithoutTheQuery) {
  struct Case {
    std::string_view target, path, segment;
  };
  // An absolute-form target loses its scheme and authority, and an authority with no path becomes
  // "/". Percent escapes are not decoded. "//ping" has an empty first segment, and "*" passes
  // through unchanged.
  const Case cases[] = {
      {"/ping", "/ping", "ping"},
      {"/ping/", "/ping/", "ping"},
      {"/ping/more/text", "/ping/more/text", "ping"},
      {"/logs?x=1", "/logs", "logs"},
      {"/?q", "/", ""},
      {"/", "/", ""},
      {"//ping", "//ping", ""},
      {"http://127.0.0.1:47890/ping?x", "/ping", "ping"},
      {"http://127.0.0.1:47890", "/", ""},
      {"http://127.0.0.1:47890?x", "/", ""},
      {"127.0.0.1:47890", "/", ""},
      {"*", "*", "*"},
      {"/%70ing", "/%70ing", "%70ing"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(request_path(c.target), c.path) << c.target;
    // first_segment only ever sees the output of request_path, so the query never reaches it.
    EXPECT_EQ(first_segment(request_path(c.target)), c.segment) << c.target;
  }
}

TEST(DecideRoute, MatchesMethodThenSegmentInTableOrder) {
  struct Case {
    std::string method, target;
    RouteDecision::Kind kind;
    Route route;
    int status;  // of the error reply when rejected
  };
  // Matching is case-sensitive in both method and path, as "get" and "/Ping" show. An unknown path
  // gets 405 rather than 404, because the method rejections gathered from the routes tried outrank
  // the plain not-found.
  const Case cases[] = {
      {"GET", "/ping", RouteDecision::Kind::Handle, Route::Ping, 0},
      {"GET", "/ping/anything", RouteDecision::Kind::Handle, Route::Ping, 0},
      {"GET", "/logs?x=1", RouteDecision::Kind::Handle, Route::Logs, 0},
      {"GET", "/logs/anything", RouteDecision::Kind::Handle, Route::Logs, 0},
      {"POST", "/stop", RouteDecision::Kind::Handle, Route::Stop, 0},
      {"POST", "/start", RouteDecision::Kind::CollectBody, Route::Start, 0},
      {"POST", "/ping", RouteDecision::Kind::Reject, Route::Ping, 405},
      {"GET", "/start", RouteDecision::Kind::Reject, Route::Ping, 405},
      {"GET", "/stop", RouteDecision::Kind::Reject, Route::Ping, 405},
      {"POST", "/logs", RouteDecision::Kind::Reject, Route::Ping, 405},
      {"GET", "/other", RouteDecision::Kind::Reject, Route::Ping, 405},
      {"POST", "/other", RouteDecision::Kind::Reject, Route::Ping, 405},
      {"GET", "/Ping", RouteDecision::Kind::Reject, Route::Ping, 405},
      {"HEAD", "/ping", RouteDecision::Kind::Reject, Route::Ping, 405},
      {"PUT", "/ping", RouteDecision::Kind::Reject, Route::Ping, 405},
      {"DELETE", "/logs", RouteDecision::Kind::Reject, Route::Ping, 405},
      {"get", "/ping", RouteDecision::Kind::Reject, Route::Ping, 405},
  };
  for (const auto& c : cases) {
    RouteDecision decision = decide_route(request(c.method, c.target));
    EXPECT_EQ(decision.kind, c.kind) << c.method << " " << c.target;
    // The route field of a case is only compared when the request is not rejected.
    if (c.kind == RouteDecision::Kind::Reject) {
      Reply reply = error_reply(decision.rejection);
      EXPECT_EQ(reply.status, c.status);
      EXPECT_EQ(reply.body, "HTTP method not allowed");
    } else {
      EXPECT_EQ(decision.route, c.route) << c.method << " " << c.target;
    }
  }
}

TEST(DecideRoute, StartBodyStageRejectionBeatsTheOtherRoutes) {
  // Content type refused before any body byte is read: 415, not 405.
  RouteDecision refused = decide_route(request("POST", "/start", {{"Content-Type", "text/plain"}}));
  ASSERT_EQ(refused.kind, RouteDecision::Kind::Reject);
  Reply reply = error_reply(refused.rejection);
  EXPECT_EQ(reply.status, 415);
  EXPECT_EQ(reply.body, "The request's content-type is not supported");

  // A body that fails to decode: matching resumes after the start route.
  RouteDecision collect = decide_route(request("POST", "/start"));
  ASSERT_EQ(collect.kind, RouteDecision::Kind::CollectBody);
  // collect.next resumes the table after the start route. The decode failure is merged with the
  // rejection gathered so far, and its 400 then outranks the 405s from the other routes.
  RouteDecision after = decide_route(
      request("POST", "/start"), collect.next,
      Rejection::merge(Rejection::because(body_decode_error("expected value at line 1 column 1")),
                       collect.rejection));
  ASSERT_EQ(after.kind, RouteDecision::Kind::Reject);
  reply = error_reply(after.rejection);
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, "Request body deserialize error: expected value at line 1 column 1");
}

TEST(ErrorReply, PicksOneReasonFromTheMergedTree) {
  const RejectionReason r405 = method_not_allowed();
  const RejectionReason r415 = unsupported_content_type();
  const RejectionReason r400 = body_read_error("x");
  const RejectionReason r404 = {404, "not found reason"};
  auto because = [](RejectionReason r) { return Rejection::because(std::move(r)); };
  struct Case {
    Rejection rejection;
    int status;
  };
  // Any reason beats a bare not_found, whatever the merge order. Otherwise the higher status wins,
  // except that a 404 reason gives way. Nested merges are searched as one tree.
  const Case cases[] = {
      {Rejection::not_found(), 404},
      {Rejection::merge(Rejection::not_found(), because(r405)), 405},
      {Rejection::merge(because(r405), Rejection::not_found()), 405},
      {Rejection::merge(because(r405), because(r415)), 415},
      {Rejection::merge(because(r415), because(r405)), 415},
      {Rejection::merge(because(r400), because(r415)), 415},  // higher status wins
      {Rejection::merge(because(r415), because(r400)), 415},
      {Rejection::merge(because(r404), because(r400)), 400},  // 404 gives way
      {Rejection::merge(because(r405), Rejection::merge(because(r415), because(r405))), 415},
  };
  for (const auto& c : cases) EXPECT_EQ(error_reply(c.rejection).status, c.status);

  // Equal statuses: the later route's reason.
  Reply tie = error_reply(
      Rejection::merge(because(body_read_error("later")), because(body_read_error("earlier"))));
  EXPECT_EQ(tie.body, "Request body read error: later");

  // A bare not_found reply carries no headers and no body.
  Reply not_found = error_reply(Rejection::not_found());
  EXPECT_TRUE(not_found.headers.empty());
  EXPECT_TRUE(not_found.body.empty());
}

TEST(ContentType, AcceptsOnlyApplicationJson) {
  struct Case {
    std::string_view value;
    bool accepted;
  };
  // Type and subtype compare case-insensitively. Parameters follow ';', with optional whitespace
  // after it only, and quoted values may hold ';'. Stray surrounding whitespace, a trailing ';', a
  // parameter with no '=' or no value, an open quote, control bytes and non-ASCII bytes are all
  // refused.
  const Case cases[] = {
      {"application/json", true},
      {"Application/JSON", true},
      {"APPLICATION/JSON", true},
      {"application/json; charset=utf-8", true},
      {"application/json;charset=utf-8", true},
      {"application/json;  charset=\"utf-8\"", true},
      {"application/json; a=b; c=\"d;e\"", true},
      {"text/plain", false},
      {"application/problem+json", false},
      {"application/jsonx", false},
      {"application/json ;charset=utf-8", false},
      {"application/json ", false},
      {" application/json", false},
      {"*/*", false},
      {"application/*", false},
      {"application", false},
      {"application/", false},
      {"/json", false},
      {"application/json;", false},
      {"application/json; charset", false},
      {"application/json; charset=", false},
      {"application/json; charset=\"utf-8", false},
      {"application/json\x01", false},
      {"application/json; x=\xc3\xa9", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(content_type_accepted(c.value), c.accepted) << c.value;
  // A missing header, passed as a null pointer, is accepted, which is why a bare POST /start
  // reaches CollectBody.
  EXPECT_TRUE(content_type_accepted(static_cast<const std::string*>(nullptr)));
}

}  // namespace
}  // namespace service::hub
