// Asio access to the run time's pools, for code that needs timers or strands.
#pragma once

#include <boost/asio/thread_pool.hpp>
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "common/runtime.hpp"

namespace brelvo {

struct Runtime::Pools {
  boost::asio::thread_pool workers;
  boost::asio::thread_pool blocking;
  // Work posted and not yet finished (Runtime::wait_idle).
  std::mutex lock;
  std::condition_variable idle;
  std::size_t in_flight = 0;
  Pools(std::size_t w, std::size_t b) : workers(w), blocking(b) {}
};

}  // namespace brelvo
