/*
 * Keeps secrets in a map keyed by the pair (service, user), guarded by one mutex, with failures
 * injected per user name and checked before the map on every read or write. Each read is logged by
 * user name before any failure check, so reads() also lists attempts that failed or found nothing.
 * A write first passes the secret through core::windows_secret_blob and stores nothing when that
 * returns an error.
 */
#include "testing/support/memory_credential_store.h"

namespace fakes {

std::expected<std::string, core::CredentialError> MemoryCredentialStore::read_secret(std::string_view service,
                                                                                     std::string_view user) {
  std::lock_guard lock(mutex_);
  reads_.emplace_back(user);
  // Failures are keyed by user alone, so an injected failure hits that user under every service.
  if (auto f = read_failures_.find(std::string(user)); f != read_failures_.end()) return std::unexpected(f->second);
  auto it = entries_.find(Key(service, user));
  if (it == entries_.end()) return std::unexpected(core::CredentialError::no_entry());
  return it->second;
}

std::expected<void, core::CredentialError> MemoryCredentialStore::write_secret(std::string_view service,
                                                                               std::string_view user,
                                                                               std::string_view secret) {
  std::lock_guard lock(mutex_);
  if (auto f = write_failures_.find(std::string(user)); f != write_failures_.end()) return std::unexpected(f->second);
  // The blob is built only to see whether it can be; the entry keeps the original secret text.
  if (auto blob = core::windows_secret_blob(secret); !blob) return std::unexpected(blob.error());
  // A second write for the same (service, user) overwrites the first.
  entries_[Key(service, user)] = std::string(secret);
  return {};
}

void MemoryCredentialStore::fail_reads(std::string user, core::CredentialError error) {
  std::lock_guard lock(mutex_);
  // insert_or_assign lets a later call replace the error injected for the same user.
  read_failures_.insert_or_assign(std::move(user), std::move(error));
}

void MemoryCredentialStore::fail_writes(std::string user, core::CredentialError error) {
  std::lock_guard lock(mutex_);
  write_failures_.insert_or_assign(std::move(user), std::move(error));
}

void MemoryCredentialStore::clear_failures() {
  std::lock_guard lock(mutex_);
  read_failures_.clear();
  write_failures_.clear();
}

std::optional<std::string> MemoryCredentialStore::stored(std::string_view service, std::string_view user) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(Key(service, user));
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::size_t MemoryCredentialStore::entry_count() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::vector<std::string> MemoryCredentialStore::reads() const {
  std::lock_guard lock(mutex_);
  return reads_;
}

}  // namespace fakes
