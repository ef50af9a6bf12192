#include "twslink/connection/frame_reader.h"

#include <algorithm>
#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "twslink/errors.h"
#include "twslink/messages.h"

namespace twslink {
namespace {

using Events = std::vector<std::string>;

std::string be32(std::uint32_t n) {
  std::string s(4, '\0');
  s[0] = static_cast<char>(n >> 24);
  s[1] = static_cast<char>(n >> 16);
  s[2] = static_cast<char>(n >> 8);
  s[3] = static_cast<char>(n);
  return s;
}

std::span<const std::byte> as_bytes(const std::string& s) { return std::as_bytes(std::span(s.data(), s.size())); }

// Takes every frame the reader has, then notes how it stopped: "more N" (N bytes of a frame
// begun) or "error TEXT" (with its kind checked).
void drain(FrameReader& reader, Events& events) {
  while (true) {
    auto frame = reader.next();
    if (!frame) {
      EXPECT_EQ(io_kind(frame.error()), IoErrorKind::ConnectionAborted);
      events.push_back("error " + frame.error().text());
      return;
    }
    if (!*frame) {
      events.push_back("more " + std::to_string(reader.buffered()));
      return;
    }
    events.push_back("frame " + **frame);
  }
}

std::vector<std::string> bytewise(const std::string& bytes) {
  std::vector<std::string> chunks;
  for (char c : bytes) chunks.emplace_back(1, c);
  return chunks;
}

TEST(FrameReaderTest, ChunksGiveFramesOnlyWhenWhole) {
  struct Case {
    std::string name;
    std::vector<std::string> chunks;  // fed in turn; the reader is drained after each
    Events want;
    std::uint32_t max_length = 8;
  };
  const std::string nul = std::string(1, '\0');
  const std::vector<Case> cases = {
      {"nothing yet", {""}, {"more 0"}},
      {"cut prefix", {std::string("\0\0\0", 3)}, {"more 3"}},
      {"cut payload", {be32(5) + "ab"}, {"more 6"}},
      {"cut payload completed", {be32(5) + "ab", "cde"}, {"more 6", "frame abcde", "more 0"}},
      {"empty frame", {be32(0)}, {"frame ", "more 0"}},
      {"NUL bytes are payload", {length_prefixed("a" + nul + nul)}, {"frame a" + nul + nul, "more 0"}},
      {"length at the limit", {length_prefixed("12345678")}, {"frame 12345678", "more 0"}},
      {"length at the limit, payload missing", {be32(8)}, {"more 4"}},
      {"length over the limit", {be32(9) + "123456789"}, {"error frame length 9 exceeds the limit of 8 bytes"}},
      {"length over the limit, no payload sent", {be32(9)}, {"error frame length 9 exceeds the limit of 8 bytes"}},
      {"largest length",
       {be32(0xFFFFFFFFu)},
       {"error frame length 4294967295 exceeds the limit of 8 bytes"}},
      {"frames before a bad length are still given",
       {length_prefixed("ok") + be32(100) + "x"},
       {"frame ok", "error frame length 100 exceeds the limit of 8 bytes"}},
      {"trailing bytes start the next frame", {length_prefixed("ab") + std::string("\0\0", 2)}, {"frame ab", "more 2"}},
      {"several frames in one chunk",
       {length_prefixed("a") + be32(0) + length_prefixed("bcd") + length_prefixed("e")},
       {"frame a", "frame ", "frame bcd", "frame e", "more 0"}},
      // The first frame is longer than what is left of the second: the handed-out prefix is dropped.
      {"frame, then the rest of a cut one",
       {length_prefixed("abcdef") + be32(2) + "x", "y" + length_prefixed("z")},
       {"frame abcdef", "more 5", "frame xy", "frame z", "more 0"}},
      // The first frame is shorter than what is left: the bytes are appended behind it.
      {"short frame, then a long cut one",
       {length_prefixed("a") + be32(8) + "12345", "678"},
       {"frame a", "more 9", "frame 12345678", "more 0"}},
      {"one frame byte by byte",
       bytewise(length_prefixed("abc")),
       {"more 1", "more 2", "more 3", "more 4", "more 5", "more 6", "frame abc", "more 0"}},
      {"bad length byte by byte",
       bytewise(be32(9)),
       {"more 1", "more 2", "more 3", "error frame length 9 exceeds the limit of 8 bytes"}},
  };
  for (const Case& c : cases) {
    FrameReader reader(c.max_length);
    Events got;
    for (const std::string& chunk : c.chunks) {
      reader.feed(as_bytes(chunk));
      drain(reader, got);
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(FrameReaderTest, DefaultLimitIsTheConnectionsFrameLimit) {
  FrameReader reader;
  EXPECT_EQ(reader.max_length(), kMaxFrameLength);
  Events got;
  reader.feed(be32(kMaxFrameLength) + std::string(kMaxFrameLength, '\0'));
  auto frame = reader.next();
  ASSERT_TRUE(frame.has_value() && frame->has_value());
  EXPECT_EQ((*frame)->size(), kMaxFrameLength);
  reader.feed(be32(kMaxFrameLength + 1));
  drain(reader, got);
  EXPECT_EQ(got, Events{"error frame length 16777217 exceeds the limit of 16777216 bytes"});
}

// What a peer announces costs nothing until it sends it: the room held follows the bytes that
// arrived, and the frame still comes out whole once they all have.
TEST(FrameReaderTest, RoomGrowsWithTheBytesNotWithTheAnnouncedLength) {
  FrameReader reader;
  reader.feed(be32(kMaxFrameLength) + "0123456789");
  auto frame = reader.next();
  ASSERT_TRUE(frame.has_value());
  EXPECT_FALSE(frame->has_value());
  EXPECT_EQ(reader.buffered(), 14u);
  EXPECT_LT(reader.held(), std::size_t{1} << 20) << "announced " << kMaxFrameLength << ", sent 10";

  // The rest in 64 KiB pieces, each with a byte of its own, so a lost or moved piece shows.
  constexpr std::size_t piece = 64 * 1024;
  std::string payload = "0123456789";
  for (std::size_t k = 0; payload.size() < kMaxFrameLength; ++k) {
    std::string chunk(std::min(piece, kMaxFrameLength - payload.size()), static_cast<char>('a' + k % 26));
    payload += chunk;
    reader.feed(chunk);
    frame = reader.next();
    ASSERT_TRUE(frame.has_value());
    if (payload.size() < kMaxFrameLength) {
      ASSERT_FALSE(frame->has_value()) << payload.size();
      // Doubling as the bytes come in: never much more than twice what has arrived.
      ASSERT_LE(reader.held(), 2 * reader.buffered() + (std::size_t{1} << 20)) << payload.size();
    }
  }
  ASSERT_TRUE(frame->has_value());
  EXPECT_TRUE(**frame == payload);
  EXPECT_EQ(reader.buffered(), 0u);
}

// Every cut of the same stream into two chunks gives the same frames.
TEST(FrameReaderTest, AnyCutOfAStreamGivesTheSameFrames) {
  const std::string first("10\0002\0", 5);
  const std::string stream = length_prefixed(first) + be32(0) + length_prefixed("abcdefgh") + length_prefixed("x");
  const Events want = {"frame " + first, "frame ", "frame abcdefgh", "frame x", "more 0"};
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    FrameReader reader(16);
    Events got;
    reader.feed(stream.substr(0, cut));
    while (true) {
      auto frame = reader.next();
      ASSERT_TRUE(frame.has_value()) << cut;
      if (!*frame) break;
      got.push_back("frame " + **frame);
    }
    reader.feed(stream.substr(cut));
    drain(reader, got);
    EXPECT_EQ(got, want) << "cut at " << cut;
  }
}

TEST(FrameReaderTest, ErrorStaysUntilReset) {
  FrameReader reader(8);
  reader.feed(be32(9));
  EXPECT_FALSE(reader.next().has_value());
  EXPECT_TRUE(reader.failed());
  // Past a bad length there are no frame boundaries: a well-formed frame is not read.
  reader.feed(length_prefixed("ok"));
  Events got;
  drain(reader, got);
  drain(reader, got);
  EXPECT_EQ(got, (Events{"error frame length 9 exceeds the limit of 8 bytes",
                         "error frame length 9 exceeds the limit of 8 bytes"}));
  EXPECT_EQ(reader.buffered(), 0u);

  reader.reset();
  EXPECT_FALSE(reader.failed());
  got.clear();
  reader.feed(length_prefixed("ok"));
  drain(reader, got);
  EXPECT_EQ(got, (Events{"frame ok", "more 0"}));
}

TEST(FrameReaderTest, ResetDropsABegunFrame) {
  FrameReader reader(8);
  reader.feed(be32(3) + "a");
  reader.reset();
  EXPECT_EQ(reader.buffered(), 0u);
  Events got;
  reader.feed(length_prefixed("bc"));
  drain(reader, got);
  EXPECT_EQ(got, (Events{"frame bc", "more 0"}));
}

}  // namespace
}  // namespace twslink
