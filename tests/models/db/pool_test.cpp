/*
 * Drives a connection pool against a real SQLite file in the fixture's folder, from its defaults
 * to its shutdown. A connection is borrowed with acquire and goes back when its handle is
 * destroyed, so the bare blocks and moved-from handles in these tests mark the moments of return.
 * The tests read the effect from size, which includes borrowed connections, and idle_count, which
 * covers returned ones. Time-outs are shortened, or a later time is passed in, to keep the tests
 * quick.
 */
#include "models/db/pool.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "db_fixture.hpp"

namespace brelvo::db {
namespace {

using namespace std::chrono_literals;
using test::DbTest;
using test::scalar;
using ::testing::HasSubstr;

class PoolTest : public DbTest {
 protected:
  Pool open_pool(PoolOptions options = {}) {
    auto pool = Pool::open(dir / "pool.sqlite", options);
    EXPECT_TRUE(pool.ok()) << (pool ? "" : pool.error());
    return std::move(pool).value();
  }
};

TEST_F(PoolTest, DefaultsAreTheOpenersSettings) {
  PoolOptions o;
  EXPECT_EQ(o.max_connections, 1u);
  EXPECT_EQ(o.acquire_timeout, 30s);
  EXPECT_EQ(o.idle_timeout, 600s);
  EXPECT_EQ(o.max_lifetime, 1800s);
  EXPECT_TRUE(o.test_before_acquire);
  EXPECT_TRUE(o.connect.foreign_keys);
  EXPECT_EQ(o.connect.busy_timeout, 5000ms);
}

TEST_F(PoolTest, OpeningFailsWhenTheFileCannotBeOpened) {
  PoolOptions o;
  o.connect.mode = OpenMode::ReadWrite;
  auto pool = Pool::open(dir / "missing.sqlite", o);
  ASSERT_FALSE(pool.ok());
  EXPECT_THAT(pool.error(), HasSubstr("unable to open database file"));
}

TEST_F(PoolTest, AcquireTimesOutWhenEveryConnectionIsOut) {
  PoolOptions o;
  o.max_connections = 2;
  o.acquire_timeout = 20ms;
  Pool pool = open_pool(o);
  auto a = pool.acquire();
  auto b = pool.acquire();
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(pool.size(), 2u);
  // Both slots are taken and nobody gives one back, so this call waits out the 20 ms and then
  // fails instead of opening a third connection.
  auto c = pool.acquire();
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error(), "pool timed out while waiting for an open connection");
  // Returning one makes it available again.
  { auto drop = std::move(a); }
  EXPECT_TRUE(pool.acquire().ok());
}

TEST_F(PoolTest, ConnectionComesBackRolledBack) {
  Pool pool = open_pool();
  {
    auto c = pool.acquire();
    ASSERT_TRUE(c.ok());
    // CREATE TABLE runs before BEGIN and is committed on its own, while the INSERT stays in the
    // open transaction. After the rollback the table therefore still exists with 0 rows.
    ASSERT_TRUE((*c)->execute_script("CREATE TABLE t (x); BEGIN; INSERT INTO t VALUES (1);").ok());
  }
  auto c = pool.acquire();
  ASSERT_TRUE(c.ok());
  EXPECT_FALSE((*c)->in_transaction());
  EXPECT_EQ(scalar(**c, "SELECT COUNT(*) FROM t"), "0");
}

TEST_F(PoolTest, ExpiredIdleConnectionsAreClosedAndReopenedOnDemand) {
  PoolOptions o;
  o.max_connections = 2;
  Pool pool = open_pool(o);
  {
    auto a = pool.acquire();
    auto b = pool.acquire();
    ASSERT_TRUE(a.ok() && b.ok());
  }
  EXPECT_EQ(pool.idle_count(), 2u);
  pool.reap_expired(std::chrono::steady_clock::now() + 1s);
  EXPECT_EQ(pool.idle_count(), 2u);
  // The connections went idle before this now() is read, so adding 600 s puts both at or past the
  // limit; the 1 s above did not.
  pool.reap_expired(std::chrono::steady_clock::now() + o.idle_timeout);
  EXPECT_EQ(pool.idle_count(), 0u);
  EXPECT_EQ(pool.size(), 0u);
  auto c = pool.acquire();
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(pool.size(), 1u);
}

TEST_F(PoolTest, CloseWaitsForConnectionsHandedOut) {
  Pool pool = open_pool();
  auto held = pool.acquire();
  ASSERT_TRUE(held.ok());
  std::atomic<bool> released{false};
  std::thread holder([&, c = std::move(held).value()]() mutable {
    std::this_thread::sleep_for(20ms);
    // Set before the connection is dropped: once close() has returned, the flag must already be
    // true.
    released = true;
    { auto drop = std::move(c); }
  });
  pool.close();
  EXPECT_TRUE(released);
  holder.join();
  EXPECT_TRUE(pool.is_closed());
  EXPECT_EQ(pool.size(), 0u);
  auto after = pool.acquire();
  ASSERT_FALSE(after.ok());
  EXPECT_THAT(after.error(), HasSubstr("closed pool"));
}

TEST_F(PoolTest, ConcurrentWritersThroughOnePool) {
  PoolOptions o;
  o.max_connections = 3;
  Pool pool = open_pool(o);
  {
    // The block hands this connection back before the workers start, leaving all three slots to
    // the eight threads.
    auto c = pool.acquire();
    ASSERT_TRUE((*c)->execute_script("CREATE TABLE t (worker INTEGER, n INTEGER)").ok());
  }
  constexpr int kWorkers = 8;
  constexpr int kRows = 10;
  std::atomic<int> failures{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      for (int n = 0; n < kRows; ++n) {
        auto c = pool.acquire();
        if (!c) {
          ++failures;
          continue;
        }
        // Declared after c and so destroyed first: an uncommitted transaction ends while its
        // connection is still borrowed.
        auto tx = Transaction::begin(**c);
        if (!tx || !(*c)->execute("INSERT INTO t VALUES (?1, ?2)", w, n).ok() || !tx->commit().ok()) ++failures;
      }
    });
  }
  for (auto& t : workers) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_LE(pool.size(), 3u);
  auto c = pool.acquire();
  EXPECT_EQ(scalar(**c, "SELECT COUNT(*) FROM t"), std::to_string(kWorkers * kRows));
}

}  // namespace
}  // namespace brelvo::db
