/*
 * Builds the inputs the mutator starts from: files read from a folder, and TWS replies built from
 * one table of field lists, each paired with the server version it is decoded at. tws_reply_seeds
 * puts two bytes in front of each encoded reply that give the version as an offset from the
 * client's lowest version. tws_frame_seeds length-prefixes the same field lists instead and puts
 * some neighbouring pairs into one input. Both read the same table, so a row added there feeds
 * both targets.
 */
#include "seeds.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>

#include "testing/fake_tws/tws_frames.h"
#include "twslink/connection/server_connection.h"
#include "twslink/messages.h"

namespace fuzz {
namespace {

using Fields = std::vector<std::string>;

// One reply: its fields and the server version the target should decode it at.
struct TwsSeed {
  std::int32_t server_version;
  Fields fields;
};

// The open order the OpenOrder tests decode at 176, one step per line.
Fields open_order_176() {
  // Returned by value from a function, so each row that uses it gets its own copy; the same list
  // appears at 176 and at 200.
  return {"5", "42", "265598", "AAPL", "STK", "", "0", "", "", "SMART", "USD", "AAPL", "NMS", "BUY", "100", "LMT",
          "150.25", "", "GTC", "oca1", "DU123", "O", "0", "ref1", "7", "1234567", "1", "0", "0.5",
          "20250321 09:30:00", "skipped", "grp", "meth", "pct", "prof", "model", "20250401 16:00:00", "A", "",
          "firm", "1", "loc", "-1", "", "", "", "", "", "", "0", "0", "0", "0", "", "1", "x", "y", "z", "0", "2", "",
          "0", "", "", "0", "", "99.5", "", "", "", "", "0", "0", "0", "", "", "", "", "0", "", "", "0", "0", "", "0",
          "0", "Submitted", "", "", "", "", "", "", "", "", "", "1.5", "1.0", "2.0", "USD", "warn", "0", "0", "0", "",
          "", "101.5", "", "", "", "", "0", "", "", "", "", "0", "0", "0", "0", "", "", "0", "", "", "", "", ""};
}

// The contract-data replies of the ContractData tests.
const Fields kContractAt163 = {"10", "8", "9000", "AAPL", "STK", "20250321 16:00:00 US/Eastern", "0", "", "SMART",
                               "USD", "AAPL", "NMS", "NMS", "265598", "0.01", "777", "", "ACTIVETIM,AD,",
                               "SMART,ARCA", "1", "42", "APPLE INC", "NASDAQ", "", "Technology", "Computers",
                               "Hardware", "US/Eastern", "20250321:0930-20250321:1600;20250322:CLOSED",
                               "20250321:0930-20250321:1600", "rule", "1.5", "2", "ISIN", "US0378331005", "CUSIP",
                               "037833100", "1", "AAPL", "STK", "26,26", "20250321", "COMMON", "0.0001"};
// Listed at version 100; tws_reply_seeds reads it at the greater of 100 and the client's lowest
// version.
const Fields kContractV1 = {"10", "1", "AAPL", "STK", "", "0", "", "SMART", "USD", "AAPL", "NMS", "NMS", "265598",
                            "0.01", "", "LMT", "SMART"};
const Fields kContractAt164 = {"10", "9000", "AAPL", "STK", "202503", "0", "", "SMART", "USD", "AAPL", "NMS", "NMS",
                               "265598", "0.01", "", "LMT", "SMART", "1", "0", "APPLE INC", "NASDAQ", "",
                               "Technology", "Computers", "Hardware", "US/Eastern", "", "", "", "", "0", "1", "AAPL",
                               "STK", "26", "", "COMMON", "1", "0.5", "100"};

// Six leading fields, then kContractAt164 from its sixth field on: 6 + 35 = 41 fields, one more
// than the 40 of that list.
Fields contract_at_182() {
  Fields f = {"10", "9000", "AAPL", "OPT", "20250321 16:00:00 US/Eastern", "20250321"};
  f.insert(f.end(), kContractAt164.begin() + 5, kContractAt164.end());
  return f;
}

// Row order matters: tws_frame_seeds joins a row with the one after it, so moving rows changes
// which replies share a seed.
std::vector<TwsSeed> tws_seed_table() {
  namespace frames = fakes::tws_frames;
  std::vector<TwsSeed> seeds = {
      {176, open_order_176()},
      {200, open_order_176()},
      {176, frames::open_order({})},
      {176, frames::open_order({.action = "SSHORT", .order_type = "MKT", .limit_price = "", .status = "Filled"})},
      {176, frames::open_order_end()},
      {130, {"3", "1", "42", "Filled", "100", "0", "150.25", "1234567", "0", "150.5", "7", "why"}},
      {131, {"3", "42", "Submitted", "40", "60", "150", "1234567", "9", "150", "7", "", "149.5"}},
      {130, {"3", "6", "42", "Cancelled", "0", "100", "0", "5", "0", "0", "3", ""}},
      {131, {"3", "42", "Cancelled", "0", "100", "0", "5", "0", "0", "3", "", "1.25"}},
      {176, frames::order_status("7", "PreSubmitted", 0, 100, 0)},
      {163, kContractAt163},
      {100, kContractV1},
      {164, kContractAt164},
      {176, kContractAt164},
      {182, contract_at_182()},
      {176, {"52", "1", "9000"}},
      {128, {"94", "9000", "1.5", "2.5", "3.5"}},
      {135, {"94", "9000", "1.5", "2.5", "3.5"}},
      {176, {"94", "9000", "", "", ""}},
      {176, frames::pnl("9000", -12.5, 3.25, 1e6)},
      {176, {"63", "1", "9000", "DU1", "NetLiquidation", "1000.5", "USD"}},
      {176, {"64", "1", "9000"}},
      {176, frames::account_summary("9001", "DU123", "BuyingPower", "250000")},
      {176, {"61", "3", "U1", "42", "AAPL", "STK", "", "0", "", "", "NASDAQ", "USD", "AAPL", "NMS", "-10", "25.5"}},
      {176, {"61", "2", "U1", "42", "AAPL", "STK", "", "0", "", "", "NASDAQ", "USD", "AAPL", "NMS", "-10"}},
      {176, {"61", "1", "U1", "42", "AAPL", "STK", "", "0", "", "", "NASDAQ", "USD", "AAPL", "-10"}},
      {176, frames::position("DU123", 265598, "AAPL", 100, 150.5)},
      {176, frames::position_end()},
      {175, {"79", "9000", "2", "265598", "AAPL", "STK", "NASDAQ", "USD", "2", "OPT", "WAR", "12087792", "EUR", "CASH",
             "IDEALPRO", "USD", "0"}},
      {176, {"79", "9000", "2", "265598", "AAPL", "STK", "NASDAQ", "USD", "0", "APPLE INC", "", "12087792", "EUR",
             "CASH", "IDEALPRO", "USD", "0", "", "ISS1"}},
      {176, {"79", "9000", "-3"}},
      {200, {"4", "42", "202", "Order Canceled - reason:", ""}},
      {176, {"4", "2", "-1", "2104", "Market data farm connection is OK"}},
      {194, {"4", "9001", "200", "No security definition", "", "1738315800000"}},
      {194, {"4", "9001", "200", "text", "", "253402300800000"}},
      {176, frames::error("42", 201, "Order rejected - reason:")},
      {176, frames::managed_accounts("DU123,DU456,")},
      {176, {"9", "1", "100"}},
      // The handshake reply: server version and connection time.
      {176, {"176", "20250131 09:30:00 China Standard Time"}},
      {176, {"176", "20250131 09:30:00 \xE4\xB8\xAD\xE5\x9B\xBD\xE6\xA0\x87\xE5\x87\x86\xE6\x97\xB6\xE9\x97\xB4"}},
      {176, {"176", "20250701 09:30:00 Greenwich Mean Time"}},
      {176, {"176", "20250231 09:30:00 Europe/London"}},
  };
  return seeds;
}

std::string version_bytes(std::int32_t server_version) {
  // A big-endian offset from the lowest version: a version 300 above it gives the bytes 0x01 0x2C.
  // Callers raise the version to at least the lowest first, so the subtraction is not negative
  // here, and two bytes hold offsets only up to 65535.
  const auto pick = static_cast<unsigned>(server_version - twslink::ServerConnection::kMinVersion);
  return {static_cast<char>(pick >> 8), static_cast<char>(pick & 0xff)};
}

}  // namespace

// Only regular files are read, so subdirectories are skipped. The paths are sorted so the seed
// order does not depend on directory iteration order; that keeps the seed the mutator picks for a
// given random seed the same on every run. A missing folder makes directory_iterator throw.
std::vector<std::string> seed_files(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> paths;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (entry.is_regular_file()) paths.push_back(entry.path());
  std::sort(paths.begin(), paths.end());
  std::vector<std::string> seeds;
  for (const auto& path : paths) {
    std::ifstream in(path, std::ios::binary);
    // The whole file in binary mode, byte for byte; an empty file gives an empty seed.
    seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return seeds;
}

std::vector<std::string> tws_reply_seeds() {
  std::vector<std::string> out;
  for (const TwsSeed& seed : tws_seed_table()) {
    // Versions below the client's range (the old order-status layouts) are read at its lowest.
    const std::int32_t version = std::max(seed.server_version, twslink::ServerConnection::kMinVersion);
    // The version bytes come first and the encoded fields follow them; the target reads the
    // version from those two leading bytes.
    out.push_back(version_bytes(version) + twslink::encode_fields(seed.fields));
  }
  return out;
}

std::vector<std::string> tws_frame_seeds() {
  std::vector<std::string> out;
  const auto table = tws_seed_table();
  for (std::size_t k = 0; k < table.size(); ++k) {
    // Frames carry no version bytes, so server_version plays no part in these seeds.
    std::string frames = twslink::length_prefixed(twslink::encode_fields(table[k].fields));
    // Every third seed carries the next reply in the same read.
    if (k % 3 == 0 && k + 1 < table.size())
      frames += twslink::length_prefixed(twslink::encode_fields(table[k + 1].fields));
    out.push_back(std::move(frames));
  }
  return out;
}

}  // namespace fuzz
