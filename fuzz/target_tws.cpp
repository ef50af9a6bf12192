// TWS replies: one payload split at NUL, read by every reply decoder at a server version
// the input picks.
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "output_guard.h"
#include "targets.h"
#include "twslink/account/account_summary.h"
#include "twslink/account/pnl.h"
#include "twslink/connection/connection_time.h"
#include "twslink/connection/server_connection.h"
#include "twslink/connection/utf8.h"
#include "twslink/contracts/contract_details.h"
#include "twslink/contracts/matching_symbols.h"
#include "twslink/messages.h"
#include "twslink/orders/cancel_order.h"
#include "twslink/orders/open_order.h"
#include "twslink/orders/open_orders.h"
#include "twslink/orders/order_condition.h"
#include "twslink/positions/position.h"

namespace fuzz {
namespace {

using twslink::ResponseMessage;

// A decoder's own read position must stay inside its message.
void check_position(const char* decoder, const ResponseMessage& message) {
  if (message.i > message.fields.size())
    throw Breach(fmt::format("{} left the read position at {} of {} fields", decoder, message.i, message.fields.size()));
}

// A zone the reply decoders may be given, as the handshake finds it.
const std::optional<twslink::TimeZone>& new_york() {
  static const std::optional<twslink::TimeZone> zone = twslink::find_time_zone("America/New_York");
  return zone;
}

void decode_everything(std::int32_t version, bool with_zone, const ResponseMessage& received, const char*& decoder) {
  using namespace twslink;
  const std::optional<TimeZone> no_zone;
  const DecodeContext context{version, with_zone ? &new_york() : &no_zone};

  decoder = "decode_open_order";
  (void)decode_open_order(version, received);
  decoder = "decode_order_status";
  (void)decode_order_status(version, received);
  decoder = "decode_contract_data";
  {
    ResponseMessage m = received;
    (void)decode_contract_data(version, m);
    check_position(decoder, m);
  }
  decoder = "decode_server_notice";
  (void)decode_server_notice(received);
  decoder = "decode_pnl";
  (void)decode_pnl(received);
  decoder = "decode_position";
  (void)decode_position(received);
  decoder = "decode_account_summary";
  (void)decode_account_summary(received);
  decoder = "decode_symbol_samples";
  (void)decode_symbol_samples(version, received);

  // The subscription decoders, each on its own copy: they move the read position.
  const auto run = [&](const char* name, auto&& decode) {
    decoder = name;
    ResponseMessage m = received;
    (void)decode(m, context);
    check_position(name, m);
  };
  run("decode_cancel_order_reply", decode_cancel_order_reply);
  run("decode_open_order_reply", decode_open_order_reply);
  run("decode_pnl_reply", decode_pnl_reply);
  run("decode_position_reply", decode_position_reply);
  run("decode_account_summary_reply", decode_account_summary_reply);

  decoder = "decode_condition";
  {
    // Conditions sit inside an OpenOrder; read one from every place a reader could stand.
    for (std::size_t at = 0; at < received.fields.size() && at < 8; ++at) {
      ResponseMessage m = received;
      m.i = at;
      (void)decode_condition(m);
      check_position(decoder, m);
    }
  }

  decoder = "message accessors";
  (void)received.message_type();
  (void)received.request_id();
  (void)received.order_id();
  (void)received.execution_id();
  (void)received.debug_string();

  // The handshake's reply: server version and connection time; then the account list.
  decoder = "handshake fields";
  {
    ResponseMessage m = received;
    (void)m.read_int();
    if (auto time_text = m.read_string()) (void)parse_connection_time(*time_text);
    ResponseMessage accounts = received;
    accounts.i = 2;
    (void)accounts.read_string();
  }
}

}  // namespace

int target_tws_reply(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const unsigned pick = (static_cast<unsigned>(data[0]) << 8) | data[1];
  const auto span = static_cast<unsigned>(twslink::ServerConnection::kMaxVersion - twslink::ServerConnection::kMinVersion + 1);
  const auto version = static_cast<std::int32_t>(twslink::ServerConnection::kMinVersion + pick % span);
  const bool with_zone = (pick / span) % 2 == 1;
  const std::string_view payload(reinterpret_cast<const char*>(data + 2), size - 2);

  const char* decoder = "split_fields";
  std::string output;
  try {
    output = captured_output([&] {
      (void)twslink::utf8_lossy(payload);
      const ResponseMessage received = twslink::make_response(twslink::split_fields(payload), version);
      decode_everything(version, with_zone, received, decoder);
    });
  } catch (const Breach&) {
    throw;
  } catch (const std::exception& e) {
    throw Breach(fmt::format("{} threw at server version {}: {}", decoder, version, e.what()));
  } catch (...) {
    throw Breach(fmt::format("{} threw a non-standard exception at server version {}", decoder, version));
  }
  if (!output.empty()) throw Breach(fmt::format("the reply decoders wrote {:?}", output));
  return 0;
}

}  // namespace fuzz
