/*
 * Collects keys and tensor descriptions in a gguf context, then writes the header and stretches
 * the file to the length its tensor data would take. The ggml context allocates no data, so a
 * tensor there is a shape, a type and a name. Keys and tensors are added first; write() then reads
 * offsets from the finished header and fills in the few tensors that carry values.
 */
#include "engine/kit/sparse_gguf.hpp"

#include <algorithm>
#include <cstdio>
#include <system_error>
#include <utility>

#include "gguf.h"

namespace orvikasr_testkit {

SparseFile::SparseFile(const char* architecture) {
  // With no_alloc set the pool holds tensor headers alone, room for 16384 of them whatever sizes
  // they describe.
  ggml_init_params ip{ggml_tensor_overhead() * 16384, nullptr, true};
  ctx_ = ggml_init(ip);
  gguf_ = gguf_init_empty();
  if (architecture != nullptr && *architecture != '\0') gguf_set_val_str(gguf_, "general.architecture", architecture);
}

SparseFile::~SparseFile() {
  gguf_free(gguf_);
  ggml_free(ctx_);
}

void SparseFile::u32(const char* key, uint32_t v) { gguf_set_val_u32(gguf_, key, v); }
void SparseFile::f32(const char* key, float v) { gguf_set_val_f32(gguf_, key, v); }
void SparseFile::str(const char* key, const std::string& v) { gguf_set_val_str(gguf_, key, v.c_str()); }

void SparseFile::str_array(const char* key, const std::vector<std::string>& v) {
  std::vector<const char*> p;
  p.reserve(v.size());
  for (const std::string& s : v) p.push_back(s.c_str());
  gguf_set_arr_str(gguf_, key, p.data(), p.size());
}

void SparseFile::i32_array(const char* key, const std::vector<int32_t>& v) {
  gguf_set_arr_data(gguf_, key, GGUF_TYPE_INT32, v.data(), v.size());
}

void SparseFile::f32_array(const char* key, const std::vector<float>& v) {
  gguf_set_arr_data(gguf_, key, GGUF_TYPE_FLOAT32, v.data(), v.size());
}

void SparseFile::tensor(const std::string& name, std::vector<int64_t> ne, ggml_type type) {
  while (ne.size() < 4) ne.push_back(1);
  ggml_tensor* t = ggml_new_tensor_4d(ctx_, type, ne[0], ne[1], ne[2], ne[3]);
  ggml_set_name(t, name.c_str());
  gguf_add_tensor(gguf_, t);
  // The type counts here: {512, 1536} in F16 adds 512 * 1536 * 2 = 1572864 bytes. Alignment gaps
  // between tensors are not included.
  bytes_ += ggml_nbytes(t);
}

void SparseFile::i32_tensor(const std::string& name, std::vector<int64_t> ne, const std::vector<int32_t>& values) {
  tensor(name, std::move(ne), GGML_TYPE_I32);
  // The values wait for write(), because their place in the file depends on the size of the
  // finished header.
  filled_.push_back({name, values});
}

bool SparseFile::write(const std::filesystem::path& path) const {
  if (!gguf_write_to_file(gguf_, path.string().c_str(), true)) return false;
  // The file ends where the last tensor's data end, as a written file would.
  const size_t meta = gguf_get_meta_size(gguf_);
  size_t end = meta;
  for (int64_t i = 0; i < gguf_get_n_tensors(gguf_); ++i) {
    // Tensor offsets count from the start of the data section, hence the added meta size.
    end = std::max(end, meta + gguf_get_tensor_offset(gguf_, i) + gguf_get_tensor_size(gguf_, i));
  }
  std::error_code ec;
  std::filesystem::resize_file(path, end, ec);
  if (ec) return false;
  if (filled_.empty()) return true;
  // "r+b" keeps the contents; "wb" would cut the file back to nothing.
  std::FILE* f = std::fopen(path.string().c_str(), "r+b");
  if (f == nullptr) return false;
  bool ok = true;
  for (const Filled& t : filled_) {
    const int64_t id = gguf_find_tensor(gguf_, t.name.c_str());
    // The size check keeps a wrong count from spilling into the next tensor, and after one failure
    // the remaining tensors are skipped.
    ok = ok && id >= 0 && t.values.size() * sizeof(int32_t) == gguf_get_tensor_size(gguf_, id) &&
         std::fseek(f, static_cast<long>(meta + gguf_get_tensor_offset(gguf_, id)), SEEK_SET) == 0 &&
         std::fwrite(t.values.data(), sizeof(int32_t), t.values.size(), f) == t.values.size();
  }
  // fclose comes first so that the file is closed even after a failure, and an error while
  // flushing also returns false.
  return std::fclose(f) == 0 && ok;
}

}  // namespace orvikasr_testkit
