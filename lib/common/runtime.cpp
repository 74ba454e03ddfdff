/*
 * Runs posted callables on two Asio thread pools, one for ordinary and one for blocking work. Both
 * ways of posting wrap the callable so that it is counted in one shared number, which the pools'
 * mutex guards and the idle wait watches. The destructor ends by way of shutdown, which joins the
 * pools in turn.
 */
#include "common/runtime.hpp"

#include <algorithm>
#include <thread>

#include <boost/asio/post.hpp>

#include "common/runtime_asio.hpp"

namespace brelvo {

Runtime::Runtime(std::size_t workers, std::size_t blocking) {
  if (workers == 0) workers = std::max(2u, std::thread::hardware_concurrency());
  pools_ = std::make_unique<Pools>(workers, std::max<std::size_t>(blocking, 1));
}

Runtime::~Runtime() { shutdown(); }

namespace {

// `work` counted in flight until it returns or throws.
std::function<void()> counted(Runtime::Pools& p, std::function<void()> work) {
  {
    // Counted before the post, so a wait that begins right after a spawn cannot see zero while the
    // work is still queued.
    std::lock_guard<std::mutex> hold(p.lock);
    ++p.in_flight;
  }
  return [&p, work = std::move(work)] {
    struct Done {
      Runtime::Pools& p;
      ~Done() {
        std::lock_guard<std::mutex> hold(p.lock);
        if (--p.in_flight == 0) p.idle.notify_all();
      }
    } done{p};
    work();
  };
}

}  // namespace

void Runtime::spawn(std::function<void()> work) {
  boost::asio::post(pools_->workers, counted(*pools_, std::move(work)));
}

void Runtime::spawn_blocking(std::function<void()> work) {
  boost::asio::post(pools_->blocking, counted(*pools_, std::move(work)));
}

void Runtime::wait_idle() {
  std::unique_lock<std::mutex> hold(pools_->lock);
  pools_->idle.wait(hold, [this] { return pools_->in_flight == 0; });
}

void Runtime::shutdown() {
  pools_->workers.join();
  pools_->blocking.join();
}

Runtime& runtime() {
  static Runtime rt;
  return rt;
}

}  // namespace brelvo
