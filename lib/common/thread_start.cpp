/*
 * Holds one replaceable callable in a function-local static and runs it on the caller's thread
 * when one is set.
 */
#include "common/thread_start.hpp"

#include <utility>

namespace brelvo::thread_start {

namespace {

std::function<void()>& check() {
  static std::function<void()> c;
  return c;
}

}  // namespace

void before_start() {
  if (const std::function<void()>& c = check()) c();
}

void set_check_for_tests(std::function<void()> c) { check() = std::move(c); }

}  // namespace brelvo::thread_start
