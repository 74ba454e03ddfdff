// The process-wide preferred GPU backend name (for instance "cuda" or
// "metal"; empty when none was chosen). Families that pick a GPU device read
// it; a preference that names the CPU keeps them off every GPU.
#pragma once

#include <string>

namespace orvikasr {

namespace orvikasr_gpu_pref {

// A copy of the preferred name, read under the store's lock.
std::string get();
// Replaces the preferred name.
void set(const std::string& name);

}  // namespace orvikasr_gpu_pref

}  // namespace orvikasr
