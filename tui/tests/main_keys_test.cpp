/*
 * Drives handle_main_key through the AppTest fixture and checks the state each key leaves in the
 * App: the table selection and focus, the mode, the status message, the connection flags,
 * refreshed lists, and the calls the fake broker records. connect_fake gives a connected fake
 * broker. Each test scripts its answers per call, queued for single calls or as an otherwise
 * fallback, then reads back the calls it received. A key's bool result is true only for the quit
 * keys checked here, so the other tests ignore it.
 */
#include "tui/handlers.h"
#include "tui/run_loop.h"
#include "tui_fixture.h"

namespace tui {
namespace {

using fakes::CancelOrderCall;
using fakes::ClosePositionCall;

class MainKeysTest : public AppTest {
 protected:
  // Sends a character key. A mods value of 0 means no modifier, matching how decode_input leaves
  // plain keys.
  bool press(char32_t c, std::uint8_t mods = 0) { return handle_main_key(app_, KeyEvent::character(c, mods)); }
  bool press(KeyCode k, std::uint8_t mods = 0) { return handle_main_key(app_, KeyEvent::named(k, mods)); }
  // Replaces the positions with n rows named S0 to S(n-1), giving the positions table a known row
  // count; the selection itself is left as it was.
  void positions(int n) {
    app_.state.positions.clear();
    for (int i = 0; i < n; ++i) app_.state.positions.push_back(make_position("S" + std::to_string(i), 1));
  }
};

// With no row selected, movement counts from row 0. With 5 rows, Down gives 1, Up wraps to 4, and
// Down from 4 wraps to 0.
TEST_F(MainKeysTest, UpAndDownWrapAndStartFromTheFirstRow) {
  press(KeyCode::Down);  // no rows: nothing
  EXPECT_EQ(app_.positions_table.selected, std::nullopt);
  positions(5);
  press(KeyCode::Down);
  EXPECT_EQ(app_.positions_table.selected, 1u);
  app_.positions_table.selected.reset();
  press('k');
  EXPECT_EQ(app_.positions_table.selected, 4u);
  press('j');
  EXPECT_EQ(app_.positions_table.selected, 0u);
  // Modifiers do not change movement: Ctrl+Up from row 0 wraps to the last row like a plain Up.
  press(KeyCode::Up, kCtrl);
  EXPECT_EQ(app_.positions_table.selected, 4u);
  positions(1);
  app_.positions_table.selected.reset();
  // With one row, Down from no selection wraps from row 0 back to 0.
  press('j');
  EXPECT_EQ(app_.positions_table.selected, 0u);
  // The orders table counts the order map.
  app_.focused_table = FocusedTable::Orders;
  // With two orders and no selection, the first j gives 1 and the second wraps to 0, while the
  // positions selection stays where it was.
  app_.order_map.insert_or_assign("a", make_order("a", "A", "1"));
  app_.order_map.insert_or_assign("b", make_order("b", "B", "2"));
  press('j');
  press('j');
  EXPECT_EQ(app_.orders_table.selected, 0u);
  EXPECT_EQ(app_.positions_table.selected, 0u);
}

// Tab sets the focus; a table gets row 0 selected only if it has rows at that moment.
TEST_F(MainKeysTest, TabSwitchesTablesSelectingTheFirstRowWhereThereIsOne) {
  positions(3);
  press(KeyCode::Tab);
  EXPECT_EQ(app_.focused_table, FocusedTable::Orders);
  EXPECT_EQ(app_.orders_table.selected, std::nullopt);  // empty orders table
  press(KeyCode::Tab, kShift);
  EXPECT_EQ(app_.focused_table, FocusedTable::Positions);
  EXPECT_EQ(app_.positions_table.selected, 0u);
  app_.order_map.insert_or_assign("a", make_order("a", "A", "1"));
  press(KeyCode::Tab);
  EXPECT_EQ(app_.orders_table.selected, 0u);
}

// While not connected, the trading keys fail without leaving Main mode. a, d, r and x only say Not
// connected; b and s also tell the user to press c.
TEST_F(MainKeysTest, NotConnectedKeysAndQuit) {
  struct Case {
    char32_t key;
    const char* status;
  };
  for (const auto& c : {Case{'a', "Not connected"}, Case{'d', "Not connected"}, Case{'r', "Not connected"},
                        Case{'x', "Not connected"}, Case{'b', "Not connected — press c to connect"},
                        Case{'s', "Not connected — press c to connect"}}) {
    // Cleared so that each case sees only the message its own key set.
    app_.status_message.clear();
    EXPECT_FALSE(press(c.key));
    EXPECT_EQ(app_.status_message, c.status) << static_cast<char>(c.key);
    EXPECT_EQ(app_.mode, Mode::Main);
  }
  app_.status_message.clear();
  // Hotkeys and an F key give no message at all while disconnected, unlike the lettered keys
  // above.
  EXPECT_FALSE(press('!', kShift));  // no hotkeys while not connected
  EXPECT_FALSE(press(KeyCode::F));
  EXPECT_EQ(app_.status_message, "");
  // Both q and Ctrl+q quit, whether or not a broker is connected. Capital Q does not, so quit is
  // case-sensitive.
  EXPECT_TRUE(press('q'));
  connect_fake();
  EXPECT_TRUE(press('q', kCtrl));
  EXPECT_FALSE(press('Q'));
}

// Esc rebuilds the configuration form from the configuration and the stored credentials,
// discarding what was typed into it earlier.
TEST_F(MainKeysTest, EscOpensAFreshConfigurationForm) {
  ASSERT_TRUE(store_->write_secret("quinvane", "username", "u1"));
  ASSERT_TRUE(store_->write_secret("quinvane", "password", "p1"));
  app_.config_form.url = "edited earlier";
  press(KeyCode::Esc);
  EXPECT_EQ(app_.mode, Mode::Configuration);
  EXPECT_EQ(app_.config_form.url, "https://demo.example");
  EXPECT_EQ(app_.config_form.username, "u1");
}

// a needs at least one account. It opens the account switch with the current account selected;
// with no current account it keeps the old selection, and with one not in the list it selects row
// 0.
TEST_F(MainKeysTest, AccountKeyChecksAndSelectsTheCurrentAccount) {
  connect_fake();
  press('a');
  EXPECT_EQ(app_.status_message, "No accounts available");
  EXPECT_EQ(app_.mode, Mode::Main);
  app_.state.accounts = {make_account("A"), make_account("B"), make_account("C")};
  app_.account_selection = 2;
  press('a');  // no current account: the selection stays
  EXPECT_EQ(app_.account_selection, 2u);
  EXPECT_EQ(app_.mode, Mode::AccountSwitch);
  app_.mode = Mode::Main;
  app_.state.current_account = app_.state.accounts[1];
  press('a');
  EXPECT_EQ(app_.account_selection, 1u);
  app_.mode = Mode::Main;
  app_.state.current_account = make_account("GONE");
  press('a');
  EXPECT_EQ(app_.account_selection, 0u);
}

TEST_F(MainKeysTest, ConnectAndDisconnectKeys) {
  // A back end that fails at once. The test only checks that the key starts an attempt and that d
  // abandons it.
  app_.connect_backend = [](const core::Config&, std::stop_token) -> ConnectionResult {
    return std::unexpected(core::config_error("no"));
  };
  // The result is not read during the key press: connecting stays set and the receiver stays held
  // until d drops them.
  press('c', kCtrl);  // fixed keys ignore modifiers
  EXPECT_TRUE(app_.connecting);
  EXPECT_TRUE(app_.connection_receiver);
  EXPECT_EQ(app_.status_message, "Connecting to dxTrade…");
  press('c');
  EXPECT_EQ(app_.status_message, "Already connected — press d to disconnect");
  press('d');  // abandons the attempt
  EXPECT_FALSE(app_.connecting);
  EXPECT_FALSE(app_.connection_receiver);
  EXPECT_EQ(app_.status_message, "Disconnected");

  // The status names the broker type from the configuration, here IBKR instead of dxTrade.
  app_.config.broker.broker_type = core::BrokerType::Ibkr;
  press('c');
  EXPECT_EQ(app_.status_message, "Connecting to IBKR…");
  app_.disconnect();
  connect_fake();
  // c while connected starts nothing and only points the user to d.
  press('c');
  EXPECT_EQ(app_.status_message, "Already connected — press d to disconnect");
  EXPECT_FALSE(app_.connecting);
}

// One refresh fetches positions and open orders for the current account and applies both. It sends
// the orders to the order log, then asks for the day's history; a failed history request is
// reported in the status and written to the debug log.
TEST_F(MainKeysTest, RefreshAppliesFetchesLogsOrdersAndAsksForTheDaysHistory) {
  open_debug_log((dir_ / "debug.log").string());
  auto broker = connect_fake();
  app_.state.accounts = {make_account("A1")};
  app_.state.current_account = app_.state.accounts[0];
  auto [tx, rx] = quinvane::make_channel<core::OrderLogMessage>();
  app_.order_log_sender = tx;
  const auto order = make_order("C1", "AAPL", "2024-01-02T10:00:00Z");
  broker->fetch_positions_script.queued.push_back(core::AccountList<core::Position>{"A1", {make_position("AAPL", 3)}});
  broker->fetch_orders_script.queued.push_back(core::AccountList<core::Order>{"A1", {order}});
  broker->request_order_history_script.otherwise = std::unexpected(core::http_error("history down"));
  // The day range is read just before and just after the press, so the requested range is checked
  // between those bounds instead of against one value. This still holds if the day changes during
  // the press.
  const auto before = eastern_day_range_ms();
  press('r');
  const auto after = eastern_day_range_ms();
  // The lists are applied; the history request's failure is said, not passed for success.
  EXPECT_EQ(app_.status_message, "Refresh error: " + core::to_text(core::http_error("history down")));
  EXPECT_EQ(app_.state.positions.size(), 1u);
  EXPECT_EQ(app_.order_map.count("C1"), 1u);
  auto batch = rx.try_receive();
  ASSERT_TRUE(batch);
  const auto& b = std::get<core::OrderLogMessage::Batch>(batch->value);
  EXPECT_EQ(b.account_id, "A1");
  EXPECT_EQ(b.orders, std::vector<core::Order>{order});
  const auto history = broker->calls_of<fakes::RequestOrderHistoryCall>();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_GE(history[0].from_ms, before.first);
  EXPECT_LE(history[0].from_ms, after.first);
  EXPECT_GE(history[0].to_ms, before.second);
  EXPECT_LE(history[0].to_ms, after.second);
  EXPECT_EQ(read_file(dir_ / "debug.log"),
            "request_order_history failed: " + core::to_text(core::http_error("history down")) + "\n");

  // Empty answers are applied too.
  broker->request_order_history_script.otherwise = {};
  // The queued lists are used up, so this press gets the fake's empty lists and the empty
  // positions list replaces the earlier one.
  press('r');
  EXPECT_TRUE(app_.state.positions.empty());
  EXPECT_EQ(app_.status_message, "Refreshed");
}

// Lists answered for A2 while A1 is current are not applied: the positions stay OLD and C2 stays
// out of the map. The order log still gets the batch, filed under A2.
TEST_F(MainKeysTest, RefreshAppliesAndLogsEachListUnderTheAccountItWasFetchedFor) {
  auto broker = connect_fake();
  app_.state.accounts = {make_account("A1"), make_account("A2")};
  app_.state.current_account = app_.state.accounts[0];
  app_.state.positions = {make_position("OLD", 1)};
  auto [tx, rx] = quinvane::make_channel<core::OrderLogMessage>();
  app_.order_log_sender = tx;
  // A switch to A2 under way: the back end's lists are already A2's.
  const auto order = make_order("C2", "MSFT", "t");
  broker->fetch_positions_script.queued.push_back(core::AccountList<core::Position>{"A2", {make_position("MSFT", 5)}});
  broker->fetch_orders_script.queued.push_back(core::AccountList<core::Order>{"A2", {order}});
  press('r');
  ASSERT_EQ(app_.state.positions.size(), 1u);
  EXPECT_EQ(app_.state.positions[0].symbol, "OLD");
  EXPECT_EQ(app_.order_map.count("C2"), 0u);
  auto batch = rx.try_receive();
  ASSERT_TRUE(batch);
  EXPECT_EQ(std::get<core::OrderLogMessage::Batch>(batch->value).account_id, "A2");
}

// Once the stream has ended, r neither fetches nor changes the tables, and tells the user how to
// reconnect.
TEST_F(MainKeysTest, WithTheStreamEndedRefreshChangesNothingAndSaysSo) {
  auto broker = connect_fake();
  app_.state.positions = {make_position("A", 1)};
  app_.stream_ended = true;
  broker->fetch_positions_script.otherwise = core::AccountList<core::Position>{};
  press('r');
  EXPECT_EQ(app_.status_message, "Not refreshed: stream ended — press d, then c to reconnect");
  EXPECT_EQ(app_.state.positions.size(), 1u);
  EXPECT_TRUE(broker->calls().empty());
}

TEST_F(MainKeysTest, AFailedFetchLeavesBothTablesAsTheyWere) {
  auto broker = connect_fake();
  app_.state.positions = {make_position("A", 1), make_position("B", 2)};
  app_.state.orders = {make_order("C1", "A", "t")};
  // Builds order_map from state.orders, so the test can check that the map also keeps its one
  // entry.
  app_.merge_orders();
  broker->fetch_positions_script.queued.push_back(std::unexpected(core::http_error("p")));
  press('r');
  EXPECT_EQ(app_.status_message, "Refresh error: " + core::to_text(core::http_error("p")));
  // The orders fetch is not made once positions have failed; one call is all the broker saw.
  EXPECT_EQ(broker->calls().size(), 1u);

  // The positions came, the orders did not: neither table moves.
  broker->fetch_positions_script.queued.push_back(core::AccountList<core::Position>{});
  // The positions arrive and the orders fail. Both lists are held back together, and the history
  // request is skipped.
  broker->fetch_orders_script.queued.push_back(
      std::unexpected(core::config_error("Failed to fetch open orders: ConnectionReset")));
  press('r');
  EXPECT_EQ(app_.status_message, "Refresh error: config error: Failed to fetch open orders: ConnectionReset");
  EXPECT_EQ(app_.state.positions.size(), 2u);
  EXPECT_EQ(app_.state.orders.size(), 1u);
  EXPECT_EQ(app_.order_map.size(), 1u);
  EXPECT_TRUE(broker->calls_of<fakes::RequestOrderHistoryCall>().empty());
}

// An older order version is still waiting in the event channel. The refresh drains it before
// applying its own lists, so the fetched CANCELLED version is the one left, and a later drain
// finds nothing.
TEST_F(MainKeysTest, RefreshAppliesWhatTheBackEndSentBeforeItsLists) {
  auto broker = connect_fake();
  app_.state.accounts = {make_account("A1")};
  app_.state.current_account = app_.state.accounts[0];
  auto [log_tx, log_rx] = quinvane::make_channel<core::OrderLogMessage>();
  app_.order_log_sender = log_tx;
  auto [tx, rx] = quinvane::make_channel<core::StateEvent>();
  app_.event_receiver = std::move(rx);
  // An update still in the channel when r is pressed; the fetch already has the newer version.
  const auto older = make_order("C1", "AAPL", "t", "WORKING");
  const auto newer = make_order("C1", "AAPL", "t", "CANCELLED");
  ASSERT_TRUE(tx.send(core::events::Orders{"A1", {older}}));
  broker->fetch_orders_script.queued.push_back(core::AccountList<core::Order>{"A1", {newer}});
  press('r');
  EXPECT_EQ(app_.status_message, "Refreshed");
  EXPECT_EQ(app_.order_map.at("C1").status, "CANCELLED");
  EXPECT_FALSE(drain_events(app_));  // nothing left to land on top
  EXPECT_EQ(app_.order_map.at("C1").status, "CANCELLED");
  // The order log has the versions in the order they were seen.
  std::vector<std::string> logged;
  while (auto m = log_rx.try_receive())
    for (const auto& o : std::get<core::OrderLogMessage::Batch>(m->value).orders) logged.push_back(*o.status);
  EXPECT_EQ(logged, (std::vector<std::string>{"WORKING", "CANCELLED"}));
}

// The orders table runs newest first. Here the rows are done, new, old, 77 and noid, so rows 0 to
// 4 test an already cancelled order, a normal one, one that fails, one keyed by orderId, and one
// with no key.
TEST_F(MainKeysTest, CancelActsOnTheSelectedOrderOnly) {
  auto broker = connect_fake();
  app_.state.current_account = make_account("ACC");
  app_.focused_table = FocusedTable::Orders;
  press('x');
  EXPECT_EQ(app_.status_message, "No order selected — use ↑↓ to select");

  app_.order_map.insert_or_assign("old", make_order("old", "A", "2024-01-01T00:00:00Z"));
  app_.order_map.insert_or_assign("new", make_order("new", "B", "2024-01-02T00:00:00Z"));
  auto canceled = make_order("done", "C", "2024-01-03T00:00:00Z", "CANCELED");
  auto lower = make_order("low", "D", "2024-01-00T00:00:00Z", "canceled");
  lower.orderChainId.reset();
  lower.orderId = "77";
  app_.order_map.insert_or_assign("done", canceled);
  app_.order_map.insert_or_assign("77", lower);
  auto no_id = make_order("", "E", "2023-12-31T00:00:00Z");
  no_id.orderId = "88";
  app_.order_map.insert_or_assign("noid", no_id);

  // An order is cancelled only when a row is selected and that row exists; 5 is past the last of
  // the five rows.
  press('x');  // nothing highlighted: no order stands in for one
  EXPECT_EQ(app_.status_message, "No order selected — use ↑↓ to select");
  app_.orders_table.selected = 5;  // beyond the last row: nothing highlighted either
  press('x');
  EXPECT_EQ(app_.status_message, "No order selected — use ↑↓ to select");
  app_.orders_table.selected = 0;
  press('x');
  EXPECT_EQ(app_.status_message, "Order already CANCELED");
  app_.orders_table.selected = 1;
  press('x');
  EXPECT_EQ(app_.status_message, "Cancelling new");
  app_.orders_table.selected = 3;
  // The order keyed by orderId 77 is cancelled under that id, since its chain id was reset.
  press('x');  // lowercase is not final
  EXPECT_EQ(app_.status_message, "Cancelling 77");
  app_.orders_table.selected = 4;
  // Row 4 has an empty chain id. That blocks the fallback to orderId 88, so no cancel is sent.
  press('x');
  EXPECT_EQ(app_.status_message, "No order ID");
  broker->cancel_order_script.queued.push_back(std::unexpected(core::http_error("nope")));
  app_.orders_table.selected = 2;
  press('x');
  EXPECT_EQ(app_.status_message, "Cancel error: " + core::to_text(core::http_error("nope")));
  // A cancel that went out unanswered may have been carried out.
  broker->cancel_order_script.queued.push_back(std::unexpected(core::no_answer("timed out")));
  // A timeout is not reported as a failure: the message says the cancel may have taken effect and
  // points to the Orders table.
  press('x');
  EXPECT_EQ(app_.status_message, "Cancel old: no answer from the platform — the order may be cancelled; check Orders");
  // A back end that words what it does not know is shown in its own words.
  broker->cancel_order_script.queued.push_back(std::unexpected(
      core::no_answer_worded("Cancel of old sent; the connection was lost before TWS confirmed it")));
  press('x');
  EXPECT_EQ(app_.status_message, "Cancel of old sent; the connection was lost before TWS confirmed it");
  // A refusal is shown in the platform's words, with nothing put in front of them.
  broker->cancel_order_script.queued.push_back(std::unexpected(core::CoreError{core::Refused{
      "TWS refused the cancel: [10148] OrderId 1000 that needs to be cancelled can not be cancelled"}}));
  press('x');
  EXPECT_EQ(app_.status_message,
            "Cancel error: TWS refused the cancel: [10148] OrderId 1000 that needs to be cancelled can not be cancelled");
  // The already cancelled order and the keyless one never reach the broker. Each of the other
  // presses sends exactly one cancel under the current account.
  EXPECT_EQ(broker->calls_of<CancelOrderCall>(),
            (std::vector<CancelOrderCall>{
                {"ACC", "new"}, {"ACC", "77"}, {"ACC", "old"}, {"ACC", "old"}, {"ACC", "old"}, {"ACC", "old"}}));
}

// Positions are picked in list order. A close sends the uid when there is one, otherwise the
// position code, together with the symbol; with no symbol, the position code is used in its place.
TEST_F(MainKeysTest, CloseActsOnTheSelectedPositionWithItsCode) {
  auto broker = connect_fake();
  // With no positions at all, x gives the same message as with nothing selected.
  press('x');
  EXPECT_EQ(app_.status_message, "No position selected — use ↑↓ to select");
  auto keyed = make_position("", 5);
  keyed.symbol.reset();
  keyed.positionKey = core::PositionKey{.positionCode = "PK1"};
  auto with_uid = make_position("MSFT", 5, "U1");
  with_uid.positionKey = core::PositionKey{.positionCode = "PK2"};
  auto nameless = make_position("", 1);
  auto plain = make_position("IBM", 1);
  app_.state.positions = {keyed, with_uid, nameless, plain};
  press('x');  // nothing highlighted: the first row is not closed in its place
  EXPECT_EQ(app_.status_message, "No position selected — use ↑↓ to select");
  // Index 4 is one past the last of the four rows, so nothing counts as selected.
  app_.positions_table.selected = 4;
  press('x');
  EXPECT_EQ(app_.status_message, "No position selected — use ↑↓ to select");
  app_.positions_table.selected = 0;
  press('x');
  EXPECT_EQ(app_.status_message, "Closing PK1");
  app_.positions_table.selected = 1;
  press('x');
  EXPECT_EQ(app_.status_message, "Closing MSFT");
  app_.positions_table.selected = 2;
  // A position with an empty symbol and no position key cannot be closed, and no call is made.
  press('x');
  EXPECT_EQ(app_.status_message, "No symbol for position");
  app_.positions_table.selected = 3;
  broker->close_position_script.queued.push_back(std::unexpected(core::config_error("no close")));
  press('x');
  EXPECT_EQ(app_.status_message, "Close error: " + core::to_text(core::config_error("no close")));
  broker->close_position_script.queued.push_back(std::unexpected(core::no_answer("connection lost")));
  // A close that got no answer may still be under way, so the message asks the user to check
  // Orders instead of reporting an error.
  press('x');
  EXPECT_EQ(app_.status_message, "Close IBM: no answer from the platform — the position may be closing; check Orders");
  // The nameless position never reaches the broker. The plain position sends an empty first field
  // and its symbol, once per press.
  EXPECT_EQ(broker->calls_of<ClosePositionCall>(),
            (std::vector<ClosePositionCall>{{"PK1", "PK1"}, {"U1", "MSFT"}, {"", "IBM"}, {"", "IBM"}}));
}

}  // namespace
}  // namespace tui
