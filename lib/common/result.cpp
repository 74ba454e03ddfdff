/*
 * Ends the process when a Result is read on the wrong side, first printing any error text it held.
 */
#include "common/result.hpp"

#include <cstdio>
#include <cstdlib>

namespace brelvo::detail {

void result_misuse(const char* what, const std::string* error) {
  if (error != nullptr) {
    std::fprintf(stderr, "brelvo: %s: %s\n", what, error->c_str());
  } else {
    std::fprintf(stderr, "brelvo: %s\n", what);
  }
  std::fflush(stderr);
  std::abort();
}

}  // namespace brelvo::detail
