// Asio access to the run time's pools, for code that needs timers or strands.
#pragma once

#include <boost/asio/thread_pool.hpp>

#include "common/runtime.hpp"

namespace brelvo {

struct Runtime::Pools {
  boost::asio::thread_pool workers;
  boost::asio::thread_pool blocking;
  Pools(std::size_t w, std::size_t b) : workers(w), blocking(b) {}
};

}  // namespace brelvo
