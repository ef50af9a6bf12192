// The recorder's counters are process-wide, so these tests live in their own program and
// run in a fixed order within it.
#include "twslink/transport/recorder.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "twslink/connection/server_connection.h"
#include "testing/fake_tws/tws_server.h"

namespace twslink {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Sorting matters: the zero-padded frame numbers then sort in frame order, which is the order in
// which numbered() builds its expected lists.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The number in front of a recorder file name ("0012-request.msg" gives 12).
std::uint64_t frame_number_of(const std::string& name) { return std::stoull(name.substr(0, name.find('-'))); }

// The sequence number at the end of a recorder folder name ("2025-01-31-14-05-3" gives 3).
std::uint64_t sequence_of(const fs::path& folder) {
  // rfind takes the last dash, so the dashes inside the date part of the name never reach stoull.
  const std::string name = folder.filename().string();
  return std::stoull(name.substr(name.rfind('-') + 1));
}

// Builds the names the recorder should have written, from consecutive frame numbers; numbered(12,
// {"request", "response"}) gives "0012-request.msg" and "0013-response.msg".
std::vector<std::string> numbered(std::uint64_t first, const std::vector<std::string>& kinds) {
  std::vector<std::string> names;
  for (std::size_t k = 0; k < kinds.size(); ++k) names.push_back(fmt::format("{:04}-{}.msg", first + k, kinds[k]));
  return names;
}

// The stat result is not checked; if it fails, st stays zeroed and 0 comes back, which fails any
// mode expectation.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

class RecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A per-process folder keeps runs of different processes apart, and remove_all clears anything
    // left by an earlier run with the same pid.
    base_ = fs::temp_directory_path() / fmt::format("twslink-recorder-{}", ::getpid());
    fs::remove_all(base_);
    ::setenv("TWSLINK_RECORDING_DIR", (base_ / "records").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("TWSLINK_RECORDING_DIR");
    fs::remove_all(base_);
  }
  Timing timing() const {
    Timing t;
    t.read_timeout = 100ms;
    t.handshake_timeout = 3s;
    return t;
  }
  fs::path base_;
};

// encode_fields ends every field with a NUL, so four fields give four bars, and the empty last
// field shows as "||".
TEST(RecorderTextTest, NulBecomesBar) {
  EXPECT_EQ(recorder_text(encode_fields({"71", "2", "7", ""})), "71|2|7||");
  EXPECT_EQ(recorder_text(std::string_view("\0", 1)), "|");
}

TEST_F(RecorderTest, TwoConnectsShareTheNumbering) {
  fakes::Script s;
  s.on_start_api = {fakes::frame({"9", "1", "1"}), fakes::frame({"4", "2", "-1", "2104", "farm OK"}),
                    fakes::frame({"15", "1", "DU123"})};
  fakes::TwsServer server(s);

  auto first = ServerConnection::open(server.address(), 7, timing());
  ASSERT_TRUE(first.has_value()) << first.error().text();
  ASSERT_TRUE((*first)->recorder().enabled());
  const fs::path folder1 = (*first)->recorder().folder();
  EXPECT_EQ(folder1.parent_path(), base_ / "records");
  const auto files1 = names_in(folder1);
  ASSERT_FALSE(files1.empty()) << folder1;
  // The counters are process-wide and never reset: the first connect of the process starts
  // both at 0, a repeated run of this test where the previous one stopped.
  static bool first_run_in_process = true;
  const std::uint64_t sequence = sequence_of(folder1);
  const std::uint64_t base = frame_number_of(files1.front());
  // std::exchange returns the old flag and clears it, so the exact-zero checks apply only to the
  // first run in the process.
  if (std::exchange(first_run_in_process, false)) {
    EXPECT_EQ(sequence, 0u) << folder1;
    EXPECT_EQ(base, 0u) << files1.front();
  }
  // The name must be exactly as long as a date prefix of that shape plus the digits of the
  // sequence, so nothing else is in it.
  EXPECT_EQ(folder1.filename().string().size(),
            std::string("2025-01-31-14-05-").size() + std::to_string(sequence).size())
      << folder1;
  // Handshake reply, the start-API request, then the three scripted frames; files1[3] is the
  // second scripted frame.
  EXPECT_EQ(files1, numbered(base, {"response", "request", "response", "response", "response"}));
  EXPECT_EQ(read_file(folder1 / files1[0]), "176|20250131 09:30:00 GMT Standard Time|");
  EXPECT_EQ(read_file(folder1 / files1[1]), "71|2|7||");
  EXPECT_EQ(read_file(folder1 / files1[3]), "4|2|-1|2104|farm OK|");

  // The account ids and orders in these files stay with the user.
  EXPECT_EQ(mode_of(base_ / "records"), 0700u);
  // Both the records folder and the per-connection folder are checked, and files are 0600, so the
  // whole tree stays readable by the owner only.
  EXPECT_EQ(mode_of(folder1), 0700u);
  EXPECT_EQ(mode_of(folder1 / files1[1]), 0600u);

  // A refused frame is not recorded; a sent one is.
  RequestMessage bad(std::vector<std::string>{"81", std::string("A\0B", 3)});
  // A field holding a NUL is refused by write_frame and takes no frame number, so the next request
  // sent gets base + 5.
  EXPECT_FALSE((*first)->write_frame(bad).has_value());
  ASSERT_TRUE((*first)->write_frame(RequestMessage(std::vector<std::string>{"49", "1"})).has_value());
  EXPECT_EQ(read_file(folder1 / numbered(base + 5, {"request"}).front()), "49|1|");

  // Same server, second connection: the folder sequence goes up by one and the frames go on at
  // base + 6, after the first connect's five frames and its one request.
  auto second = ServerConnection::open(server.address(), 8, timing());
  ASSERT_TRUE(second.has_value()) << second.error().text();
  const fs::path folder2 = (*second)->recorder().folder();
  EXPECT_EQ(sequence_of(folder2), sequence + 1) << folder2;
  EXPECT_EQ(names_in(folder2), numbered(base + 6, {"response", "request", "response", "response", "response"}));
}

TEST_F(RecorderTest, UnwritableFolderNeverStopsTheConnection) {
  // A plain file where the recording folder's parent should be makes creating the folder fail.
  fs::create_directories(base_);
  std::ofstream(base_ / "a-file") << "x";
  ::setenv("TWSLINK_RECORDING_DIR", (base_ / "a-file" / "records").c_str(), 1);
  fakes::TwsServer server;
  auto c = ServerConnection::open(server.address(), 1, timing());
  ASSERT_TRUE(c.has_value()) << c.error().text();
  // Recording is off, yet the open succeeded and writes still go through.
  EXPECT_FALSE((*c)->recorder().enabled());
  EXPECT_TRUE((*c)->write_frame(RequestMessage(std::vector<std::string>{"49", "1"})).has_value());
}

TEST_F(RecorderTest, EmptyVariableMeansNoRecording) {
  ::setenv("TWSLINK_RECORDING_DIR", "", 1);
  // An empty value and an unset variable both leave the recorder disabled.
  EXPECT_FALSE(MessageRecorder::from_environment().enabled());
  ::unsetenv("TWSLINK_RECORDING_DIR");
  EXPECT_FALSE(MessageRecorder::from_environment().enabled());
}

}  // namespace
}  // namespace twslink
