/*
 * Concatenates weight matrices of equal row length, with their biases, into one tensor per group,
 * and cuts a joined tensor back into views. All groups are checked before anything is allocated,
 * then the headers are created, one buffer is allocated for them and the bytes are copied in. The
 * caller's context and buffer are replaced only once everything has succeeded.
 */
#include "core/files/joined_weights.h"

#include <cstdint>
#include <cstring>

#include "core/files/host_weights.h"

namespace orvikasr::core_joined {
namespace {

bool joinable(const Group& g) {
  // Biases are either left out altogether or listed one per part, with null for a part that has
  // none. join indexes both lists together and relies on this.
  if (g.parts.empty() || (!g.biases.empty() && g.biases.size() != g.parts.size())) return false;
  const ggml_tensor* first = g.parts[0];
  for (size_t i = 0; i < g.parts.size(); ++i) {
    const ggml_tensor* t = g.parts[i];
    // Parts are copied as raw bytes and laid end to end, which gives valid rows only if type and
    // row length agree and no part has gaps.
    if (t == nullptr || t->type != first->type || t->ne[0] != first->ne[0] || t->ne[2] != 1 || t->ne[3] != 1 ||
        !ggml_is_contiguous(t)) {
      return false;
    }
    const ggml_tensor* b = g.biases.empty() ? nullptr : g.biases[i];
    if (b != nullptr && (ggml_nelements(b) != t->ne[1] || !core_host_weights::converts_to_float(b->type))) return false;
  }
  return true;
}

bool has_bias(const Group& g) {
  for (const ggml_tensor* b : g.biases) {
    if (b != nullptr) return true;
  }
  return false;
}

}  // namespace

bool join(const std::vector<Group>& groups, ggml_backend_buffer_type_t buft, ggml_context_ptr& ctx,
          ggml_backend_buffer_ptr& buf, std::vector<Joined>& out, const std::vector<std::string>* names) {
  out.clear();
  for (const Group& g : groups) {
    if (!joinable(g)) return false;
  }
  ggml_init_params ip{};
  // Room for a weight and a bias per group, plus one spare header.
  ip.mem_size = ggml_tensor_overhead() * (2 * groups.size() + 1);
  ip.no_alloc = true;
  ggml_context_ptr made(ggml_init(ip));
  if (made == nullptr) return false;
  std::vector<Joined> joined;
  for (size_t i = 0; i < groups.size(); ++i) {
    const Group& g = groups[i];
    int64_t cols = 0;
    for (const ggml_tensor* t : g.parts) cols += t->ne[1];
    Joined j;
    j.weight = ggml_new_tensor_2d(made.get(), g.parts[0]->type, g.parts[0]->ne[0], cols);
    if (names != nullptr && i < names->size()) ggml_set_name(j.weight, (*names)[i].c_str());
    if (has_bias(g)) j.bias = ggml_new_tensor_1d(made.get(), GGML_TYPE_F32, cols);
    joined.push_back(j);
  }
  ggml_backend_buffer_ptr held(ggml_backend_alloc_ctx_tensors_from_buft(made.get(), buft));
  if (held == nullptr) return false;
  // Marks the buffer as weights, which ggml's scheduler considers when it picks a backend for an
  // operation.
  ggml_backend_buffer_set_usage(held.get(), GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < groups.size(); ++i) {
    const Group& g = groups[i];
    size_t at = 0;
    for (ggml_tensor* t : g.parts) {
      bytes.resize(ggml_nbytes(t));
      ggml_backend_tensor_get(t, bytes.data(), 0, bytes.size());
      ggml_backend_tensor_set(joined[i].weight, bytes.data(), at, bytes.size());
      // F16 parts of 512 x 100 and 512 x 28 join to 512 x 128; the second starts at byte 100 *
      // 1024 = 102400.
      at += bytes.size();
    }
    if (joined[i].bias == nullptr) continue;
    std::vector<float> bias;
    for (size_t p = 0; p < g.parts.size(); ++p) {
      const ggml_tensor* b = g.biases[p];
      const std::vector<float> part =
          b != nullptr ? core_host_weights::tensor_floats(b) : std::vector<float>(static_cast<size_t>(g.parts[p]->ne[1]));
      bias.insert(bias.end(), part.begin(), part.end());
    }
    ggml_backend_tensor_set(joined[i].bias, bias.data(), 0, bias.size() * sizeof(float));
  }
  ctx = std::move(made);
  buf = std::move(held);
  out = std::move(joined);
  return true;
}

// The views share the memory of `joined`, so its buffer must outlive them, and `views` needs room
// for one header per entry of `rows`.
bool split_rows(ggml_context* views, ggml_tensor* joined, const std::vector<int64_t>& rows,
                std::vector<ggml_tensor*>& out) {
  out.clear();
  if (views == nullptr || joined == nullptr || joined->buffer == nullptr || joined->ne[2] != 1 || joined->ne[3] != 1 ||
      !ggml_is_contiguous(joined)) {
    return false;
  }
  const bool matrix = ggml_n_dims(joined) == 2;
  const int64_t total = matrix ? joined->ne[1] : joined->ne[0];
  const size_t stride = matrix ? joined->nb[1] : joined->nb[0];
  int64_t sum = 0;
  for (int64_t r : rows) {
    if (r < 1) return false;
    sum += r;
  }
  // The counts must cover the tensor exactly. A 1-D tensor is cut by elements, so a block type is
  // refused: a cut could fall inside a block.
  if (sum != total || (!matrix && ggml_blck_size(joined->type) != 1)) return false;
  int64_t first = 0;
  for (int64_t r : rows) {
    // Counts of 100 and 28 give views starting at rows 0 and 100.
    const size_t offset = static_cast<size_t>(first) * stride;
    ggml_tensor* v = matrix ? ggml_view_2d(views, joined, joined->ne[0], r, joined->nb[1], offset)
                            : ggml_view_1d(views, joined, r, offset);
    if (v == nullptr || ggml_backend_view_init(v) != GGML_STATUS_SUCCESS) {
      out.clear();
      return false;
    }
    out.push_back(v);
    first += r;
  }
  return true;
}

}  // namespace orvikasr::core_joined
