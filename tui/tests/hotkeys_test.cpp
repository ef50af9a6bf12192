/*
 * Tests hotkey chords, the table built from configured bindings, and what a hotkey does against a
 * fake broker. The first three tests call parse_chord, chord_matches, find_hotkey and HotkeyTable
 * directly. The HotkeysTest fixture connects a FakeBroker and makes AAPL the active symbol with
 * bid 10.0 and ask 10.2. It also opens a debug log, so each test can run a binding and check three
 * things: the status message, the calls the broker recorded and the log lines. Each broker answer
 * comes from a script on the fake: a queued result is used before the `otherwise` fallback.
 */
#include <cmath>

#include "tui/handlers.h"
#include "tui_fixture.h"

namespace tui {
namespace {

using fakes::PlaceOrderCall;

// Each text maps to the KeyEvent parse_chord must return, or nullopt for a refusal. Case is kept
// ("C" and "c" differ), and "Space" becomes ' '. An unknown modifier word ("Meta") is dropped, but
// an unknown key name ("F5", lowercase "enter"), an empty key after "+", an empty text or "é"
// refuses the whole chord.
TEST(Chords, ParseModifiersAndKeyNames) {
  struct Case {
    const char* text;
    std::optional<KeyEvent> want;
  };
  const Case cases[] = {
      {"Shift+!", KeyEvent::character('!', kShift)},
      {"Alt+1", KeyEvent::character('1', kAlt)},
      {"Ctrl+Shift+x", KeyEvent::character('x', kCtrl | kShift)},
      {"C", KeyEvent::character('C')},
      {"c", KeyEvent::character('c')},
      {"Alt+Enter", KeyEvent::named(KeyCode::Enter, kAlt)},
      {"Esc", KeyEvent::named(KeyCode::Esc)},
      {"Ctrl+Backspace", KeyEvent::named(KeyCode::Backspace, kCtrl)},
      {"Shift+Tab", KeyEvent::named(KeyCode::Tab, kShift)},
      {"Up", KeyEvent::named(KeyCode::Up)},
      {"Space", KeyEvent::character(' ')},
      {"Meta+Ctrl+1", KeyEvent::character('1', kCtrl)},  // an unknown word is left out
      {"Ctrl+", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {"enter", std::nullopt},
      {"F5", std::nullopt},
      {"é", std::nullopt},
  };
  // Streaming the text names the failing case.
  for (const auto& c : cases) EXPECT_EQ(parse_chord(c.text), c.want) << c.text;
}

// The cases fix the matching rule. A chord with Shift accepts a press with or without Shift, but a
// chord without Shift refuses a press that has it. A missing or extra Alt or Ctrl refuses. The
// character must match exactly: "Shift+C" refuses 'c'.
TEST(Chords, ShiftIsOptionalOnThePressAndExtraModifiersRefuse) {
  struct Case {
    const char* chord;
    KeyEvent press;
    bool want;
  };
  const Case cases[] = {
      {"Shift+!", KeyEvent::character('!', kShift), true},
      {"Shift+!", KeyEvent::character('!'), true},
      {"!", KeyEvent::character('!'), true},
      {"!", KeyEvent::character('!', kShift), false},
      {"Alt+1", KeyEvent::character('1', kAlt), true},
      {"Alt+1", KeyEvent::character('1', kAlt | kShift), false},
      {"Alt+1", KeyEvent::character('1'), false},
      {"Shift+C", KeyEvent::character('C'), true},
      {"Shift+C", KeyEvent::character('c'), false},
      {"Ctrl+Shift+x", KeyEvent::character('x', kCtrl), true},
      {"Ctrl+x", KeyEvent::character('x', kCtrl | kAlt), false},
      {"Alt+Up", KeyEvent::named(KeyCode::Up, kAlt), true},
      {"Alt+Up", KeyEvent::named(KeyCode::Down, kAlt), false},
  };
  // parse_chord is dereferenced without a check; every chord in this table parses.
  for (const auto& c : cases)
    EXPECT_EQ(chord_matches(*parse_chord(c.chord), c.press), c.want) << c.chord << " vs " << describe(c.press);

  // "Ctrl+" does not parse, so find_hotkey must skip it rather than match. The two Alt+1 bindings
  // show that the first one in list order wins.
  const std::vector<core::HotkeyBinding> bindings{
      {"Ctrl+", "limit_buy", {}, {}}, {"Alt+1", "first", {}, {}}, {"Alt+1", "second", {}, {}}};
  const auto* found = find_hotkey(bindings, KeyEvent::character('1', kAlt));
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->action, "first");
  EXPECT_EQ(find_hotkey(bindings, KeyEvent::character('2', kAlt)), nullptr);
}

// The table keeps the bindings unchanged and builds one Hotkey per binding in the same order. An
// entry is kept even when its chord fails to parse (chord nullopt) or its action is unknown.
TEST(HotkeyTable, ParsesEachBindingInItsOrderAndKeepsAnUnknownActionsText) {
  struct Case {
    core::HotkeyBinding binding;
    Hotkey want;
  };
  const Case cases[] = {
      {{"Shift+!", "limit_buy", 2.0, 0.05}, {KeyEvent::character('!', kShift), HotkeyAction::LimitBuy, "", 2.0, 0.05}},
      {{"Alt+1", "limit_sell", {}, -0.1}, {KeyEvent::character('1', kAlt), HotkeyAction::LimitSell, "", {}, -0.1}},
      {{"x", "close_position", {}, {}}, {KeyEvent::character('x'), HotkeyAction::ClosePosition, "", {}, {}}},
      {{"Ctrl+", "close_half", 1.0, {}}, {std::nullopt, HotkeyAction::CloseHalf, "", 1.0, {}}},
      // Actions are matched exactly; anything else keeps its text for the message.
      {{"y", "Limit_Buy", 3.0, {}}, {KeyEvent::character('y'), HotkeyAction::Unknown, "Limit_Buy", 3.0, {}}},
      {{"Up", " close_half", {}, {}}, {KeyEvent::named(KeyCode::Up), HotkeyAction::Unknown, " close_half", {}, {}}},
      {{"Esc", "", {}, {}}, {KeyEvent::named(KeyCode::Esc), HotkeyAction::Unknown, "", {}, {}}},
  };
  std::vector<core::HotkeyBinding> bindings;
  for (const auto& c : cases) bindings.push_back(c.binding);
  const HotkeyTable table(bindings);
  EXPECT_EQ(table.bindings(), bindings);
  // The count matches the case count, so no binding was dropped or merged.
  ASSERT_EQ(table.hotkeys().size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(table.hotkeys()[i], cases[i].want) << cases[i].binding.key << " " << cases[i].binding.action;
}

class HotkeysTest : public AppTest {
 protected:
  // The AAPL quote sets every expected price below: buys use the ask 10.2, sells the bid 10.0. The
  // debug log sits in the scratch folder so tests can compare its exact contents.
  void SetUp() override {
    AppTest::SetUp();
    broker_ = connect_fake();
    app_.active_symbol = "AAPL";
    app_.state.quotes["AAPL"] = core::Quote{.bid = 10.0, .ask = 10.2, .last = 10.1, .symbol = "AAPL"};
    open_debug_log((dir_ / "debug.log").string());
  }
  // run calls run_hotkey directly, skipping key matching, so the key text of each binding here
  // does not matter.
  void run(core::HotkeyBinding b) { run_hotkey(app_, b); }
  // Builds the expected call: a DAY limit order on AAPL, with the optional fields after the price
  // left empty.
  static PlaceOrderCall limit(std::string side, double qty, double price) {
    return PlaceOrderCall{"AAPL", std::move(side), "LIMIT", qty, price, std::nullopt, "DAY", std::nullopt, std::nullopt};
  }
  std::shared_ptr<fakes::FakeBroker> broker_;
};

TEST_F(HotkeysTest, LimitOrdersAtTheQuotePlusOffset) {
  broker_->place_order_script.otherwise = std::string("ok-1");
  run({"Shift+@", "limit_buy", 2.0, {}});
  EXPECT_EQ(app_.status_message, "Buy AAPL ×2 @ 10.20 → ok-1");
  run({"Alt+1", "limit_sell", std::nullopt, 0.05});
  EXPECT_EQ(app_.status_message, "Sell AAPL ×1 @ 10.05 → ok-1");
  run({"Alt+2", "limit_buy", 0.5, -0.2});
  EXPECT_EQ(app_.status_message, "Buy AAPL ×0.5 @ 10.00 → ok-1");
  // This queued error is used instead of the `otherwise` "ok-1". The call still goes out and is
  // recorded as the fourth call.
  broker_->place_order_script.queued.push_back(std::unexpected(core::http_error("rejected")));
  run({"k", "limit_sell", 1.5, {}});
  EXPECT_EQ(app_.status_message, "Sell error: " + core::to_text(core::http_error("rejected")));
  const auto calls = broker_->calls_of<PlaceOrderCall>();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0], limit("BUY", 2.0, 10.2));
  EXPECT_EQ(calls[1], limit("SELL", 1.0, 10.05));
  EXPECT_EQ(calls[2].quantity, 0.5);
  // EXPECT_DOUBLE_EQ is needed because 10.2 − 0.2 is not exactly 10.0 in binary floating point.
  EXPECT_DOUBLE_EQ(*calls[2].limit_price, 10.0);
  // The log gets one line per order attempted, the rejected one included. Each line has an ASCII x
  // before the quantity and the price to two decimals.
  EXPECT_EQ(read_file(dir_ / "debug.log"),
            "hotkey limit_buy AAPL x2 @ 10.20\nhotkey limit_sell AAPL x1 @ 10.05\nhotkey limit_buy AAPL x0.5 @ "
            "10.00\nhotkey limit_sell AAPL x1.5 @ 10.00\n");
}

// The wait and the confirmation name the quantity that goes out, a fraction
// as it is, a whole one without decimals.
TEST_F(HotkeysTest, LimitOrderTextsNameTheQuantitySent) {
  broker_->place_order_script.otherwise = std::string("ok");
  std::string waiting;
  app_.broker_wait_hook = [&](const BrokerWait& w) { waiting = w.shown; };
  std::string status_during_call;
  // during_call captures the status while the broker call is in flight. This proves the "Sending…"
  // text is already the status before the call returns.
  broker_->during_call = [&](const fakes::BrokerCall&) { status_during_call = app_.status_message; };
  struct Case {
    core::HotkeyBinding binding;
    double sent;
    std::string waiting;
    std::string confirmed;
  };
  const Case cases[] = {
      {{"Alt+2", "limit_buy", 0.5, {}}, 0.5, "Sending Buy AAPL ×0.5 @ 10.20…", "Buy AAPL ×0.5 @ 10.20 → ok"},
      {{"Alt+3", "limit_sell", 2.25, {}}, 2.25, "Sending Sell AAPL ×2.25 @ 10.00…", "Sell AAPL ×2.25 @ 10.00 → ok"},
      {{"Alt+4", "limit_buy", {}, {}}, 1.0, "Sending Buy AAPL ×1 @ 10.20…", "Buy AAPL ×1 @ 10.20 → ok"},
  };
  for (const auto& c : cases) {
    broker_->clear_calls();
    run(c.binding);
    EXPECT_EQ(waiting, c.waiting);
    EXPECT_EQ(status_during_call, c.waiting);
    EXPECT_EQ(app_.status_message, c.confirmed);
    const auto calls = broker_->calls_of<PlaceOrderCall>();
    ASSERT_EQ(calls.size(), 1u) << c.binding.action;
    EXPECT_EQ(calls[0].quantity, c.sent);
  }
}

// A request that went out unanswered may have been carried out: the status
// says to look before pressing again. Every other error keeps its text.
TEST_F(HotkeysTest, UnansweredRequestsSayTheOutcomeIsUnknown) {
  // The four-share position gives close_half and close_position something to act on.
  app_.state.positions = {make_position("AAPL", 4, "U1")};
  // no_answer marks a request that went out but got no reply.
  const core::CoreError silent = core::no_answer("error sending request for url (x): Operation timed out");
  struct Case {
    core::HotkeyBinding binding;
    std::string status;
  };
  const Case cases[] = {
      {{"k", "limit_buy", 1.0, {}}, "Buy AAPL: no answer from the platform — the order may be working; check Orders"},
      {{"k", "limit_sell", 1.0, {}}, "Sell AAPL: no answer from the platform — the order may be working; check Orders"},
      {{"k", "close_half", {}, {}}, "Close ½ AAPL: no answer from the platform — the order may be working; check Orders"},
      {{"k", "close_position", {}, {}},
       "Close AAPL: no answer from the platform — the position may be closing; check Orders"},
  };
  // close_half goes out through place_order and close_position through close_position, so both
  // scripts are loaded each round. They are cleared afterwards so no leftover result feeds the
  // next case.
  for (const auto& c : cases) {
    broker_->place_order_script.queued.push_back(std::unexpected(silent));
    broker_->close_position_script.queued.push_back(std::unexpected(silent));
    run(c.binding);
    EXPECT_EQ(app_.status_message, c.status) << c.binding.action;
    broker_->place_order_script.queued.clear();
    broker_->close_position_script.queued.clear();
  }
  // An answer that came, or a request that never went out, keeps its error.
  const core::CoreError unsent = core::http_error("error sending request for url (x): Couldn't connect to server");
  broker_->place_order_script.queued.push_back(std::unexpected(unsent));
  run({"k", "limit_buy", 1.0, {}});
  EXPECT_EQ(app_.status_message, "Buy error: " + core::to_text(unsent));
  broker_->close_position_script.queued.push_back(std::unexpected(unsent));
  run({"k", "close_position", {}, {}});
  EXPECT_EQ(app_.status_message, "Close error: " + core::to_text(unsent));
}

// An order the disconnect kept from going out is known not to be working.
TEST_F(HotkeysTest, AnOrderNeverSentSaysSo) {
  app_.state.positions = {make_position("AAPL", 4, "U1")};
  // not_sent marks an order that never left, so no "check Orders" warning is given.
  const core::CoreError unsent = core::not_sent("the disconnect ended its pre-check");
  const std::pair<core::HotkeyBinding, std::string> cases[] = {
      {{"k", "limit_buy", 1.0, {}}, "Buy AAPL: not sent — the disconnect ended its pre-check"},
      {{"k", "limit_sell", 1.0, {}}, "Sell AAPL: not sent — the disconnect ended its pre-check"},
      {{"k", "close_half", {}, {}}, "Close ½ AAPL: not sent — the disconnect ended its pre-check"},
  };
  for (const auto& [binding, status] : cases) {
    broker_->place_order_script.queued.push_back(std::unexpected(unsent));
    run(binding);
    EXPECT_EQ(app_.status_message, status) << binding.action;
    // outcome_unknown stays false because the order is known not to be working.
    EXPECT_FALSE(app_.outcome_unknown) << binding.action;
    broker_->place_order_script.queued.clear();
  }
}

// Every refusal happens before any broker call. A missing active symbol is reported even for the
// unknown action "bogus", so the symbol is checked before the action name. "BARE" has a quote with
// no prices, and that counts as no quote.
TEST_F(HotkeysTest, RefusalsSendNothing) {
  app_.state.quotes["BARE"] = core::Quote{.symbol = "BARE"};
  struct Case {
    std::optional<std::string> symbol;
    core::HotkeyBinding binding;
    std::string status;
  };
  const Case cases[] = {
      {std::nullopt, {"k", "limit_buy", {}, {}}, "No active symbol — navigate to a position or order first"},
      {std::nullopt, {"k", "bogus", {}, {}}, "No active symbol — navigate to a position or order first"},
      {"NOQ", {"k", "limit_buy", {}, {}}, "No quote for NOQ — press r"},
      {"BARE", {"k", "limit_sell", {}, {}}, "No quote for BARE — press r"},
      {"AAPL", {"k", "close_position", {}, {}}, "No open position in AAPL"},
      {"AAPL", {"k", "flatten", {}, {}}, "Unknown hotkey action: flatten"},
  };
  for (const auto& c : cases) {
    app_.active_symbol = c.symbol;
    run(c.binding);
    EXPECT_EQ(app_.status_message, c.status);
  }
  // The log stays empty: it is written only when an order or close is attempted.
  EXPECT_TRUE(broker_->calls().empty());
  EXPECT_EQ(read_file(dir_ / "debug.log"), "");
}

// The screen could not show what any of them did; those priced from the
// frozen quote say so.
TEST_F(HotkeysTest, EndedStreamRefusesEveryAction) {
  // With the stream ended every action refuses. The three priced actions name the missing live
  // quote; close_position, which needs no quote, says the close was not sent.
  app_.stream_ended = true;
  app_.state.positions = {make_position("AAPL", 4, "U1")};
  const std::string no_quote = "Stream ended — no live quote for AAPL; press d, then c to reconnect";
  struct Case {
    const char* action;
    std::string status;
  };
  const Case cases[] = {{"limit_buy", no_quote},
                        {"limit_sell", no_quote},
                        {"close_half", no_quote},
                        {"close_position", "Stream ended — Close AAPL not sent; press d, then c to reconnect"}};
  for (const auto& c : cases) {
    app_.status_message.clear();
    run({"k", c.action, 1.0, {}});
    EXPECT_EQ(app_.status_message, c.status) << c.action;
  }
  EXPECT_TRUE(broker_->calls().empty());
  EXPECT_EQ(read_file(dir_ / "debug.log"), "");
}

// The first AAPL position in list order is used: the one keyed "PK", not the later U2 one. The
// close sends that position's code with the symbol.
TEST_F(HotkeysTest, ClosePositionUsesTheFirstPositionOfTheSymbol) {
  auto keyed = make_position("AAPL", 5);
  keyed.positionKey = core::PositionKey{.positionCode = "PK"};
  app_.state.positions = {make_position("MSFT", 1, "U0"), keyed, make_position("AAPL", 9, "U2")};
  run({"Shift+X", "close_position", {}, {}});
  EXPECT_EQ(app_.status_message, "Closing AAPL");
  // A failing close is still sent and logged; only the status changes.
  broker_->close_position_script.queued.push_back(std::unexpected(core::config_error("x")));
  run({"Shift+X", "close_position", {}, {}});
  EXPECT_EQ(app_.status_message, "Close error: " + core::to_text(core::config_error("x")));
  EXPECT_EQ(broker_->calls_of<fakes::ClosePositionCall>(),
            (std::vector<fakes::ClosePositionCall>{{"PK", "AAPL"}, {"PK", "AAPL"}}));
  EXPECT_EQ(read_file(dir_ / "debug.log"), "hotkey close_position AAPL\nhotkey close_position AAPL\n");
}

// Close-half trades against the position's sign: a short buys at the ask, a long sells at the bid.
// The quantity is half the size, raised to 1 but capped at the size. For example, 1.5 halves to
// 0.75 and is raised to 1, while 0.5 halves to 0.25 and is capped at 0.5. A zero, NaN or missing
// quantity refuses.
TEST_F(HotkeysTest, CloseHalfHalvesTowardsFlatAndRefusesWithoutAPosition) {
  broker_->place_order_script.otherwise = std::string("ok");
  struct Case {
    std::optional<double> quantity;  // absent: no position at all
    std::optional<PlaceOrderCall> sent;
    std::string status;
  };
  const Case cases[] = {
      // The confirmation names the quantity that went out.
      {-5.0, limit("BUY", 2.5, 10.2), "Close ½ AAPL ×2.5 @ 10.20 → ok"},
      {25.0, limit("SELL", 12.5, 10.0), "Close ½ AAPL ×12.5 @ 10.00 → ok"},
      {3.0, limit("SELL", 1.5, 10.0), "Close ½ AAPL ×1.5 @ 10.00 → ok"},
      {-4.0, limit("BUY", 2.0, 10.2), "Close ½ AAPL ×2 @ 10.20 → ok"},
      {1.0, limit("SELL", 1.0, 10.0), "Close ½ AAPL ×1 @ 10.00 → ok"},
      // At least one share, but never more than the position: no short opened.
      {1.5, limit("SELL", 1.0, 10.0), "Close ½ AAPL ×1 @ 10.00 → ok"},
      {0.5, limit("SELL", 0.5, 10.0), "Close ½ AAPL ×0.5 @ 10.00 → ok"},
      {-0.5, limit("BUY", 0.5, 10.2), "Close ½ AAPL ×0.5 @ 10.20 → ok"},
      {0.4, limit("SELL", 0.4, 10.0), "Close ½ AAPL ×0.4 @ 10.00 → ok"},
      // Nothing to halve: never open a position the trader did not have.
      {std::nullopt, std::nullopt, "No open position in AAPL"},
      {0.0, std::nullopt, "No open position in AAPL"},
      {std::nan(""), std::nullopt, "No open position in AAPL"},
  };
  for (const auto& c : cases) {
    broker_->clear_calls();
    app_.state.positions.clear();
    if (c.quantity) app_.state.positions.push_back(make_position("AAPL", *c.quantity));
    // If the binding's quantity of 7 and offset of 1.0 were used, every expected call would
    // differ.
    run({"Shift+C", "close_half", 7.0, 1.0});  // quantity and offset are not used
    EXPECT_EQ(app_.status_message, c.status);
    const auto calls = broker_->calls_of<PlaceOrderCall>();
    if (c.sent) {
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0], *c.sent);
    } else {
      EXPECT_TRUE(broker_->calls().empty());
    }
  }
  // A position with no quantity at all is flat too.
  broker_->clear_calls();
  auto unknown = make_position("AAPL", 0);
  // A position whose quantity is reset counts as no position.
  unknown.quantity.reset();
  app_.state.positions = {unknown};
  run({"Shift+C", "close_half", {}, {}});
  EXPECT_EQ(app_.status_message, "No open position in AAPL");
  EXPECT_TRUE(broker_->calls().empty());

  app_.state.positions = {make_position("AAPL", 4)};
  // With a position but no quote, the quote refusal is given.
  app_.state.quotes.clear();
  run({"Shift+C", "close_half", {}, {}});
  EXPECT_EQ(app_.status_message, "No quote for AAPL — press r");
}

