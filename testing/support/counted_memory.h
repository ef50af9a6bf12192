// The bytes a test binary holds, counted at the allocator. Including this
// header replaces the global operator new and delete of the whole binary, so
// a measure is the same with or without a sanitizer: include it in one source
// file of a binary only, and only where a test measures memory.
#pragma once

#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace fakes {
namespace counted_memory_detail {

inline std::atomic<std::int64_t> bytes_in_use{0};
inline std::atomic<std::int64_t> peak_in_use{0};

inline void* counted_alloc(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) return nullptr;
  const auto used = static_cast<std::int64_t>(malloc_usable_size(p));
  const auto now = bytes_in_use.fetch_add(used) + used;
  auto peak = peak_in_use.load();
  while (now > peak && !peak_in_use.compare_exchange_weak(peak, now)) {
  }
  return p;
}

inline void counted_free(void* p) {
  if (p == nullptr) return;
  bytes_in_use.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)));
  std::free(p);
}

}  // namespace counted_memory_detail

// Bytes allocated and not yet freed, as malloc_usable_size counts them.
inline std::int64_t bytes_in_use() { return counted_memory_detail::bytes_in_use.load(); }
// The most bytes in use at once since the last start_peak.
inline std::int64_t peak_in_use() { return counted_memory_detail::peak_in_use.load(); }
// Starts a new peak from what is in use now; returns that.
inline std::int64_t start_peak() {
  const auto now = counted_memory_detail::bytes_in_use.load();
  counted_memory_detail::peak_in_use.store(now);
  return now;
}

}  // namespace fakes

void* operator new(std::size_t size) {
  if (void* p = fakes::counted_memory_detail::counted_alloc(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  if (void* p = fakes::counted_memory_detail::counted_alloc(size)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return fakes::counted_memory_detail::counted_alloc(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return fakes::counted_memory_detail::counted_alloc(size);
}
void operator delete(void* p) noexcept { fakes::counted_memory_detail::counted_free(p); }
void operator delete[](void* p) noexcept { fakes::counted_memory_detail::counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { fakes::counted_memory_detail::counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { fakes::counted_memory_detail::counted_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { fakes::counted_memory_detail::counted_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { fakes::counted_memory_detail::counted_free(p); }
