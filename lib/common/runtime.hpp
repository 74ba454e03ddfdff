// The application's asynchronous run time: a pool of worker threads for
// command bodies and task handlers, and a larger pool for blocking work
// (file system, child processes, SQLite). The main thread runs the desktop
// event loop and must never wait on either pool.
//
// Work is posted as callables; `spawn_future` and `spawn_blocking_future`
// return a std::future for callers that are themselves on a worker thread.
// Code that needs Asio timers or strands includes "common/runtime_asio.hpp".
#pragma once

#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <type_traits>

namespace brelvo {

class Runtime {
 public:
  // `workers` 0 picks the number of cores (at least 2).
  explicit Runtime(std::size_t workers = 0, std::size_t blocking = 16);
  ~Runtime();  // joins both pools after finishing posted work
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  void spawn(std::function<void()> work);
  void spawn_blocking(std::function<void()> work);

  template <class F>
  auto spawn_future(F f) -> std::future<std::invoke_result_t<F>> {
    return post_with_future(std::move(f), false);
  }
  template <class F>
  auto spawn_blocking_future(F f) -> std::future<std::invoke_result_t<F>> {
    return post_with_future(std::move(f), true);
  }

  // Stops accepting work, finishes what was posted and joins the threads.
  void shutdown();
  // Waits until every piece of work posted through spawn or spawn_blocking
  // so far, and any such work it posted in turn, has finished; the pools
  // keep running. For callers that own what posted work reads (a test's
  // temporary folders and event sink); never from the pools' own threads.
  void wait_idle();

  struct Pools;
  Pools& pools() { return *pools_; }

 private:
  template <class F>
  auto post_with_future(F f, bool blocking) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
    auto fut = task->get_future();
    std::function<void()> run = [task] { (*task)(); };
    if (blocking)
      spawn_blocking(std::move(run));
    else
      spawn(std::move(run));
    return fut;
  }

  std::unique_ptr<Pools> pools_;
};

// The process-wide run time, created on first use.
Runtime& runtime();

}  // namespace brelvo
