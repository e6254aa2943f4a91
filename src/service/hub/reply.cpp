/*
 * Builds replies and writes them in HTTP/1 form. text_reply and logs_reply set the body and a
 * single content-type field, and empty_reply sets only the status. append_http1_reply then adds
 * the status line, fields, content-length, date and body to an output string.
 */
#include "service/hub/reply.h"

#include <charconv>

namespace service::hub {

Reply text_reply(std::string text) {
  Reply reply;
  reply.headers.push_back({"content-type", std::string(TEXT_CONTENT_TYPE)});
  reply.body = std::move(text);
  return reply;
}

Reply logs_reply(std::string text) {
  Reply reply = text_reply(std::move(text));
  // Relies on text_reply having put the content-type field first and alone.
  reply.headers.front().value = std::string(LOGS_CONTENT_TYPE);
  return reply;
}

Reply empty_reply(int status) {
  Reply reply;
  reply.status = status;
  return reply;
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 417:
      return "Expectation Failed";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    // An unknown status gets an empty phrase, so its status line ends in a space.
    default:
      return "";
  }
}

void append_http1_reply(std::string& out, const Reply& reply, const Http1Framing& framing,
                        std::string_view date) {
  // 24 chars hold any int or size_t in decimal, so to_chars cannot run out of room here.
  char number[24];
  out += framing.version == HttpVersion::Http10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  auto status_end = std::to_chars(number, number + sizeof number, reply.status).ptr;
  out.append(number, status_end);
  out += ' ';
  out += reason_phrase(reply.status);
  out += "\r\n";
  for (const auto& field : reply.headers) {
    out += field.name;
    out += ": ";
    out += field.value;
    out += "\r\n";
  }
  out += "content-length: ";
  // The length is the body's size even when omit_body drops the body, so a HEAD reply announces
  // what the full reply would carry.
  auto length_end = std::to_chars(number, number + sizeof number, reply.body.size()).ptr;
  out.append(number, length_end);
  out += "\r\ndate: ";
  out += date;
  out += "\r\n";
  if (framing.version == HttpVersion::Http10 && framing.keep_alive) {
    out += "connection: keep-alive\r\n";
  }
  out += "\r\n";
  if (!framing.omit_body) out += reply.body;
}

}  // namespace service::hub
