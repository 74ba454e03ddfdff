/*
 * Keeps one string behind a mutex, both built on first use; get copies it under the lock, so
 * callers never hold a reference into shared state.
 */
#include "core/runtime/gpu_pref.h"

#include <mutex>

namespace orvikasr {

namespace orvikasr_gpu_pref {
namespace {

std::mutex& store_mutex() {
  static std::mutex m;
  return m;
}

std::string& store() {
  static std::string name;
  return name;
}

}  // namespace

std::string get() {
  std::lock_guard<std::mutex> lock(store_mutex());
  return store();
}

void set(const std::string& name) {
  std::lock_guard<std::mutex> lock(store_mutex());
  store() = name;
}

}  // namespace orvikasr_gpu_pref

}  // namespace orvikasr
