// What an HTTP/1 client sees on 127.0.0.1:47890: the route table, the reply format byte for
// byte, persistence, pipelining, the limits and the automatic replies, through raw sockets
// and through curl.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <regex>
#include <string>
#include <thread>

#include "support/http_client.h"
#include "support/service_under_test.h"

namespace quillmar::test {
namespace {

constexpr auto TIMEOUT = 20s;
const std::regex DATE_FIELD(
    "date: [A-Z][a-z]{2}, \\d{2} [A-Z][a-z]{2} \\d{4} \\d{2}:\\d{2}:\\d{2} GMT");
constexpr std::string_view NOT_ALLOWED = "HTTP method not allowed";

// One service for the whole suite: these requests change nothing that a later one sees.
class HttpSurfaceTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The suite waits up to a minute for port 47890 to be free before starting its one service; if
    // the port stays taken, the assertion returns early and leaves service_ null, so SetUp skips
    // every test.
    ASSERT_TRUE(wait_port_free(SERVICE_PORT, 60s)) << "port 47890 is taken";
    service_ = new ServiceUnderTest(ApprovedProgram::EXAMPLE);
    // On a failed start, the service's captured output becomes the failure message.
    ASSERT_TRUE(service_->wait_serving(TIMEOUT)) << service_->output();
    // A bare request with no Host field is enough for the ping route.
    auto ping = test::exchange(SERVICE_PORT, "GET /ping HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(ping);
    // The first ping body is kept as the reference. Every later /ping reply in the suite is
    // compared against it, so the service must return the same body for the whole run.
    digest_ = ping->body;
  }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }
  void SetUp() override {
    // This skip only happens when the suite setup returned before creating the service. If the
    // service was created but never began serving, the tests still run and fail on their own
    // exchanges.
    if (service_ == nullptr) GTEST_SKIP() << "the service did not start";
  }

  // The reply with its date field replaced by "date: *".
  static std::string masked(const std::string& raw) {
    // The date changes from reply to reply, so masking it makes a byte-for-byte comparison
    // repeatable. Only the first match of DATE_FIELD's exact form is not the rule here:
    // regex_replace replaces every match.
    return std::regex_replace(raw, DATE_FIELD, "date: *");
  }

  // The service is created in SetUpTestSuite, shared by every test, and deleted in
  // TearDownTestSuite.
  static inline ServiceUnderTest* service_ = nullptr;
  static inline std::string digest_;
};

TEST_F(HttpSurfaceTest, RepliesByteForByte) {
  struct Case {
    const char* request;
    std::string reply;  // with "date: *"
  };
  // Content lengths follow from the bodies. The ping digest is 64 bytes, "HTTP method not allowed"
  // is 23 and the 415 text is 43. /logs carries no charset in its content type. A kept HTTP/1.0
  // connection is the only case that gets a connection field.
  const Case cases[] = {
      {"GET /ping HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: 64\r\n"
       "date: *\r\n\r\n" +
           digest_},
      {"GET /logs HTTP/1.1\r\n\r\n",
       "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\ncontent-length: 0\r\ndate: *\r\n\r\n"},
      {"GET /other HTTP/1.1\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed\r\ncontent-type: text/plain; charset=utf-8\r\n"
       "content-length: 23\r\ndate: *\r\n\r\nHTTP method not allowed"},
      {"POST /stop HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 200 OK\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: 0\r\n"
       "date: *\r\n\r\n"},
      {"GET /ping HTTP/1.0\r\n\r\n",
       "HTTP/1.0 200 OK\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: 64\r\n"
       "date: *\r\n\r\n" +
           digest_},
      {"GET /ping HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.0 200 OK\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: 64\r\n"
       "date: *\r\nconnection: keep-alive\r\n\r\n" +
           digest_},
      {"POST /start HTTP/1.1\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\n{}",
       "HTTP/1.1 415 Unsupported Media Type\r\ncontent-type: text/plain; charset=utf-8\r\n"
       "content-length: 43\r\ndate: *\r\n\r\nThe request's content-type is not supported"},
  };
  for (const auto& c : cases) {
    // Each case gets its own exchange, so one case's connection state cannot affect the next.
    auto reply = test::exchange(SERVICE_PORT, c.request);
    ASSERT_TRUE(reply) << c.request;
    // The whole raw reply is compared, so any reordering, added field or change in field-name case
    // fails here.
    EXPECT_EQ(masked(reply->raw), c.reply) << c.request;
  }
}

