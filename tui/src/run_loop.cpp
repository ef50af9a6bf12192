/*
 * Each pass of run_app first takes a finished connection, drains stream events into the state and
 * reports order-logger failures. It then resyncs the order map, clamps the table selections and
 * updates the active symbol. After that it redraws the whole frame, presents it and waits up to
 * refresh_ms for one input event. A connection arrives over the channel that the connect thread
 * fills; taking it installs the broker and event receiver, starts the stream and starts a new
 * order logger. A terminal failure restores the terminal and returns the error; quitting
 * disconnects first, then restores.
 */
#include "tui/run_loop.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "core/log.h"
#include "tui/draw.h"
#include "tui/handlers.h"
#include "tui/stderr_log.h"

namespace tui {

namespace {

// The failure channel is made once and kept across later connects, so every logger reports into
// the same receiver. Each call spawns a fresh logger, through the app's spawner when one is set.
void start_order_logger(App& app) {
  if (!app.order_log_failures) {
    auto [failure_sender, failure_receiver] = quinvane::make_channel<core::OrderLogFailure>();
    app.order_log_failure_sender = std::move(failure_sender);
    app.order_log_failures = std::move(failure_receiver);
  }
  auto [sender, receiver] = quinvane::make_channel<core::OrderLogMessage>();
  const OrderLoggerSpawner spawn = app.spawn_order_logger ? app.spawn_order_logger : OrderLoggerSpawner(core::spawn_order_logger);
  if (auto started = spawn(core::order_log_path(), std::move(receiver), app.order_log_failure_sender); !started) {
    // Without a logger no order version is kept: say so, as for a database that cannot be opened.
    core::write_stderr(fmt::format("[orderlog] {}\n", started.error()));
    debug_log(fmt::format("order logger failed: {}\n", started.error()));
    app.status_message = fmt::format("Order log unavailable: {}", started.error());
    return;
  }
  app.order_log_sender = std::move(sender);
  // The orders that came with the connect are versions seen too.
  core::log_orders(*app.order_log_sender, core::current_account_id(app.state).value_or(""), app.state.orders);
}

// The state is taken even when the stream fails to start. In that case app.broker stays unset, the
// screen shows the connect-time state unconnected, and a logger is still started.
void take_connection(App& app, core::BrokerConnection connection) {
  app.broker_label = connection.broker->broker_name();
  app.state = std::move(connection.state);
  if (auto started = connection.start_stream()) {
    app.broker = connection.broker;
    app.event_receiver = std::move(started->events);
    app.stream_ended = false;
    started->thread.detach();
    app.status_message = fmt::format("Connected to {}", app.broker_label);
    debug_log(fmt::format("connected to {}\n", app.broker_label));
  } else {
    const std::string text = core::to_text(started.error());
    app.status_message = fmt::format("Stream failed: {}", text);
    debug_log(fmt::format("stream failed: {}\n", text));
  }
  app.connecting = false;
  // Dropping the receiver ends the connecting phase, so later passes stop polling for a result.
  app.connection_receiver.reset();
  start_order_logger(app);
}

}  // namespace

// An empty channel means the attempt is still running. A disconnected channel means the thread
// ended without sending, as connect_thread does when the connect throws.
void take_connection_result(App& app) {
  if (!app.connection_receiver) return;
  auto item = app.connection_receiver->try_receive();
  if (!item) {
    if (item.error() == quinvane::RecvError::Empty) return;
    app.status_message = "Connection thread died";
    app.connecting = false;
    app.connection_receiver.reset();
    return;
  }
  ConnectionResult result = std::move(*item);
  if (!result) {
    const std::string text = core::to_text(result.error());
    app.status_message = fmt::format("Connection failed: {}", text);
    debug_log(fmt::format("connection failed: {}\n", text));
    app.connecting = false;
    app.connection_receiver.reset();
    return;
  }
  take_connection(app, std::move(*result));
}

void drain_events(App& app) {
  if (!app.event_receiver) return;
  // Events are received until the channel is empty; only then is each one applied in arrival
  // order.
  std::vector<core::StateEvent> events;
  for (;;) {
    auto e = app.event_receiver->try_receive();
    if (!e) {
      // A frozen screen must not pass for a live one.
      if (e.error() == quinvane::RecvError::Disconnected && app.broker && !app.stream_ended) {
        app.stream_ended = true;
        app.status_message = std::string(kStreamEndedMessage);
        debug_log("stream ended\n");
      }
      break;
    }
    events.push_back(std::move(*e));
  }
  for (auto& e : events) {
    // An order list is logged under the event's own account id before the state absorbs it.
    if (const auto* orders = std::get_if<core::events::Orders>(&e); orders && app.order_log_sender)
      core::log_orders(*app.order_log_sender, orders->account_id, orders->orders);
    core::apply_event(app.state, std::move(e));
  }
}

void take_order_log_failures(App& app) {
  if (!app.order_log_failures) return;
  // Every waiting failure is drained. Only those marked unavailable reach the status line; the
  // rest go to the debug log only.
  while (auto failure = app.order_log_failures->try_receive()) {
    debug_log(fmt::format("order logger failed: {}\n", failure->text));
    if (failure->unavailable) app.status_message = fmt::format("Order log unavailable: {}", failure->text);
  }
}

void sync_order_map(App& app) {
  // Orders of the previous account must not stay under the new one, whether
  // the popup or the platform moved the session.
  auto current = core::current_account_id(app.state);
  if (current != app.order_map_account) {
    app.order_map.clear();
    app.order_map_account = std::move(current);
  }
  app.merge_orders();
}

// With 3 rows, a selection of 5 becomes 2. With no rows, the selection is cleared and the scroll
// offset returns to 0. A selection still in range is left untouched.
void keep_selections_valid(App& app) {
  auto clamp = [](TableSelection& sel, std::size_t n) {
    if (!sel.selected || *sel.selected < n) return;
    if (n > 0) {
      sel.selected = n - 1;
    } else {
      sel.selected.reset();
      sel.offset = 0;
    }
  };
  clamp(app.positions_table, app.state.positions.size());
  clamp(app.orders_table, app.order_map.size());
  const std::size_t c = app.state.accounts.size();
  // The account choice is clamped only while at least one account exists.
  if (c >= 1 && app.account_selection > c - 1) app.account_selection = c - 1;
}

// The orders table is indexed through sorted_order_refs, the same order the table is drawn in. The
// positions table indexes state.positions directly.
void update_active_symbol(App& app) {
  std::optional<std::string> candidate;
  if (app.focused_table == FocusedTable::Orders) {
    if (app.orders_table.selected) {
      const auto rows = app.sorted_order_refs();
      if (*app.orders_table.selected < rows.size()) candidate = rows[*app.orders_table.selected]->instrument;
    }
  } else if (app.positions_table.selected && *app.positions_table.selected < app.state.positions.size()) {
    candidate = app.state.positions[*app.positions_table.selected].symbol;
  }
  // When nothing is selected, or the row has no symbol, the previous active symbol stays. Quotes
  // are subscribed only on a change, and the subscription's result is ignored.
  if (!candidate || candidate == app.active_symbol) return;
  debug_log(fmt::format("active symbol → {}\n", *candidate));
  if (app.broker) {
    auto broker = app.broker;
    (void)broker->subscribe_quotes({*candidate});
  }
  app.active_symbol = std::move(candidate);
}

// The order matters. Events come before the sync so the merge sees new orders, and the sync comes
// before the clamp because the orders table's length is the map's size. The clamp comes before the
// active-symbol update so the selected index is in range.
void prepare_pass(App& app) {
  take_connection_result(app);
  drain_events(app);
  take_order_log_failures(app);
  sync_order_map(app);
  keep_selections_valid(app);
  update_active_symbol(app);
}

bool dispatch_input(App& app, const InputEvent& event) {
  const auto* key = std::get_if<KeyEvent>(&event);
  // Input other than a key press is ignored. A popup key never quits.
  if (key == nullptr) return false;
  if (app.mode == Mode::Main) return handle_main_key(app, *key);
  handle_popup_key(app, *key);
  return false;
}

std::expected<void, std::string> run_app(App& app, Terminal& terminal) {
  CellBuffer buffer;
  // refresh_ms is capped at the largest signed 32-bit value before the conversion.
  const auto wait = std::chrono::milliseconds(std::min<std::uint64_t>(app.refresh_ms, 0x7FFFFFFF));
  for (;;) {
    prepare_pass(app);
    const auto size = terminal.size();
    // The frame is redrawn from blank on every pass: it is resized when the terminal's size
    // changed, and cleared otherwise.
    if (buffer.width() != size.width || buffer.height() != size.height) buffer.resize(size.width, size.height);
    else buffer.reset();
    draw_ui(buffer, buffer.area(), app);
    if (auto shown = terminal.present(buffer); !shown) {
      (void)terminal.restore();
      return std::unexpected(shown.error());
    }
    auto event = terminal.wait_event(wait);
    if (!event) {
      (void)terminal.restore();
      return std::unexpected(event.error());
    }
    // An empty event means the wait timed out, and the loop runs another pass.
    if (*event && dispatch_input(app, **event)) {
      app.disconnect();
      return terminal.restore();
    }
  }
}

std::expected<void, std::string> run_app(App& app) {
  auto terminal = open_terminal();
  if (!terminal) return std::unexpected(terminal.error());
  // Diagnostic lines of any thread would scroll through the display.
  StderrToLog stderr_log;
  return run_app(app, **terminal);
}

}  // namespace tui
