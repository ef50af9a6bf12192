// A DXtrade session pointed at the fake platform, for the REST operation tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/dxtrade/cookies.h"
#include "core/dxtrade/http_client.h"
#include "core/dxtrade/rest_session.h"
#include "testing/dxtrade_fake/fake_platform.h"

namespace dxops_test {

// Fixed values that the expected headers must repeat exactly: the CSRF token and the tracking id
// sent as X-Atmosphere-tracking-id.
inline constexpr const char* kCsrf = "csrf-9";
inline constexpr const char* kTracking = "0f6c1a2e-2b7d-4c55-9a31-7e0d4b8f2c10";

class SessionTest : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so every test starts with these two cookies; the
  // space in "dx" is sent unescaped in the Cookie header.
  void SetUp() override {
    base_url = fake.base_url();
    jar.cookies = {{"JSESSIONID", "s1"}, {"dx", "a b"}};
  }

  core::dxtrade::RestSession session() { return session(client); }
  // The same session over another client, one with other limits.
  core::dxtrade::RestSession session(core::dxtrade::HttpClient& http) {
    // Each call builds a new RestSession from the fixture's members, and the tests read cookie
    // changes back from jar afterwards.
    return core::dxtrade::RestSession{.http_client = http,
                                      .base_url = base_url,
                                      .csrf_token = kCsrf,
                                      .tracking_id = kTracking,
                                      .default_stock_route = route,
                                      .cookie_jar = jar,
                                      .current_account = account};
  }

  // Until this is called, the account is empty and requests carry "accountId=" with no value.
  void set_account(std::optional<std::string> id) { account.account_id = std::move(id); }

  // The headers a request carried, less the three the HTTP client adds itself.
  static std::vector<fakes::FakeHeader> sent_headers(const fakes::RecordedRequest& request) {
    std::vector<fakes::FakeHeader> out;
    for (const auto& h : request.headers) {
      // Names are compared case-sensitively, so only these exact spellings are dropped.
      if (h.name == "Host" || h.name == "User-Agent" || h.name == "Content-Length") continue;
      out.push_back(h);
    }
    return out;
  }

  // The sixteen browser headers with this fixture's session values, spelled out.
  std::vector<fakes::FakeHeader> browser_headers_expected(const std::string& cookie = "JSESSIONID=s1; dx=a b") const {
    // Compared as a vector, so both order and spelling must match what the session sends.
    return {
        {"Content-Type", "application/json; charset=UTF-8"},
        {"Accept", "*/*"},
        {"Accept-Language", "en-US,en;q=0.9"},
        {"Accept-Encoding", "gzip, deflate, br, zstd"},
        {"X-Requested-With", "XMLHttpRequest"},
        {"X-CSRF-Token", kCsrf},
        {"X-Atmosphere-tracking-id", kTracking},
        {"Sec-CH-UA", R"("Not(A:Brand";v="99", "Google Chrome";v="133", "Chromium";v="133")"},
        {"Sec-CH-UA-Mobile", "?0"},
        {"Sec-CH-UA-Platform", R"("Linux")"},
        {"Sec-Fetch-Dest", "empty"},
        {"Sec-Fetch-Mode", "cors"},
        {"Sec-Fetch-Site", "same-origin"},
        {"Origin", base_url},
        {"Referer", base_url + "/"},
        {"Cookie", cookie},
    };
  }

  // A base URL nothing listens on.
  static std::string dead_base_url() {
    // Starts a fake only to learn a free address, then destroys it so nothing answers there.
    auto gone = std::make_unique<fakes::DxTradeFake>();
    std::string url = gone->base_url();
    gone.reset();
    return url;
  }

  // Declared first, so the fake server outlives every other member during destruction.
  fakes::DxTradeFake fake;
  std::string base_url;
  core::dxtrade::HttpClient client;
  core::dxtrade::CookieJar jar;
  core::dxtrade::AccountCell account;
  // Left empty, so the session has no default stock route.
  std::optional<std::string> route;
};

}  // namespace dxops_test