// These cases show that routes match on both method and first segment, and that the segment match
// is case-sensitive and exact. "GET /Ping" and "GET /pingx" are refused just like unknown methods.
TEST_F(HttpSurfaceTest, EveryUnmatchedRequestGets405) {
  const char* requests[] = {
      "POST /ping",  "GET /start", "GET /stop", "POST /logs", "PUT /ping",  "DELETE /logs",
      "POST /other", "GET /Ping",  "GET /",     "OPTIONS *",  "GET /pingx", "PATCH /start",
  };
  for (const char* request_line : requests) {
    auto reply = test::exchange(SERVICE_PORT, std::string(request_line) + " HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(reply) << request_line;
    EXPECT_EQ(reply->status_code, 405) << request_line;
    EXPECT_EQ(reply->body, NOT_ALLOWED) << request_line;
    // Error replies carry the same charset-qualified content type as the routed text replies.
    EXPECT_EQ(reply->header("content-type"), "text/plain; charset=utf-8");
  }
}

TEST_F(HttpSurfaceTest, RoutesByFirstPathSegment) {
  // Anything after the first segment is ignored, whether it is a trailing slash, deeper segments
  // or a query. An absolute-form target is reduced to its path before matching.
  const std::pair<const char*, int> cases[] = {
      {"GET /ping/anything", 200},  {"GET /ping/", 200},  {"GET /logs?x=1", 200},
      {"GET /logs/more/text", 200}, {"GET /ping?q", 200}, {"GET http://127.0.0.1:47890/ping", 200},
  };
  for (const auto& [request_line, status] : cases) {
    auto reply = test::exchange(SERVICE_PORT, std::string(request_line) + " HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(reply) << request_line;
    EXPECT_EQ(reply->status_code, status) << request_line;
  }
}

TEST_F(HttpSurfaceTest, HeadIsRefusedWithoutABody) {
  UniqueFd connection = connect_loopback(SERVICE_PORT);
  // The GET is pipelined behind the HEAD on one connection. If the HEAD reply wrote 23 body bytes,
  // they would land in front of the GET reply and the digest check would fail.
  ASSERT_TRUE(send_all(connection.get(), "HEAD /ping HTTP/1.1\r\n\r\nGET /ping HTTP/1.1\r\n\r\n"));
  ResponseReader reader(connection.get());
  auto head = reader.next(TIMEOUT, false);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status_code, 405);
  // The length advertised for HEAD is the one the 405 body would have had, even though no body
  // follows.
  EXPECT_EQ(head->header("content-length"), "23");
  EXPECT_TRUE(head->body.empty());
  auto next = reader.next(TIMEOUT);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, digest_);
}

TEST_F(HttpSurfaceTest, PersistenceFollowsVersionAndConnectionField) {
  struct Case {
    const char* request;
    bool stays_open;
  };
  // HTTP/1.1 stays open unless some Connection token equals "close", compared without regard to
  // case. HTTP/1.0 closes unless the client asks for keep-alive.
  const Case cases[] = {
      {"GET /ping HTTP/1.1\r\n\r\n", true},
      {"GET /ping HTTP/1.1\r\nConnection: close\r\n\r\n", false},
      {"GET /ping HTTP/1.1\r\nConnection: foo, Close\r\n\r\n", false},
      {"GET /ping HTTP/1.0\r\n\r\n", false},
      {"GET /ping HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", true},
      {"GET /other HTTP/1.1\r\n\r\n", true},  // an error reply keeps the connection
  };
  for (const auto& c : cases) {
    UniqueFd connection = connect_loopback(SERVICE_PORT);
    ASSERT_TRUE(send_all(connection.get(), c.request));
    ResponseReader reader(connection.get());
    auto reply = reader.next(TIMEOUT);
    ASSERT_TRUE(reply) << c.request;
    // Only a kept HTTP/1.0 connection is told so; "close" is never written.
    bool kept_http10 =
        c.stays_open && std::string_view(c.request).find("HTTP/1.0") != std::string_view::npos;
    EXPECT_EQ(reply->header("connection"),
              kept_http10 ? std::optional<std::string>("keep-alive") : std::nullopt)
        << c.request;
    // Staying open is proved by a second request being answered on the same connection.
    if (c.stays_open) {
      ASSERT_TRUE(send_all(connection.get(), "GET /ping HTTP/1.1\r\n\r\n"));
      auto second = reader.next(TIMEOUT);
      ASSERT_TRUE(second) << c.request;
      EXPECT_EQ(second->body, digest_);
    } else {
      // A closed connection must end right after the one reply, with no extra bytes.
      ReadResult rest = read_until_closed(connection.get(), TIMEOUT);
      EXPECT_TRUE(rest.closed) << c.request;
      EXPECT_TRUE(rest.bytes.empty()) << c.request;
    }
  }
}

