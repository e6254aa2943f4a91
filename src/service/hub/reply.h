// Replies as the handlers and the error rules produce them, and their HTTP/1 wire form.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "service/hub/request_parser.h"

namespace service::hub {

inline constexpr std::string_view TEXT_CONTENT_TYPE = "text/plain; charset=utf-8";
inline constexpr std::string_view LOGS_CONTENT_TYPE = "text/plain";

struct Reply {
  int status = 200;
  std::vector<HeaderField> headers;  // the reply's own fields, names in lower case
  std::string body;
};

// Status 200, content type "text/plain; charset=utf-8", the text as body.
Reply text_reply(std::string text);

// A text reply whose content type is "text/plain" instead.
Reply logs_reply(std::string text);

// A reply with no fields and no body (automatic replies to malformed requests).
Reply empty_reply(int status);

std::string_view reason_phrase(int status);

struct Http1Framing {
  HttpVersion version = HttpVersion::Http11;
  bool keep_alive = true;  // adds "connection: keep-alive" to a kept HTTP/1.0 connection
  bool omit_body = false;  // a reply to HEAD: the length is announced, the body not sent
};

// Appends the reply's HTTP/1 bytes: status line, own fields, content-length, date, the
// connection field where HTTP/1.0 needs it, the empty line and the body.
void append_http1_reply(std::string& out, const Reply& reply, const Http1Framing& framing,
                        std::string_view date);

}  // namespace service::hub
