// The mutation targets: one function per kind of outside bytes, in libFuzzer's shape. Each
// feeds the bytes to the readers of that kind and checks their contracts; a broken contract
// throws `Breach` (uncaught under libFuzzer, so the input is kept as a crash there too).
// Sanitizer reports and crashes are left to the sanitizers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace fuzz {

// A contract a reader broke for the input being run.
struct Breach : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// DXtrade stream frame -> events -> state (fixed `now`). Contracts: never throws, writes
// nothing to stdout/stderr but one "[ws] ORDER REJECTED" line per rejection it returns.
int target_stream_frame(const std::uint8_t* data, std::size_t size);

// DXtrade REST answers: the same text through every reader of an answer body. Contracts:
// none throws or writes anything.
int target_rest_answer(const std::uint8_t* data, std::size_t size);

// TWS replies: the first two bytes pick a server version in the client's range, the rest
// is a payload split at NUL. Contracts: every decoder returns its errors as ClientError
// values and never throws; nothing writes anything.
int target_tws_reply(const std::uint8_t* data, std::size_t size);

// TWS bytes as the socket delivers them, length prefixes included, through the frame reader
// (whole and in small pieces) and then the reply decoders at server version 176. Contracts:
// the frames do not depend on how the bytes were cut; every byte is framed or kept until a
// length over the limit, after which nothing more is framed; no frame passes the limit.
int target_tws_frame(const std::uint8_t* data, std::size_t size);

// Configuration file text through load_config. Contracts: never throws nor writes; an
// error never quotes a login value (see kSeedLogins); an accepted
// configuration written out reads back the same.
int target_config_text(const std::uint8_t* data, std::size_t size);

// The login values the configuration seeds carry, so that an error quoting them is seen: as
// texts, and as numbers (a login of the wrong kind is where a reader names the value it met).
inline constexpr const char* kSeedLogins[] = {"Uz9LoginNameQx", "Pw7HiddenWordKv", "86420975311", "7351.9086421"};

std::string to_hex(const std::uint8_t* data, std::size_t size);

}  // namespace fuzz