TEST_F(HttpSurfaceTest, PipelinedRequestsAreAnsweredInOrder) {
  UniqueFd connection = connect_loopback(SERVICE_PORT);
  // All 203 requests are sent in one write before any reply is read. This forces the service to
  // parse several requests out of a single buffer.
  std::string requests =
      "\r\n\n"  // empty lines before a request line are skipped
      "GET /ping HTTP/1.1\r\n\r\nGET /logs HTTP/1.1\r\n\r\n"
      "GET /other HTTP/1.1\r\n\r\n";
  for (int i = 0; i < 200; ++i) requests += "GET /ping HTTP/1.1\r\n\r\n";
  ASSERT_TRUE(send_all(connection.get(), requests));
  ResponseReader reader(connection.get());
  auto first = reader.next(TIMEOUT);
  auto second = reader.next(TIMEOUT);
  auto third = reader.next(TIMEOUT);
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(first->body, digest_);
  // The second reply is identified by its content type, which only /logs sends without a charset.
  EXPECT_EQ(second->header("content-type"), "text/plain");
  // The 405 in the middle must not end the connection or disturb the order of the later replies.
  EXPECT_EQ(third->status_code, 405);
  for (int i = 0; i < 200; ++i) {
    auto reply = reader.next(TIMEOUT);
    ASSERT_TRUE(reply) << i;
    EXPECT_EQ(reply->body, digest_);
  }
  // After 203 replies, the connection must still be open.
  EXPECT_FALSE(reader.peer_closed());
}

TEST_F(HttpSurfaceTest, LimitsAndMalformedHeadsGetAnAutomaticReplyAndClose) {
  std::string many_fields_100, many_fields_101;
  // Each line adds one field. Adding X-Last to the 100 fields gives 101, the first count that is
  // refused with 431.
  for (int i = 0; i < 100; ++i) many_fields_100 += "X-F" + std::to_string(i) + ": v\r\n";
  many_fields_101 = many_fields_100 + "X-Last: v\r\n";
  struct Case {
    std::string name;
    std::string request;
    int status;  // 0: routed normally (not an automatic reply)
  };
  // The target is "/" plus 65533 bytes, which makes 65534 bytes. One more byte in the next case
  // turns the reply into 414.
  const Case cases[] = {
      {"target of 65534 bytes", "GET /" + std::string(65533, 'a') + " HTTP/1.1\r\n\r\n", 0},
      {"target of 65535 bytes", "GET /" + std::string(65534, 'a') + " HTTP/1.1\r\n\r\n", 414},
      {"100 header fields", "GET /ping HTTP/1.1\r\n" + many_fields_100 + "\r\n", 0},
      {"101 header fields", "GET /ping HTTP/1.1\r\n" + many_fields_101 + "\r\n", 431},
      {"head over the buffer limit",
       "GET /ping HTTP/1.1\r\nX-Big: " + std::string(417792, 'b') + "\r\n\r\n", 431},
      {"method not a token", "GE(T /ping HTTP/1.1\r\n\r\n", 400},
      {"version 1.2", "GET /ping HTTP/1.2\r\n\r\n", 400},
      {"version 2.0 after a request", "GET /ping HTTP/2.0\r\n\r\n", 400},
      {"target with a space", "GET /pi ng HTTP/1.1\r\n\r\n", 400},
      {"header without colon", "GET /ping HTTP/1.1\r\nBroken\r\n\r\n", 400},
      {"invalid content length", "POST /stop HTTP/1.1\r\nContent-Length: x\r\n\r\n", 400},
      {"transfer coding in HTTP/1.0",
       "POST /stop HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"unknown final transfer coding", "POST /stop HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
       400},
  };
  for (const auto& c : cases) {
    UniqueFd connection = connect_loopback(SERVICE_PORT);
    // Some requests here are several hundred kilobytes, so the send gets its own 30-second budget.
    ASSERT_TRUE(send_all(connection.get(), c.request, 30s)) << c.name;
    ResponseReader reader(connection.get());
    auto reply = reader.next(TIMEOUT);
    ASSERT_TRUE(reply) << c.name;
    // For the cases within the limits, the only requirement is that none of the automatic error
    // statuses came back. Whatever route or status follows does not matter.
    if (c.status == 0) {
      EXPECT_NE(reply->status_code, 414) << c.name;
      EXPECT_NE(reply->status_code, 431) << c.name;
      EXPECT_NE(reply->status_code, 400) << c.name;
      continue;
    }
    // Automatic replies carry only content-length 0 and a date, with no content type and no body.
    // Their status line always says HTTP/1.1, even when the request named another version.
    EXPECT_EQ(masked(reply->raw), "HTTP/1.1 " + std::to_string(c.status) + " " +
                                      (c.status == 400   ? "Bad Request"
                                       : c.status == 414 ? "URI Too Long"
                                                         : "Request Header Fields Too Large") +
                                      "\r\ncontent-length: 0\r\ndate: *\r\n\r\n")
        << c.name;
    // After an automatic reply, the service closes the connection instead of reading further
    // requests.
    EXPECT_TRUE(read_until_closed(connection.get(), TIMEOUT).closed) << c.name;
  }
}

