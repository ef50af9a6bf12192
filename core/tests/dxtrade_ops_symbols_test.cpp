/*
 * Tests the DXtrade symbol operations at two levels. The readers `read_search_answer` and
 * `read_instrument_answer` are fed JSON text directly. Those tests cover which shapes they accept,
 * how ids become strings, and that every refusal is an InvalidData IoError. The request-making
 * `search_dxtrade_symbols` and `get_dxtrade_instrument` then run against the session fixture's
 * fake server. Those tests check the exact target URL and headers, and how HTTP errors, gzip and
 * unreadable bodies come back. A small loopback server that stalls inside the body checks that a
 * body read outliving the client's request timeout ends as a TimedOut IoError.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "core/dxtrade/symbol_operations.h"
#include "dxtrade_ops_support.h"

namespace {

using namespace core::dxtrade;
using core::SymbolSearchResult;
using fakes::FakeResponse;

// True only for an IoError of kind InvalidData whose message carries the reader's prefix, so a
// refusal that came from another layer (HTTP status, time-out, transport) fails the refusal tests
// instead of passing them.
bool is_read_error(const core::CoreError& error) {
  const auto* io = error.get_if<core::IoError>();
  return io != nullptr && io->kind == core::IoErrorKind::InvalidData &&
         io->message.starts_with("Failed to read JSON: ");
}

// The numeric id 12345 comes back as the text "12345". Unknown keys, nested ("extra") or top-level
// ("other"), are skipped. The second entry keeps defaults for every field it lacks, and its
// integer tickSize 1 reads as 1.0.
TEST(DxTradeSymbolAnswers, SearchHits) {
  const auto two = read_search_answer(
      R"({"root":{"suggests":[{"id":12345,"name":"XYZ","description":"Xyz Corp","type":"STOCK","exchange":"NAS","tickSize":0.01,"extra":{"a":[1]}},)"
      R"({"id":"ab-1","name":"ABC","tickSize":1}]},"other":true})");
  ASSERT_TRUE(two.has_value()) << core::to_text(two.error());
  EXPECT_EQ(*two, (std::vector<SymbolSearchResult>{
                      {.id = "12345",
                       .name = "XYZ",
                       .description = "Xyz Corp",
                       .type = "STOCK",
                       .exchange = "NAS",
                       .tickSize = 0.01},
                      {.id = "ab-1", .name = "ABC", .tickSize = 1.0},
                  }));

  // A null or absent id leaves the id empty. An entry given as an array reads by position as id
  // then name, so [7,"ARR"] gives id "7" and name "ARR".
  const auto ids = read_search_answer(R"({"root":{"suggests":[{"id":null,"name":"N"},{"name":"M"},[7,"ARR"]]}})");
  ASSERT_TRUE(ids.has_value()) << core::to_text(ids.error());
  EXPECT_EQ(*ids, (std::vector<SymbolSearchResult>{{.name = "N"}, {.name = "M"}, {.id = "7", .name = "ARR"}}));

  // A missing root, a missing suggests and an empty suggests array are not errors: each gives an
  // empty list. Whitespace around the document is allowed.
  for (const char* empty : {"{}", R"({"root":{}})", R"({"root":{"suggests":[]}})", " {} \n"}) {
    const auto none = read_search_answer(empty);
    ASSERT_TRUE(none.has_value()) << empty;
    EXPECT_TRUE(none->empty()) << empty;
  }
}

// Refused: null where an object or array is required, suggests as an object, a tickSize given as
// text, a duplicate key at any depth, trailing text or a second document, an empty body and a bare
// null.
TEST(DxTradeSymbolAnswers, SearchRefusals) {
  for (const char* bad : {
           R"({"root":null})",
           R"({"root":{"suggests":null}})",
           R"({"root":{"suggests":{}}})",
           R"({"root":{"suggests":[{"tickSize":"0.01"}]}})",
           R"({"root":{"suggests":[{"name":"A"},{"name":"B","name":"C"}]}})",
           R"({"root":{},"root":{}})",
           R"({"root":{"suggests":[]}} x)",
           R"({"root":{"suggests":[]}}{})",
           "",
           "null",
       }) {
    // Each refusal is asserted to be a read error, not merely a failure.
    const auto result = read_search_answer(bad);
    ASSERT_FALSE(result.has_value()) << bad;
    EXPECT_TRUE(is_read_error(result.error())) << bad << " -> " << core::to_text(result.error());
  }
}

// A numeric id 901 reads as "901", a null description stays nullopt, and a nested unknown key is
// skipped without error.
TEST(DxTradeSymbolAnswers, InstrumentRecord) {
  const auto read = read_instrument_answer(
      R"({"id":901,"symbol":"XYZ","description":null,"precision":2,"lotSize":1.0,"open":true,"unknownKey":{"x":[1,2]}})");
  ASSERT_TRUE(read.has_value()) << core::to_text(read.error());
  EXPECT_EQ(read->id, "901");
  EXPECT_EQ(read->symbol, "XYZ");
  EXPECT_EQ(read->description, std::nullopt);
  EXPECT_EQ(read->precision, 2);
  EXPECT_EQ(read->lotSize, 1.0);
  EXPECT_EQ(read->open, true);

  // "{}" equals a default Instrument, so no field of the record is required.
  const auto empty = read_instrument_answer("{}");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, core::Instrument{});

  // Refused here: a duplicate key, null, an empty body, a bare number or string, text after a
  // complete document, and a precision given as text.
  for (const char* bad : {R"({"symbol":"A","symbol":"B"})", "null", "", "5", R"("XYZ")", "[]x", R"({"symbol":"A"} {})",
                          R"({"precision":"2"})"}) {
    const auto result = read_instrument_answer(bad);
    ASSERT_FALSE(result.has_value()) << bad;
    EXPECT_TRUE(is_read_error(result.error())) << bad << " -> " << core::to_text(result.error());
  }
}

// The fixture supplies the fake server, `session()`, the cookie jar, the HTTP client and base_url
// used by the tests below.
class DxTradeSymbolOps : public dxops_test::SessionTest {};

// The whole search text goes out as one percent-encoded text value, so its "&", "=" and space
// become %26, %3D and %20 and cannot add a query parameter. The fixed instrumentTypes STOCK and
// ETF and groupBy NONE follow it.
TEST_F(DxTradeSymbolOps, SearchSendsOneEncodedValue) {
  fake.on("GET", "/api/suggest/multiasset", FakeResponse{.body = R"({"root":{"suggests":[{"id":1,"name":"A&B"}]}})"});
  const auto result = search_dxtrade_symbols(session(), "a&instrumentTypes=BOND x");
  ASSERT_TRUE(result.has_value()) << core::to_text(result.error());
  EXPECT_EQ(*result, (std::vector<SymbolSearchResult>{{.id = "1", .name = "A&B"}}));
  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target,
            "/api/suggest/multiasset?text=a%26instrumentTypes%3DBOND%20x&instrumentTypes=STOCK&instrumentTypes=ETF"
            "&groupBy=NONE");
  EXPECT_EQ(requests[0].body, "");
  EXPECT_EQ(sent_headers(requests[0]), browser_headers_expected());
}

// The slash in "BRK/B" is sent as %2F. The fixed timezoneOffset=-300 and withExDividends=true
// follow it.
TEST_F(DxTradeSymbolOps, InstrumentRequestAndFailures) {
  fake.on("GET", "/api/instruments/info",
          FakeResponse{.headers = {{"Set-Cookie", "i=1"}}, .body = R"({"symbol":"BRK/B"})"});
  auto result = get_dxtrade_instrument(session(), "BRK/B");
  ASSERT_TRUE(result.has_value()) << core::to_text(result.error());
  EXPECT_EQ(result->symbol, "BRK/B");
  ASSERT_EQ(fake.requests().size(), 1u);
  EXPECT_EQ(fake.requests()[0].target, "/api/instruments/info?symbol=BRK%2FB&timezoneOffset=-300&withExDividends=true");
  EXPECT_EQ(sent_headers(fake.requests()[0]), browser_headers_expected());
  // The answer's Set-Cookie "i=1" does not reach the fixture's jar.
  EXPECT_EQ(jar.cookies.count("i"), 0u);

  // A gzip-coded answer reads the same.
  fake.on("GET", "/api/instruments/info", FakeResponse{.body = R"({"symbol":"Z"})", .gzip = true});
  result = get_dxtrade_instrument(session(), "Z");
  ASSERT_TRUE(result.has_value()) << core::to_text(result.error());
  EXPECT_EQ(result->symbol, "Z");

  // An HTTP failure's message is "HTTP <status> from <full URL with query>: <body>", checked for
  // both operations.
  fake.on("GET", "/api/instruments/info", FakeResponse{.status = 404, .body = "unknown symbol"});
  result = get_dxtrade_instrument(session(), "NOPE");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().get_if<core::HttpError>()->message,
            "HTTP 404 from " + base_url +
                "/api/instruments/info?symbol=NOPE&timezoneOffset=-300&withExDividends=true: unknown symbol");

  fake.on("GET", "/api/suggest/multiasset", FakeResponse{.status = 500, .body = "busy"});
  const auto search = search_dxtrade_symbols(session(), "x");
  ASSERT_FALSE(search.has_value());
  EXPECT_EQ(search.error().get_if<core::HttpError>()->message,
            "HTTP 500 from " + base_url +
                "/api/suggest/multiasset?text=x&instrumentTypes=STOCK&instrumentTypes=ETF&groupBy=NONE: busy");

  // A body that is not the record, and one that is not text at all.
  fake.on("GET", "/api/instruments/info", FakeResponse{.body = "null"});
  result = get_dxtrade_instrument(session(), "X");
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(is_read_error(result.error())) << core::to_text(result.error());
  // The explicit length 10 keeps the raw 0xFF byte inside the body. A byte that is not valid UTF-8
  // is refused as a JSON read error like any other malformed body.
  fake.on("GET", "/api/suggest/multiasset", FakeResponse{.body = std::string("{\"root\":\xff}", 10)});
  const auto garbled = search_dxtrade_symbols(session(), "x");
  ASSERT_FALSE(garbled.has_value());
  EXPECT_TRUE(is_read_error(garbled.error())) << core::to_text(garbled.error());
}

// A server that sends the head of an answer and then stalls in the body.
class StallingServer {
 public:
  // Binds to port 0 on loopback so the system picks a free port, then reads the port back with
  // getsockname. The thread starts only after port_ is set.
  StallingServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Serves one client: it reads the request, then sends a head promising 100 body bytes but only
    // five of them. It keeps reading until the client closes, so the body never completes.
    thread_ = std::thread([this] {
      const int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) return;
      char buffer[4096];
      (void)::recv(client, buffer, sizeof buffer, 0);
      const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"sym";
      (void)::send(client, head.data(), head.size(), MSG_NOSIGNAL);
      // Hold the connection until the client gives up.
      while (::recv(client, buffer, sizeof buffer, 0) > 0) {
      }
      ::close(client);
    });
  }
  // On Linux, shutting down a listening socket makes a still-waiting accept fail. The thread then
  // returns at the client < 0 check and the join does not block when no client ever came.
  ~StallingServer() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int listener_ = -1;
  unsigned short port_ = 0;
  std::thread thread_;
};

// The head arrives at once, so the one-second limit runs out during the body read. It must come
// out as an IoError of kind TimedOut, not as an HTTP or JSON error.
TEST_F(DxTradeSymbolOps, BodyReadTimeOutIsATimeOutError) {
  StallingServer stalling;
  const std::string url = stalling.base_url();
  // Replaces the fixture's client with one whose request timeout is one second, so the test ends
  // quickly.
  client = HttpClient(HttpClientSettings{.request_timeout = std::chrono::milliseconds(1000)});
  auto s = session();
  // Only this copy of the session points at the stalling server.
  s.base_url = url;
  const auto result = get_dxtrade_instrument(s, "XYZ");
  ASSERT_FALSE(result.has_value());
  const auto* io = result.error().get_if<core::IoError>();
  ASSERT_NE(io, nullptr) << core::to_text(result.error());
  EXPECT_EQ(io->kind, core::IoErrorKind::TimedOut) << io->message;
}

}  // namespace