TEST_F(HotkeysTest, MainKeysGoToTheHotkeysOnlyWhenNoFixedKeyMatches) {
  broker_->place_order_script.otherwise = std::string("ok");
  // 'x' and Up reach fixed keys first, so their bindings never fire. '!' without Shift still
  // matches "Shift+!".
  app_.config.hotkeys = {{"x", "limit_buy", {}, {}}, {"Up", "limit_buy", {}, {}}, {"Shift+!", "limit_buy", 3.0, {}}};
  handle_main_key(app_, KeyEvent::character('x'));
  handle_main_key(app_, KeyEvent::named(KeyCode::Up));
  EXPECT_TRUE(broker_->calls_of<PlaceOrderCall>().empty());
  handle_main_key(app_, KeyEvent::character('!'));
  EXPECT_EQ(app_.status_message, "Buy AAPL ×3 @ 10.20 → ok");
  app_.status_message.clear();
  handle_main_key(app_, KeyEvent::named(KeyCode::Home));
  // Neither press sends an order; Alt+! is refused because Alt is an extra modifier. The status
  // stays empty.
  handle_main_key(app_, KeyEvent::character('!', kAlt));
  EXPECT_EQ(app_.status_message, "");
  EXPECT_EQ(broker_->calls_of<PlaceOrderCall>().size(), 1u);
}