TEST_F(HttpSurfaceTest, ContinueIsSentOnlyWhenTheStartBodyIsRead) {
  // JSON content type: the interim reply comes before the client sends the body.
  UniqueFd connection = connect_loopback(SERVICE_PORT);
  ASSERT_TRUE(send_all(connection.get(),
                       "POST /start HTTP/1.1\r\nContent-Type: application/json\r\n"
                       "Expect: 100-continue\r\nContent-Length: 2\r\n\r\n"));
  std::string interim;
  // The loop reads until 25 bytes have arrived, which is exactly the length of "HTTP/1.1 100
  // Continue\r\n\r\n". The interim reply may come in several pieces.
  while (interim.size() < 25) {
    ReadResult got = read_some(connection.get(), TIMEOUT);
    ASSERT_FALSE(got.bytes.empty()) << "no interim reply";
    interim += got.bytes;
  }
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(send_all(connection.get(), "{}"));
  ResponseReader reader(connection.get());
  auto final_reply = reader.next(TIMEOUT);
  ASSERT_TRUE(final_reply);
  // The two-byte body "{}" reaches the JSON decoder, which rejects it because "path" is missing.
  // This shows the body was read after the interim reply.
  EXPECT_EQ(final_reply->status_code, 400);
  EXPECT_EQ(final_reply->body,
            "Request body deserialize error: missing field `path` at line 1 column 2");

  // Refused by content type, or not the start route: only the final reply.
  for (const char* request :
       {"POST /start HTTP/1.1\r\nContent-Type: text/plain\r\nExpect: 100-continue\r\n"
        "Content-Length: 2\r\n\r\n",
        "GET /ping HTTP/1.1\r\nExpect: 100-continue\r\n\r\n"}) {
    UniqueFd other = connect_loopback(SERVICE_PORT);
    ASSERT_TRUE(send_all(other.get(), request));
    ResponseReader other_reader(other.get());
    auto reply = other_reader.next(TIMEOUT);
    ASSERT_TRUE(reply) << request;
    // Both requests send no body, and the first reply read must already be the final one.
    EXPECT_NE(reply->status_code, 100) << request;
  }
}

