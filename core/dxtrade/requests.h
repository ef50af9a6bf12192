// The requests the DXtrade session makes of the platform, built without any
// I/O so their bytes can be pinned: the headers of each kind of request, the
// login request and the reading of its answer.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/credentials.h"
#include "core/dxtrade/cookies.h"
#include "core/dxtrade/http_client.h"
#include "core/errors.h"

namespace core::dxtrade {

// The client-hint brand list a desktop browser sends.
inline constexpr std::string_view kSecChUa = R"("Not(A:Brand";v="99", "Google Chrome";v="133", "Chromium";v="133")";
inline constexpr std::string_view kSecChUaPlatform = R"("Linux")";

// The kinds of request, each with the headers the platform's web client sends.
enum class RequestKind {
  PageLoad,        // the browser opening the start page: navigation headers, no cookie
  Api,             // the web client's JSON call
  SessionRefresh,  // the stream thread's keep-alive read of the user settings
  SettingsWrite,   // the settings PUT of the connect
};

// What of the session a request carries. The token and the tracking id are
// sent when present, also when empty.
struct SessionHeaders {
  std::string_view base_url;  // Origin, and Referer with a "/" after it
  std::string cookie;
  std::optional<std::string_view> csrf_token;
  std::optional<std::string_view> tracking_id;
};

// The headers of one request of `kind`, in the order they are sent.
HeaderList request_headers(RequestKind kind, const SessionHeaders& session = {});

// The sixteen headers of every DXtrade REST call, in order. Locks the jar
// only to make the Cookie value.
HeaderList browser_headers(std::string_view base_url, std::string_view csrf_token, std::string_view tracking_id,
                           CookieJar& jar);

// POST {base_url}/api/auth/login: the Api headers without token or tracking
// id, the jar's cookies, the body {"password":...,"username":...}.
HttpRequest login_request(std::string_view base_url, const CookieMap& jar, const Credentials& login);

// The login answer: success when its JSON says loginInfoTO.successful is true.
// A body that could not be read gives that error; one that is no JSON
// "Failed to read JSON: {}"; any other answer login_failed with
// "Login failed: {the answer, indented by 2}" (the answer as sent when it
// nests too deep), cut to its first 500 characters.
std::expected<void, CoreError> read_login_answer(const HttpResponse& answer);

}  // namespace core::dxtrade
