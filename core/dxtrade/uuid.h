// Random version-4 UUIDs from the operating system's random source, and the
// request ids the platform's order calls carry.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace core::dxtrade {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};  // standard byte order

  friend bool operator==(const Uuid&, const Uuid&) = default;
};

// Stamps the version (4) and variant (RFC 4122) bits onto sixteen random bytes.
Uuid uuid_v4_from_bytes(std::array<std::uint8_t, 16> random);

// A fresh version-4 UUID from getrandom(2), or /dev/urandom where that is missing.
// Throws std::system_error only when neither source can be read.
Uuid new_uuid_v4();

// Lowercase 8-4-4-4-12 form, 36 characters.
std::string uuid_text(const Uuid& uuid);

// The 16 bytes as one big-endian number, modulo 9000, plus 1000: always four digits.
int request_id_number(const Uuid& uuid);

// "gwt-uid-{number of a fresh UUID}-{suffix}".
std::string new_request_id(std::string_view suffix);

}  // namespace core::dxtrade
