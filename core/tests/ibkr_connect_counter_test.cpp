// The process-wide connect counter: alone in its binary, so the first connect here is the
// first of the process. The tests run in file order and share the counter.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "core/ibkr/connect.h"
#include "ibkr_gateway_support.h"
#include "testing/fake_tws/tws_frames.h"
#include "testing/fake_tws/tws_server.h"
#include "testing/support/capture_stderr.h"

namespace {

using namespace gateway_test;
namespace tf = fakes::tws_frames;

std::string connect_line(const core::Config& config) {
  return fakes::capture_stderr([&] {
    auto result = core::ibkr::connect_ibkr(config, short_timing());
    if (result) result->broker->disconnect();
  });
}

TEST(IbkrConnectCounter, EveryConnectTakesTheNextClientIdFailedOnesToo) {
  // Nothing configured: the default address and the base 2001, plus 0 for the first connect.
  core::Config defaults;
  defaults.broker.broker_type = core::BrokerType::Ibkr;
  const std::string first = connect_line(defaults);
  EXPECT_TRUE(first.starts_with("[ibkr] connecting to 127.0.0.1:4002 with client_id=2001\n")) << first;

  // The failed first connect advanced the counter: the fake sees 2002 in StartApi.
  fakes::TwsServer server(tf::login_script("DU123"));
  core::Config config = config_for(server.address());
  config.broker.client_id.reset();
  const std::string second = connect_line(config);
  EXPECT_TRUE(second.starts_with("[ibkr] connecting to " + server.address() + " with client_id=2002\n")) << second;
  const auto start_api = server.wait_for_request("71", 1s);
  ASSERT_TRUE(start_api);
  EXPECT_EQ((*start_api)[2], "2002");
}

TEST(IbkrConnectCounter, TheSumWrapsAroundIn32Bits) {
  core::Config config = config_for("127.0.0.1:1");
  config.broker.client_id = 0;
  EXPECT_TRUE(connect_line(config).starts_with("[ibkr] connecting to 127.0.0.1:1 with client_id=2\n"));
  config.broker.client_id = std::numeric_limits<std::int32_t>::max();
  EXPECT_TRUE(connect_line(config).starts_with("[ibkr] connecting to 127.0.0.1:1 with client_id=-2147483646\n"));
  config.broker.client_id = -5;
  EXPECT_TRUE(connect_line(config).starts_with("[ibkr] connecting to 127.0.0.1:1 with client_id=-1\n"));
}

}  // namespace
