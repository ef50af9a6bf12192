// What the router tells its holder about the connection itself, in the order it happens.
#pragma once

#include <cstdint>

namespace twslink {

enum class ConnectionNotice : std::uint8_t {
  Lost,      // the connection broke; reconnect attempts are under way and writes fail
  Restored,  // a reconnect's handshake succeeded; requests of the old connection ended with ConnectionReset
  Ended,     // the router gave the connection up on its own (attempts ran out, or TWS ended it)
};

}  // namespace twslink
