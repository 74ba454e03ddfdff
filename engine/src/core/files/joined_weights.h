// Weights joined side by side once, at load: where one input goes through
// several weights of one type and row width (queries, keys and values), a
// single product over the joined columns reads the input once and keeps the
// kernels' tiles wide. Each output column is the one the separate weight
// gives; the separate tensors stay as they were.
#pragma once

#include <string>
#include <vector>

#include "ggml-backend.h"
#include "ggml-cpp.h"

namespace orvikasr::core_joined {

// The weights to join (2-D, contiguous, one type and row width) and their
// biases (any float type, one value per column, or null for none).
struct Group {
  std::vector<ggml_tensor*> parts;
  std::vector<ggml_tensor*> biases;  // empty, or one per part
};

struct Joined {
  ggml_tensor* weight = nullptr;  // [row width, the parts' columns one after another]
  ggml_tensor* bias = nullptr;    // F32, zero where a part has none; null where no part has one
};

// Joins every group into one new buffer of `buft`, kept in `ctx` and `buf`,
// naming weight i `names[i]` when given. False, with nothing allocated and
// `out` empty, where a group's parts differ in type or width, are not
// contiguous 2-D tensors, or a bias has the wrong length or no float type.
bool join(const std::vector<Group>& groups, ggml_backend_buffer_type_t buft, ggml_context_ptr& ctx,
          ggml_backend_buffer_ptr& buf, std::vector<Joined>& out, const std::vector<std::string>* names = nullptr);

// The other way round, for weights a file stores joined: views (made in
// `views`, a context without data) of consecutive blocks of `rows[i]` rows
// of a loaded 2-D weight, or of `rows[i]` values of a 1-D bias, in order,
// each on the loaded tensor's own buffer. False, with `out` empty, where
// the blocks do not add up to the tensor's rows or a view cannot be made.
bool split_rows(ggml_context* views, ggml_tensor* joined, const std::vector<int64_t>& rows,
                std::vector<ggml_tensor*>& out);

}  // namespace orvikasr::core_joined
