// A small pool of SQLite connections on one database file.
//
// `Pool` is a cheap handle: copies share one pool, which lives until the
// last copy and the last connection handed out are gone. Connections are
// opened on demand up to `max_connections` (the first one when the pool is
// opened, so that a file that cannot be opened fails there), handed out in
// the order they were asked for, and returned by dropping the
// `PooledConnection`. A caller waits at most `acquire_timeout` for one.
//
// An idle connection is closed after `idle_timeout`, and any connection once
// it is older than `max_lifetime`; both are reopened on demand. A connection
// returned inside an open transaction is rolled back first. With
// `test_before_acquire`, an idle connection is checked before it is handed
// out and replaced when it does not answer.
//
// The pool is safe to use from any thread; a PooledConnection belongs to the
// thread holding it.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>

#include "common/result.hpp"
#include "models/db/sqlite.hpp"

namespace brelvo::db {

struct PoolOptions {
  std::size_t max_connections = 1;
  std::chrono::milliseconds acquire_timeout = std::chrono::seconds(30);
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(600);
  std::chrono::milliseconds max_lifetime = std::chrono::seconds(1800);
  bool test_before_acquire = true;
  ConnectOptions connect;
};

namespace detail {
struct PoolState;
struct PoolSlot;
}  // namespace detail

// A connection borrowed from a Pool; goes back to it when destroyed.
class PooledConnection {
 public:
  PooledConnection(PooledConnection&& other) noexcept;
  PooledConnection& operator=(PooledConnection&& other) noexcept;
  PooledConnection(const PooledConnection&) = delete;
  PooledConnection& operator=(const PooledConnection&) = delete;
  ~PooledConnection();

  Connection& operator*() const { return *conn_; }
  Connection* operator->() const { return conn_; }
  Connection& get() const { return *conn_; }

 private:
  friend class Pool;
  PooledConnection(std::shared_ptr<detail::PoolState> state, std::unique_ptr<detail::PoolSlot> slot);
  void release();

  std::shared_ptr<detail::PoolState> state_;
  std::unique_ptr<detail::PoolSlot> slot_;
  Connection* conn_ = nullptr;
};

class Pool {
 public:
  // Opens a pool on `path` and its first connection. The error is the text
  // of that connection's failure.
  static Result<Pool> open(const std::filesystem::path& path, const PoolOptions& options = {});

  // Waits for a connection in request order. Fails on time-out ("pool timed
  // out while waiting for an open connection"), when the pool is closed, or
  // with the text of a connection that could not be opened.
  Result<PooledConnection> acquire() const;

  // Refuses new requests, waits until every connection handed out has come
  // back, then closes them all. Must not be called while this thread holds
  // one of its connections. Idempotent.
  void close() const;
  bool is_closed() const;

  // Closes idle connections whose idle time-out or lifetime is over at
  // `now`. The pool does this by itself in the background.
  void reap_expired(std::chrono::steady_clock::time_point now) const;

  std::size_t size() const;        // open connections, idle and handed out
  std::size_t idle_count() const;  // open connections waiting in the pool
  const std::filesystem::path& path() const;
  const PoolOptions& options() const;

 private:
  explicit Pool(std::shared_ptr<detail::PoolState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::PoolState> state_;
};

}  // namespace brelvo::db
