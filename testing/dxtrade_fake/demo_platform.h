// The demo account of the stand-alone demo platform: what a trader sees when
// trying the terminal without a broker login.
#pragma once

#include "dxtrade_fake/fake_platform.h"

namespace fakes {

// Scripts a platform as a demo: any login is accepted, every stream opens
// with one paper account, its figures, positions, orders and quotes.
// Used from one thread; the platform must outlive it.
class DemoAccount {
 public:
  explicit DemoAccount(DxTradeFake& platform);

  // Pushes the next round of moving quotes to the latest stream and keeps
  // an opening script ready for the next connects.
  void tick();

 private:
  void keep_scripts_ready();

  DxTradeFake& platform_;
  int scripted_ = 0;
  double phase_ = 0;
};

}  // namespace fakes
