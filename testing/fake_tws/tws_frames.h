// Reply frames a TWS at server version 176 sends, built for the fake's scripts and sends.
// Each function gives the fields of one frame; texts are taken as they stand.
#pragma once

#include <string>

#include "testing/fake_tws/tws_server.h"

namespace fakes::tws_frames {

// ManagedAccounts: the comma list as it is.
Fields managed_accounts(std::string list);

// Position (message version 3): a stock position of the account.
Fields position(std::string account, int contract_id, std::string symbol, double quantity, double average_cost);
Fields position_end();

struct OpenOrderValues {
  std::string order_id = "1";  // text, so a script can answer with "$2"
  std::string symbol = "AAPL";
  std::string action = "BUY";  // BUY, SELL, SSHORT, SLONG
  double quantity = 100;
  std::string order_type = "LMT";
  std::string limit_price = "150.25";  // empty: none
  std::string time_in_force = "DAY";
  std::string account = "DU123";
  std::string status = "Submitted";  // the order state's status
};
// OpenOrder as a server at version 176 writes it.
Fields open_order(const OpenOrderValues& values);
Fields open_order_end();

// OrderStatus as a server at version 131 or later writes it (no version field).
Fields order_status(std::string order_id, std::string status, double filled, double remaining, double average_fill_price);

Fields account_summary(std::string request_id, std::string account, std::string tag, std::string value);
Fields account_summary_end(std::string request_id);

// PnL with all three figures.
Fields pnl(std::string request_id, double daily, double unrealized, double realized);

// A login that answers every request of a connect: handshake at `server_version`, NextValidId
// 100 and the account list after StartApi, the account list for RequestManagedAccounts, and an empty position list,
// open-order list and account summary. Tests replace or add answers in `on_message`.
Script login_script(std::string accounts = "DU123", int server_version = 176);

// Error (server version 176): request or order id, code, text.
Fields error(std::string id, int code, std::string text);

}  // namespace fakes::tws_frames