TEST_F(HttpSurfaceTest, StartBodyFaultsAreAnsweredWith400) {
  struct Case {
    std::string request;
    std::string body;
  };
  const std::string start = "POST /start HTTP/1.1\r\nContent-Type: application/json\r\n";
  // A request with neither Content-Length nor Transfer-Encoding is read as an empty body. It fails
  // the same way as an explicit zero length.
  const Case cases[] = {
      {start + "Content-Length: 0\r\n\r\n",
       "Request body deserialize error: EOF while parsing a value at line 1 column 0"},
      {start + "\r\n",
       "Request body deserialize error: EOF while parsing a value at line 1 column 0"},
      {start + "Transfer-Encoding: chunked\r\n\r\n5\r\n[\"a\",\r\n4\r\n\"b\"]\r\n0\r\n\r\n",
       ""},  // decodes; the start itself is refused below
      {start + "Transfer-Encoding: chunked\r\n\r\nZ\r\n",
       "Request body read error: error reading a body from connection: Invalid chunk size line: "
       "missing size digit"},
      {start + "Content-Length: 3\r\n\r\n{\n}",
       "Request body deserialize error: missing field `path` at line 2 column 1"},
  };
  for (const auto& c : cases) {
    auto reply = test::exchange(SERVICE_PORT, c.request);
    ASSERT_TRUE(reply) << c.request;
    // An empty expected body marks the chunked case. There, a 200 carrying the hash refusal shows
    // that both chunks were decoded and joined into a start request.
    if (c.body.empty()) {
      EXPECT_EQ(reply->status_code, 200);
      EXPECT_NE(reply->body.find("The SHA256 hash of the program requesting execution is: "),
                std::string::npos);
      continue;
    }
    EXPECT_EQ(reply->status_code, 400) << c.request;
    EXPECT_EQ(reply->body, c.body) << c.request;
  }

  // A body cut short by the client closing its side.
  UniqueFd connection = connect_loopback(SERVICE_PORT);
  // The request promises 100 body bytes but sends 8, then closes the write side. The read error
  // must still be answered on the half-open socket.
  ASSERT_TRUE(send_all(connection.get(), start + "Content-Length: 100\r\n\r\n{\"path\":"));
  ::shutdown(connection.get(), SHUT_WR);
  ResponseReader reader(connection.get());
  auto reply = reader.next(TIMEOUT);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status_code, 400);
  EXPECT_EQ(reply->body,
            "Request body read error: error reading a body from connection: end of file before "
            "message length reached");
}

TEST_F(HttpSurfaceTest, CurlOverHttp10AndHttp11) {
  for (const char* version : {"--http1.0", "--http1.1"}) {
    CommandResult ping = run_command(
        {"curl", "-s", "-i", version, "--noproxy", "*", "http://127.0.0.1:47890/ping"}, TIMEOUT);
    ASSERT_EQ(ping.status, ExitStatus::exited(0)) << ping.err;
    // The first 15 bytes are the status line, which shows that the service answers in the version
    // curl used.
    EXPECT_EQ(ping.out.substr(0, 15),
              std::string(version) == "--http1.0" ? "HTTP/1.0 200 OK" : "HTTP/1.1 200 OK");
    // With -i, the headers come first, so the body is the last 64 bytes of the output.
    EXPECT_EQ(ping.out.substr(ping.out.size() - 64), digest_);

    CommandResult other =
        run_command({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", version, "--noproxy",
                     "*", "-X", "POST", "http://127.0.0.1:47890/other"},
                    TIMEOUT);
    // With -o /dev/null and -w, the only output is the status code.
    EXPECT_EQ(other.out, "405");
  }
}

TEST_F(HttpSurfaceTest, IdleAndResetConnectionsDisturbNothing) {
  // This connection is opened and answered first, then left idle through the resets and the sleep
  // below.
  UniqueFd idle = connect_loopback(SERVICE_PORT);
  ASSERT_TRUE(send_all(idle.get(), "GET /ping HTTP/1.1\r\n\r\n"));
  ResponseReader idle_reader(idle.get());
  ASSERT_TRUE(idle_reader.next(TIMEOUT));

  // A client that connects and resets at once.
  for (int i = 0; i < 20; ++i) {
    UniqueFd reset = connect_loopback(SERVICE_PORT);
    // A linger time of zero makes the close on destruction send a reset instead of a normal
    // shutdown.
    linger abort_on_close{1, 0};
    ::setsockopt(reset.get(), SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
  }
  // A fresh exchange after the resets shows the listener still accepts and answers.
  auto fresh = test::exchange(SERVICE_PORT, "GET /ping HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->body, digest_);

  std::this_thread::sleep_for(2s);  // the service never closes an idle connection
  ASSERT_TRUE(send_all(idle.get(), "GET /ping HTTP/1.1\r\n\r\n"));
  auto later = idle_reader.next(TIMEOUT);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->body, digest_);
}

TEST_F(HttpSurfaceTest, ListensOnLoopbackAddressOnly) {
  // 127.0.0.2 is this machine too, but nothing listens there.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  UniqueFd owned(fd);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(SERVICE_PORT);
  address.sin_addr.s_addr = htonl(0x7F000002);
  EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
}

}  // namespace
}  // namespace quillmar::test
