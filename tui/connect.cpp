// The connect key and the connection thread.
#include <fmt/format.h>

#include <stdexcept>
#include <system_error>
#include <thread>

#include "core/connect.h"
#include "tui/handlers.h"

namespace tui {

void connect_thread(core::Config config, quinvane::Sender<ConnectionResult> sender, ConnectFunction connect,
                    std::stop_token abandon) {
  try {
    auto result = connect(config, std::move(abandon));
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
  auto [sender, receiver] = quinvane::make_channel<ConnectionResult>();
  ConnectFunction connect = app.connect_backend ? app.connect_backend : ConnectFunction(core::connect_by_broker_type);
  app.connect_abandon = std::stop_source();
  try {
    std::thread(connect_thread, std::move(copy), std::move(sender), std::move(connect), app.connect_abandon.get_token())
        .detach();
  } catch (const std::system_error& e) {
    throw std::runtime_error(fmt::format("failed to spawn thread: {}", e.what()));
  }
  app.connection_receiver = std::move(receiver);
}

}  // namespace tui
