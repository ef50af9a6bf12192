// The fixed keys of the main screen.
#include <fmt/format.h>

#include <array>

#include "tui/handlers.h"
#include "tui/run_loop.h"

namespace tui {

namespace {

struct MainKey {
  KeyEvent key;
  MainAction action;
};

const std::array kMainKeys{
    MainKey{KeyEvent::named(KeyCode::Up), MainAction::Up},
    MainKey{KeyEvent::character('k'), MainAction::Up},
    MainKey{KeyEvent::named(KeyCode::Down), MainAction::Down},
    MainKey{KeyEvent::character('j'), MainAction::Down},
    MainKey{KeyEvent::named(KeyCode::Tab), MainAction::SwitchTable},
    MainKey{KeyEvent::named(KeyCode::Esc), MainAction::OpenConfig},
    MainKey{KeyEvent::character('a'), MainAction::OpenAccounts},
    MainKey{KeyEvent::character('b'), MainAction::Buy},
    MainKey{KeyEvent::character('c'), MainAction::Connect},
    MainKey{KeyEvent::character('d'), MainAction::Disconnect},
    MainKey{KeyEvent::character('q'), MainAction::Quit},
    MainKey{KeyEvent::character('r'), MainAction::Refresh},
    MainKey{KeyEvent::character('s'), MainAction::Sell},
    MainKey{KeyEvent::character('x'), MainAction::CloseOrCancel},
};

std::size_t row_count(const App& app) {
  return app.focused_table == FocusedTable::Positions ? app.state.positions.size() : app.order_map.size();
}

TableSelection& focused_selection(App& app) {
  return app.focused_table == FocusedTable::Positions ? app.positions_table : app.orders_table;
}

void move_selection(App& app, bool up) {
  const std::size_t count = row_count(app);
  if (count == 0) return;
  auto& sel = focused_selection(app);
  const std::size_t i = sel.selected.value_or(0);
  sel.selected = up ? (i == 0 ? count - 1 : i - 1) : (i + 1) % count;
}

void switch_table(App& app) {
  if (app.focused_table == FocusedTable::Positions) {
    if (!app.orders_table.selected && !app.order_map.empty()) app.orders_table.selected = 0;
    app.focused_table = FocusedTable::Orders;
  } else {
    if (!app.positions_table.selected && !app.state.positions.empty()) app.positions_table.selected = 0;
    app.focused_table = FocusedTable::Positions;
  }
}

void open_accounts(App& app) {
  if (!app.broker) {
    app.status_message = "Not connected";
    return;
  }
  if (app.state.accounts.empty()) {
    app.status_message = "No accounts available";
    return;
  }
  if (const auto& cur = app.state.current_account) {
    app.account_selection = 0;
    for (std::size_t i = 0; i < app.state.accounts.size(); ++i)
      if (app.state.accounts[i].id == cur->id) {
        app.account_selection = i;
        break;
      }
  }
  app.mode = Mode::AccountSwitch;
}

void refresh(App& app) {
  if (!app.broker) {
    app.status_message = "Not connected";
    return;
  }
  // The back end's threads have ended: its lists no longer move, and a
  // "Refreshed" over them would pass them for current.
  if (app.stream_ended) {
    app.status_message = "Not refreshed: stream ended — press d, then c to reconnect";
    return;
  }
  const std::string current = core::current_account_id(app.state).value_or("");
  app.wait_for_broker("Fetching positions and orders");
  // Both lists or neither: a table left beside a failed fetch would pass for the whole picture.
  // Nothing from a call means d or q ended the wait: the key is over.
  auto positions = app.call_broker([](core::Broker& b) { return b.fetch_positions(); });
  if (!positions) return;
  if (!*positions) {
    app.status_message = fmt::format("Refresh error: {}", core::to_text(positions->error()));
    return;
  }
  auto orders = app.call_broker([](core::Broker& b) { return b.fetch_orders(); });
  if (!orders) return;
  if (!*orders) {
    app.status_message = fmt::format("Refresh error: {}", core::to_text(orders->error()));
    return;
  }
  // Each list goes under the account it was fetched for, which a switch may
  // have left behind; a back end that cannot tell means the current one.
  const std::string positions_account = (*positions)->account_id.empty() ? current : (*positions)->account_id;
  const std::string orders_account = (*orders)->account_id.empty() ? current : (*orders)->account_id;
  // What the back end sent before the lists were fetched is older than them: it goes first, so
  // that no older version of an order lands after them, on the screen or in the order log.
  const std::string waiting = app.status_message;
  (void)drain_events(app);
  // What those events said (a rejection, a dropped message) stays beside the outcome.
  const std::string said = app.status_message != waiting ? app.status_message : std::string();
  core::apply_event(app.state, core::events::Positions{positions_account, std::move((*positions)->items)});
  if (app.order_log_sender) core::log_orders(*app.order_log_sender, orders_account, (*orders)->items);
  core::apply_event(app.state, core::events::Orders{orders_account, std::move((*orders)->items)});
  app.merge_orders();
  const auto [from, to] = eastern_day_range_ms();
  auto history = app.call_broker([from, to](core::Broker& b) { return b.request_order_history(from, to); });
  if (!history) return;
  if (const auto& r = *history; !r) {
    const std::string reason = core::to_text(r.error());
    debug_log(fmt::format("request_order_history failed: {}\n", reason));
    app.status_message = fmt::format("Refresh error: {}", reason);
    return;
  }
  app.status_message = said.empty() ? "Refreshed" : fmt::format("Refreshed · {}", said);
}

// x acts on the row the screen highlights only: with none, no row is taken in its place.
void cancel_selected_order(App& app) {
  const auto row = app.selected_row();
  if (!row) {
    app.status_message = "No order selected — use ↑↓ to select";
    return;
  }
  const core::Order& order = *app.sorted_order_refs()[*row];
  if (order.status && is_final_status(*order.status)) {
    app.status_message = fmt::format("Order already {}", *order.status);
    return;
  }
  const std::string account = core::current_account_id(app.state).value_or("");
  const auto id = order_key(order);
  if (!id || id->empty()) {
    app.status_message = "No order ID";
    return;
  }
  if (refuse_on_ended_stream(app, app.status_message, fmt::format("{} not cancelled", *id))) return;
  app.wait_for_broker(fmt::format("Sending Cancel {}", *id));
  auto r = app.call_broker([account, id = *id](core::Broker& b) { return b.cancel_order(account, id); })
               .value_or(std::unexpected(wait_ended_unanswered()));
  if (r) app.status_message = fmt::format("Cancelling {}", *id);
  else app.status_message = failure_status(r.error(), fmt::format("Cancel {}", *id), "the order may be cancelled",
                                           "Cancel error");
  app.outcome_unknown = !r && r.error().is<core::NoAnswer>();
}

void close_selected_position(App& app) {
  const auto row = app.selected_row();
  if (!row) {
    app.status_message = "No position selected — use ↑↓ to select";
    return;
  }
  const core::Position& p = app.state.positions[*row];
  const std::optional<std::string>& symbol =
      p.symbol ? p.symbol : (p.positionKey ? p.positionKey->positionCode : std::optional<std::string>{});
  if (!symbol || symbol->empty()) {
    app.status_message = "No symbol for position";
    return;
  }
  if (refuse_on_ended_stream(app, app.status_message, fmt::format("Close {} not sent", *symbol))) return;
  request_close(app, p, *symbol);
}

}  // namespace

std::optional<MainAction> main_action_for(const KeyEvent& key) {
  for (const auto& k : kMainKeys)
    if (k.key.same_key(key)) return k.action;
  return std::nullopt;
}

bool handle_main_key(App& app, const KeyEvent& key) {
  const auto action = main_action_for(key);
  if (!action) {
    if (app.broker) handle_hotkey(app, key);
    return false;
  }
  switch (*action) {
    case MainAction::Up: move_selection(app, true); break;
    case MainAction::Down: move_selection(app, false); break;
    case MainAction::SwitchTable: switch_table(app); break;
    case MainAction::OpenConfig:
      app.config_form = ConfigForm::from_config(app.config);
      app.mode = Mode::Configuration;
      break;
    case MainAction::OpenAccounts: open_accounts(app); break;
    case MainAction::Buy: app.open_order_entry(Side::Buy); break;
    case MainAction::Sell: app.open_order_entry(Side::Sell); break;
    case MainAction::Connect: start_connect(app); break;
    case MainAction::Disconnect:
      if (app.broker || app.connecting) app.disconnect();
      else app.status_message = "Not connected";
      break;
    case MainAction::Quit: return true;
    case MainAction::Refresh: refresh(app); break;
    case MainAction::CloseOrCancel:
      if (!app.broker) app.status_message = "Not connected";
      else if (app.focused_table == FocusedTable::Orders) cancel_selected_order(app);
      else close_selected_position(app);
      break;
  }
  return false;
}

}  // namespace tui
