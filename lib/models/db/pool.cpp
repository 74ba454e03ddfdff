/*
 * Hands out database connections from a bounded set, takes them back for reuse, and closes those
 * that have idled or lived too long. A shared `PoolState` carries the lists and counters; the pool
 * and every borrowed connection hold it, so it outlives whichever goes first. Borrowing moves a
 * slot out of the idle queue or opens a new one, and releasing moves it back or closes it. One
 * background thread sleeps until the earliest known expiry across the registered pools. The
 * reaper's lock and a pool's lock are never held together, and connections are opened and closed
 * outside both.
 */
#include "models/db/pool.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace brelvo::db {

using Clock = std::chrono::steady_clock;

namespace detail {

struct PoolSlot {
  Connection conn;
  Clock::time_point created;
  Clock::time_point idle_since;
};

// `mu` guards everything from `idle` down, while `path` and `options` are set before the state is
// shared and then read without it. Whenever `mu` is free, `open_count` equals `idle.size() +
// handed_out`, so each change to one term must adjust the others under the same lock.
struct PoolState {
  std::filesystem::path path;
  PoolOptions options;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::unique_ptr<PoolSlot>> idle;  // back: most recently returned
  std::size_t open_count = 0;                  // idle, handed out and being opened
  std::size_t handed_out = 0;
  std::deque<std::uint64_t> waiters;  // tickets in request order
  std::uint64_t next_ticket = 0;
  bool closed = false;

  // The comparisons are inclusive to agree with `deadline_of`: a thread waking exactly at the
  // deadline must find the slot expired, or it would compute the same deadline again and spin.
  bool expired(const PoolSlot& slot, Clock::time_point now) const {
    return now - slot.idle_since >= options.idle_timeout || now - slot.created >= options.max_lifetime;
  }
  // The earlier limit wins. With an idle timeout of 10 minutes and a lifetime of 30, a slot
  // created at minute 0 and returned at minute 25 is due at 30, not 35.
  Clock::time_point deadline_of(const PoolSlot& slot) const {
    return std::min(slot.idle_since + options.idle_timeout, slot.created + options.max_lifetime);
  }
};

}  // namespace detail

namespace {

using detail::PoolSlot;
using detail::PoolState;

// Takes the expired idle connections out of `state`; the caller closes them
// by dropping the result after the pool's lock is released.
std::vector<std::unique_ptr<PoolSlot>> take_expired(PoolState& state, Clock::time_point now) {
  std::vector<std::unique_ptr<PoolSlot>> out;
  std::lock_guard lk(state.mu);
  for (auto it = state.idle.begin(); it != state.idle.end();) {
    if (state.expired(**it, now)) {
      out.push_back(std::move(*it));
      it = state.idle.erase(it);
      --state.open_count;
    } else {
      ++it;
    }
  }
  if (!out.empty()) state.cv.notify_all();
  return out;
}

std::optional<Clock::time_point> next_deadline(PoolState& state) {
  std::lock_guard lk(state.mu);
  std::optional<Clock::time_point> next;
  for (const auto& slot : state.idle) {
    const auto d = state.deadline_of(*slot);
    if (!next || d < *next) next = d;
  }
  return next;
}

// One background thread for the whole process that closes idle connections
// when their time is up. It is woken only when a deadline earlier than the
// one it sleeps towards appears.
class Reaper {
 public:
  // Call this once the pool's first connection is idle, so that the thread's next pass sees its
  // deadline.
  void add(const std::shared_ptr<PoolState>& state, Clock::time_point deadline) {
    std::lock_guard lk(mu_);
    pools_.push_back(state);
    if (!thread_started_) {
      thread_started_ = true;
      std::thread([this] { run(); }).detach();
    }
    wake_locked(deadline);
  }

  void poke(Clock::time_point deadline) {
    std::lock_guard lk(mu_);
    wake_locked(deadline);
  }

 private:
  void wake_locked(Clock::time_point deadline) {
    // During a pass `next_wake_` is out of date, so any new deadline sets the flag and forces
    // another pass.
    if (computing_ || deadline < next_wake_) {
      wake_ = true;
      cv_.notify_one();
    }
  }

