// What an answer costs in memory, counted at the allocator: this binary
// replaces the global operator new and delete to keep the bytes in use and
// their peak, so the measure is the same with or without a sanitizer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>

#include "core/dxtrade/connect.h"
#include "core/dxtrade/http_client.h"
#include "testing/dxtrade_fake/fake_platform.h"
#include "testing/support/capture_stderr.h"
#include "testing/support/memory_credential_store.h"

namespace {

std::atomic<std::int64_t> bytes_in_use{0};
std::atomic<std::int64_t> peak_in_use{0};

void* counted_alloc(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) return nullptr;
  const auto now = bytes_in_use.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p))) +
                   static_cast<std::int64_t>(malloc_usable_size(p));
  auto peak = peak_in_use.load();
  while (now > peak && !peak_in_use.compare_exchange_weak(peak, now)) {
  }
  return p;
}

void counted_free(void* p) {
  if (p == nullptr) return;
  bytes_in_use.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)));
  std::free(p);
}

// Starts a measure: the peak from now on, above what is in use now.
std::int64_t start_measure() {
  const auto now = bytes_in_use.load();
  peak_in_use.store(now);
  return now;
}

}  // namespace

void* operator new(std::size_t size) {
  if (void* p = counted_alloc(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  if (void* p = counted_alloc(size)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return counted_alloc(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return counted_alloc(size); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { counted_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counted_free(p); }

namespace core::dxtrade {
namespace {

constexpr auto kBound = static_cast<std::int64_t>(kMaxAnswerBytes);

class DxTradeAnswerMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = std::make_shared<fakes::MemoryCredentialStore>();
    ASSERT_TRUE(store->write_secret("quinvane", "username", "trader"));
    ASSERT_TRUE(store->write_secret("quinvane", "password", "pw"));
    use_credential_store(store);
    fake_.on("GET", "/", {.status = 200, .body = R"(<meta name="csrf" content="t">)"});
  }
  void TearDown() override { use_credential_store(nullptr); }

  Config config() const {
    Config c;
    c.broker.base_url = fake_.base_url();
    return c;
  }

  fakes::DxTradeFake fake_;
};

// 261 KB on the wire, 256 MiB once inflated: the connect fails at the bound,
// holds little more than the bound on the way, and nothing of it afterwards.
TEST_F(DxTradeAnswerMemory, GzipBombLoginAnswerFailsTheConnectWithinTheBound) {
  const std::size_t inflated = std::size_t{256} << 20;
  fake_.on("POST", "/api/auth/login",
           {.status = 200, .headers = {{"Content-Encoding", "gzip"}}, .body = fakes::gzip_of_zeros(inflated)});

  const auto before = start_measure();
  std::expected<BrokerConnection, CoreError> result;
  fakes::capture_stderr([&] { result = connect_dxtrade(config()); });
  const auto peak = peak_in_use.load() - before;
  const auto kept = bytes_in_use.load() - before;

  ASSERT_FALSE(result);
  EXPECT_EQ(to_text(result.error()), "HTTP error: error reading response body from " + fake_.base_url() +
                                         "/api/auth/login: answer too large (more than 67108864 bytes)");
  EXPECT_EQ(fake_.requests_to("/api/auth/login").size(), 1u);
  EXPECT_EQ(fake_.stream_connections(), 0);
  // A string that doubles as it grows to the bound may hold up to twice it,
  // and its last buffer but one while it moves.
  EXPECT_LE(peak, 3 * kBound) << "peak " << (peak >> 20) << " MiB";
  EXPECT_LE(kept, kBound / 64) << "kept " << (kept >> 10) << " KiB";
}

}  // namespace
}  // namespace core::dxtrade
