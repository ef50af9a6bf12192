// The TWS framing as a pure reader: bytes go in as they arrive, whole frames come out. A
// frame is a 4-byte big-endian payload length, then that many payload bytes. No I/O, no
// threads, no locks: the connection feeds it what the socket gave, and so can a test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "twslink/errors.h"

namespace twslink {

// Largest frame the client accepts. The length is an unsigned 32-bit value, so without a
// limit a peer could make the client allocate 4 GiB; a longer frame fails the read like a
// broken connection and nothing is allocated.
inline constexpr std::uint32_t kMaxFrameLength = 16u * 1024 * 1024;

class FrameReader {
 public:
  explicit FrameReader(std::uint32_t max_length = kMaxFrameLength) : max_length_(max_length) {}

  // Appends bytes in the order they arrived. Ignored once the reader has failed.
  void feed(std::span<const std::byte> bytes);
  void feed(std::string_view bytes);

  // The payload of the next whole frame (empty for a length of 0), std::nullopt while its
  // bytes are still missing, or the framing error: Io ConnectionAborted "frame length {n}
  // exceeds the limit of {max} bytes" as soon as such a length has arrived. The error stays
  // until `reset`: past a bad length the stream has no frame boundaries left.
  std::expected<std::optional<std::string>, ClientError> next();

  // Bytes fed and not yet handed out in a frame; not zero means a frame has begun.
  std::size_t buffered() const { return buffer_.size() - start_; }
  // Bytes of memory the buffer holds: grows with the bytes that arrived, not with the length
  // a frame announces.
  std::size_t held() const { return buffer_.capacity(); }
  bool failed() const { return failed_; }
  std::uint32_t max_length() const { return max_length_; }

  // Drops every byte and the error, ready for a new stream.
  void reset();

 private:
  std::string buffer_;
  std::size_t start_ = 0;  // first byte not yet handed out
  std::uint32_t max_length_;
  std::uint32_t failed_length_ = 0;
  bool failed_ = false;
};

}  // namespace twslink