  void run() {
    std::unique_lock lk(mu_);
    while (true) {
      computing_ = true;
      wake_ = false;
      std::erase_if(pools_, [](const std::weak_ptr<PoolState>& w) { return w.expired(); });
      std::vector<std::shared_ptr<PoolState>> live;
      for (const auto& w : pools_) {
        if (auto s = w.lock()) live.push_back(std::move(s));
      }
      lk.unlock();

      const auto now = Clock::now();
      std::optional<Clock::time_point> next;
      // Expired slots close as the discarded result is destroyed, by which time the pool's lock is
      // released.
      for (const auto& state : live) {
        take_expired(*state, now);
        if (auto d = next_deadline(*state); d && (!next || *d < *next)) next = d;
      }
      // The last handle of a pool may be this one; its connections then
      // close here, outside the reaper's lock.
      live.clear();

      lk.lock();
      computing_ = false;
      // A deadline reported during the pass may belong to a pool already scanned, so sleeping on
      // `next` could overshoot it.
      if (wake_) continue;
      next_wake_ = next.value_or(Clock::time_point::max());
      if (next) {
        cv_.wait_until(lk, *next, [this] { return wake_; });
      } else {
        cv_.wait(lk, [this] { return wake_; });
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  // Weak, so registration does not keep a pool alive; dead entries are dropped at the start of
  // each pass.
  std::vector<std::weak_ptr<PoolState>> pools_;
  Clock::time_point next_wake_ = Clock::time_point::max();
  bool computing_ = false;
  bool wake_ = false;
  bool thread_started_ = false;
};

Reaper& reaper() {
  // Never destroyed: the thread may still be waiting when the process exits.
  static Reaper* instance = new Reaper;
  return *instance;
}

}  // namespace

// ---- PooledConnection ----

PooledConnection::PooledConnection(std::shared_ptr<detail::PoolState> state, std::unique_ptr<detail::PoolSlot> slot)
    : state_(std::move(state)), slot_(std::move(slot)), conn_(&slot_->conn) {}

PooledConnection::PooledConnection(PooledConnection&& other) noexcept
    : state_(std::move(other.state_)), slot_(std::move(other.slot_)), conn_(std::exchange(other.conn_, nullptr)) {}

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    slot_ = std::move(other.slot_);
    conn_ = std::exchange(other.conn_, nullptr);
  }
  return *this;
}

PooledConnection::~PooledConnection() { release(); }

// Does nothing on a moved-from or already released handle, so the destructor and move assignment
// can call it freely. A failed rollback or a reached lifetime closes the connection instead of
// returning it.
void PooledConnection::release() {
  if (!slot_ || !state_) return;
  PoolState& s = *state_;
  bool keep = true;
  // A connection must come back clean: a transaction left open would hold
  // the file's lock for the next borrower.
  if (slot_->conn.in_transaction()) keep = slot_->conn.execute_script("ROLLBACK").ok();
  const auto now = Clock::now();
  if (now - slot_->created >= s.options.max_lifetime) keep = false;

  std::unique_ptr<PoolSlot> to_close;
  std::optional<Clock::time_point> deadline;
  {
    std::lock_guard lk(s.mu);
    --s.handed_out;
    if (s.closed || !keep) {
      --s.open_count;
      to_close = std::move(slot_);
    } else {
      slot_->idle_since = now;
      deadline = s.deadline_of(*slot_);
      s.idle.push_back(std::move(slot_));
    }
    // Wakes all, because the waiters share one condition variable: `close` may be waiting for
    // `handed_out` to reach 0, and only the front ticket can use the slot.
    s.cv.notify_all();
  }
  to_close.reset();
  conn_ = nullptr;
  if (deadline) reaper().poke(*deadline);
  state_.reset();
}

// ---- Pool ----

Result<Pool> Pool::open(const std::filesystem::path& path, const PoolOptions& options) {
  auto state = std::make_shared<PoolState>();
  state->path = path;
  state->options = options;
  // With a maximum of 0, `acquire` could never open a replacement once the first connection had
  // expired.
  if (state->options.max_connections == 0) state->options.max_connections = 1;

  BRELVO_TRY(Connection first, Connection::open(path, state->options.connect));
  const auto now = Clock::now();
  auto slot = std::make_unique<PoolSlot>(PoolSlot{std::move(first), now, now});
  const auto deadline = state->deadline_of(*slot);
  state->idle.push_back(std::move(slot));
  state->open_count = 1;
  reaper().add(state, deadline);
  return Pool(std::move(state));
}

// Serves callers in ticket order: only the front ticket may take an idle slot or a free place, so
// a late caller cannot overtake. The predicate is tested before sleeping, so an available
// connection is granted even with a zero timeout.
Result<PooledConnection> Pool::acquire() const {
  PoolState& s = *state_;
  std::unique_lock lk(s.mu);
  if (s.closed) return err("attempted to acquire a connection on a closed pool");

  const auto deadline = Clock::now() + s.options.acquire_timeout;
  const std::uint64_t ticket = s.next_ticket++;
  s.waiters.push_back(ticket);
  const bool granted = s.cv.wait_until(lk, deadline, [&] {
    return s.closed || (s.waiters.front() == ticket && (!s.idle.empty() || s.open_count < s.options.max_connections));
  });
  // A ticket that timed out may sit anywhere in the queue; left there, it would block everyone
  // behind it on reaching the front.
  s.waiters.erase(std::find(s.waiters.begin(), s.waiters.end(), ticket));
  if (!granted || s.closed) {
    s.cv.notify_all();
    if (s.closed) return err("attempted to acquire a connection on a closed pool");
    return err("pool timed out while waiting for an open connection");
  }

  std::unique_ptr<PoolSlot> slot;
  if (!s.idle.empty()) {
    // Taking the most recently returned slot lets surplus connections at the front age out.
    slot = std::move(s.idle.back());
    s.idle.pop_back();
  } else {
    ++s.open_count;
  }
  ++s.handed_out;
  // The next ticket is now at the front and may also be servable, for instance when 2 of 5 places
  // are in use.
  s.cv.notify_all();
  lk.unlock();

  // Checks and opening happen outside the lock; the slot counts as open
  // throughout, so no other caller can exceed the maximum meanwhile.
  const auto now = Clock::now();
  if (slot && (s.expired(*slot, now) || (s.options.test_before_acquire && !slot->conn.ping()))) {
    // The place stays counted, so the replacement opened below does not raise `open_count`.
    slot.reset();
  }
  if (!slot) {
    auto conn = Connection::open(s.path, s.options.connect);
    if (!conn) {
      lk.lock();
      // Gives back the place reserved above; otherwise each failed open would shrink the pool for
      // good.
      --s.open_count;
      --s.handed_out;
      s.cv.notify_all();
      return std::move(conn).take_error();
    }
    slot = std::make_unique<PoolSlot>(PoolSlot{std::move(*conn), now, now});
  }
  return PooledConnection(state_, std::move(slot));
}

// Blocks until every borrowed connection is released, so a thread must not call it while holding
// one from this pool. Waiting and later `acquire` calls fail, and connections released meanwhile
// are closed. `to_close` is declared outside the locked block so that the idle ones close after
// unlocking. A second call finds nothing left to do.
void Pool::close() const {
  PoolState& s = *state_;
  std::deque<std::unique_ptr<PoolSlot>> to_close;
  {
    std::unique_lock lk(s.mu);
    s.closed = true;
    s.cv.notify_all();
    s.cv.wait(lk, [&] { return s.handed_out == 0; });
    s.open_count -= s.idle.size();
    to_close.swap(s.idle);
  }
}

bool Pool::is_closed() const {
  std::lock_guard lk(state_->mu);
  return state_->closed;
}

void Pool::reap_expired(Clock::time_point now) const { take_expired(*state_, now); }

// Includes connections handed out or still being opened, not just the idle ones.
std::size_t Pool::size() const {
  std::lock_guard lk(state_->mu);
  return state_->open_count;
}

std::size_t Pool::idle_count() const {
  std::lock_guard lk(state_->mu);
  return state_->idle.size();
}

const std::filesystem::path& Pool::path() const { return state_->path; }

const PoolOptions& Pool::options() const { return state_->options; }

}  // namespace brelvo::db
