// A default-size model file for the loader benchmarks: the header with its
// keys and the tensor infos written, the tensor data left as holes (the file
// is only extended), so that a file of several GiB costs no disk and
// loading it measures binding, reading and host copies, not the disk.
//
//   orvikasr_testkit::SparseFile f("mt3");
//   f.u32("mt3.d_model", 512);
//   f.tensor("token_embd.weight", {512, 1536});
//   f.write(dir / "mt3.gguf");
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "ggml.h"

struct gguf_context;

namespace orvikasr_testkit {

class SparseFile {
 public:
  // A non-empty architecture is written as "general.architecture".
  explicit SparseFile(const char* architecture);
  ~SparseFile();
  SparseFile(const SparseFile&) = delete;
  SparseFile& operator=(const SparseFile&) = delete;

  void u32(const char* key, uint32_t v);
  void f32(const char* key, float v);
  void str(const char* key, const std::string& v);
  void str_array(const char* key, const std::vector<std::string>& v);
  void i32_array(const char* key, const std::vector<int32_t>& v);
  void f32_array(const char* key, const std::vector<float>& v);
  // A tensor of 1 to 4 dimensions (ggml order) whose data stay a hole.
  void tensor(const std::string& name, std::vector<int64_t> ne, ggml_type type = GGML_TYPE_F16);
  // A small tensor whose values the loader reads (an index table, say):
  // `values` in ggml memory order, as many as the tensor holds.
  void i32_tensor(const std::string& name, std::vector<int64_t> ne, const std::vector<int32_t>& values);

  // Writes the header and extends the file past the data; false when either fails.
  bool write(const std::filesystem::path& path) const;
  // Bytes of tensor data the header describes.
  size_t bytes() const { return bytes_; }

 private:
  ggml_context* ctx_;
  gguf_context* gguf_;
  size_t bytes_ = 0;
  struct Filled {
    std::string name;
    std::vector<int32_t> values;
  };
  std::vector<Filled> filled_;
};

}  // namespace orvikasr_testkit
