/*
 * Holds a GGUF model as two ordered lists, keys and tensors, and turns them into a file on disk,
 * with helpers that then measure, cut or patch that file. Setting a key replaces its old entry
 * whole, while the editing methods change an entry in place and do nothing when the name is
 * absent. Writing checks the tensor shapes first, lets ggml build the header from the lists, then
 * appends the tensor bytes in the same order. Those bytes come from a cache that a model shares
 * with its copies, so it is guarded by a mutex and hands out read-only buffers.
 */
#include "engine/kit/gguf_model.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <tuple>

namespace orvikasr_testkit {
namespace {

// 32-bit FNV-1a over the bytes of the name. It is spelled out because std::hash may differ between
// libraries, and the result feeds the random seed of a tensor. The unsigned char matters: with a
// signed char, bytes above 127 would be sign-extended before the xor and change the hash.
uint32_t fnv1a(const std::string& s) {
  uint32_t h = 2166136261u;
  for (unsigned char c : s) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

// Product of the dimensions: {64, 32} gives 2048. An empty shape gives 1, and a zero in one
// dimension gives 0.
int64_t element_count(const std::vector<int64_t>& shape) {
  int64_t n = 1;
  for (int64_t d : shape) n *= d;
  return n;
}

// Booleans count as integers here because their value lives in KeyDesc::i too; retype_key relies
// on this to pick the field to convert from.
bool is_integer_type(gguf_type t) {
  switch (t) {
    case GGUF_TYPE_UINT8:
    case GGUF_TYPE_INT8:
    case GGUF_TYPE_UINT16:
    case GGUF_TYPE_INT16:
    case GGUF_TYPE_UINT32:
    case GGUF_TYPE_INT32:
    case GGUF_TYPE_UINT64:
    case GGUF_TYPE_INT64:
    case GGUF_TYPE_BOOL:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Maps the description of a tensor to its finished bytes. Set values are not part of the key, so a
// tensor with set values has one entry per name, type and shape, replaced when other values are
// encoded. The bytes are shared and const, so a caller may go on using them after their entry was
// replaced.
struct GgufModel::DataCache {
  // Random values: made from the seed, the name and the scale. Values set by
  // the test: the last ones made for the tensor, compared whole, bit for bit.
  using Key = std::tuple<uint32_t, std::string, int, float, std::vector<int64_t>, bool>;
  struct Entry {
    std::vector<float> values;  // the values set, for the comparison
    std::shared_ptr<const std::vector<uint8_t>> bytes;
  };
  std::mutex mu;
  std::map<Key, Entry> entries;
};

// Makes a new cache for this model. Copying the model copies the pointer, which is how the copies
// come to share it.
GgufModel::GgufModel(const std::string& architecture, uint32_t seed)
    : seed_(seed), data_cache_(std::make_shared<DataCache>()) {
  if (!architecture.empty()) set_str("general.architecture", architecture);
}

// Returns a blank entry under the given name. An existing entry is reset first, so no value or
// array from its former type stays behind, and it keeps its place in the list and so in the
// header. The reference is valid until keys_ next grows or shrinks.
KeyDesc& GgufModel::upsert(const std::string& key) {
  for (KeyDesc& k : keys_) {
    if (k.name == key) {
      k = KeyDesc{};
      k.name = key;
      return k;
    }
  }
  keys_.push_back(KeyDesc{});
  keys_.back().name = key;
  return keys_.back();
}

// Every integer width is kept in the one int64_t field and cast back by write. A uint64_t above
// the signed range survives the round trip: 2^64 - 1 is held as -1 and written as 2^64 - 1 again.
#define ORVIKASR_TESTKIT_SET_INT(fn, ctype, gtype)            \
  GgufModel& GgufModel::fn(const std::string& key, ctype v) { \
    KeyDesc& k = upsert(key);                                 \
    k.type = gtype;                                           \
    k.i = static_cast<int64_t>(v);                            \
    return *this;                                             \
  }
ORVIKASR_TESTKIT_SET_INT(set_u8, uint8_t, GGUF_TYPE_UINT8)
ORVIKASR_TESTKIT_SET_INT(set_i8, int8_t, GGUF_TYPE_INT8)
ORVIKASR_TESTKIT_SET_INT(set_u16, uint16_t, GGUF_TYPE_UINT16)
ORVIKASR_TESTKIT_SET_INT(set_i16, int16_t, GGUF_TYPE_INT16)
ORVIKASR_TESTKIT_SET_INT(set_u32, uint32_t, GGUF_TYPE_UINT32)
ORVIKASR_TESTKIT_SET_INT(set_i32, int32_t, GGUF_TYPE_INT32)
ORVIKASR_TESTKIT_SET_INT(set_u64, uint64_t, GGUF_TYPE_UINT64)
ORVIKASR_TESTKIT_SET_INT(set_i64, int64_t, GGUF_TYPE_INT64)
ORVIKASR_TESTKIT_SET_INT(set_bool, bool, GGUF_TYPE_BOOL)
#undef ORVIKASR_TESTKIT_SET_INT

GgufModel& GgufModel::set_f32(const std::string& key, float v) {
  KeyDesc& k = upsert(key);
  k.type = GGUF_TYPE_FLOAT32;
  // A double holds any float exactly, so the cast back in write loses nothing.
  k.f = v;
  return *this;
}

GgufModel& GgufModel::set_f64(const std::string& key, double v) {
  KeyDesc& k = upsert(key);
  k.type = GGUF_TYPE_FLOAT64;
  k.f = v;
  return *this;
}

GgufModel& GgufModel::set_str(const std::string& key, const std::string& v) {
  KeyDesc& k = upsert(key);
  k.type = GGUF_TYPE_STRING;
  k.s = v;
  return *this;
}

GgufModel& GgufModel::set_str_array(const std::string& key, const std::vector<std::string>& v) {
  KeyDesc& k = upsert(key);
  k.type = GGUF_TYPE_ARRAY;
  k.arr_type = GGUF_TYPE_STRING;
  k.strs = v;
  return *this;
}

GgufModel& GgufModel::set_f32_array(const std::string& key, const std::vector<float>& v) {
  KeyDesc& k = upsert(key);
  k.type = GGUF_TYPE_ARRAY;
  k.arr_type = GGUF_TYPE_FLOAT32;
  // nums holds doubles, which represent each float and, in set_i32_array, each int32_t exactly.
  k.nums.assign(v.begin(), v.end());
  return *this;
}

GgufModel& GgufModel::set_i32_array(const std::string& key, const std::vector<int32_t>& v) {
  KeyDesc& k = upsert(key);
  k.type = GGUF_TYPE_ARRAY;
  k.arr_type = GGUF_TYPE_INT32;
  k.nums.assign(v.begin(), v.end());
  return *this;
}

GgufModel& GgufModel::add_tensor(const std::string& name, std::vector<int64_t> shape, ggml_type type, float scale) {
  // Dropping first keeps names unique, which tensor() depends on as it returns the first match. A
  // tensor added again therefore moves to the end of the list and of the file.
  drop_tensor(name);
  TensorDesc t;
  t.name = name;
  t.shape = std::move(shape);
  t.type = type;
  t.scale = scale;
  tensors_.push_back(std::move(t));
  return *this;
}

// The 1.0f selects the overload with a scale, which puts the tensor last, where back() finds it.
// The number of values is not compared with the shape; values_of cuts or pads them. An empty
// vector leaves the tensor random.
GgufModel& GgufModel::add_tensor(const std::string& name, std::vector<int64_t> shape, ggml_type type,
                                 std::vector<float> values) {
  add_tensor(name, std::move(shape), type, 1.0f);
  tensors_.back().values = std::move(values);
  return *this;
}

GgufModel& GgufModel::drop_key(const std::string& key) {
  keys_.erase(std::remove_if(keys_.begin(), keys_.end(), [&](const KeyDesc& k) { return k.name == key; }), keys_.end());
  return *this;
}

GgufModel& GgufModel::retype_key(const std::string& key, gguf_type type) {
  KeyDesc* k = this->key(key);
  if (k == nullptr) return *this;
  // For an array the new type applies to the elements. Texts and numbers sit in separate vectors
  // and write reads the one that fits arr_type, so the needed one is filled from the other if it
  // is empty. The number 0.5 becomes the text "0.500000", and a text that is not a number becomes
  // 0.
  if (k->type == GGUF_TYPE_ARRAY) {
    k->arr_type = type;
    if (type == GGUF_TYPE_STRING && k->strs.empty()) {
      for (double d : k->nums) k->strs.push_back(std::to_string(d));
    } else if (type != GGUF_TYPE_STRING && k->nums.empty()) {
      for (const std::string& s : k->strs) k->nums.push_back(std::atof(s.c_str()));
    }
    return *this;
  }
  // The old type tells which field holds the current value, so k->type must not change until the
  // conversion below is done. Integer to integer needs no step here, as write does the narrowing.
  const bool was_int = is_integer_type(k->type),
             was_float = k->type == GGUF_TYPE_FLOAT32 || k->type == GGUF_TYPE_FLOAT64;
  if (is_integer_type(type)) {
    // The cast drops the fraction, so 2.9 becomes 2.
    if (was_float) k->i = static_cast<int64_t>(k->f);
    if (k->type == GGUF_TYPE_STRING) k->i = std::atoll(k->s.c_str());
  } else if (type == GGUF_TYPE_FLOAT32 || type == GGUF_TYPE_FLOAT64) {
    if (was_int) k->f = static_cast<double>(k->i);
    if (k->type == GGUF_TYPE_STRING) k->f = std::atof(k->s.c_str());
  } else if (type == GGUF_TYPE_STRING) {
    if (was_int) k->s = std::to_string(k->i);
    if (was_float) k->s = std::to_string(k->f);
  }
  k->type = type;
  return *this;
}

// Shortens, but never lengthens: a key that already has n entries or fewer stays as it is. Numeric
// scalars set by the setters have all three containers empty and are not changed. A text is cut by
// bytes, which can split a UTF-8 character.
GgufModel& GgufModel::truncate_key(const std::string& key, size_t n) {
  KeyDesc* k = this->key(key);
  if (k == nullptr) return *this;
  if (k->strs.size() > n) k->strs.resize(n);
  if (k->nums.size() > n) k->nums.resize(n);
  if (k->s.size() > n) k->s.resize(n);
  return *this;
}

GgufModel& GgufModel::drop_tensor(const std::string& name) {
  tensors_.erase(std::remove_if(tensors_.begin(), tensors_.end(), [&](const TensorDesc& t) { return t.name == name; }),
                 tensors_.end());
  return *this;
}

// Shape and values stay. The type is part of the cache key, so data_of encodes the tensor anew,
// and write refuses the file if the row no longer fits the blocks of the new type.
GgufModel& GgufModel::retype_tensor(const std::string& name, ggml_type type) {
  if (TensorDesc* t = tensor(name)) t->type = type;
  return *this;
}

GgufModel& GgufModel::reshape_tensor(const std::string& name, std::vector<int64_t> shape) {
  if (TensorDesc* t = tensor(name)) {
    t->shape = std::move(shape);
    // Set values are cut or padded with zeros to the new count. Random tensors have no stored
    // values, so values_of draws the new number of them.
    if (!t->values.empty()) t->values.resize(static_cast<size_t>(element_count(t->shape)), 0.0f);
  }
  return *this;
}

// The pointer leads into keys_, so adding or dropping a key can invalidate it. The same holds for
// tensor() and tensors_.
KeyDesc* GgufModel::key(const std::string& name) {
  for (KeyDesc& k : keys_) {
    if (k.name == name) return &k;
  }
  return nullptr;
}

TensorDesc* GgufModel::tensor(const std::string& name) {
  for (TensorDesc& t : tensors_) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

// Gives exactly as many floats as the shape has elements.
std::vector<float> GgufModel::values_of(const TensorDesc& t) const {
  const auto n = static_cast<size_t>(element_count(t.shape));
  if (!t.values.empty()) {
    std::vector<float> v = t.values;
    v.resize(n, 0.0f);
    return v;
  }
  // Each tensor gets its own generator, seeded from the model seed and its name. Its values
  // therefore do not depend on the order of the tensors, and editing one tensor leaves the numbers
  // of the others alone. A larger shape under the same name and scale starts with the same draws.
  std::mt19937 rng(seed_ ^ fnv1a(t.name));
  std::uniform_real_distribution<float> dist(-t.scale, t.scale);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

// A tensor's bytes as the file stores them.
std::shared_ptr<const std::vector<uint8_t>> GgufModel::data_of(const TensorDesc& t) const {
  const bool random = t.values.empty();
  // Seed and scale do not affect set values, so they are fixed at 0 for them. The last field then
  // keeps such an entry apart from a random tensor that really has seed 0 and scale 0.
  const DataCache::Key key{random ? seed_ : 0u, t.name, static_cast<int>(t.type), random ? t.scale : 0.0f, t.shape,
                           random};
  // The key says nothing about which values were set, so they are compared here. Comparing bytes
  // lets a NaN match itself and tells -0.0 from 0.0, which a float comparison would not do.
  const auto same = [&](const DataCache::Entry& e) {
    return random || (e.values.size() == t.values.size() &&
                      std::memcmp(e.values.data(), t.values.data(), t.values.size() * sizeof(float)) == 0);
  };
  {
    // The lock covers the lookup but not the encoding below. Two threads may thus encode the same
    // tensor at once; each returns its own buffer, and the later one stays in the cache.
    std::lock_guard lock(data_cache_->mu);
    if (auto it = data_cache_->entries.find(key); it != data_cache_->entries.end() && same(it->second)) {
      return it->second.bytes;
    }
  }
  // Needs at least one dimension, which write has checked before it calls this.
  const int64_t ne0 = t.shape[0];
  // The number of rows is the product of the other dimensions: {64, 32} gives 2048 / 64 = 32. The
  // test avoids a division by zero for an empty row.
  const int64_t rows = ne0 > 0 ? element_count(t.shape) / ne0 : 0;
  // The row size counts whole blocks. A Q8_0 row of 64 is two blocks of 32 elements at 34 bytes,
  // so 68 bytes, and 32 such rows take 2176.
  auto out = std::make_shared<std::vector<uint8_t>>(ggml_row_size(t.type, ne0) * static_cast<size_t>(rows));
  const std::vector<float> v = values_of(t);
  void* data = out->data();
  if (t.type == GGML_TYPE_F32) {
    std::copy(v.begin(), v.end(), static_cast<float*>(data));
  } else if (t.type == GGML_TYPE_F16) {
    ggml_fp32_to_fp16_row(v.data(), static_cast<ggml_fp16_t*>(data), static_cast<int64_t>(v.size()));
  } else if (t.type == GGML_TYPE_I32 || t.type == GGML_TYPE_I16 || t.type == GGML_TYPE_I8) {
    // Integer tensors hold the values rounded to whole numbers.
    for (size_t i = 0; i < v.size(); ++i) {
      // In the default rounding mode halves go to the even neighbour, so 2.5 becomes 2.
      const auto n = static_cast<int32_t>(std::lrint(v[i]));
      if (t.type == GGML_TYPE_I32) static_cast<int32_t*>(data)[i] = n;
      if (t.type == GGML_TYPE_I16) static_cast<int16_t*>(data)[i] = static_cast<int16_t>(n);
      if (t.type == GGML_TYPE_I8) static_cast<int8_t*>(data)[i] = static_cast<int8_t>(n);
    }
  } else if (rows > 0) {
    // No importance matrix is passed, so the type has to be one that ggml can quantise without it.
    ggml_quantize_chunk(t.type, v.data(), data, 0, rows, ne0, nullptr);
  }
  std::lock_guard lock(data_cache_->mu);
  // Random entries store no values, as their key already determines the bytes.
  data_cache_->entries[key] = DataCache::Entry{random ? std::vector<float>{} : t.values, out};
  return out;
}

// Computed from the description on each call, without the cache; empty when there is no such
// tensor.
std::vector<float> GgufModel::values(const std::string& name) const {
  for (const TensorDesc& t : tensors_) {
    if (t.name == name) return values_of(t);
  }
  return {};
}

bool GgufModel::write(const std::filesystem::path& path) const {
  for (const TensorDesc& t : tensors_) {
    if (t.shape.empty() || t.shape.size() > GGML_MAX_DIMS) {
      std::fprintf(stderr, "testkit: tensor '%s' needs 1 to 4 dimensions\n", t.name.c_str());
      return false;
    }
    // ggml asserts on a row that is not made of whole blocks, so it is refused here with a
    // message. With Q8_0 and its blocks of 32, a row of 48 leaves 16 over and fails, while 64
    // passes.
    if (t.shape[0] % ggml_blck_size(t.type) != 0) {
      std::fprintf(stderr, "testkit: tensor '%s' row of %lld is not a multiple of the %s block\n", t.name.c_str(),
                   static_cast<long long>(t.shape[0]), ggml_type_name(t.type));
      return false;
    }
  }
  // The tensors only describe the data: ggml writes the header, and the
  // data goes out from the bytes made once per tensor.
  ggml_init_params ip{};
  // The pool has a fixed size, so it must have room for the metadata of each tensor; the extra
  // tensor and 1024 bytes are slack. With no_alloc set, no tensor data is taken from it.
  ip.mem_size = (tensors_.size() + 1) * ggml_tensor_overhead() + 1024;
  ip.no_alloc = true;
  ggml_context* ctx = ggml_init(ip);
  if (ctx == nullptr) return false;
  gguf_context* g = gguf_init_empty();

  for (const KeyDesc& k : keys_) {
    const char* key = k.name.c_str();
    // The type picks the field that is read and the width written. Integers are narrowed here, so
    // a key of 300 retyped to UINT8 goes out as 44.
    switch (k.type) {
      case GGUF_TYPE_UINT8:
        gguf_set_val_u8(g, key, static_cast<uint8_t>(k.i));
        break;
      case GGUF_TYPE_INT8:
        gguf_set_val_i8(g, key, static_cast<int8_t>(k.i));
        break;
      case GGUF_TYPE_UINT16:
        gguf_set_val_u16(g, key, static_cast<uint16_t>(k.i));
        break;
      case GGUF_TYPE_INT16:
        gguf_set_val_i16(g, key, static_cast<int16_t>(k.i));
        break;
      case GGUF_TYPE_UINT32:
        gguf_set_val_u32(g, key, static_cast<uint32_t>(k.i));
        break;
      case GGUF_TYPE_INT32:
        gguf_set_val_i32(g, key, static_cast<int32_t>(k.i));
        break;
      case GGUF_TYPE_UINT64:
        gguf_set_val_u64(g, key, static_cast<uint64_t>(k.i));
        break;
      case GGUF_TYPE_INT64:
        gguf_set_val_i64(g, key, k.i);
        break;
      case GGUF_TYPE_BOOL:
        gguf_set_val_bool(g, key, k.i != 0);
        break;
      case GGUF_TYPE_FLOAT32:
        gguf_set_val_f32(g, key, static_cast<float>(k.f));
        break;
      case GGUF_TYPE_FLOAT64:
        gguf_set_val_f64(g, key, k.f);
        break;
      case GGUF_TYPE_STRING:
        gguf_set_val_str(g, key, k.s.c_str());
        break;
      case GGUF_TYPE_ARRAY: {
        if (k.arr_type == GGUF_TYPE_STRING) {
          std::vector<const char*> p;
          for (const std::string& s : k.strs) p.push_back(s.c_str());
          gguf_set_arr_str(g, key, p.data(), p.size());
        } else if (k.arr_type == GGUF_TYPE_FLOAT32) {
          std::vector<float> v(k.nums.begin(), k.nums.end());
          gguf_set_arr_data(g, key, GGUF_TYPE_FLOAT32, v.data(), v.size());
        } else if (k.arr_type == GGUF_TYPE_FLOAT64) {
          gguf_set_arr_data(g, key, GGUF_TYPE_FLOAT64, k.nums.data(), k.nums.size());
        } else if (k.arr_type == GGUF_TYPE_INT64 || k.arr_type == GGUF_TYPE_UINT64) {
          std::vector<int64_t> v;
          for (double d : k.nums) v.push_back(static_cast<int64_t>(d));
          gguf_set_arr_data(g, key, k.arr_type, v.data(), v.size());
        } else {
          std::vector<int32_t> v;
          for (double d : k.nums) v.push_back(static_cast<int32_t>(d));
          gguf_set_arr_data(g, key, GGUF_TYPE_INT32, v.data(), v.size());
        }
        break;
      }
      default:
        break;
    }
  }

  // Filled in the order in which the tensors are added to the header, because the header's offsets
  // assume the data follows in that order. Holding the pointers keeps the bytes alive even if a
  // copy of the model replaces a cache entry meanwhile.
  std::vector<std::shared_ptr<const std::vector<uint8_t>>> data;
  for (const TensorDesc& t : tensors_) {
    int64_t ne[GGML_MAX_DIMS] = {1, 1, 1, 1};
    for (size_t d = 0; d < t.shape.size(); ++d) ne[d] = t.shape[d];
    ggml_tensor* x = ggml_new_tensor(ctx, t.type, static_cast<int>(t.shape.size()), ne);
    ggml_set_name(x, t.name.c_str());
    data.push_back(data_of(t));
    if (data.back()->size() != ggml_nbytes(x)) {
      // A shape with an empty dimension: the size ggml gives it.
      auto sized = std::make_shared<std::vector<uint8_t>>(*data.back());
      sized->resize(ggml_nbytes(x));
      data.back() = std::move(sized);
    }
    gguf_add_tensor(g, x);
  }
  // What gguf_write_to_file writes: the header padded to the alignment,
  // then each tensor's data padded to it.
  std::vector<char> meta(gguf_get_meta_size(g));
  gguf_get_meta_data(g, meta.data());
  // Must be read before g is freed, as must the header bytes above.
  const size_t alignment = gguf_get_alignment(g);
  gguf_free(g);
  ggml_free(ctx);
  bool ok = false;
  if (std::FILE* f = std::fopen(path.string().c_str(), "wb")) {
    static const char kZeros[64] = {};
    ok = std::fwrite(meta.data(), 1, meta.size(), f) == meta.size();
    for (const auto& bytes : data) {
      if (!ok) break;
      ok = std::fwrite(bytes->data(), 1, bytes->size(), f) == bytes->size();
      // Zeros up to the next multiple of the alignment: 100 bytes at an alignment of 32 need 28.
      // The loop handles gaps larger than the zero buffer, so 100 bytes of padding go out as 64
      // and 36. The last tensor is padded too.
      for (size_t pad = GGML_PAD(bytes->size(), alignment) - bytes->size(); ok && pad > 0;) {
        const size_t n = std::min(pad, sizeof kZeros);
        ok = std::fwrite(kZeros, 1, n, f) == n;
        pad -= n;
      }
    }
    // fclose stands first so that the file is closed even after a failed write. Its result counts
    // because buffered data may reach the disk only then.
    ok = std::fclose(f) == 0 && ok;
  }
  if (!ok) std::fprintf(stderr, "testkit: cannot write '%s'\n", path.string().c_str());
  return ok;
}

size_t GgufLayout::end_of(const std::string& name) const {
  for (const Tensor& t : tensors) {
    // Tensor offsets count from the start of the data section. With a data offset of 512, an
    // offset of 128 and a size of 100, the end is 740; the padding after the tensor is not
    // included.
    if (t.name == name) return data_offset + t.offset + t.size;
  }
  return 0;
}

size_t GgufLayout::start_of(const std::string& name) const {
  for (const Tensor& t : tensors) {
    if (t.name == name) return data_offset + t.offset;
  }
  return 0;
}

GgufLayout read_layout(const std::filesystem::path& path) {
  GgufLayout l;
  std::error_code ec;
  // Taken before parsing, so the size is there even for a file the parser refuses.
  l.file_size = static_cast<size_t>(std::filesystem::file_size(path, ec));
  gguf_init_params p{};
  // With no_alloc and no context to fill, the parser reads the metadata and loads no tensor data.
  p.no_alloc = true;
  p.ctx = nullptr;
  gguf_context* g = gguf_init_from_file(path.string().c_str(), p);
  if (g == nullptr) return l;
  l.data_offset = gguf_get_data_offset(g);
  for (int64_t i = 0; i < gguf_get_n_tensors(g); ++i) {
    l.tensors.push_back({gguf_get_tensor_name(g, i), gguf_get_tensor_offset(g, i), gguf_get_tensor_size(g, i)});
  }
  gguf_free(g);
  return l;
}

// A size above the current one extends the file with zeros. Errors, such as a missing file, come
// back as false and are not thrown.
bool truncate_file(const std::filesystem::path& path, size_t size) {
  std::error_code ec;
  std::filesystem::resize_file(path, size, ec);
  return !ec;
}

bool patch_file(const std::filesystem::path& path, size_t offset, const void* bytes, size_t n) {
  // Opening for reading as well keeps the content, since opening for output alone would empty the
  // file. It also makes a missing file an error instead of creating it.
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  if (!f) return false;
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(static_cast<const char*>(bytes), static_cast<std::streamsize>(n));
  return static_cast<bool>(f);
}

// The source is left as it is and an existing target is replaced. If the cut fails, the full copy
// stays at the target.
bool copy_truncated(const std::filesystem::path& from, const std::filesystem::path& to, size_t size) {
  std::error_code ec;
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return false;
  return truncate_file(to, size);
}

}  // namespace orvikasr_testkit
