// Orders, closes and cancels against our fake platform, in this process,
// answered with something that is no answer to them: what the terminal says
// and how often the request reaches the platform.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "demo_platform_fixture.h"

namespace tui {
namespace {

using namespace std::chrono_literals;

using OrderAnswerPlatformTest = DemoPlatformTest;

// What the platform answers an order with after carrying it out; set from
// the test thread, read on the platform's.
class ScriptedAnswer {
 public:
  void set(fakes::FakeResponse answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }
  fakes::FakeResponse get() const {
    std::lock_guard lock(mutex_);
    return answer_;
  }

 private:
  mutable std::mutex mutex_;
  fakes::FakeResponse answer_;
};

// The TSLA buys the Orders table lists.
std::size_t tsla_buys(const App& app) {
  return static_cast<std::size_t>(std::ranges::count_if(
      app.sorted_order_refs(), [](const core::Order* o) { return o->instrument == "TSLA" && o->side == "BUY"; }));
}

// One key sends one request: a 3xx (with a Location to the request's own
// path, to its own origin, or without one) and an answer in 500 codings are
// no answer to an order, a close or a cancel. Each reaches the platform once,
// and the status line or the order form says what came back and that the
// outcome is unknown. The orders the platform carried out show on the screen.
TEST_F(OrderAnswerPlatformTest, AnOrderACloseAndACancelGoOnceAndTheirOutcomeIsUnknown) {
  fakes::DxTradeFake platform;
  fakes::DemoAccount demo(platform);
  ASSERT_TRUE(connect_and_select_tsla(platform, short_timing()));
  const std::string base = platform.base_url();
  // The demo's own working orders: the orders placed here may fill meanwhile.
  std::vector<std::string> cancellable;
  for (const core::Order* o : app_.sorted_order_refs())
    if (o->status == "WORKING") cancellable.push_back(order_key(*o).value_or(""));
  ASSERT_FALSE(cancellable.empty());
  ScriptedAnswer order_answer;
  platform.rewrite_answers("POST", "/api/orders/single", [&](fakes::FakeResponse) { return order_answer.get(); });

  struct Answer {
    std::string name;
    std::function<fakes::FakeResponse(const std::string& path)> make;
    std::string came;  // as the outcome names it
  };
  auto to = [&](int status, std::string location) {
    return [status, location](const std::string& path) {
      return fakes::FakeResponse{.status = status,
                                 .headers = {{"Location", location.empty() ? path : location + path}},
                                 .body = status == 304 ? "" : "<html>moved</html>"};
    };
  };
  const std::vector<Answer> answers{
      {"302 without a Location",
       [](const std::string&) { return fakes::FakeResponse{.status = 302, .body = "<html>moved</html>"}; },
       "HTTP 302 from the platform"},
      {"300 to itself", to(300, ""), "HTTP 300 from the platform"},
      {"304 to itself", to(304, ""), "HTTP 304 from the platform"},
      {"305 to itself", to(305, ""), "HTTP 305 from the platform"},
      {"306 to itself", to(306, ""), "HTTP 306 from the platform"},
      {"307 to its own origin", to(307, base), "HTTP 307 from the platform"},
      {"500 codings",
       [](const std::string&) {
         return fakes::coded_in({.status = 200, .body = R"({"orderId":"D-99"})"}, std::vector<std::string>(500, "gzip"));
       },
       "answer unreadable"},
  };

  struct Operation {
    std::string name;
    std::string method;
    std::string path;
    // Presses the keys; gives what the terminal then says, and puts in `what`
    // the name it gives the request.
    std::function<std::string(std::string& what)> run;
    std::string may;                   // what the outcome may be
    bool carried_out = false;          // the platform acts on it before it answers
  };
  const auto ask = quote_price(app_.state, "TSLA", true);
  ASSERT_TRUE(ask);
  const std::vector<Operation> operations{
      {"place order hotkey", "POST", "/api/orders/single",
       [&](std::string& what) {
         what = "Buy TSLA";
         app_.focused_table = FocusedTable::Positions;
         handle_main_key(app_, KeyEvent::character('!', kShift));
         return app_.status_message;
       },
       "the order may be working", true},
      {"order form", "POST", "/api/orders/single",
       [&](std::string& what) {
         what = "Buy TSLA";
         app_.mode = Mode::OrderEntry;
         app_.order_form = OrderEntryForm{.symbol = "TSLA", .quantity = "1", .price = fmt::format("{:.2f}", *ask)};
         handle_popup_key(app_, KeyEvent::named(KeyCode::Enter));
         app_.mode = Mode::Main;
         return app_.order_form.message;
       },
       "the order may be working", true},
      {"close of a position", "POST", "/api/positions/close",
       [&](std::string& what) {
         what = "Close TSLA";
         app_.focused_table = FocusedTable::Positions;
         handle_main_key(app_, KeyEvent::character('x'));
         return app_.status_message;
       },
       "the position may be closing"},
      {"cancel of an order", "DELETE", "/api/orders/cancel",
       [&](std::string& what) {
         const auto& rows = app_.sorted_order_refs();
         const auto working = std::ranges::find_if(rows, [&](const core::Order* o) {
           return o->status == "WORKING" && order_key(*o) == cancellable.front();
         });
         if (working == rows.end()) return std::string("no working order");
         app_.orders_table.selected = static_cast<std::size_t>(working - rows.begin());
         prepare_pass(app_);
         app_.focused_table = FocusedTable::Orders;
         what = "Cancel " + order_key(**working).value_or("?");
         handle_main_key(app_, KeyEvent::character('x'));
         return app_.status_message;
       },
       "the order may be cancelled"},
  };

  for (const auto& op : operations) {
    for (const auto& answer : answers) {
      SCOPED_TRACE(op.name + ", " + answer.name);
      if (op.carried_out) order_answer.set(answer.make(op.path));
      else platform.on(op.method, op.path, answer.make(op.path));
      const auto sent = platform.requests_to(op.path).size();
      const auto buys = tsla_buys(app_);
      std::string what;
      const std::string said = op.run(what);
      EXPECT_EQ(said, what + ": " + answer.came + " — " + op.may + "; check Orders");
      EXPECT_EQ(platform.requests_to(op.path).size(), sent + 1);
      if (op.carried_out) {
        EXPECT_TRUE(passes_until([&] { return tsla_buys(app_) == buys + 1; }, 10s))
            << tsla_buys(app_) << " TSLA buys, " << buys << " before";
      }
    }
  }
  app_.disconnect();
}

// A login answered in 500 codings fails the connect, which names them.
TEST_F(OrderAnswerPlatformTest, ALoginAnsweredInTooManyCodingsFailsTheConnect) {
  fakes::DxTradeFake platform;
  fakes::DemoAccount demo(platform);
  platform.rewrite_answers("POST", "/api/auth/login", [](fakes::FakeResponse answer) {
    return fakes::coded_in(std::move(answer), std::vector<std::string>(500, "gzip"));
  });
  ASSERT_TRUE(core::save_credentials("demo", "demo"));
  app_.config.broker.base_url = platform.base_url();
  const auto timing = short_timing();
  app_.connect_backend = [timing](const core::Config& config, std::stop_token) {
    return core::dxtrade::connect_dxtrade(config, timing);
  };
  handle_main_key(app_, KeyEvent::character('c'));
  ASSERT_TRUE(passes_until([&] { return !app_.connecting; }, 20s)) << app_.status_message;
  EXPECT_EQ(app_.status_message, "Connection failed: IO error: error decoding response body from " +
                                     platform.base_url() +
                                     "/api/auth/login: gzip, gzip, gzip, gzip, gzip, gzip, … body: 500 content "
                                     "codings, more than the 5 this client undoes");
  EXPECT_EQ(app_.broker, nullptr);
  EXPECT_EQ(platform.requests_to("/api/auth/login").size(), 1u);
}

}  // namespace
}  // namespace tui
