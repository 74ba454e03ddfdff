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
// once per node and thread.
#pragma once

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

// pos_k and pos_q may each be null (the term is left out); both null is the
// plain attention.
struct Relative {
  ggml_tensor* pos_k = nullptr;  // [head_dim * heads, R] F32
  ggml_tensor* pos_q = nullptr;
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
