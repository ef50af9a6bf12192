// Server-version gates: a request that needs a newer server fails with
// `ClientError::ServerVersion` before anything is written.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "twslink/errors.h"
#include "twslink/messages.h"

namespace twslink {

// A feature of the server and the lowest server version that has it.
struct ServerFeature {
  std::string_view text;
  std::int32_t min_version = 0;
};

namespace features {
inline constexpr ServerFeature security_id_type{"security ID type", 45};  // contract details
inline constexpr ServerFeature trading_class{"trading class", 68};        // contract details
inline constexpr ServerFeature linking{"linking", 70};                    // contract details
inline constexpr ServerFeature bond_issuer_id{"bond issuer ID", 176};     // contract details
inline constexpr ServerFeature account_summary{"account summary", 67};
inline constexpr ServerFeature positions{"positions", 67};
inline constexpr ServerFeature pnl{"profit and loss", 127};
inline constexpr ServerFeature matching_symbols{"matching symbols", 108};
}  // namespace features

// Server versions at which the wire format of messages this library reads or writes changes.
namespace server_versions {
inline constexpr std::int32_t optional_capabilities = 72;  // StartApi carries capabilities above this
inline constexpr std::int32_t error_time = 194;            // Error message: no version field, error time
// Below these the message carries a version field after its id, so its ids sit one field later.
inline constexpr std::int32_t order_status_without_version = 131;   // OrderStatus (also: market-cap price)
inline constexpr std::int32_t open_order_without_version = 145;     // OpenOrder
inline constexpr std::int32_t contract_data_without_version = 164;  // ContractData
inline constexpr std::int32_t manual_order_time = 169;              // CancelOrder carries the manual cancel time
inline constexpr std::int32_t pnl_unrealized = 129;                 // PnL reply: unrealized figure
inline constexpr std::int32_t pnl_realized = 135;                   // PnL reply: realized figure
inline constexpr std::int32_t symbol_description = 176;             // SymbolSamples: description and issuer id
}  // namespace server_versions

// ServerVersion(feature minimum, server version, feature text) when the server is older.
std::expected<void, ClientError> check_server_feature(std::int32_t server_version, const ServerFeature& feature);
// ServerVersion(required, server version, text) when the server is older.
std::expected<void, ClientError> check_server_version(std::int32_t server_version, std::int32_t required,
                                                      std::string_view text);
// Simple("unexpected message: {debug name}") for a reply of the wrong kind.
ClientError unexpected_message_text(IncomingMessageId type);

}  // namespace twslink
