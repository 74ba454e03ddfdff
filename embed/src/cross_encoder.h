// The cross-encoder rerankers' shared half: a query and its documents as
// token pairs packed one after another (no padding) in batches, and the
// post-norm layer over such a batch, whose products run as the engine
// core's tiled matrix products over every pair's rows at once and whose
// attention stays within each pair.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/kernels/packed_attention.h"
#include "embed_internal.h"
#include "text_tokenizer.h"

namespace orvikembed {

namespace packed = orvikasr::core_packed_attention;

// How a pair is written: [bos] query [eos] document [eos], with a second
// [eos] before the document when `double_separator` (RoBERTa and XLM-R);
// cut to `context` tokens (the query keeps at most half of the room). The
// tokens after the first separator are typed 1 when `typed`.
struct PairForm {
  int32_t bos = 0, eos = 0;
  bool double_separator = false;
  uint32_t context = 0;
  bool typed = false;
};

// One batch of pairs: their tokens, segment types and in-pair positions,
// where each pair lies, and the row of its first token.
struct PairBatch {
  std::vector<int32_t> ids, types, positions, firsts;
  packed::Packing packing;
  size_t first_pair = 0;  // the index of its first pair among the documents
};

// Most rows a batch holds (a longer pair forms a batch alone): the feed-
// forward's activations of a batch stay within a few tens of MiB.
constexpr int64_t kBatchTokens = 8192;

// The documents' pairs with the query, in document order, in batches.
std::vector<PairBatch> pack_pairs(const Tokenizer& tok, const PairForm& form, const std::string& query,
                                  const std::vector<std::string>& docs);

// The largest batch a call can form: pairs of `context` tokens (all the
// separator) filling kBatchTokens rows, or one pair of `context` tokens when
// that is longer, read at as many first rows as a batch of the shortest
// pairs has. The open makes the work memory of its graph.
PairBatch widest_batch(const PairForm& form);

// The inputs of a batch's graph: token ids, in-pair positions and types
// (I32, one per row) and the rows the scores are read from (I32): each
// pair's first row, then the first pair's again up to the products' fewest
// rows, so that the pairs' last rows take the same products in a batch of
// one pair as among many. Set them with `set` after the graph is allocated.
struct BatchInputs {
  ggml_tensor *ids = nullptr, *positions = nullptr, *types = nullptr, *firsts = nullptr;
  std::vector<int32_t> first_rows;  // what `firsts` holds
  void create(ggml_context* g, const PairBatch& b);
  void set(const PairBatch& b) const;
};

// One post-norm layer over a batch x [H, rows]: x = LN(x + o(attn(x)));
// x = LN(x + down(gelu_erf(up x))). The attention's scale is `scale`; `rel`
// adds the disentangled position terms. With `keep` (I32 row numbers), the
// attention still runs over every row but only the kept rows go on through
// the output projection and the feed-forward: [H, kept] (the last layer,
// whose other rows no score reads). `next` is the weight of the product
// that reads the layer's output (the next layer's joined projections, or
// the pooler's), so that the last LayerNorm rounds its rows for it (see
// core_text_encoder::add_layer_norm). Null (with the thread's error set)
// when the packed attention cannot take the shapes.
ggml_tensor* packed_layer(ggml_context* g, ggml_tensor* x, const Block& b, int64_t heads, float eps, float scale,
                          const PairBatch& batch, const packed::Relative& rel = {}, ggml_tensor* keep = nullptr,
                          const ggml_tensor* next = nullptr);

// The weight of a layer's first product: its joined projections, or its
// query projection (the key and value projections read the same rows).
const ggml_tensor* first_product(const Block& b);

// Makes the work memory of a batch's graph whose output is `scores`
// without running it (Runner::warm).
bool warm_scores(Runner& rt, ggml_cgraph* graph, ggml_tensor* scores);

// Runs a batch's graph whose output is one score per row of `in.firsts`,
// checks the pairs' and writes them to out[first_pair ..].
bool read_scores(Runner& rt, ggml_cgraph* graph, ggml_tensor* scores, const PairBatch& batch, const BatchInputs& in,
                 std::vector<float>& out);

}  // namespace orvikembed
