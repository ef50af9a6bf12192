/*
 * Drives the popups' key handling through handle_popup_key and checks the resulting form fields,
 * mode, status text and the calls recorded by a fake broker. That broker answers from scripts:
 * queued results are used first, then the "otherwise" result. The order entry tests cover field
 * editing, the focus cycle, quote subscription and the checks made before sending. They also cover
 * the price suggested from a quote, which follows the symbol and the side until the trader types
 * over it. Further tests pin the strict parsing of decimals and client ids, and account switching
 * with live accounts blocked unless allowed. The configuration tests cover the per-broker focus
 * order, editing, and saving to the credential store and the config file.
 */
#include "core/config.h"
#include "tui/handlers.h"
#include "tui_fixture.h"

namespace tui {
namespace {

using fakes::PlaceOrderCall;

class PopupTest : public AppTest {
 protected:
  // The same entry point serves every popup, so each test first picks the popup by setting
  // app_.mode.
  void key(KeyEvent k) { handle_popup_key(app_, k); }
  void type(std::string_view text) {
    // Each byte becomes its own character event, which suits ASCII text. A non-ASCII character is
    // sent as a single code point with key() instead.
    for (unsigned char c : text) key(KeyEvent::character(c));
  }
  void named(KeyCode k, std::uint8_t mods = 0) { key(KeyEvent::named(k, mods)); }
};

TEST_F(PopupTest, OrderEntryEditsFieldsByFocus) {
  auto broker = connect_fake();
  app_.mode = Mode::OrderEntry;
  // The symbol is upper-cased and keeps the space. Two Backspaces then take "AAPL X" back to
  // "AAPL".
  type("aapl x");
  EXPECT_EQ(app_.order_form.symbol, "AAPL X");
  named(KeyCode::Backspace);
  named(KeyCode::Backspace);
  named(KeyCode::Tab);
  // Leaving the symbol field with Tab subscribes to quotes for the symbol just typed.
  EXPECT_EQ(broker->calls_of<fakes::SubscribeQuotesCall>(), (std::vector<fakes::SubscribeQuotesCall>{{{"AAPL"}}}));
  type("1a .5 ");
  EXPECT_EQ(app_.order_form.quantity, "1.5");
  named(KeyCode::Tab);
  type("2x.25");
  EXPECT_EQ(app_.order_form.price, "2.25");
  named(KeyCode::Tab);
  EXPECT_EQ(app_.order_form.focus, OrderField::Side);
  // On Side, Space switches Buy to Sell, while "b" and Backspace leave it alone.
  type(" ");
  EXPECT_EQ(app_.order_form.side, Side::Sell);
  type("b");
  named(KeyCode::Backspace);
  EXPECT_EQ(app_.order_form.side, Side::Sell);
  named(KeyCode::Tab);
  // Each option pair has two values, so Right and Left both switch it: Market here and Gtc below.
  named(KeyCode::Right);
  EXPECT_EQ(app_.order_form.order_type, OrderType::Market);
  named(KeyCode::Tab);
  named(KeyCode::Left);
  EXPECT_EQ(app_.order_form.time_in_force, TimeInForce::Gtc);
  // Tab on the last field, time in force, wraps to Symbol, and Shift+Tab wraps back the other way.
  named(KeyCode::Tab);
  EXPECT_EQ(app_.order_form.focus, OrderField::Symbol);
  named(KeyCode::Left);  // nothing to toggle on a text
  EXPECT_EQ(app_.order_form.symbol, "AAPL");
  named(KeyCode::Tab, kShift);
  EXPECT_EQ(app_.order_form.focus, OrderField::TimeInForce);
  app_.order_form.focus = OrderField::Symbol;
  app_.order_form.symbol.clear();
  broker->clear_calls();
  named(KeyCode::Tab);  // an empty symbol subscribes nothing
  EXPECT_TRUE(broker->calls().empty());
  // Esc closes the popup but keeps what was typed in the form.
  named(KeyCode::Esc);
  EXPECT_EQ(app_.mode, Mode::Main);
  EXPECT_EQ(app_.order_form.quantity, "1.5");
}

TEST_F(PopupTest, OrderEntryFillsThePriceFromTheQuote) {
  connect_fake();
  app_.mode = Mode::OrderEntry;
  app_.state.quotes["MSFT"] = core::Quote{.bid = 99.5, .ask = 100.25, .symbol = "MSFT"};
  type("msft");
  // Typing a quoted symbol fills the price with its ask, because a new form is a buy.
  EXPECT_EQ(app_.order_form.price, "100.25");
  app_.order_form.focus = OrderField::Price;
  for (int i = 0; i < 6; ++i) named(KeyCode::Backspace);
  EXPECT_EQ(app_.order_form.price, "100.25");  // deleting the last character brings it back
  app_.order_form.focus = OrderField::Side;
  app_.order_form.price.clear();
  type(" ");
  // With the side switched to Sell, the empty price is filled from the bid and printed with two
  // decimals: 99.5 becomes "99.50".
  EXPECT_EQ(app_.order_form.price, "99.50");
}

TEST_F(PopupTest, APriceFromTheQuoteGivesWayToTheFirstCharacterTyped) {
  auto broker = connect_fake();
  app_.state.quotes["AAPL"] = core::Quote{.bid = 191.10, .ask = 191.20, .symbol = "AAPL"};
  const auto backspaces = [](std::size_t n) { return std::string(n, '\b'); };
  struct Case {
    std::string keys;  // pressed with the focus on the price
    std::string_view price;
  };
  // One Backspace on the price the form opened with makes it the trader's to edit, as "\b5" giving
  // "191.25" shows. Once the field has been emptied and refilled, further Backspaces keep it a
  // suggestion. With 7 presses, 6 empty it and refill "191.20", the 7th leaves "191.2", and "1"
  // still replaces the whole value.
  const Case cases[] = {
      {"190", "190"},
      {backspaces(6) + "190", "190"},   // cleared: the quote's price comes back, and gives way again
      {backspaces(7) + "190", "190"},   // Backspace held past the refill shortens a suggestion
      {backspaces(9) + "190", "190"},
      {backspaces(10) + "190", "190"},
      {backspaces(12), "191.20"},       // emptied once more, it comes back once more
      {backspaces(7) + "x\t\x01" "190", "190"},  // a refused key or a move of the focus keeps it a suggestion
      {backspaces(6) + "190\b5", "195"},  // what was typed over it is edited as typed
      {"\b5", "191.25"},               // Backspace edits it, and what follows is appended
      {"x.5", ".5"},                    // a refused character changes nothing
      {"12\b3", "13"},                 // a typed price is edited as typed
      {"12\b\b", "191.20"},           // and brings the quote's price back once empty
      {"12\b\b7", "7"},
      {"12\b\b\b7", "7"},
      {"\t\x01" "9", "9"},            // moving the focus keeps it a suggestion
  };
  for (const auto& c : cases) {
    app_.mode = Mode::Main;
    app_.active_symbol = "AAPL";
    app_.open_order_entry(Side::Buy);
    // Every case opens a fresh buy form on AAPL, whose price starts as the ask. The focus starts
    // one Tab before Price.
    ASSERT_EQ(app_.order_form.price, "191.20");
    named(KeyCode::Tab);
    ASSERT_EQ(app_.order_form.focus, OrderField::Price);
    // In the key strings, "\b" stands for Backspace, "\t" for Tab and "\x01" for Shift+Tab. Any
    // other byte is a typed character.
    for (unsigned char ch : c.keys) {
      if (ch == '\b') named(KeyCode::Backspace);
      else if (ch == '\t') named(KeyCode::Tab);
      else if (ch == '\x01') named(KeyCode::Tab, kShift);
      else key(KeyEvent::character(ch));
    }
    std::string shown;
    // The same keys are spelled out readably so that a failure shows what was pressed.
    for (char ch : c.keys) shown += ch == '\b' ? "<BS>" : ch == '\t' ? "<Tab>" : ch == '\x01' ? "<S-Tab>" : std::string(1, ch);
    EXPECT_EQ(app_.order_form.price, c.price) << "keys: " << shown;
  }

  // What goes out is what the trader typed over the quote, however long Backspace was held.
  for (int held : {6, 7, 9, 10}) {
    app_.mode = Mode::Main;
    app_.open_order_entry(Side::Buy);
    // The focus starts on the quantity, so "10" goes there before the Tab to the price.
    type("10");
    named(KeyCode::Tab);
    for (int i = 0; i < held; ++i) named(KeyCode::Backspace);
    type("190");
    broker->clear_calls();
    named(KeyCode::Enter);
    // The quantity and price are sent as numbers, with the form's defaults of BUY, LIMIT and DAY.
    EXPECT_EQ(broker->calls_of<PlaceOrderCall>(),
              (std::vector<PlaceOrderCall>{{.symbol = "AAPL", .side = "BUY", .order_type = "LIMIT", .quantity = 10,
                                            .limit_price = 190.0, .time_in_force = "DAY"}}))
        << held << " Backspaces";
  }
}

TEST_F(PopupTest, APriceFromTheQuoteFollowsTheSymbolAndATypedOneStays) {
  connect_fake();
  app_.state.quotes["AAPL"] = core::Quote{.bid = 190.15, .ask = 190.20, .symbol = "AAPL"};
  app_.state.quotes["TSLA"] = core::Quote{.bid = 248.05, .ask = 248.30, .symbol = "TSLA"};
  app_.state.quotes["IBM"] = core::Quote{.last = 150.00, .symbol = "IBM"};
  // A sell form opens with the bid, 190.15. One Shift+Tab from the quantity reaches the symbol.
  auto open_sell_on_symbol = [&] {
    app_.mode = Mode::Main;
    app_.active_symbol = "AAPL";
    app_.open_order_entry(Side::Sell);
    ASSERT_EQ(app_.order_form.price, "190.15");
    named(KeyCode::Tab, kShift);
    ASSERT_EQ(app_.order_form.focus, OrderField::Symbol);
  };
  auto erase_symbol = [&] {
    // Four presses clear any of the four-letter or shorter symbols used here, so the symbol is
    // empty before the next one is typed.
    for (int i = 0; i < 4; ++i) named(KeyCode::Backspace);
  };

  // The bid of the new symbol for a sell; its last without a bid.
  open_sell_on_symbol();
  erase_symbol();
  type("tsla");
  EXPECT_EQ(app_.order_form.price, "248.05");
  erase_symbol();
  type("ibm");
  // IBM has no bid, so the sell falls back to its last price.
  EXPECT_EQ(app_.order_form.price, "150.00");

  // A symbol without a quote empties it, and one typed on top fills it again.
  open_sell_on_symbol();
  type("X");
  EXPECT_EQ(app_.order_form.symbol, "AAPLX");
  // "AAPLX" has no quote, so the suggestion is cleared, and Backspace back to "AAPL" fills the bid
  // again.
  EXPECT_EQ(app_.order_form.price, "");
  named(KeyCode::Backspace);
  EXPECT_EQ(app_.order_form.price, "190.15");

  // Still the quote's after following the symbol: the first digit replaces it.
  open_sell_on_symbol();
  erase_symbol();
  type("tsla");
  named(KeyCode::Tab);
  // Two Tabs lead from Symbol to Price.
  named(KeyCode::Tab);
  type("250");
  EXPECT_EQ(app_.order_form.price, "250");

  // A price the trader typed stays whatever the symbol.
  open_sell_on_symbol();
  named(KeyCode::Tab);
  named(KeyCode::Tab);
  type("191");
  named(KeyCode::Tab, kShift);
  named(KeyCode::Tab, kShift);
  erase_symbol();
  type("tsla");
  EXPECT_EQ(app_.order_form.price, "191");
  // Also when the trader edited the quote's price rather than replacing it.
  open_sell_on_symbol();
  named(KeyCode::Tab);
  named(KeyCode::Tab);
  // One Backspace on the opening suggestion gives "190.1" and makes it the trader's, so it
  // survives the symbol change.
  named(KeyCode::Backspace);
  named(KeyCode::Tab, kShift);
  named(KeyCode::Tab, kShift);
  erase_symbol();
  type("tsla");
  EXPECT_EQ(app_.order_form.price, "190.1");
  // But not when Backspace went on past the refill: that is still the quote's.
  open_sell_on_symbol();
  named(KeyCode::Tab);
  named(KeyCode::Tab);
  // Six presses empty the field and bring back "190.15", and the seventh shortens that refill. The
  // value is still treated as the quote's, so TSLA's bid replaces it.
  for (int i = 0; i < 7; ++i) named(KeyCode::Backspace);
  ASSERT_EQ(app_.order_form.price, "190.1");
  named(KeyCode::Tab, kShift);
  named(KeyCode::Tab, kShift);
  erase_symbol();
  type("tsla");
  EXPECT_EQ(app_.order_form.price, "248.05");
}

// While the price is the quote's suggestion, a Side toggle brings the
// suggestion of the new side: the ask for a buy, the bid for a sell (the last
// without one). A price the trader typed stays.
TEST_F(PopupTest, APriceFromTheQuoteFollowsTheSide) {
  auto broker = connect_fake();
  // Every order is answered "ok", so the Enter below succeeds.
  broker->place_order_script.otherwise = std::string("ok");
  app_.state.quotes["AAPL"] = core::Quote{.bid = 190.15, .ask = 190.20, .symbol = "AAPL"};
  app_.state.quotes["IBM"] = core::Quote{.ask = 151.00, .last = 150.00, .symbol = "IBM"};
  auto open_on_side = [&](const char* symbol, Side side) {
    app_.mode = Mode::Main;
    app_.active_symbol = symbol;
    app_.open_order_entry(side);
    // The focus is put on Side directly, so Space and Left switch the side.
    app_.order_form.focus = OrderField::Side;
  };
  struct Case {
    const char* symbol;
    Side opened;
    std::string typed;  // into the price before the toggles
    std::vector<KeyEvent> toggles;
    std::string price;
  };
  const auto space = KeyEvent::character(' ');
  const auto left = KeyEvent::named(KeyCode::Left);
  const Case cases[] = {
      {"AAPL", Side::Buy, "", {space}, "190.15"},
      {"AAPL", Side::Buy, "", {left}, "190.15"},
      {"AAPL", Side::Sell, "", {space}, "190.20"},
      {"AAPL", Side::Buy, "", {space, space}, "190.20"},
      {"IBM", Side::Buy, "", {space}, "150.00"},
      {"AAPL", Side::Buy, "191", {space}, "191"},
  };
  for (const auto& c : cases) {
    open_on_side(c.symbol, c.opened);
    if (!c.typed.empty()) {
      app_.order_form.focus = OrderField::Price;
      type(c.typed);
      app_.order_form.focus = OrderField::Side;
    }
    for (const auto& k : c.toggles) key(k);
    EXPECT_EQ(app_.order_form.price, c.price) << c.symbol << " " << c.toggles.size() << " toggles";
  }

  // Still the quote's after following the side: the first digit replaces it,
  // and a sell goes out at the bid it shows.
  open_on_side("AAPL", Side::Buy);
  app_.order_form.quantity = "1";
  // Space switches the side to Sell, and the price follows to the bid, 190.15, which is what goes
  // out below.
  type(" ");
  broker->clear_calls();
  named(KeyCode::Enter);
  EXPECT_EQ(broker->calls_of<PlaceOrderCall>(),
            (std::vector<PlaceOrderCall>{{.symbol = "AAPL", .side = "SELL", .order_type = "LIMIT", .quantity = 1,
                                          .limit_price = 190.15, .time_in_force = "DAY"}}));
  open_on_side("AAPL", Side::Buy);
  type(" ");
  app_.order_form.focus = OrderField::Price;
  type("189");
  EXPECT_EQ(app_.order_form.price, "189");
}

TEST_F(PopupTest, OrderEntrySendChecksFieldsInOrder) {
  app_.mode = Mode::OrderEntry;
  // With no broker connected, Enter only sets a message.
  named(KeyCode::Enter);
  EXPECT_EQ(app_.order_form.message, "Not connected");
  auto broker = connect_fake();
  struct Case {
    std::string symbol, quantity, price;
    OrderType type;
    std::string message;
  };
  // Each case fails on its first bad field, checked in the order symbol, quantity, price. A symbol
  // of only blanks counts as empty, and a limit price must be a positive finite number.
  const Case cases[] = {
      {"  ", "1", "1", OrderType::Limit, "Enter symbol"},
      {"A", "", "1", OrderType::Limit, "Enter valid quantity"},
      {"A", ".", "1", OrderType::Limit, "Enter valid quantity"},
      {"A", "0", "1", OrderType::Limit, "Enter valid quantity"},
      {"A", "1..2", "1", OrderType::Limit, "Enter valid quantity"},
      {"A", "1", "", OrderType::Limit, "Enter valid price"},
      {"A", "1", "0.00", OrderType::Limit, "Enter valid price"},
      {"A", "1", "-1.00", OrderType::Limit, "Enter valid price"},
      {"A", "1", "nan", OrderType::Limit, "Enter valid price"},
      {"A", "1", "inf", OrderType::Limit, "Enter valid price"},
  };
  for (const auto& c : cases) {
    app_.order_form = OrderEntryForm{.symbol = c.symbol, .quantity = c.quantity, .price = c.price, .order_type = c.type};
    named(KeyCode::Enter);
    EXPECT_EQ(app_.order_form.message, c.message) << c.symbol << "/" << c.quantity << "/" << c.price;
  }
  // No rejected form ever reaches the broker.
  EXPECT_TRUE(broker->calls().empty());

  broker->place_order_script.otherwise = std::string("{\"orderId\":1}");
  // A market order ignores the price "x". " spy " is trimmed and upper-cased to "SPY", and "1."
  // parses as 1.0.
  app_.order_form = OrderEntryForm{.symbol = " spy ", .quantity = "1.", .price = "x", .side = Side::Sell,
                                   .order_type = OrderType::Market, .time_in_force = TimeInForce::Gtc};
  named(KeyCode::Enter);
  EXPECT_EQ(app_.order_form.message, "Sent: {\"orderId\":1}");
  // The popup stays open after sending, so Enter sends the same market order again.
  named(KeyCode::Enter);  // the same order again
  app_.order_form.order_type = OrderType::Limit;
  app_.order_form.price = ".5";
  // The queued error is used before the "otherwise" answer, so this third send fails and the
  // error's text becomes the message.
  broker->place_order_script.queued.push_back(std::unexpected(core::http_error("closed market")));
  named(KeyCode::Enter);
  EXPECT_EQ(app_.order_form.message, "Error: " + core::to_text(core::http_error("closed market")));
  // An order that went out unanswered may be working.
  broker->place_order_script.queued.push_back(std::unexpected(core::no_answer("timed out")));
  named(KeyCode::Enter);
  EXPECT_EQ(app_.order_form.message, "Sell SPY: no answer from the platform — the order may be working; check Orders");
  // The fields are positional here, starting with symbol, side, type, quantity and limit price. A
  // market order carries no limit price.
  const PlaceOrderCall market{"SPY", "SELL", "MARKET", 1.0, std::nullopt, std::nullopt, "GTC", std::nullopt, std::nullopt};
  const PlaceOrderCall limit{"SPY", "SELL", "LIMIT", 1.0, 0.5, std::nullopt, "GTC", std::nullopt, std::nullopt};
  // Failed sends and unanswered sends are still recorded as calls: two market orders, then two
  // limits.
  EXPECT_EQ(broker->calls_of<PlaceOrderCall>(), (std::vector<PlaceOrderCall>{market, market, limit, limit}));
  EXPECT_EQ(app_.mode, Mode::OrderEntry);
}

TEST(StrictNumbers, DecimalsClientIdsAndUpperCase) {
  // A trailing dot, blanks around the number and leading zeros are accepted.
  EXPECT_EQ(parse_decimal("1."), 1.0);
  EXPECT_EQ(parse_decimal(" .5 "), 0.5);
  EXPECT_EQ(parse_decimal("007.250"), 7.25);
  // Anything else is refused: a sign, an exponent, hex, inner blanks, nan, inf, or more than one
  // dot.
  for (const char* bad : {"", ".", "1.2.3", "1e5", "+1", "-1", "0x10", "1 2", "nan", "inf"})
    EXPECT_EQ(parse_decimal(bad), std::nullopt) << bad;
  EXPECT_EQ(parse_decimal(std::string(400, '9')), std::nullopt);  // beyond a double

  // Client ids accept an optional sign and the full 32-bit range. Values one past either end,
  // blanks and decimals are refused.
  EXPECT_EQ(parse_client_id("-7"), -7);
  EXPECT_EQ(parse_client_id("+12"), 12);
  EXPECT_EQ(parse_client_id("2147483647"), 2147483647);
  EXPECT_EQ(parse_client_id("-2147483648"), INT32_MIN);
  for (const char* bad : {"", "-", "2147483648", "99999999999", "1a", " 1", "1.0"})
    EXPECT_EQ(parse_client_id(bad), std::nullopt) << bad;
}

TEST_F(PopupTest, AccountSwitchMovesChecksLiveAndSwitches) {
  // The debug log captures the order history failure that is checked below.
  open_debug_log((dir_ / "debug.log").string());
  app_.mode = Mode::AccountSwitch;
  named(KeyCode::Down);  // no accounts
  EXPECT_EQ(app_.account_selection, 0u);
  app_.state.accounts = {make_account("P1"), make_account("L1", std::nullopt), make_account("P2")};
  // With no accounts, Down leaves the selection at 0. With three accounts, Up from 0 wraps to the
  // last one, and "j" moves down, wrapping 2 to 0 and then 0 to 1.
  named(KeyCode::Up);
  EXPECT_EQ(app_.account_selection, 2u);
  key(KeyEvent::character('j'));
  EXPECT_EQ(app_.account_selection, 0u);
  key(KeyEvent::character('j'));
  named(KeyCode::Enter);  // no broker: nothing, the popup stays
  EXPECT_EQ(app_.mode, Mode::AccountSwitch);

  auto broker = connect_fake();
  app_.order_map.insert_or_assign("k", make_order("k", "A", "t"));
  named(KeyCode::Enter);
  // L1 is live and allow_live is off, so the switch is refused before any broker call and the
  // popup stays open.
  EXPECT_EQ(app_.status_message, "Blocked: L1 is a live account (enable allow_live to trade live)");
  EXPECT_EQ(app_.mode, Mode::AccountSwitch);
  EXPECT_TRUE(broker->calls().empty());

  broker->switch_account_script.queued.push_back(std::unexpected(core::http_error("denied")));
  app_.config.account.allow_live = true;
  named(KeyCode::Enter);
  EXPECT_EQ(app_.status_message, "Switch error: " + core::to_text(core::http_error("denied")));
  // A failed switch closes the popup but keeps the order map.
  EXPECT_EQ(app_.mode, Mode::Main);
  EXPECT_EQ(app_.order_map.size(), 1u);

  app_.mode = Mode::AccountSwitch;
  broker->request_order_history_script.otherwise = std::unexpected(core::http_error("late"));
  named(KeyCode::Enter);
  // A switch that succeeds clears the order map and then requests order history. Its failure goes
  // to the debug log, not to the status line.
  EXPECT_EQ(app_.status_message, "Switching to L1");
  EXPECT_TRUE(app_.order_map.empty());
  EXPECT_EQ(app_.mode, Mode::Main);
  EXPECT_EQ(broker->calls_of<fakes::SwitchAccountCall>(),
            (std::vector<fakes::SwitchAccountCall>{{"L1"}, {"L1"}}));
  EXPECT_EQ(broker->calls_of<fakes::RequestOrderHistoryCall>().size(), 1u);
  EXPECT_EQ(read_file(dir_ / "debug.log"),
            "request_order_history after switch failed: " + core::to_text(core::http_error("late")) + "\n");

  app_.mode = Mode::AccountSwitch;
  // "q" closes the account popup as well.
  key(KeyEvent::character('q'));
  EXPECT_EQ(app_.mode, Mode::Main);
}

// With the stream ended no event would ever end a switch: it is refused and
// says so, as the other keys that change the account are.
TEST_F(PopupTest, AnAccountSwitchOnAnEndedStreamIsRefused) {
  auto broker = connect_fake();
  app_.state.accounts = {make_account("P1"), make_account("P2")};
  app_.state.current_account = app_.state.accounts[0];
  app_.stream_ended = true;
  app_.mode = Mode::AccountSwitch;
  app_.account_selection = 1;
  named(KeyCode::Enter);
  EXPECT_EQ(app_.status_message, "Not switched: stream ended — press d, then c to reconnect");
  // Nothing is sent and no switch is marked as pending, so the current account stays P1.
  EXPECT_FALSE(app_.switching_to);
  EXPECT_TRUE(broker->calls().empty());
  EXPECT_EQ(app_.state.current_account->id, "P1");
}

TEST_F(PopupTest, ConfigurationFocusOrderSkipsTheOtherBrokersFields) {
  app_.mode = Mode::Configuration;
  app_.config_form = ConfigForm{};
  using enum ConfigField;
  std::vector<ConfigField> dx, ib, back;
  // The default form is a Dxtrade one, and Tab cycles through its seven fields, ending on Broker.
  for (int i = 0; i < 7; ++i) {
    named(KeyCode::Tab);
    dx.push_back(app_.config_form.focus);
  }
  EXPECT_EQ(dx, (std::vector<ConfigField>{Url, Username, Password, Account, AllowLive, DebugLog, Broker}));
  type(" ");  // on the broker choice: toggles to ibkr
  EXPECT_EQ(app_.config_form.broker_type, core::BrokerType::Ibkr);
  // With Ibkr the cycle drops URL, username and password and adds gateway and client id, giving
  // six stops.
  for (int i = 0; i < 6; ++i) {
    named(KeyCode::Tab);
    ib.push_back(app_.config_form.focus);
  }
  EXPECT_EQ(ib, (std::vector<ConfigField>{Gateway, ClientId, Account, AllowLive, DebugLog, Broker}));
  for (int i = 0; i < 6; ++i) {
    named(KeyCode::Tab, kShift);
    back.push_back(app_.config_form.focus);
  }
  EXPECT_EQ(back, (std::vector<ConfigField>{DebugLog, AllowLive, Account, ClientId, Gateway, Broker}));
  // Any Tab clears a message left by an earlier save.
  app_.config_form.message = "Save error: x";
  named(KeyCode::Tab);
  EXPECT_EQ(app_.config_form.message, "");
}

TEST_F(PopupTest, ConfigurationFocusOnTheOtherBrokersFieldFollowsItsOwnOrder) {
  // Where a broker toggle left the focus on a field of the other broker.
  using enum ConfigField;
  struct Case {
    core::BrokerType broker;
    ConfigField from;
    bool backward;
    ConfigField want;
  };
  // When the focus is on a field the current broker does not show, the move follows the other
  // broker's own order. The result can still be a hidden field, such as Username under Ibkr.
  const std::vector<Case> cases{
      {core::BrokerType::Ibkr, Url, false, Username},      {core::BrokerType::Ibkr, Url, true, Broker},
      {core::BrokerType::Ibkr, Password, false, Account},  {core::BrokerType::Dxtrade, Gateway, false, ClientId},
      {core::BrokerType::Dxtrade, Gateway, true, Broker},  {core::BrokerType::Dxtrade, ClientId, false, Account},
      {core::BrokerType::Dxtrade, ClientId, true, Gateway}, {core::BrokerType::Ibkr, Account, true, ClientId},
      {core::BrokerType::Dxtrade, Account, true, Password},
  };
  app_.mode = Mode::Configuration;
  for (const auto& c : cases) {
    app_.config_form = ConfigForm{};
    app_.config_form.broker_type = c.broker;
    app_.config_form.focus = c.from;
    named(KeyCode::Tab, c.backward ? kShift : std::uint8_t{0});
    EXPECT_EQ(app_.config_form.focus, c.want) << static_cast<int>(c.from) << (c.backward ? " back" : " forward");
  }
}

TEST_F(PopupTest, ConfigurationEditsByField) {
  app_.mode = Mode::Configuration;
  app_.config_form = ConfigForm{};
  app_.config_form.focus = ConfigField::Url;
  // The URL takes any character, including a space.
  type("a b");
  EXPECT_EQ(app_.config_form.url, "a b");
  app_.config_form.focus = ConfigField::ClientId;
  // Only the digits of "1 -2x3" are kept in the client id.
  type("1 -2x3");
  EXPECT_EQ(app_.config_form.client_id, "123");
  named(KeyCode::Backspace);
  EXPECT_EQ(app_.config_form.client_id, "12");
  app_.config_form.focus = ConfigField::AllowLive;
  // On AllowLive, "y" is ignored, while Space and Right both switch the value.
  type("y");
  EXPECT_FALSE(app_.config_form.allow_live);
  type(" ");
  EXPECT_TRUE(app_.config_form.allow_live);
  named(KeyCode::Right);
  EXPECT_FALSE(app_.config_form.allow_live);
  named(KeyCode::Backspace);
  app_.config_form.focus = ConfigField::Password;
  type("pw ");
  // A non-ASCII character is stored as UTF-8, and Backspace removes the whole character, not just
  // one byte.
  key(KeyEvent::character(U'é'));
  EXPECT_EQ(app_.config_form.password, "pw \xc3\xa9");
  named(KeyCode::Backspace);
  EXPECT_EQ(app_.config_form.password, "pw ");
  named(KeyCode::Esc);
  EXPECT_EQ(app_.mode, Mode::Main);
}

TEST_F(PopupTest, SavingDxtradeStoresTheLoginThenWritesTheDefaultFile) {
  app_.mode = Mode::Configuration;
  app_.config.broker.gateway_address = "old:1";
  app_.config.broker.client_id = 5;
  app_.config_form = ConfigForm{.url = "  ", .username = "", .password = ""};
  // A URL of only blanks counts as missing.
  named(KeyCode::Enter);
  EXPECT_EQ(app_.config_form.message, "URL is required");

  app_.config_form = ConfigForm{.url = " https://new.example ", .account = " ACC ", .allow_live = true,
                                .debug_log = (dir_ / "dbg" / "new.log").string()};
  named(KeyCode::Enter);
  EXPECT_EQ(app_.mode, Mode::Main);
  EXPECT_EQ(app_.status_message, "Config saved");
  // The empty username and password are still written to the store under the app's service name.
  EXPECT_EQ(store_->stored("quinvane", "username"), "");
  EXPECT_EQ(store_->stored("quinvane", "password"), "");
  // The URL and account are trimmed, and a Dxtrade save clears the gateway and client id.
  EXPECT_EQ(app_.config.broker.base_url, "https://new.example");
  EXPECT_EQ(app_.config.broker.gateway_address, std::nullopt);
  EXPECT_EQ(app_.config.broker.client_id, std::nullopt);
  EXPECT_EQ(app_.config.account.id, "ACC");
  EXPECT_TRUE(app_.config.account.allow_live);
  // The file under APPDATA is read back and must equal the running config.
  const auto saved = core::load_config(dir_ / "appdata" / "quinvane" / "config.toml");
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, app_.config);
  // After the save, debug output goes to the newly configured path.
  debug_log("to the new file\n");
  EXPECT_EQ(read_file(dir_ / "dbg" / "new.log"), "to the new file\n");

