// The exceptions a caller's callback may throw into code that runs threads:
// out of memory and a plain error, each with the text what() gives, for
// tables of cases that check the code hands them back once its threads are
// joined.
#pragma once

#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace brelvo::testkit {

struct CallbackThrow {
  const char* name;
  std::function<void()> raise;
  std::string what;
};

inline std::vector<CallbackThrow> callback_throws(const std::string& error_text) {
  return {
      {"out of memory", [] { throw std::bad_alloc(); }, std::bad_alloc().what()},
      {"an error", [error_text] { throw std::runtime_error(error_text); }, error_text},
  };
}

}  // namespace brelvo::testkit
