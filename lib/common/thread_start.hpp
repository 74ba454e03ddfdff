// A seam for tests only: called on the caller before each thread that
// shares out a call's work is started, so that a test can make a start
// throw as an exhausted machine's does (std::system_error, out of memory)
// while the threads started before it run. Empty in the application; set
// it only while nothing that starts such threads runs.
#pragma once

#include <functional>

namespace brelvo::thread_start {

// Runs the check, if one is set; what it throws, the start throws.
void before_start();

void set_check_for_tests(std::function<void()> check);

}  // namespace brelvo::thread_start
