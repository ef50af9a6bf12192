// place_order against the fake platform on loopback (pre-check, then the
// order, with the session's headers, body building and "[order]" lines)
// beside two bare libcurl round trips carrying the same bytes to the same
// fake over one reused connection. Target: place_order at most 1.3 times
// the two round trips. The "[order]" lines go to /dev/null while it runs.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "core/dxtrade/broker.h"
#include "core/dxtrade/order_operations.h"
#include "core/dxtrade/rest_session.h"
#include "testing/dxtrade_fake/fake_platform.h"

namespace {

using namespace core::dxtrade;

// The pre-check reply the fake sends for every POST to kPreCheckPath; neither benchmark compares
// against it, because only the order step's body is checked.
constexpr const char* kPreCheckAnswer =
    R"({"resultingBP":24850.5,"estimatedBPEffect":-15025.0,"metrics":{"potentialDayTrader":false}})";
// The order reply; both benchmarks require the final body to equal this text byte for byte, so
// changing it changes what counts as success.
constexpr const char* kOrderAnswer = R"({"orderId":"770011","status":"SENT"})";

// One fixed order for both benchmarks; the bare run builds its payload from these same arguments
// so both send identical bodies.
const PlaceOrderArgs kArgs{.symbol = "XYZ",
                           .side = "BUY",
                           .order_type = "LIMIT",
                           .quantity = 100,
                           .limit_price = 150.25,
                           .time_in_force = "DAY"};

// Members initialize in declaration order, so fake is built before base_url reads fake.base_url();
// moving base_url above fake would read an unconstructed server.
struct Platform {
  Platform() {
    fake.on("POST", std::string(kPreCheckPath), fakes::FakeResponse{.body = kPreCheckAnswer});
    fake.on("POST", std::string(kOrderPath), fakes::FakeResponse{.body = kOrderAnswer});
    // The same jar feeds the session here and browser_headers in the bare run, so both send the
    // same Cookie header.
    jar.cookies = {{"JSESSIONID", "0123456789abcdef"}, {"dxtrade", "s-42"}};
    account.account_id = "ACC-1";
  }
  fakes::DxTradeFake fake;
  std::string base_url = fake.base_url();
  std::string csrf = "csrf-token-0123456789";
  std::string tracking = "0f6c1a2e-2b7d-4c55-9a31-7e0d4b8f2c10";
  std::optional<std::string> route = "XNAS";
  CookieJar jar;
  AccountCell account;
};

// Standard error to /dev/null for as long as it lives.
class QuietStderr {
 public:
  // saved_ holds a duplicate of the real standard error so the destructor can put it back on
  // descriptor 2.
  QuietStderr() : saved_(::dup(STDERR_FILENO)) {
    // After dup2, descriptor 2 keeps /dev/null open, so the descriptor returned by open can be
    // closed at once.
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDERR_FILENO);
    ::close(null);
  }
  ~QuietStderr() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

void BM_PlaceOrder(benchmark::State& state) {
  Platform platform;
  HttpClient client;
  const RestSession session{.http_client = client,
                            .base_url = platform.base_url,
                            .csrf_token = platform.csrf,
                            .tracking_id = platform.tracking,
                            .default_stock_route = platform.route,
                            .cookie_jar = platform.jar,
                            .current_account = platform.account};
  // Created after setup and destroyed first at scope end, so only output from the timed loop is
  // discarded.
  QuietStderr quiet;
  for (auto _ : state) {
    auto answer = place_dxtrade_order(session, kArgs);
    // An empty result or any other body stops the run; break ends the loop so no further
    // iterations are timed.
    if (!answer || *answer != kOrderAnswer) {
      state.SkipWithError("place_order failed");
      break;
    }
    benchmark::DoNotOptimize(answer);
  }
}

// libcurl write callback: it appends size * count bytes to the string passed as WRITEDATA, and
// returning that same count tells libcurl every byte was taken.
size_t collect(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// The floor: the same two POSTs, the same headers and body, nothing else.
void BM_TwoBareCurlRoundTrips(benchmark::State& state) {
  Platform platform;
  // Uses the account id "ACC-1" that Platform gives the session, and a client order id built from
  // the same tracking id.
  const std::string payload = order_body(kArgs, "ACC-1", "gwt-uid-4321-" + platform.tracking, platform.route);
  curl_slist* headers = nullptr;
  for (const auto& h : browser_headers(platform.base_url, platform.csrf, platform.tracking, platform.jar)) {
    headers = curl_slist_append(headers, fmt::format("{}: {}", h.name, h.value).c_str());
  }
  // An "Expect:" header with no value stops libcurl from sending Expect: 100-continue on POST,
  // which would add a wait.
  headers = curl_slist_append(headers, "Expect:");
  const std::string pre_check_url = platform.base_url + std::string(kPreCheckPath);
  const std::string order_url = platform.base_url + std::string(kOrderPath);

  CURL* handle = curl_easy_init();
  std::string body;
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(handle, CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  // Keeps any proxy environment setting from routing loopback traffic elsewhere.
  curl_easy_setopt(handle, CURLOPT_NOPROXY, "127.0.0.1");
  // libcurl does not copy POSTFIELDS, so payload must outlive every perform; it lives until the
  // function returns.
  curl_easy_setopt(handle, CURLOPT_POSTFIELDS, payload.c_str());
  curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
  for (auto _ : state) {
    // Pre-check first, then the order, the order place_order uses; body is cleared per request so
    // only the order reply is left to check.
    for (const std::string* url : {&pre_check_url, &order_url}) {
      body.clear();
      curl_easy_setopt(handle, CURLOPT_URL, url->c_str());
      // This break leaves only the URL loop; the body check below still runs for that iteration.
      if (curl_easy_perform(handle) != CURLE_OK) {
        state.SkipWithError("curl failed");
        break;
      }
    }
    if (body != kOrderAnswer) {
      state.SkipWithError("unexpected answer");
      break;
    }
  }
  // The handle refers to the header list, so it is cleaned up before the list is freed.
  curl_easy_cleanup(handle);
  curl_slist_free_all(headers);
}

// Real time, because most of each iteration is spent waiting on the socket, which CPU time would
// not count.
BENCHMARK(BM_PlaceOrder)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_TwoBareCurlRoundTrips)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Must run before any easy handle is created and be matched by curl_global_cleanup after the
  // runs.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  curl_global_cleanup();
  return 0;
}
