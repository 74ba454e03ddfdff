// Where the engine's custom operations keep parameters of their own.
//
// ggml's custom-operation builders store their callback record at the start
// of a node's op_params; the engine's operations keep their own 32-bit words
// after it, from word kOwnParamsWord on, so a node carries its parameters the
// way ggml's native operations do (no side tables, survives graph copies).
#pragma once

#include <cstdint>
#include <cstring>

#include "ggml-impl.h"
#include "ggml.h"

namespace orvikasr {

namespace orvik_graph_ops {

inline constexpr int kOwnParamsWord = 8;
inline constexpr int kOwnParamsWords = GGML_MAX_OP_PARAMS / static_cast<int>(sizeof(int32_t)) - kOwnParamsWord;

static_assert(sizeof(ggml_custom_op_params) <= kOwnParamsWord * sizeof(int32_t));
static_assert(sizeof(ggml_map_custom3_op_params) <= kOwnParamsWord * sizeof(int32_t));
static_assert(kOwnParamsWords >= 4);

inline void set_i32(ggml_tensor* t, int i, int32_t v) { t->op_params[kOwnParamsWord + i] = v; }
inline int32_t get_i32(const ggml_tensor* t, int i) { return t->op_params[kOwnParamsWord + i]; }

inline void set_f32(ggml_tensor* t, int i, float v) {
  std::memcpy(&t->op_params[kOwnParamsWord + i], &v, sizeof(float));
}
inline float get_f32(const ggml_tensor* t, int i) {
  float v;
  std::memcpy(&v, &t->op_params[kOwnParamsWord + i], sizeof(float));
  return v;
}

}  // namespace orvik_graph_ops

}  // namespace orvikasr
