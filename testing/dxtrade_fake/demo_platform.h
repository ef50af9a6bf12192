// The demo account of the stand-alone demo platform: what a trader sees when
// trying the terminal without a broker login.
#pragma once

#include "testing/dxtrade_fake/fake_platform.h"

namespace fakes {

// Scripts a platform as a demo: any login is accepted, every stream opens
// with one paper account, its figures, positions, orders and quotes.
// Used from one thread; the platform must outlive it.
class DemoAccount {
 public:
  // `extra_orders` more working orders join the two of the demo (for load runs).
  explicit DemoAccount(DxTradeFake& platform, int extra_orders = 0);

  // Pushes the orders placed since the last tick and (with quotes) the next
  // round of moving quotes to the latest stream, and keeps an opening script
  // ready for the next connects.
  void tick(bool with_quotes = true);

 private:
  void keep_scripts_ready();

  DxTradeFake& platform_;
  int extra_orders_ = 0;
  int scripted_ = 0;
  int echoed_ = 0;  // placed orders already sent back on the stream
  double phase_ = 0;
};

}  // namespace fakes
