// Market-data subscriptions and the order-history request. The platform
// answers them on the stream: the subscriptions never report a failure, the
// history request reports one that was refused or got no answer.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/dxtrade/rest_session.h"
#include "core/errors.h"

namespace core::dxtrade {

inline constexpr std::string_view kSubscribeInstrumentsPath = "/api/instruments/subscribeInstrumentSymbols";
inline constexpr std::string_view kMarketDataPath = "/api/marketdata";
inline constexpr std::string_view kMarketDepthPath = "/api/marketdepth";
inline constexpr std::string_view kTimeAndSalePath = "/api/timeandsale";

// Bodies: compact JSON, keys in byte order.
std::string subscribe_instruments_body(const std::vector<std::string>& symbols);
std::string market_data_body(const std::vector<std::string>& symbols);
std::string market_depth_body(const std::vector<std::string>& add, const std::vector<std::string>& remove);
std::string time_and_sale_body(const std::vector<std::string>& add, const std::vector<std::string>& remove);

std::string order_history_url(std::string_view base_url, std::int64_t from_ms, std::int64_t to_ms);

// Each subscription sends its requests, drops whatever comes back and always succeeds.
std::expected<void, CoreError> subscribe_dxtrade_quotes(const RestSession& session,
                                                        const std::vector<std::string>& symbols);
std::expected<void, CoreError> subscribe_dxtrade_depth(const RestSession& session, const std::vector<std::string>& add,
                                                       const std::vector<std::string>& remove);
std::expected<void, CoreError> subscribe_dxtrade_time_and_sales(const RestSession& session,
                                                                const std::vector<std::string>& add,
                                                                const std::vector<std::string>& remove);
// One POST with an empty body; the answer's body and cookies are dropped. Fails with the
// HTTP error of an answer of status 400 or above, or of a request that got no answer.
std::expected<void, CoreError> request_dxtrade_order_history(const RestSession& session, std::int64_t from_ms,
                                                             std::int64_t to_ms);

}  // namespace core::dxtrade
