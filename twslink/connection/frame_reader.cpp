#include "twslink/connection/frame_reader.h"

#include <algorithm>

#include <fmt/format.h>

namespace twslink {
namespace {

// Room reserved for a frame before its bytes arrive: more than most frames need.
constexpr std::size_t kRoomAtOnce = 64 * 1024;

}  // namespace

void FrameReader::feed(std::string_view bytes) {
  if (failed_ || bytes.empty()) return;
  // Drop the handed-out prefix once it is at least as long as what is left, so that moving
  // the rest costs no more than the bytes already handed out.
  if (start_ > 0 && start_ >= buffer_.size() - start_) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  buffer_.append(bytes);
}

void FrameReader::feed(std::span<const std::byte> bytes) {
  feed(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::expected<std::optional<std::string>, ClientError> FrameReader::next() {
  if (failed_) {
    return std::unexpected(ClientError::io(
        IoErrorKind::ConnectionAborted,
        fmt::format("frame length {} exceeds the limit of {} bytes", failed_length_, max_length_)));
  }
  if (buffered() < 4) return std::nullopt;
  const auto* header = reinterpret_cast<const unsigned char*>(buffer_.data() + start_);
  const std::uint32_t length = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                               (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
  if (length > max_length_) {
    failed_ = true;
    failed_length_ = length;
    buffer_.clear();
    buffer_.shrink_to_fit();
    start_ = 0;
    return next();
  }
  if (buffered() - 4 < length) {
    // A usual frame gets its room at once; past that the buffer doubles as the bytes come
    // in, so a peer that announces 16 MiB and sends ten bytes does not make us hold 16 MiB.
    const std::size_t room = start_ + 4 + std::min<std::size_t>(length, kRoomAtOnce);
    if (buffer_.capacity() < room) buffer_.reserve(room);
    return std::nullopt;
  }
  std::string payload(buffer_, start_ + 4, length);
  start_ += 4 + std::size_t{length};
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
  return payload;
}

void FrameReader::reset() {
  buffer_.clear();
  start_ = 0;
  failed_ = false;
  failed_length_ = 0;
}

}  // namespace twslink
