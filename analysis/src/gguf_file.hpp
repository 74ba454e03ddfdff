// A GGUF model file held for host computation: its keys and its tensors as
// float arrays (through the engine core's copy rule), with checks that name
// the key or tensor a file gets wrong.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace brelvo::analysis {

struct HostTensor {
  std::vector<int64_t> shape;  // ggml order: shape[0] is the fastest dimension
  std::vector<float> values;
};

class GgufFile {
 public:
  static Result<GgufFile> open(const std::string& path);

  bool has_key(const std::string& key) const;
  Result<std::uint32_t> u32(const std::string& key, std::uint32_t min, std::uint32_t max) const;
  Result<float> f32(const std::string& key) const;
  Result<std::string> str(const std::string& key) const;
  Result<std::vector<std::string>> str_array(const std::string& key) const;
  // The tensor with exactly this shape (ggml order), its values finite.
  Result<std::vector<float>> tensor(const std::string& name, std::vector<int64_t> shape) const;
  bool has_tensor(const std::string& name) const { return tensors_.count(name) != 0; }

 private:
  std::map<std::string, std::string> strs_;
  std::map<std::string, std::vector<std::string>> str_arrays_;
  std::map<std::string, double> nums_;
  std::map<std::string, HostTensor> tensors_;
};

}  // namespace brelvo::analysis
