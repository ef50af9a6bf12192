/*
 * Builds the field lists of frames a fake TWS sends back, each a vector of texts whose first
 * element is the message id, plus a default login Script that ties such frames to client messages.
 * Numbers pass through fmt's shortest form. Scripts keep these lists as they are, and a field
 * written "$N" is filled from field N of the client's request when the server answers with it.
 */
#include "testing/fake_tws/tws_frames.h"

#include <fmt/format.h>

namespace fakes::tws_frames {
namespace {

// fmt's default gives the shortest text that reads back to the same double: 100.0 becomes "100"
// and 150.25 stays "150.25", where std::to_string would write "100.000000".
std::string number(double value) { return fmt::format("{}", value); }

}  // namespace

// Message id, message version 1, then the list untouched.
Fields managed_accounts(std::string list) { return {"15", "1", std::move(list)}; }

// Fields are positional: the symbol sits at index 4 and again at 12 and 13, after the fixed
// exchange and currency.
Fields position(std::string account, int contract_id, std::string symbol, double quantity, double average_cost) {
  return {"61",  "3",    std::move(account), std::to_string(contract_id), symbol, "STK", "", "0", "", "",
          "NASDAQ", "USD", symbol,            symbol,                      number(quantity), number(average_cost)};
}

Fields position_end() { return {"62", "1"}; }

// Adding or dropping one field shifts every later one, so the index comments must move with it, or
// the client reads later values from the wrong slots. order_id and limit_price are copied as text,
// so "$2" or an empty price reach the frame as written.
Fields open_order(const OpenOrderValues& s) {
  // Field by field as the decoder reads them at 176; the comments give each line's first index.
  return {"5",                                                                             // 0
          s.order_id,                                                      // 1
          "265598", s.symbol, "STK", "", "0", "", "", "SMART", "USD", s.symbol, "NMS",     // 2
          s.action,                                                                        // 13
          number(s.quantity), s.order_type, s.limit_price, "",                             // 14
          s.time_in_force,                                                                 // 18
          "", s.account,                                                                   // 19
          "O",                                                                             // 21
          "0",                                                                             // 22
          "",                                                                              // 23
          "0",                                                                             // 24
          "0", "0", "0", "0", "",                                                          // 25
          "",                                                                              // 30
          "", "", "", "",                                                                  // 31
          "",                                                                              // 35
          "",                                                                              // 36
          "",                                                                              // 37
          "", "",                                                                          // 38
          "0", "", "-1",                                                                   // 40
          "",                                                                              // 43
          "", "", "", "", "", "0",                                                         // 44
          "0",                                                                             // 50
          "0", "0", "",                                                                    // 51
          "0",                                                                             // 54
          "", "", "",                                                                      // 55
          "0",                                                                             // 58
          "0",                                                                             // 59
          "", "0", "", "", "0", "",                                                        // 60
          "", "",                                                                          // 66
          "", "",                                                                          // 68
          "", "0", "0",                                                                    // 70
          "0",                                                                             // 73
          "", "", "",                                                                      // 74
          "",                                                                              // 77
          "0",                                                                             // 78
          "", "", "0",                                                                     // 79
          "0",                                                                             // 82
          "",                                                                              // 83
          "0", "0",                                                                        // 84
          s.status,                                                                        // 86
          "", "", "", "", "", "",                                                          // 87
          "", "", "", "", "", "", "",                                                      // 93
          "",                                                                              // 100
          "0", "0",                                                                        // 101
          "0",                                                                             // 103
          "", "", "", "", "", "", "", "0",                                                 // 104
          "", "", "",                                                                      // 112
          "", "0", "0",                                                                    // 115
          "0", "0", "", "",                                                                // 118
          "0",                                                                             // 122
          "", "", "", "", ""};                                                             // 123
}

Fields open_order_end() { return {"53", "1"}; }

// The order id comes right after the message id, then status and the three quantities, with fixed
// zeros and blanks for the rest.
Fields order_status(std::string order_id, std::string status, double filled, double remaining,
                    double average_fill_price) {
  return {"3", std::move(order_id), std::move(status), number(filled), number(remaining),
          number(average_fill_price), "0", "0", "0", "0", "", "0"};
}

Fields account_summary(std::string request_id, std::string account, std::string tag, std::string value) {
  // Message version 1; the currency is always "USD".
  return {"63", "1", std::move(request_id), std::move(account), std::move(tag), std::move(value), "USD"};
}

Fields account_summary_end(std::string request_id) { return {"64", "1", std::move(request_id)}; }

Fields pnl(std::string request_id, double daily, double unrealized, double realized) {
  // The request id sits at index 1, ahead of daily, unrealized and realized.
  return {"94", std::move(request_id), number(daily), number(unrealized), number(realized)};
}

// on_message maps client message ids to answers, each sent every time its id arrives unless the
// test sets an answer limit. accounts is copied into on_start_api before it is moved into the
// on_message answer, so both carry the same list.
Script login_script(std::string accounts, int server_version) {
  Script script;
  script.on_prelude = handshake_reply(server_version);
  script.on_start_api = {frame({"9", "1", "100"}), frame(managed_accounts(accounts))};
  script.on_message["17"] = {frame(managed_accounts(std::move(accounts)))};
  script.on_message["61"] = {frame(position_end())};
  script.on_message["16"] = {frame(open_order_end())};
  // "$2" is replaced with field 2 of the client's request, so the end frame echoes the request id
  // it was asked with: a request whose field 2 is "9001" gets an end frame for "9001".
  script.on_message["62"] = {frame(account_summary_end("$2"))};
  return script;
}

Fields error(std::string id, int code, std::string text) {
  // Message version 2, then id, code as decimal text, the text and a trailing empty field.
  return {"4", "2", std::move(id), std::to_string(code), std::move(text), ""};
}

}  // namespace fakes::tws_frames