  // When the credential store refuses the write, the save stops: the running URL is unchanged and
  // the popup stays open with the error.
  store_->fail_writes("username", core::CredentialError::no_storage_access("locked"));
  app_.mode = Mode::Configuration;
  app_.config_form.url = "https://other.example";
  named(KeyCode::Enter);
  EXPECT_TRUE(app_.config_form.message.starts_with("Keyring error: ")) << app_.config_form.message;
  EXPECT_EQ(app_.config.broker.base_url, "https://new.example");
  EXPECT_EQ(app_.mode, Mode::Configuration);
}

TEST_F(PopupTest, SavingIbkrReadsTheClientIdStrictlyAndKeepsChangesWhenTheWriteFails) {
  connect_fake();
  app_.mode = Mode::Configuration;
  app_.config_form = ConfigForm{.broker_type = core::BrokerType::Ibkr, .username = "not used", .gateway = " "};
  named(KeyCode::Enter);
  EXPECT_EQ(app_.config_form.message, "Gateway address is required");
  struct Case {
    const char* text;
    std::optional<std::int32_t> want;
  };
  // A client id that is empty or out of range is saved as no client id, and does not block the
  // save.
  for (const auto& c : {Case{"", std::nullopt}, Case{"99999999999", std::nullopt}, Case{"-7", -7}, Case{"42", 42}}) {
    app_.mode = Mode::Configuration;
    app_.config_form.gateway = "127.0.0.1:4002";
    app_.config_form.client_id = c.text;
    named(KeyCode::Enter);
    EXPECT_EQ(app_.config.broker.client_id, c.want) << c.text;
    // An Ibkr save clears the URL, and with a broker connected the status asks for a reconnect.
    EXPECT_EQ(app_.config.broker.base_url, "");
    EXPECT_EQ(app_.status_message, "Config saved — reconnect to apply");
  }
  EXPECT_EQ(store_->entry_count(), 0u);  // the login is not touched for ibkr

  // Without APPDATA the file cannot be written; the running settings change anyway.
  ::unsetenv("APPDATA");
  app_.mode = Mode::Configuration;
  app_.config_form.gateway = "10.0.0.1:7497";
  named(KeyCode::Enter);
  EXPECT_TRUE(app_.config_form.message.starts_with("Save error: ")) << app_.config_form.message;
  EXPECT_EQ(app_.mode, Mode::Configuration);
  EXPECT_EQ(app_.config.broker.gateway_address, "10.0.0.1:7497");
}

}  // namespace
}  // namespace tui
