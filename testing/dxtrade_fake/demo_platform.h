// The demo account of the stand-alone demo platform: what a trader sees when
// trying the terminal without a broker login.
#pragma once

#include <memory>

#include "testing/dxtrade_fake/fake_platform.h"

namespace fakes {

// Scripts a platform as a demo: any login is accepted, and every stream
// opens with one paper account, its figures, positions, orders and quotes as
// they stand at that moment. The account trades on what it is sent, and
// reports each change on the latest stream as the platform does: a placed
// order comes back working, then a market order fills at once at the quote
// and a limit order as soon as the quote reaches its price (on arrival or at
// a tick), a fill moves the position, a cancel cancels a working order, a
// close sends a closing market order, and a switch or a history request
// brings the day's orders again.
// May be used from any thread; the platform keeps what it needs alive.
class DemoAccount {
 public:
  // `extra_orders` more working orders join the two of the demo (for load runs).
  explicit DemoAccount(DxTradeFake& platform, int extra_orders = 0);

  // With quotes: pushes the next round of moving quotes to the latest stream
  // and fills the working limit orders that they cross.
  void tick(bool with_quotes = true);

  // `count` new working orders, sent on the latest stream as one ORDERS message.
  void add_orders(int count);

  struct Model;

 private:
  std::shared_ptr<Model> model_;
};

}  // namespace fakes
