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

void Runtime::spawn(std::function<void()> work) { boost::asio::post(pools_->workers, std::move(work)); }

void Runtime::spawn_blocking(std::function<void()> work) { boost::asio::post(pools_->blocking, std::move(work)); }

void Runtime::shutdown() {
  pools_->workers.join();
  pools_->blocking.join();
}

Runtime& runtime() {
  static Runtime rt;
  return rt;
}

}  // namespace brelvo
