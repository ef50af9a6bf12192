// An in-memory credential store for tests: the same length limit as the
// Windows store, and failures injected per entry.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/credentials.h"

namespace fakes {

class MemoryCredentialStore : public core::CredentialStore {
 public:
  std::expected<std::string, core::CredentialError> read_secret(std::string_view service,
                                                                std::string_view user) override;
  std::expected<void, core::CredentialError> write_secret(std::string_view service, std::string_view user,
                                                          std::string_view secret) override;

  // Every read (write) of the entry `user` fails with `error` until cleared.
  void fail_reads(std::string user, core::CredentialError error);
  void fail_writes(std::string user, core::CredentialError error);
  void clear_failures();

  std::optional<std::string> stored(std::string_view service, std::string_view user) const;
  std::size_t entry_count() const;
  // The user names of every read attempted, in order.
  std::vector<std::string> reads() const;

 private:
  using Key = std::pair<std::string, std::string>;
  mutable std::mutex mutex_;
  std::map<Key, std::string> entries_;
  std::map<std::string, core::CredentialError> read_failures_;
  std::map<std::string, core::CredentialError> write_failures_;
  std::vector<std::string> reads_;
};

}  // namespace fakes
