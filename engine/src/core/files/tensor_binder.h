// Binding a model's tensors by name from its loaded weight map, one tensor
// at a time. Every loader binds through it: the loader frame's tensor tables
// (`core_frame::bind_globals`, `bind_layers`) row by row, and the families
// that name their tensors in code (the audio-LLM recognisers and their
// like) call by call.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

#include "core/files/gguf_loader.h"
#include "ggml.h"

namespace orvikasr::core_frame {

// `req` names a missing tensor on standard error (the family's line, or
// core_gguf::require's "<tag>: required tensor '<name>' ..." when it has
// none) and remembers that something is missing; with a `use` it also
// refuses a tensor stored in a type the use does not take, which counts as
// missing. `reported` names a missing tensor the load goes on without;
// `opt` is silent.
struct Binder {
  const std::map<std::string, ggml_tensor*>& map;
  const char* tag;
  // The family's line for a missing tensor; null: core_gguf::require's.
  void (*missing_line)(const char* tag, const std::string& name) = nullptr;
  bool missing = false;
  int32_t n_missing = 0;

  ggml_tensor* req(const std::string& name) {
    ggml_tensor* t = nullptr;
    if (missing_line == nullptr) {
      t = core_gguf::require(map, name.c_str(), tag);
    } else {
      t = core_gguf::try_get(map, name.c_str());
      if (t == nullptr) missing_line(tag, name);
    }
    if (t == nullptr) count_missing();
    return t;
  }
  ggml_tensor* req(const std::string& name, core_gguf::TensorUse use) { return typed(req(name), use); }
  ggml_tensor* reported(const std::string& name) const {
    if (missing_line == nullptr) return core_gguf::require(map, name.c_str(), tag);
    ggml_tensor* t = core_gguf::try_get(map, name.c_str());
    if (t == nullptr) missing_line(tag, name);
    return t;
  }
  ggml_tensor* opt(const std::string& name) const { return core_gguf::try_get(map, name.c_str()); }

  // A bound tensor (null passes) checked against `use`: null after
  // core_gguf::check_tensor_type's line when its type does not fit, counted
  // as missing.
  ggml_tensor* typed(ggml_tensor* t, core_gguf::TensorUse use) {
    if (t == nullptr || core_gguf::check_tensor_type(t, use, tag)) return t;
    count_missing();
    return nullptr;
  }

 private:
  void count_missing() {
    missing = true;
    ++n_missing;
  }
};

// The Binder lines "<tag>: missing '<name>'", "<tag>: missing tensor
// '<name>'" and "<tag>: tensor '<name>' not found".
inline void say_missing(const char* tag, const std::string& name) {
  std::fprintf(stderr, "%s: missing '%s'\n", tag, name.c_str());
}
inline void say_missing_tensor(const char* tag, const std::string& name) {
  std::fprintf(stderr, "%s: missing tensor '%s'\n", tag, name.c_str());
}
inline void say_tensor_not_found(const char* tag, const std::string& name) {
  std::fprintf(stderr, "%s: tensor '%s' not found\n", tag, name.c_str());
}

}  // namespace orvikasr::core_frame
