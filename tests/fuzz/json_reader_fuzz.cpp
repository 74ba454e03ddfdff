// The strict JSON reader on arbitrary bytes: parsing never crashes, and a
// text that parses writes back to a text that parses to the same value.
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "fuzz/fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = brelvo::json::parse(text);
  (void)brelvo::json::parse_strict(text);
  if (!value) return 0;
  const std::string written = brelvo::json::to_string(*value);
  auto again = brelvo::json::parse(written);
  if (!again || !(*again == *value)) std::abort();
  return 0;
}
