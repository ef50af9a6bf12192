#include "core/ibkr/connect.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/ibkr/account_metrics.h"
#include "core/ibkr/conversions.h"
#include "core/ibkr/errors.h"
#include "core/ibkr/operations.h"
#include "core/ibkr/orders.h"
#include "core/ibkr/positions.h"
#include "core/ibkr/reads.h"
#include "core/ibkr/threads.h"
#include "core/log.h"
#include "core/state.h"
#include "twslink/client.h"
#include "twslink/transport/connection_notice.h"

namespace core::ibkr {
namespace {

std::atomic<std::uint32_t> connect_counter{0};

using Clock = std::chrono::steady_clock;

std::string connect_hint(std::string_view error) {
  auto has = [&](std::string_view part) { return error.find(part) != std::string_view::npos; };
  if (has("fill whole buffer") || has("connection reset"))
    return " — TWS/Gateway may have rejected the connection (duplicate client_id, or handshake failed). Check that "
           "TWS is running and API connections are enabled.";
  if (has("Connection refused") || has("No connection")) return " — is TWS/Gateway running and accepting API connections?";
  return {};
}

// What the connection's start_stream owns until it is called.
struct StreamCapture {
  twslink::Subscription<twslink::ResponseMessage> order_updates;
  twslink::Subscription<twslink::PnL> pnl;
  std::string pnl_account;  // the account the P&L subscription asked for
  std::optional<AccountMetrics> pnl_summary;  // the connect's account figures, the P&L thread's first
  std::optional<quinvane::Receiver<twslink::ConnectionNotice>> notices;
  std::shared_ptr<IbkrTradingBroker> broker;
  ShutdownFlag shutdown;
};

// Body of the connection watch thread: the client's connection notices as events, so the
// screen says RECONNECTING while TWS is away; a restored connection collects the open orders
// once more, as a refresh does. When the client gives the connection up, the
// stream ends as a dead one does: the shutdown flag stops the poller and the order stream,
// the broker lets go of its sender, and the screen sees the event channel close. Ends on the
// flag, a failed send or the client's end of the notices going away.
void connection_watch_thread(quinvane::Receiver<twslink::ConnectionNotice> notices,
                             quinvane::Sender<StateEvent> events, std::weak_ptr<IbkrTradingBroker> broker,
                             ShutdownFlag shutdown, std::chrono::milliseconds flag_step) {
  while (!shutdown->load()) {
    auto notice = notices.receive_for(flag_step);
    if (!notice) {
      if (notice.error() == quinvane::RecvError::Disconnected) break;
      continue;
    }
    if (*notice == twslink::ConnectionNotice::Ended) {
      write_stderr("[ibkr] TWS connection ended: the stream stops\n");
      shutdown->store(true);
      if (auto held = broker.lock()) held->drop_event_sender();
      break;
    }
    StateEvent event = StateEvent{events::ConnectionRestored{}};
    if (*notice == twslink::ConnectionNotice::Lost) {
      // A list the back end gave up dropped it: the screen says why beside the reconnect.
      events::ConnectionLost lost;
      if (auto held = broker.lock()) {
        if (auto dropped = held->take_drop()) lost = {.reason = std::move(dropped->text), .by_call = dropped->by_call};
      }
      event = std::move(lost);
    }
    if (!events.send(std::move(event))) break;
    // Orders may have ended while TWS was away, or a restarted gateway forgot them.
    if (auto held = broker.lock(); held && *notice == twslink::ConnectionNotice::Restored &&
                                   !send_open_orders_again(*held, events))
      break;
  }
  write_stderr("[ibkr] connection watch thread exited\n");
}

StartStream::Result start_position_polling(StreamCapture capture) {
  auto [sender, receiver] = quinvane::make_channel<StateEvent>();
  quinvane::Sender<StateEvent> switch_sender = sender;
  quinvane::Sender<StateEvent> watch_sender = sender;
  std::shared_ptr<IbkrTradingBroker> trading = capture.broker;
  ShutdownFlag watch_flag = capture.shutdown;
  std::optional<quinvane::Receiver<twslink::ConnectionNotice>> notices = std::move(capture.notices);
  // Taken now: a disconnect that comes before the order stream thread runs still waits for it.
  OrderStreamEnd::Hold order_stream_end = trading->hold_order_stream_end();
  try {
    std::thread thread = thread_creator(
        [events = std::move(sender), order_updates = std::move(capture.order_updates), pnl = std::move(capture.pnl),
         pnl_account = std::move(capture.pnl_account), broker = std::shared_ptr<IbkrBroker>(capture.broker),
         shutdown = std::move(capture.shutdown), summary = std::move(capture.pnl_summary),
         end = std::move(order_stream_end)]() mutable {
          position_polling_thread(std::move(events), std::move(order_updates), std::move(pnl), std::move(pnl_account),
                                  std::move(broker), std::move(shutdown), std::move(summary), std::move(end));
        });
    trading->set_event_sender(std::move(switch_sender));
    if (notices) {
      const auto step = trading->timing().poll_flag_step;
      start_detached("connection watch", [notices = std::move(*notices), events = std::move(watch_sender),
                                          broker = std::weak_ptr<IbkrTradingBroker>(trading),
                                          flag = std::move(watch_flag), step]() mutable {
        connection_watch_thread(std::move(notices), std::move(events), std::move(broker), std::move(flag), step);
      });
    }
    return StreamStart{std::move(receiver), ThreadHandle(std::move(thread))};
  } catch (const std::system_error& e) {
    // What the thread would have owned went with the refused call; the broker stays usable.
    return std::unexpected(config_error(fmt::format("Failed to start position polling: {}", e.what())));
  }
}

// Why the connect cannot go on after `step`, whatever the step gave: the attempt was given up,
// or its connection is gone. Reconnects are held during the connect, so a lost connection is
// given up at once and every wait of the connect ends; a notice waiting is a loss the router
// met before the hold.
std::optional<CoreError> connect_ended(std::string_view step, const twslink::TwsClient& client,
                                       std::optional<quinvane::Receiver<twslink::ConnectionNotice>>& notices,
                                       const std::stop_token& abandon) {
  if (abandon.stop_requested()) return config_error(fmt::format("{}: the connect was given up", step));
  const bool noticed = notices && notices->try_receive().has_value();
  if (noticed || !client.is_connected())
    return config_error(fmt::format("{}: the connection to TWS was lost during the connect", step));
  return std::nullopt;
}

CoreError step_timed_out(std::string_view step, std::string_view request) {
  return config_error(fmt::format("{}: {} timed out", step, request));
}

}  // namespace

std::expected<BrokerConnection, CoreError> connect_ibkr(const Config& config, const IbkrTiming& timing,
                                                        std::stop_token abandon) {
  const std::uint32_t taken = connect_counter.fetch_add(1);
  const std::string address = config.broker.gateway_address.value_or("127.0.0.1:4002");
  const auto client_id =
      static_cast<std::int32_t>(static_cast<std::uint32_t>(config.broker.client_id.value_or(2001)) + taken);
  write_stderr(fmt::format("[ibkr] connecting to {} with client_id={}\n", address, client_id));

  auto connected = twslink::TwsClient::connect(address, client_id, timing.client, abandon);
  if (!connected) {
    const std::string text = connected.error().text();
    return std::unexpected(config_error(
        fmt::format("Failed to connect to TWS/Gateway at {} (client_id={}): {}{}", address, client_id, text,
                    connect_hint(text))));
  }
  std::shared_ptr<twslink::TwsClient> client = std::move(*connected);
  write_stderr(fmt::format("[ibkr] connected successfully (server_version={})\n", client->server_version()));
  // The first picture is taken on this connection or not at all: a restored one would not
  // hold what was asked on it.
  client->hold_reconnects(true);
  // The collections below wait on TWS; an abandoned attempt shuts the bus down, which ends them.
  std::stop_callback abandoned(abandon, [bus = client->bus()] { bus->shutdown_and_join(); });
  auto notices = client->connection_notices();
  auto ended = [&](std::string_view step) { return connect_ended(step, *client, notices, abandon); };
  // Each request of the connect waits at most as long as one of the main thread's (a list: as
  // long as it keeps coming).
  auto deadline = [&] { return Clock::now() + timing.reply_wait; };

  constexpr std::string_view kAccountsStep = "Failed to get managed accounts";
  auto ids = client->managed_accounts(timing.reply_wait);
  if (auto gone = ended(kAccountsStep)) return std::unexpected(std::move(*gone));
  if (!ids) {
    if (twslink::io_kind(ids.error()) == twslink::IoErrorKind::TimedOut)
      return std::unexpected(step_timed_out(kAccountsStep, "RequestManagedAccounts"));
    return std::unexpected(client_failure(kAccountsStep, ids.error()));
  }
  if (ids->empty()) return std::unexpected(config_error("No managed accounts returned by TWS"));

  std::string chosen = ids->front();
  if (config.account.id) {
    for (const auto& id : *ids)
      if (id == *config.account.id) chosen = id;
  }
  std::vector<Account> accounts;
  accounts.reserve(ids->size());
  for (const auto& id : *ids) accounts.push_back(account_from_managed_id(id));

  BrokerState state;
  apply_event(state, StateEvent{events::Accounts{.current = account_from_managed_id(chosen),
                                                 .accounts = std::move(accounts)}});
  if (!config.account.allow_live && state.current_account && !state.current_account->paperMoney.value_or(false))
    return std::unexpected(CoreError{LiveAccountGuard{.account = state.current_account->id, .paper_money = false}});

  // Every account's orders go into the session's book, so that their status updates find them.
  ShutdownFlag shutdown = make_shutdown_flag();
  auto broker = std::make_shared<IbkrTradingBroker>(shutdown, client, chosen, timing);

  // A collection that broke otherwise leaves its table unset (its line is on standard error)
  // and the connect goes on; one that went silent fails it.
  constexpr std::string_view kPositionsStep = "Failed to fetch positions";
  auto positions = collect_positions_within(*broker, *client, chosen, timing.reply_wait);
  // Checked first: a list that went silent also ends the connection it stalled.
  if (!positions && is_timed_out(positions.error(), "RequestPositions"))
    return std::unexpected(step_timed_out(kPositionsStep, "RequestPositions"));
  if (auto gone = ended(kPositionsStep)) return std::unexpected(std::move(*gone));
  if (positions && !positions->empty())
    apply_event(state, StateEvent{events::Positions{.account_id = chosen, .positions = std::move(*positions)}});

  constexpr std::string_view kOrdersStep = "Failed to fetch open orders";
  auto orders = collect_open_orders_within(*broker, *client, timing.reply_wait);
  if (!orders && is_timed_out(orders.error(), "RequestAllOpenOrders"))
    return std::unexpected(step_timed_out(kOrdersStep, "RequestAllOpenOrders"));
  if (auto gone = ended(kOrdersStep)) return std::unexpected(std::move(*gone));
  if (orders) {
    if (auto mine = orders_of(std::move(*orders), chosen); !mine.empty())
      apply_event(state, StateEvent{events::Orders{.account_id = chosen, .orders = std::move(mine)}});
  }

  constexpr std::string_view kFiguresStep = "Failed to fetch account figures";
  auto metrics = fetch_account_metrics_until(*client, chosen, deadline());
  if (auto gone = ended(kFiguresStep)) return std::unexpected(std::move(*gone));
  if (!metrics && is_timed_out(metrics.error(), "RequestAccountSummary"))
    return std::unexpected(step_timed_out(kFiguresStep, "RequestAccountSummary"));
  std::optional<AccountMetrics> figures = metrics ? std::move(*metrics) : std::nullopt;
  if (figures)
    apply_event(state, StateEvent{events::AccountMetrics{.metrics = *figures, .account_id = chosen}});

  constexpr std::string_view kOrderUpdatesStep = "Failed to start order update stream";
  auto order_updates = client->order_update_stream();
  if (auto gone = ended(kOrderUpdatesStep)) return std::unexpected(std::move(*gone));
  if (!order_updates) return std::unexpected(client_failure(kOrderUpdatesStep, order_updates.error()));
  constexpr std::string_view kPnlStep = "Failed to start P&L stream";
  auto pnl = client->pnl(chosen, "");
  if (auto gone = ended(kPnlStep)) return std::unexpected(std::move(*gone));
  if (!pnl) return std::unexpected(client_failure(kPnlStep, pnl.error()));

  // From here a lost connection is the session's to reconnect. One lost before that was given
  // up, and the check after the release catches it.
  client->hold_reconnects(false);
  if (auto gone = ended(kPnlStep)) return std::unexpected(std::move(*gone));

  StreamCapture capture{.order_updates = std::move(*order_updates),
                        .pnl = std::move(*pnl),
                        .pnl_account = chosen,
                        .pnl_summary = std::move(figures),
                        .notices = std::move(notices),
                        .broker = broker,
                        .shutdown = std::move(shutdown)};
  StartStream start([capture = std::move(capture)]() mutable { return start_position_polling(std::move(capture)); });
  return BrokerConnection{.state = std::move(state), .broker = std::move(broker), .start_stream = std::move(start)};
}

}  // namespace core::ibkr
