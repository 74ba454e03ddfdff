// A writer of small GGUF model files for the engine's tests: ggml's own gguf
// writer makes the header, and each tensor's bytes are made once for a model
// and the copies made of it (a sweep writes hundreds of variants of one). A
// test describes a family's keys and tensors (F32, F16, Q8_0, Q4_0 and the
// other quantised types ggml can quantise to), with random values from a
// fixed seed or values it sets, and can drop, retype or shorten a key or a
// tensor before writing, then truncate or patch the file, so that every
// error path of a loader can be reached.
//
//   orvikasr_testkit::GgufModel m("qwen3-asr");
//   m.set_u32("qwen3.block_count", 2).add_tensor("tok_embd.weight", {64, 32}, GGML_TYPE_Q8_0);
//   m.write(dir / "model.gguf");
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "ggml.h"
#include "gguf.h"

namespace orvikasr_testkit {

struct KeyDesc {
  std::string name;
  gguf_type type = GGUF_TYPE_UINT32;  // stored type (for arrays: ARRAY, element type in arr_type)
  gguf_type arr_type = GGUF_TYPE_UINT32;
  // Integers and bools in i, floats in f, texts in s; arrays in the vectors.
  int64_t i = 0;
  double f = 0.0;
  std::string s;
  std::vector<std::string> strs;
  std::vector<double> nums;
};

struct TensorDesc {
  std::string name;
  std::vector<int64_t> shape;  // ggml order: shape[0] is the fastest dimension
  ggml_type type = GGML_TYPE_F32;
  std::vector<float> values;  // empty: random in [-scale, scale] from the model's seed
  float scale = 1.0f;
};

class GgufModel {
 public:
  // A non-empty architecture is written as "general.architecture".
  explicit GgufModel(const std::string& architecture = "", uint32_t seed = 1234);

  GgufModel& set_u8(const std::string& key, uint8_t v);
  GgufModel& set_i8(const std::string& key, int8_t v);
  GgufModel& set_u16(const std::string& key, uint16_t v);
  GgufModel& set_i16(const std::string& key, int16_t v);
  GgufModel& set_u32(const std::string& key, uint32_t v);
  GgufModel& set_i32(const std::string& key, int32_t v);
  GgufModel& set_u64(const std::string& key, uint64_t v);
  GgufModel& set_i64(const std::string& key, int64_t v);
  GgufModel& set_f32(const std::string& key, float v);
  GgufModel& set_f64(const std::string& key, double v);
  GgufModel& set_bool(const std::string& key, bool v);
  GgufModel& set_str(const std::string& key, const std::string& v);
  GgufModel& set_str_array(const std::string& key, const std::vector<std::string>& v);
  GgufModel& set_f32_array(const std::string& key, const std::vector<float>& v);
  GgufModel& set_i32_array(const std::string& key, const std::vector<int32_t>& v);

  // Random values (scale: their magnitude; use a tiny scale for near-zero blocks).
  GgufModel& add_tensor(const std::string& name, std::vector<int64_t> shape, ggml_type type = GGML_TYPE_F32,
                        float scale = 1.0f);
  // Values given in ggml memory order (converted or quantised to `type`).
  GgufModel& add_tensor(const std::string& name, std::vector<int64_t> shape, ggml_type type, std::vector<float> values);

  // Breaking the description.
  GgufModel& drop_key(const std::string& key);
  GgufModel& retype_key(const std::string& key, gguf_type type);  // the value converted to the new type
  GgufModel& truncate_key(const std::string& key, size_t n);      // an array or a text cut to n entries / bytes
  GgufModel& drop_tensor(const std::string& name);
  GgufModel& retype_tensor(const std::string& name, ggml_type type);
  GgufModel& reshape_tensor(const std::string& name, std::vector<int64_t> shape);  // values regenerated

  KeyDesc* key(const std::string& name);
  TensorDesc* tensor(const std::string& name);
  const std::vector<TensorDesc>& tensors() const { return tensors_; }
  const std::vector<KeyDesc>& keys() const { return keys_; }

  // The float values a tensor holds before conversion to its type.
  std::vector<float> values(const std::string& name) const;

  // Writes the file; false (with a message on stderr) when a tensor cannot be
  // built, e.g. a row not a multiple of its type's block size.
  bool write(const std::filesystem::path& path) const;

 private:
  struct DataCache;
  KeyDesc& upsert(const std::string& key);
  std::vector<float> values_of(const TensorDesc& t) const;
  std::shared_ptr<const std::vector<uint8_t>> data_of(const TensorDesc& t) const;

  uint32_t seed_;
  // The stored bytes of the tensors with random values, shared by the
  // model's copies: a sweep writes hundreds of variants of one model, each
  // with the same tensors but for the one it edits.
  std::shared_ptr<DataCache> data_cache_;
  std::vector<KeyDesc> keys_;
  std::vector<TensorDesc> tensors_;
};

// Where things are in a written file.
struct GgufLayout {
  size_t file_size = 0;
  size_t data_offset = 0;
  struct Tensor {
    std::string name;
    size_t offset = 0;  // from the data offset
    size_t size = 0;    // bytes
  };
  std::vector<Tensor> tensors;  // file order
  // Absolute offset just past the end of tensor `name` (0 when absent).
  size_t end_of(const std::string& name) const;
  size_t start_of(const std::string& name) const;
};

// Reads the layout through ggml's parser; empty layout when it cannot parse.
GgufLayout read_layout(const std::filesystem::path& path);

// Cuts the file to `size` bytes.
bool truncate_file(const std::filesystem::path& path, size_t size);

// Overwrites bytes at `offset` (the file keeps its size unless the patch runs past it).
bool patch_file(const std::filesystem::path& path, size_t offset, const void* bytes, size_t n);

// Copies `from` to `to`, cut to `size` bytes (for a truncated copy of a good file).
bool copy_truncated(const std::filesystem::path& from, const std::filesystem::path& to, size_t size);

// Absolute offset of the tensor-count field of a GGUF header (after magic and version).
inline constexpr size_t kTensorCountOffset = 8;

// A GGUF file read whole through ggml's reader: its keys (`g`) and its
// tensors with their data (`ctx`); both null when the reader refused it.
struct LoadedGguf {
  gguf_context* g = nullptr;
  ggml_context* ctx = nullptr;
  explicit LoadedGguf(const std::filesystem::path& p) {
    gguf_init_params ip{};
    ip.no_alloc = false;
    ip.ctx = &ctx;
    g = gguf_init_from_file(p.c_str(), ip);
  }
  ~LoadedGguf() {
    if (g != nullptr) gguf_free(g);
    if (ctx != nullptr) ggml_free(ctx);
  }
  LoadedGguf(const LoadedGguf&) = delete;
  LoadedGguf& operator=(const LoadedGguf&) = delete;
};

}  // namespace orvikasr_testkit