// The key handler keeps the bindings parsed; whatever changes the
// configuration's list (any field of a binding) takes effect on the next press.
TEST_F(HotkeysTest, ChangedBindingsTakeEffectOnTheNextPress) {
  broker_->place_order_script.otherwise = std::string("ok");
  app_.config.hotkeys = {{"Shift+!", "limit_buy", 3.0, {}}};
  handle_main_key(app_, KeyEvent::character('!'));
  EXPECT_EQ(app_.status_message, "Buy AAPL ×3 @ 10.20 → ok");
  // A change to a binding's action, quantity or key takes effect on the very next press.
  app_.config.hotkeys[0].action = "limit_sell";
  handle_main_key(app_, KeyEvent::character('!'));
  EXPECT_EQ(app_.status_message, "Sell AAPL ×3 @ 10.00 → ok");
  app_.config.hotkeys[0].quantity = 5.0;
  handle_main_key(app_, KeyEvent::character('!'));
  EXPECT_EQ(app_.status_message, "Sell AAPL ×5 @ 10.00 → ok");
  app_.config.hotkeys[0].action = "flatten";
  handle_main_key(app_, KeyEvent::character('!'));
  EXPECT_EQ(app_.status_message, "Unknown hotkey action: flatten");
  // After the rekey, '!' matches no binding and leaves the status empty.
  app_.config.hotkeys[0].key = "Shift+@";
  app_.status_message.clear();
  handle_main_key(app_, KeyEvent::character('!'));
  EXPECT_EQ(app_.status_message, "");
  // The appended binding now matches '!'.
  app_.config.hotkeys.push_back({"Shift+!", "limit_buy", 1.0, {}});
  handle_main_key(app_, KeyEvent::character('!'));
  EXPECT_EQ(app_.status_message, "Buy AAPL ×1 @ 10.20 → ok");
  // The flatten press and the unmatched press sent nothing, so only four orders went out.
  EXPECT_EQ(broker_->calls_of<PlaceOrderCall>().size(), 4u);
}

}  // namespace
}  // namespace tui
