// The connect key and the connection thread.
#include <fmt/format.h>

#include <stdexcept>
#include <system_error>
#include <thread>

#include "dxtrade/connect.h"
#include "handlers.h"

namespace tui {

ConnectionResult connect_by_broker_type(const core::Config& config) {
  if (config.broker.broker_type == core::BrokerType::Ibkr)
    return std::unexpected(core::config_error("The IBKR back end is not built yet"));
  return core::dxtrade::connect_dxtrade(config);
}

void connect_thread(core::Config config, twslink::Sender<ConnectionResult> sender, ConnectFunction connect) {
  try {
    auto result = connect(config);
    // A receiver that is gone hands the result back; it is dropped here.
    (void)sender.send(std::move(result));
  } catch (...) {
    // The attempt dies without a result; the run loop sees the closed channel.
  }
}

void start_connect(App& app) {
  if (app.broker || app.connecting) {
    app.status_message = "Already connected — press d to disconnect";
    return;
  }
  app.connecting = true;
  app.status_message =
      fmt::format("Connecting to {}…", app.config.broker.broker_type == core::BrokerType::Ibkr ? "IBKR" : "dxTrade");
  core::Config copy = app.config;
  auto [sender, receiver] = twslink::make_channel<ConnectionResult>();
  ConnectFunction connect = app.connect_backend ? app.connect_backend : ConnectFunction(connect_by_broker_type);
  try {
    std::thread(connect_thread, std::move(copy), std::move(sender), std::move(connect)).detach();
  } catch (const std::system_error& e) {
    throw std::runtime_error(fmt::format("failed to spawn thread: {}", e.what()));
  }
  app.connection_receiver = std::move(receiver);
}

}  // namespace tui
