/*
 * Builds tables of edits, each pairing a label with a function that changes a GgufModel. Building
 * a table changes no model: the functions capture names and values by copy and look up their
 * target when applied. A table can therefore outlive the model it was made from and be applied to
 * copies of it. The value tables come down to setting a key, the type tables to retyping a tensor,
 * and the general sweep derives both from what a given model contains.
 */
#include "engine/kit/semantic_edits.hpp"

#include <cmath>
#include <limits>

namespace orvikasr_testkit {
namespace {

// Labels must read the same everywhere, so NaN and infinity are spelled out first. Then the
// trailing zeros go, and the point if nothing follows it: 0 passes through "0.000000" and "0." to
// "0", and -1e-6 gives "-0.000001". The point stops the trimming, so 100 keeps its zeros. Six
// decimals are the limit: 1e-7 would also read "0".
std::string value_text(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  std::string s = std::to_string(v);
  s.erase(s.find_last_not_of('0') + 1);
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

}  // namespace

// Booleans are left out, so kit_edits makes no edit for them.
bool is_integer_key(gguf_type t) {
  switch (t) {
    case GGUF_TYPE_UINT8:
    case GGUF_TYPE_INT8:
    case GGUF_TYPE_UINT16:
    case GGUF_TYPE_INT16:
    case GGUF_TYPE_UINT32:
    case GGUF_TYPE_INT32:
    case GGUF_TYPE_UINT64:
    case GGUF_TYPE_INT64:
      return true;
    default:
      return false;
  }
}

std::vector<SemanticEdit> retyped(const GgufModel& m, const std::vector<std::string>& tensors,
                                  std::initializer_list<ggml_type> types) {
  std::vector<SemanticEdit> out;
  for (const std::string& name : tensors) {
    const TensorDesc* t = nullptr;
    for (const TensorDesc& d : m.tensors()) {
      if (d.name == name) t = &d;
    }
    // Names the model lacks are skipped without a message, so a misspelled name shows up as
    // missing edits.
    if (t == nullptr || t->shape.empty()) continue;
    for (ggml_type type : types) {
      // A row of 48 is kept for F16, whose block is one element, and skipped for Q8_0, whose block
      // is 32.
      if (t->shape[0] % ggml_blck_size(type) != 0) continue;
      out.push_back(
          {name + " as " + ggml_type_name(type), [name, type](GgufModel& g) { g.retype_tensor(name, type); }, name});
    }
  }
  return out;
}

std::vector<SemanticEdit> u32_values(const std::string& key, std::initializer_list<uint32_t> values) {
  std::vector<SemanticEdit> out;
  for (uint32_t v : values) {
    // set_u32 replaces the whole entry: a key of another type becomes UINT32, and an absent key is
    // created.
    out.push_back({key + "=" + std::to_string(v), [key, v](GgufModel& g) { g.set_u32(key, v); }, key});
  }
  return out;
}

std::vector<SemanticEdit> f32_values(const std::string& key, std::initializer_list<float> values) {
  std::vector<SemanticEdit> out;
  for (float v : values) {
    out.push_back({key + "=" + value_text(v), [key, v](GgufModel& g) { g.set_f32(key, v); }, key});
  }
  return out;
}

std::vector<SemanticEdit> bad_rope_theta(const std::string& key) {
  return f32_values(key,
                    {0.0f, -1.0f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()});
}

std::vector<SemanticEdit> bad_norm_eps(const std::string& key) {
  return f32_values(key, {-1e-6f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()});
}

std::vector<SemanticEdit> bad_layer_count(const std::string& key) { return u32_values(key, {0u, 3000000u}); }

std::vector<std::string> tensors_matching(const GgufModel& m, std::initializer_list<const char*> parts) {
  std::vector<std::string> out;
  for (const TensorDesc& t : m.tensors()) {
    if (t.shape.size() != 1) continue;
    for (const char* p : parts) {
      if (t.name.find(p) != std::string::npos) {
        out.push_back(t.name);
        // One match is enough; without the break, "norm.bias" would be listed twice for the parts
        // "norm" and "bias".
        break;
      }
    }
  }
  return out;
}

std::vector<SemanticEdit> kit_edits(const GgufModel& m) {
  std::vector<SemanticEdit> out;
  std::vector<std::string> vectors;
  for (const TensorDesc& t : m.tensors()) {
    if (t.shape.size() == 1 && t.type == GGML_TYPE_F32) vectors.push_back(t.name);
  }
  for (SemanticEdit& e : retyped(m, vectors, {GGML_TYPE_F16, GGML_TYPE_Q8_0})) {
    // retyped puts the tensor's name here, which would demand a refusal that mentions it.
    e.names.clear();
    out.push_back(std::move(e));
  }
  for (const KeyDesc& k : m.keys()) {
    const std::string key = k.name;
    if (is_integer_key(k.type)) {
      // Each value is written as UINT32 whatever integer type the key had, so the edit can change
      // the type along with the value. Float keys below likewise become FLOAT32. Texts, booleans
      // and arrays get no edit.
      for (uint32_t v : {0u, 3000000u}) {
        out.push_back({key + "=" + std::to_string(v), [key, v](GgufModel& g) { g.set_u32(key, v); }, ""});
      }
    } else if (k.type == GGUF_TYPE_FLOAT32 || k.type == GGUF_TYPE_FLOAT64) {
      for (float v : {0.0f, -1.0f, std::numeric_limits<float>::quiet_NaN()}) {
        out.push_back({key + "=" + value_text(v), [key, v](GgufModel& g) { g.set_f32(key, v); }, ""});
      }
    }
  }
  return out;
}

std::vector<SemanticEdit> join(std::initializer_list<std::vector<SemanticEdit>> tables) {
  std::vector<SemanticEdit> out;
  // Keeps the order of the tables and any duplicates. The elements of an initializer list are
  // const, so the edits are copied.
  for (const auto& t : tables) out.insert(out.end(), t.begin(), t.end());
  return out;
}

}  // namespace orvikasr_testkit
