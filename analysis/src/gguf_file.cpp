/*
 * Reads a GGUF file into maps that outlive the engine's loader. open makes two passes over the
 * path: one over the metadata for keys, one for the tensors, which are converted to float. The
 * typed getters then check presence, range, shape and finiteness on each request, and return
 * copies or an error naming the key.
 */
#include "gguf_file.hpp"

#include <fmt/format.h>

#include <cmath>

#include "core/files/gguf_loader.h"
#include "core/files/host_weights.h"
#include "ggml-cpp.h"
#include "ggml-cpu.h"
#include "gguf.h"

namespace brelvo::analysis {

Result<GgufFile> GgufFile::open(const std::string& path) {
  gguf_context_ptr g = orvikasr::core_gguf::open_metadata(path.c_str());
  if (!g) return err(fmt::format("{} is not a readable GGUF file", path));
  GgufFile out;
  const int64_t n_kv = gguf_get_n_kv(g.get());
  for (int64_t i = 0; i < n_kv; ++i) {
    const std::string key = gguf_get_key(g.get(), i);
    // Numbers of several types share one map as double, which holds 32-bit integers exactly and
    // 64-bit ones up to 2^53. Other types are skipped, so a getter reports such a key as lacking.
    switch (gguf_get_kv_type(g.get(), i)) {
      case GGUF_TYPE_STRING: out.strs_[key] = gguf_get_val_str(g.get(), i); break;
      case GGUF_TYPE_UINT32: out.nums_[key] = gguf_get_val_u32(g.get(), i); break;
      case GGUF_TYPE_INT32: out.nums_[key] = gguf_get_val_i32(g.get(), i); break;
      case GGUF_TYPE_UINT64: out.nums_[key] = static_cast<double>(gguf_get_val_u64(g.get(), i)); break;
      case GGUF_TYPE_FLOAT32: out.nums_[key] = gguf_get_val_f32(g.get(), i); break;
      case GGUF_TYPE_ARRAY:
        if (gguf_get_arr_type(g.get(), i) == GGUF_TYPE_STRING) {
          std::vector<std::string> items;
          const size_t n = gguf_get_arr_n(g.get(), i);
          for (size_t j = 0; j < n; ++j) items.emplace_back(gguf_get_arr_str(g.get(), i, j));
          out.str_arrays_[key] = std::move(items);
        }
        break;
      default: break;
    }
  }
  ggml_backend_ptr cpu(ggml_backend_cpu_init());
  if (!cpu) return err("cannot start the CPU backend");
  orvikasr::core_gguf::WeightLoad weights;
  if (!orvikasr::core_gguf::load_weights(path.c_str(), cpu.get(), "analysis", weights)) {
    return err(fmt::format("{}: the tensors cannot be read", path));
  }
  for (const auto& [name, t] : weights.tensors) {
    // Checked before conversion. A single unsupported tensor fails the whole file, even if no
    // caller would ask for it.
    if (!orvikasr::core_host_weights::converts_to_float(t->type)) {
      return err(fmt::format("{}: tensor {} has an element type this program cannot read", path, name));
    }
    HostTensor h;
    // ggml_n_dims ignores trailing dimensions of size 1, so a 5 x 1 tensor is recorded as [5].
    // tensor() trims its shapes to match.
    for (int d = 0; d < ggml_n_dims(t); ++d) h.shape.push_back(t->ne[d]);
    h.values = orvikasr::core_host_weights::tensor_floats(t);
    out.tensors_[name] = std::move(h);
  }
  return out;
}

bool GgufFile::has_key(const std::string& key) const {
  return nums_.count(key) || strs_.count(key) || str_arrays_.count(key);
}

Result<std::uint32_t> GgufFile::u32(const std::string& key, std::uint32_t min, std::uint32_t max) const {
  auto it = nums_.find(key);
  if (it == nums_.end()) return err(fmt::format("the model lacks the number {}", key));
  const double v = it->second;
  // The negated range test refuses NaN as well, and the floor test refuses fractions such as 16.5.
  // As max is itself a uint32, the cast below always fits.
  if (!(v >= min && v <= max) || v != std::floor(v)) {
    return err(fmt::format("{} = {} lies outside {}..{}", key, v, min, max));
  }
  return static_cast<std::uint32_t>(v);
}

// Integer keys are accepted too, since both kinds sit in nums_: a stored integer 120 reads as
// 120.0.
Result<float> GgufFile::f32(const std::string& key) const {
  auto it = nums_.find(key);
  if (it == nums_.end()) return err(fmt::format("the model lacks the number {}", key));
  if (!std::isfinite(it->second)) return err(fmt::format("{} is not finite", key));
  return static_cast<float>(it->second);
}

Result<std::string> GgufFile::str(const std::string& key) const {
  auto it = strs_.find(key);
  if (it == strs_.end()) return err(fmt::format("the model lacks the text {}", key));
  return it->second;
}

Result<std::vector<std::string>> GgufFile::str_array(const std::string& key) const {
  auto it = str_arrays_.find(key);
  if (it == str_arrays_.end()) return err(fmt::format("the model lacks the text list {}", key));
  return it->second;
}

// Only trailing ones are trimmed, on both sides, and one dimension is always kept. {64, 1}
// therefore matches {64}, while {16, 16, 1, 768} keeps its inner 1.
Result<std::vector<float>> GgufFile::tensor(const std::string& name, std::vector<int64_t> shape) const {
  auto it = tensors_.find(name);
  if (it == tensors_.end()) return err(fmt::format("the model lacks the tensor {}", name));
  while (shape.size() > 1 && shape.back() == 1) shape.pop_back();
  std::vector<int64_t> have = it->second.shape;
  while (have.size() > 1 && have.back() == 1) have.pop_back();
  if (have != shape) {
    return err(fmt::format("tensor {} has shape [{}], expected [{}]", name, fmt::join(have, ", "),
                           fmt::join(shape, ", ")));
  }
  for (float v : it->second.values) {
    if (!std::isfinite(v)) return err(fmt::format("tensor {} holds a value that is not finite", name));
  }
  return it->second.values;
}

}  // namespace brelvo::analysis
