// Self-attention of several token sequences packed one after another in the
// same rows (a batch of cross-encoder pairs): every query attends to the keys
// of its own sequence only, with no padding and no mask. One CPU node over all
// sequences and heads; its tiles are (sequence, head, block of query rows),
// each a product of the block's queries against its sequence's keys, a row
// softmax in F32 and a product against the values. A head's products are too
// small for a library call to pay: they run as register tiles of 4 rows by 16
// columns on AVX2 and 8 rows by 32 columns on AVX-512 (through BLAS on a
// machine without AVX2 and FMA), each entry's products summed in one order
// whatever the tile. The tiles of a sequence depend on its own length alone, so
// a sequence's rows come out the same whichever sequences share the batch and
// on any number of threads.
//
// Optionally with the disentangled relative-position terms of DeBERTa: the
// score of query i and key j (both counted within their sequence) gains
//   q_i . pos_k[row(i - j)]   (content to position) and
//   k_j . pos_q[row(i - j)]   (position to content),
// pos_k and pos_q the relative embeddings as keys and as queries, `row` the
// table mapping each distance to its (bucketed) row. Each term is formed per
// tile by one more product against the rows of the distances the tile sees:
// a window of its head's rows for every distance the batch holds, transposed
// once per node and thread, or once for all nodes where the relative rows are
// fixed (DistanceColumns).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct ggml_context;
struct ggml_tensor;

namespace orvikasr::core_packed_attention {

// Where the sequences lie, and the distance table. The node reads it while
// the graph computes: it must outlive the computation.
struct Packing {
  // Sequence s is rows starts[s] .. starts[s+1]-1; starts[0] is 0 and the
  // last entry is the row count.
  std::vector<int32_t> starts;
  // rows[d + span - 1] is the row of pos_k / pos_q for distance d = i - j,
  // |d| < span; span must exceed the longest sequence. Empty without
  // relative terms.
  std::vector<int32_t> rows;
  int64_t longest() const;
};

// A relative tensor's rows for every distance below a reach, each head's
// columns transposed into the layout the terms' products read, made once
// where the tensor's values do not change (a model's projected position
// rows): a node given them copies nothing. A node whose longest sequence
// the reach does not cover, or whose table maps a distance to another row,
// transposes its own.
class DistanceColumns {
 public:
  // From pos ([head_dim * heads, R] F32, contiguous, in host memory, its
  // values read now), rows[d + reach - 1] its row for distance d, |d| <
  // reach (rows.size() = 2 reach - 1, every entry below R); false, and
  // nothing held, where they do not fit.
  bool make(const ggml_tensor* pos, const std::vector<int32_t>& rows, int64_t head_dim, int64_t heads);
  int64_t reach() const { return reach_; }
  size_t bytes() const { return values_.size() * sizeof(float); }
  // True when the columns serve a node of this packing over `pos`: the same
  // tensor and head shape, every distance of its longest sequence within the
  // reach and mapped to the same row as here.
  bool serves(const ggml_tensor* pos, const Packing& packing, int64_t head_dim, int64_t heads) const;
  // Head h's columns: value c of distance d at [c * (2 reach - 1) + reach - 1 - d].
  const float* head(int64_t h) const { return values_.data() + h * head_dim_ * (2 * reach_ - 1); }

 private:
  const ggml_tensor* pos_ = nullptr;
  std::vector<int32_t> rows_;
  std::vector<float> values_;
  int64_t head_dim_ = 0, heads_ = 0, reach_ = 0;
};

// pos_k and pos_q may each be null (the term is left out); both null is the
// plain attention. Each tensor's columns may be given made once (null: the
// node makes them).
struct Relative {
  ggml_tensor* pos_k = nullptr;  // [head_dim * heads, R] F32
  ggml_tensor* pos_q = nullptr;
  const DistanceColumns* k_columns = nullptr;
  const DistanceColumns* q_columns = nullptr;
};

// True when q, k and v are F32 rows of width head_dim * heads (any row
// stride, contiguous elements: views of a fused projection serve) over the
// packing's rows, and the relative tensors (when given) are contiguous F32
// of that width whose row count every entry of the table fits.
bool applies(const ggml_tensor* q, const ggml_tensor* k, const ggml_tensor* v, const Packing& packing,
             int64_t head_dim, int64_t heads, const Relative& rel = {});

// softmax(scale · (q k^T + terms)) v per sequence and head, as
// [head_dim * heads, rows] F32.
ggml_tensor* packed_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v,
                              const Packing& packing, int64_t head_dim, int64_t heads, float scale,
                              const Relative& rel = {});

}  // namespace orvikasr::core_packed_attention
