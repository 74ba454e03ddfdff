// The capped child refuses what lies beyond its cap whatever the process
// did before the fork: an ended thread's malloc arena, whose heap keeps a
// writable-on-demand reserve that no address cap counts, gives no room to
// an allocation the cap refuses, while one within the slack still fits.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "engine/kit/capped_child.hpp"
#include "testkit/testkit.hpp"

namespace {

using brelvo::testkit::TempDir;

// Whether `bytes` can be had and touched in a child capped `slack` above
// what it maps.
orvikasr_testkit::ChildEnd allocate_in_capped_child(const TempDir& dir, uint64_t slack, size_t bytes) {
  return orvikasr_testkit::run_in_child(dir.path() / "child.err", [&] {
    if (!orvikasr_testkit::cap_address_space(slack)) return 12;
    void* p = std::malloc(bytes);
    if (p == nullptr) return 0;
    std::memset(p, 1, bytes);
    const int touched = static_cast<volatile unsigned char*>(p)[bytes - 1];
    std::free(p);
    return touched == 1 ? 1 : 13;
  });
}

TEST(CappedChild, AnEndedThreadsArenaGivesNoRoomBeyondTheCap) {
  if (orvikasr_testkit::kAddressCapUnavailable) GTEST_SKIP() << "no address cap under the address sanitizer";
  // Small blocks from several threads, each ended: each thread's first
  // allocation gives it an arena of its own, which outlives it.
  for (int i = 0; i < 4; ++i) {
    std::thread([] {
      void* p = std::malloc(4096);
      static_cast<volatile char*>(p)[0] = 1;
      std::free(p);
    }).join();
  }
  TempDir dir;
  const struct {
    size_t bytes;
    bool fits;
  } cases[] = {
      {4u << 20, true},    // well within the slack
      {24u << 20, false},  // beyond it, within an arena heap's reserve
      {48u << 20, false},
      {60u << 20, false},  // nearly a whole arena heap
  };
  for (const auto& k : cases) {
    const orvikasr_testkit::ChildEnd end = allocate_in_capped_child(dir, 16u << 20, k.bytes);
    ASSERT_TRUE(end.exited) << k.bytes << ": signal " << end.signal << "\n" << end.err;
    EXPECT_EQ(end.code, k.fits ? 1 : 0) << k.bytes << "\n" << end.err;
  }
}

}  // namespace
