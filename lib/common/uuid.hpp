// Random (version 4) UUIDs for new record ids and request ids. The text form
// is the 36-character lower-case hyphenated one ("8-4-4-4-12" hex digits),
// e.g. "0f8e3c1a-2b4d-4e6f-9a0b-1c2d3e4f5a6b". Thread-safe; the random bits
// come from the operating system's generator.
#pragma once

#include <string>

namespace brelvo::uuid {

std::string new_v4();

}  // namespace brelvo::uuid
