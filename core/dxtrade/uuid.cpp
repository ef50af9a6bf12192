/*
 * Makes version-4 UUIDs from kernel randomness and derives four-digit request numbers from them.
 * fill_random loops over getrandom, retrying after interruptions and short reads. Only when
 * getrandom fails does it read the rest from /dev/urandom, and it throws when that also fails.
 */
#include "core/dxtrade/uuid.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace core::dxtrade {
namespace {

bool read_urandom(std::uint8_t* out, std::size_t size) {
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, out + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    // End of file or a real error ends the loop; the short count then makes the result false.
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return done == size;
}

void fill_random(std::uint8_t* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::getrandom(out + done, size - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Kernels without getrandom(2) still have the device.
      if (read_urandom(out + done, size - done)) return;
      throw std::system_error(errno, std::generic_category(), "no random source");
    }
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

Uuid uuid_v4_from_bytes(std::array<std::uint8_t, 16> random) {
  // Puts version nibble 4 in the high half of byte 6, and the variant bits 10 at the top of byte
  // 8.
  random[6] = static_cast<std::uint8_t>((random[6] & 0x0F) | 0x40);
  random[8] = static_cast<std::uint8_t>((random[8] & 0x3F) | 0x80);
  return Uuid{random};
}

Uuid new_uuid_v4() {
  std::array<std::uint8_t, 16> random{};
  fill_random(random.data(), random.size());
  return uuid_v4_from_bytes(random);
}

std::string uuid_text(const Uuid& uuid) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < uuid.bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[uuid.bytes[i] >> 4];
    out += hex[uuid.bytes[i] & 0x0F];
  }
  return out;
}

int request_id_number(const Uuid& uuid) {
  // Horner's rule modulo 9000 gives the remainder of the whole 128-bit value.
  std::uint32_t remainder = 0;
  // Each step keeps the remainder below 9000, so remainder*256+255 stays under about 2.31 million
  // and fits in 32 bits. Example: the bytes 00, 01, 00 give 0, then 1, then 256.
  for (std::uint8_t byte : uuid.bytes) remainder = (remainder * 256 + byte) % 9000;
  // Adding 1000 maps 0..8999 onto 1000..9999.
  return static_cast<int>(remainder) + 1000;
}

std::string new_request_id(std::string_view suffix) {
  return fmt::format("gwt-uid-{}-{}", request_id_number(new_uuid_v4()), suffix);
}

}  // namespace core::dxtrade
