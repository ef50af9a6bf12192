#include "tui/run_loop.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <type_traits>
#include <variant>

#include "core/log.h"
#include "core/text.h"
#include "tui/draw.h"
#include "tui/handlers.h"
#include "tui/stderr_log.h"

namespace tui {

namespace {

void start_order_logger(App& app) {
  if (!app.order_log_failures) {
    auto [failure_sender, failure_receiver] = quinvane::make_channel<core::OrderLogFailure>();
    app.order_log_failure_sender = std::move(failure_sender);
    app.order_log_failures = std::move(failure_receiver);
  }
  auto [sender, receiver] = quinvane::make_channel<core::OrderLogMessage>();
  const OrderLoggerSpawner spawn = app.spawn_order_logger ? app.spawn_order_logger : OrderLoggerSpawner(core::spawn_order_logger);
  auto tally = app.order_loggers.add();
  if (auto started = spawn(core::order_log_path(), std::move(receiver), app.order_log_failure_sender, tally); !started) {
    // Without a logger no order version is kept: say so, as for a database that cannot be opened.
    tally->finish();
    core::write_stderr(fmt::format("[orderlog] {}\n", started.error()));
    debug_log(fmt::format("order logger failed: {}\n", started.error()));
    app.status_message = fmt::format("Order log unavailable: {}", started.error());
    return;
  }
  app.order_log_sender = core::OrderLogSender(std::move(sender), std::move(tally), app.order_log_failure_sender);
  // The orders that came with the connect are versions seen too.
  core::log_orders(*app.order_log_sender, core::current_account_id(app.state).value_or(""), app.state.orders);
}

// Whether applying the event may change the state's orders, so that the
// order map has to take them in again. Unknown kinds count as changing them.
bool may_change_orders(const core::StateEvent& event) {
  return std::visit(
      [](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        namespace ev = core::events;
        return !(std::is_same_v<E, ev::PriceUpdate> || std::is_same_v<E, ev::AccountMetrics> ||
                 std::is_same_v<E, ev::Positions> || std::is_same_v<E, ev::Instruments> ||
                 std::is_same_v<E, ev::ShortLocateDestinations> || std::is_same_v<E, ev::ShortLocateUpdate> ||
                 std::is_same_v<E, ev::Ladder> || std::is_same_v<E, ev::TimeAndSale> ||
                 std::is_same_v<E, ev::DefaultRoutes> || std::is_same_v<E, ev::UserSettings> ||
                 std::is_same_v<E, ev::Tick> || std::is_same_v<E, ev::ConnectionLost> ||
                 std::is_same_v<E, ev::ConnectionRestored> || std::is_same_v<E, ev::PnlStopped> ||
                 std::is_same_v<E, ev::PlatformSilent> || std::is_same_v<E, ev::PlatformAnswering> ||
                 std::is_same_v<E, ev::MessageDropped> || std::is_same_v<E, ev::StreamFailed>);
      },
      event);
}

// Whether the order map may lag behind the state: its orders changed, the
// map was changed by something other than a merge, or the account moved on.
bool order_map_needs_sync(const App& app) {
  if (app.orders_unmerged || app.merged_revision != app.order_map.revision()) return true;
  const auto& current = app.state.current_account;
  if (!current) return app.order_map_account.has_value();
  return !app.order_map_account || *app.order_map_account != current->id;
}

void take_connection(App& app, core::BrokerConnection connection) {
  app.broker_label = connection.broker->broker_name();
  app.state = std::move(connection.state);
  app.orders_unmerged = true;
  if (auto started = connection.start_stream()) {
    app.broker = connection.broker;
    app.session.emplace();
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
  app.connection_receiver.reset();
  app.release_memory_when_quiet = true;
  start_order_logger(app);
}

// Says the rejections the event brings of orders this terminal sent, before
// it is applied. A notice finds its orders as applying it does: by code, or
// by symbol among those already rejected.
void say_rejections(App& app, const core::StateEvent& event) {
  if (!app.session || app.session->sent_orders.empty()) return;
  if (const auto* orders = std::get_if<core::events::Orders>(&event)) {
    for (const auto& o : orders->orders)
      if (o.orderId && o.status == "REJECTED") (void)app.say_rejection(*o.orderId, o.rejectReason.value_or(""));
    return;
  }
  const auto* notice = std::get_if<core::events::OrderRejection>(&event);
  if (notice == nullptr) return;
  const core::OrderRejection& r = notice->rejection;
  if (!r.code.empty()) (void)app.say_rejection(r.code, r.reason);
  for (const auto& o : app.state.orders) {
    const bool by_code = !r.code.empty() && (o.orderCode == r.code || o.orderId == r.code);
    const bool by_symbol = !r.symbol.empty() && o.instrument == r.symbol && o.status == "REJECTED";
    if ((by_code || by_symbol) && o.orderId) (void)app.say_rejection(*o.orderId, r.reason);
  }
}

// The allocator keeps what other threads freed in their own arenas; the
// connect's documents alone are megabytes.
void release_free_memory() {
#ifdef __GLIBC__
  (void)malloc_trim(0);
#endif
}

}  // namespace

bool take_connection_result(App& app) {
  if (!app.connection_receiver) return false;
  auto item = app.connection_receiver->try_receive();
  if (!item) {
    if (item.error() == quinvane::RecvError::Empty) return false;
    app.status_message = "Connection thread died";
    app.connecting = false;
    app.connection_receiver.reset();
    return true;
  }
  ConnectionResult result = std::move(*item);
  if (!result) {
    const std::string text = core::to_text(result.error());
    app.status_message = fmt::format("Connection failed: {}", text);
    debug_log(fmt::format("connection failed: {}\n", text));
    app.connecting = false;
    app.connection_receiver.reset();
    return true;
  }
  take_connection(app, std::move(*result));
  return true;
}

bool drain_events(App& app) {
  if (!app.event_receiver) return false;
  std::vector<core::StateEvent> events;
  bool shown = false;
  bool ended = false;
  for (;;) {
    auto e = app.event_receiver->try_receive();
    if (!e) {
      ended = e.error() == quinvane::RecvError::Disconnected;
      break;
    }
    events.push_back(std::move(*e));
  }
  for (auto& e : events) {
    if (const auto* orders = std::get_if<core::events::Orders>(&e); orders && app.order_log_sender)
      core::log_orders(*app.order_log_sender, orders->account_id, orders->orders);
    if (may_change_orders(e)) app.orders_unmerged = true;
    // None of these replaces the warning of an unknown outcome: see show_background.
    if (const auto* lost = std::get_if<core::events::ConnectionLost>(&e)) {
      if (lost->reason.empty()) {
        app.show_background(std::string(kConnectionLostMessage));
      } else if (lost->by_call) {
        // A refresh or switch gave the list up: what it said stays, the reconnect beside it.
        (void)app.end_account_switch();
        app.status_message = app.status_message.find(lost->reason) != std::string::npos
                                 ? fmt::format("{} — reconnecting", app.status_message)
                                 : fmt::format("{} — Reconnecting: {}", app.status_message, lost->reason);
      } else {
        app.show_background(fmt::format("Reconnecting: {}", lost->reason));
      }
      debug_log(lost->reason.empty() ? std::string("connection lost\n")
                                     : fmt::format("connection dropped: {}\n", lost->reason));
    } else if (std::holds_alternative<core::events::ConnectionRestored>(e)) {
      app.show_background(std::string(kConnectionRestoredMessage));
      debug_log("connection restored\n");
    } else if (const auto* silent = std::get_if<core::events::PlatformSilent>(&e)) {
      app.show_background(fmt::format("Platform does not answer: {}", silent->reason));
      debug_log(fmt::format("platform does not answer: {}\n", silent->reason));
    } else if (std::holds_alternative<core::events::PlatformAnswering>(e)) {
      app.show_background("Platform answers again");
      debug_log("platform answers again\n");
    } else if (const auto* stopped = std::get_if<core::events::PnlStopped>(&e)) {
      app.show_background(fmt::format("P&L updates stopped: {}", stopped->reason));
      debug_log(fmt::format("P&L updates stopped: {}\n", stopped->reason));
    } else if (const auto* stale = std::get_if<core::events::PositionsNotUpdated>(&e)) {
      // While reconnecting every poll fails; the status line keeps saying why.
      if (!app.state.reconnecting) app.show_background(fmt::format("Positions not updated: {}", stale->reason));
      debug_log(fmt::format("positions not updated: {}\n", stale->reason));
    } else if (const auto* figures = std::get_if<core::events::AccountFiguresNotUpdated>(&e)) {
      if (!app.state.reconnecting) app.show_background(fmt::format("Account figures not updated: {}", figures->reason));
      debug_log(fmt::format("account figures not updated: {}\n", figures->reason));
    } else if (const auto* dropped = std::get_if<core::events::MessageDropped>(&e)) {
      const std::string text = core::dropped_message_text(*dropped);
      app.show_background(text);
      debug_log(text + "\n");
    } else if (const auto* failed = std::get_if<core::events::StreamFailed>(&e); failed && app.broker) {
      // The stream's last word: the channel's close that follows adds nothing to it.
      app.stream_ended = true;
      app.show_background(fmt::format("Stream ended: {} — press d, then c to reconnect", failed->reason));
      debug_log(fmt::format("stream ended: {}\n", failed->reason));
    }
    say_rejections(app, e);
    if (const auto* price = std::get_if<core::events::PriceUpdate>(&e))
      shown = shown || shows_quote_of(app, price->quote.symbol);
    else if (!std::holds_alternative<core::events::Tick>(e))
      shown = true;
    const bool orders = std::holds_alternative<core::events::Orders>(e);
    core::apply_event(app.state, std::move(e));
    // Each event's list replaces the state's orders: merged before the next one comes.
    if (orders) sync_order_map(app);
  }
  // A frozen screen must not pass for a live one; said after the last events, which it outlasts.
  if (ended && app.broker && !app.stream_ended) {
    app.stream_ended = true;
    app.show_background(std::string(kStreamEndedMessage));
    debug_log("stream ended\n");
    shown = true;
  }
  return shown;
}

bool take_order_log_failures(App& app) {
  if (!app.order_log_failures) return false;
  bool shown = false;
  using Kind = core::OrderLogFailure::Kind;
  while (auto failure = app.order_log_failures->try_receive()) {
    if (failure->kind == Kind::QueueFull) {
      // The sender words it; the quit's count of versions not written holds them too.
      app.show_background(failure->text);
      debug_log(failure->text + "\n");
      shown = true;
      continue;
    }
    if (failure->kind == Kind::KeptWritten) {
      // The latest word must not stay the failure that these versions outlived.
      debug_log(fmt::format("order logger: {}\n", failure->text));
      app.show_background("Order log: wrote " + core::counted(failure->count, "kept version"));
      shown = true;
      continue;
    }
    // The logger sends one per run of failed writes.
    debug_log(fmt::format("order logger failed: {}\n", failure->text));
    app.show_background((failure->kind == Kind::Unavailable ? "Order log unavailable: " : "Order log write failed: ") +
                        failure->text);
    shown = true;
  }
  return shown;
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

bool keep_selections_valid(App& app) {
  bool changed = app.follow_selected_rows();
  const std::size_t c = app.state.accounts.size();
  if (c >= 1 && app.account_selection > c - 1) {
    app.account_selection = c - 1;
    changed = true;
  }
  return changed;
}

bool update_active_symbol(App& app) {
  auto candidate = app.selected_symbol();
  if (!candidate || candidate == app.active_symbol) return false;
  debug_log(fmt::format("active symbol → {}\n", *candidate));
  if (app.broker) {
    auto broker = app.broker;
    (void)broker->subscribe_quotes({*candidate});
  }
  app.active_symbol = std::move(candidate);
  return true;
}

bool prepare_pass(App& app) {
  bool changed = take_connection_result(app);
  changed = drain_events(app) || changed;
  changed = app.end_account_switch() || changed;
  changed = take_order_log_failures(app) || changed;
  if (order_map_needs_sync(app)) {
    sync_order_map(app);
    changed = true;
  }
  changed = keep_selections_valid(app) || changed;
  changed = update_active_symbol(app) || changed;
  return changed;
}

bool dispatch_input(App& app, const InputEvent& event) {
  const auto* key = std::get_if<KeyEvent>(&event);
  if (key == nullptr) return false;
  // A key pressed at the warning of an unknown outcome shows it was seen.
  app.end_unknown_outcome();
  if (app.mode == Mode::Main) return handle_main_key(app, *key);
  handle_popup_key(app, *key);
  return false;
}

namespace {

// Draws the whole screen into the frame and shows it.
std::expected<void, std::string> present_frame(App& app, Terminal& terminal, LoopFrame& frame, TerminalSize size) {
  if (frame.buffer.width() != size.width || frame.buffer.height() != size.height)
    frame.buffer.resize(size.width, size.height);
  else
    frame.buffer.reset();
  draw_ui(frame.buffer, frame.buffer.area(), app);
  if (auto shown = terminal.present(frame.buffer); !shown) return shown;
  frame.shown = size;
  frame.stale = false;
  return {};
}

std::string keys_dropped_text(std::size_t n) {
  return core::counted(n, "key") + " typed while waiting dropped";
}

// Waits for the call while reading the keys typed meanwhile: d or q ends the
// wait (noted in `ended_by`), every other key is kept in `typed`; a resize,
// read, has the terminal draw its next frame whole.
bool wait_for_call(Terminal& terminal, const BrokerCallArrived& arrived, std::deque<InputEvent>& typed,
                   std::optional<MainAction>& ended_by) {
  while (!arrived(kWaitKeySlice)) {
    // A hang-up or a kill ends the wait as q does.
    if (quit_signal() != 0) {
      ended_by = MainAction::Quit;
      return false;
    }
    while (auto event = terminal.take_pending_event()) {
      const auto* key = std::get_if<KeyEvent>(&*event);
      if (key == nullptr) continue;
      const auto action = main_action_for(*key);
      if (action == MainAction::Disconnect || action == MainAction::Quit) {
        ended_by = action;
        return false;
      }
      typed.push_back(*event);
    }
  }
  return true;
}

// Ends the broker wait of a key once the key is handled: the status line the
// wait took is put back when the outcome went elsewhere; when the call held
// the loop longer than the bound, or d or q ended it, the keys typed
// meanwhile are dropped and the outcome says how many; else they run next.
// The count goes first: a long answer after it is cut at the edge of its
// line, not the count. A wait no key could end (the disconnect's) leaves its
// keys unread: q among them quits (true), and d asks for no more than that
// wait did, unless a connection is under way again.
bool end_broker_wait(App& app, Terminal& terminal, LoopFrame& frame, const BrokerWait& wait,
                     std::chrono::steady_clock::duration held, std::deque<InputEvent>& typed, bool ended) {
  // A wait text left standing would say the terminal still waits.
  if (app.status_message == wait.shown) app.status_message = wait.status_before;
  if (held <= kKeysHeldBound && !ended) {
    frame.typed.insert(frame.typed.end(), typed.begin(), typed.end());
    return false;
  }
  std::size_t dropped = typed.size();
  bool quit = false;
  while (auto event = terminal.take_pending_event()) {
    const auto* key = std::get_if<KeyEvent>(&*event);
    if (key == nullptr) continue;
    const auto action = main_action_for(*key);
    if (action == MainAction::Quit) {
      quit = true;
    } else if (action == MainAction::Disconnect) {
      if (app.broker || app.connecting) frame.typed.push_back(*event);
    } else {
      ++dropped;
    }
  }
  if (quit || dropped == 0) return quit;
  // After a disconnect the order form is gone: its outcome is on the status line.
  std::string& outcome =
      wait.outcome == OutcomeText::OrderForm && !ended ? app.order_form.message : app.status_message;
  outcome = outcome.empty() ? keys_dropped_text(dropped) : fmt::format("{} — {}", keys_dropped_text(dropped), outcome);
  return false;
}

// The disconnect's stop ends every call it left within about a second: a
// warning of an unknown outcome whose call turned out never sent says so.
void settle_left_call(App& app, std::string& warning) {
  auto left = std::exchange(app.left_call_error, nullptr);
  if (!left) return;
  if (auto error = left(kLeftCallWait)) {
    if (auto known = left_call_status(warning, *error)) warning = std::move(*known);
  }
}

// d ended the wait: the disconnect follows at once. A warning of an unknown
// outcome the key left stays, the disconnect beside it.
void disconnect_after_wait(App& app) {
  std::optional<std::string> warning;
  if (app.outcome_unknown) warning = app.status_message;
  app.disconnect();
  if (!warning) return;
  settle_left_call(app, *warning);
  app.status_message = std::move(*warning);
  app.outcome_unknown = true;
  app.show_background("Disconnected");
}

}  // namespace


std::expected<bool, std::string> run_pass(App& app, Terminal& terminal, LoopFrame& frame,
                                          std::chrono::milliseconds wait) {
  if (prepare_pass(app)) {
    frame.stale = true;
  } else if (app.release_memory_when_quiet) {
    app.release_memory_when_quiet = false;
    release_free_memory();
  }
  const auto size = terminal.size();
  if (frame.stale || size.width != frame.shown.width || size.height != frame.shown.height) {
    if (auto shown = present_frame(app, terminal, frame, size); !shown) return std::unexpected(shown.error());
  }
  std::optional<InputEvent> input;
  if (!frame.typed.empty()) {
    input = frame.typed.front();
    frame.typed.pop_front();
  } else {
    auto event = terminal.wait_event(wait);
    if (!event) return std::unexpected(event.error());
    if (!*event) return false;
    input = std::move(**event);
  }

  // The first wait of the key is the one that counts: its time runs from the
  // screen that showed it.
  std::optional<BrokerWait> broker_wait;
  std::chrono::steady_clock::time_point wait_started;
  std::optional<std::string> failure;
  std::deque<InputEvent> typed;
  std::optional<MainAction> ended_by;
  app.broker_wait_hook = [&](const BrokerWait& w) {
    const bool first = !broker_wait;
    if (first) broker_wait = w;
    if (auto shown = present_frame(app, terminal, frame, terminal.size()); !shown && !failure) failure = shown.error();
    if (first) wait_started = frame.clock();
  };
  app.broker_call_waiter = [&](const BrokerCallArrived& arrived) {
    return wait_for_call(terminal, arrived, typed, ended_by);
  };
  bool quit = false;
  {
    // The hooks hold this pass's terminal and frame: gone with the key.
    const struct HookReset {
      App& app;
      ~HookReset() {
        app.broker_wait_hook = nullptr;
        app.broker_call_waiter = nullptr;
      }
    } reset{app};
    quit = dispatch_input(app, *input);
    if (ended_by == MainAction::Quit) {
      if (app.outcome_unknown) app.said_after_quit = app.status_message;
      quit = true;
    } else if (ended_by == MainAction::Disconnect) {
      disconnect_after_wait(app);
    }
  }
  if (failure) return std::unexpected(*failure);
  if (broker_wait && end_broker_wait(app, terminal, frame, *broker_wait, frame.clock() - wait_started, typed,
                                     ended_by.has_value())) {
    // q came during the disconnect d made: what that d left unknown is said after the quit too.
    if (app.outcome_unknown) app.said_after_quit = app.outcome_warning.empty() ? app.status_message : app.outcome_warning;
    quit = true;
  }
  // Whatever came (a key, a resize) may change the screen.
  frame.stale = true;
  return quit;
}

namespace {

// Waits, until kOrderLogQuitWait after the quit began, for every logger of
// the run to write what it holds; standard error says what they left.
void finish_order_log(App& app, std::chrono::steady_clock::time_point quit_began) {
  const auto left = app.order_loggers.finish(quit_began + kOrderLogQuitWait);
  if (left.not_written == 0 && left.being_written == 0) return;
  // Loggers that ended early leave versions too: the text names the wait made, the bound only once reached.
  const auto waited = std::chrono::steady_clock::now() - quit_began;
  const std::string wait_made =
      waited >= kOrderLogQuitWait
          ? fmt::format("{} s", kOrderLogQuitWait.count())
          : fmt::format("{:.1f} s", std::chrono::duration<double>(waited).count());
  // A write still under way may yet go in, so it is not counted as lost.
  std::string under_way;
  if (left.being_written == 1) under_way = ", and 1 was still being written";
  if (left.being_written > 1) under_way = fmt::format(", and {} were still being written", left.being_written);
  core::write_stderr(fmt::format("[orderlog] Quit after waiting {} for the order log: {} not written{}\n", wait_made,
                                 core::counted(left.not_written, "order version"), under_way));
}

// An order whose wait q ended may be working: said where the trader sees it
// once the terminal is back.
void say_after_quit(const App& app) {
  if (app.said_after_quit) core::write_stderr(*app.said_after_quit + "\n");
}

// `quit_began` is when the loop ended: the stream's hand-over at the
// disconnect and the loggers' writes share the quit's one wait from there.
std::expected<void, std::string> run_until_quit(App& app, Terminal& terminal,
                                                std::chrono::steady_clock::time_point& quit_began) {
  LoopFrame frame;
  const auto wait = std::chrono::milliseconds(std::min<std::uint64_t>(app.refresh_ms, 0x7FFFFFFF));
  for (;;) {
    auto quit = run_pass(app, terminal, frame, wait);
    quit_began = std::chrono::steady_clock::now();
    if (quit_signal() != 0) {
      // As at q; after a hang-up the terminal is gone and may fail to draw or restore.
      app.disconnect();
      (void)terminal.restore();
      return {};
    }
    if (!quit) {
      // The run ends as at a quit: the order log gets what the stream
      // delivered, and the wait for the loggers follows.
      app.disconnect();
      (void)terminal.restore();
      return std::unexpected(quit.error());
    }
    if (*quit) {
      // The disconnect logs what the stream had delivered.
      app.disconnect();
      if (app.said_after_quit) settle_left_call(app, *app.said_after_quit);
      return terminal.restore();
    }
  }
}

}  // namespace

std::expected<void, std::string> run_app(App& app, Terminal& terminal) {
  std::chrono::steady_clock::time_point quit_began;
  auto done = run_until_quit(app, terminal, quit_began);
  finish_order_log(app, quit_began);
  say_after_quit(app);
  return done;
}

std::expected<void, std::string> run_app(App& app) {
  auto terminal = open_terminal();
  if (!terminal) return std::unexpected(terminal.error());
  std::expected<void, std::string> done;
  std::chrono::steady_clock::time_point quit_began;
  {
    // Diagnostic lines of any thread would scroll through the display.
    StderrToLog stderr_log;
    done = run_until_quit(app, **terminal, quit_began);
  }
  // After the terminal is back, so that what was not written is seen.
  finish_order_log(app, quit_began);
  say_after_quit(app);
  return done;
}

}  // namespace tui
