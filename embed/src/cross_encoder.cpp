#include "cross_encoder.h"

#include <algorithm>
#include <cmath>

#include "core/blocks/text_encoder.h"
#include "core/kernels/gemm.h"

namespace orvikembed {

std::vector<PairBatch> pack_pairs(const Tokenizer& tok, const PairForm& form, const std::string& query,
                                  const std::vector<std::string>& docs) {
  const size_t specials = form.double_separator ? 4 : 3;
  std::vector<int32_t> q = tok.encode(query);
  const size_t room = form.context - specials;
  if (q.size() > room / 2) q.resize(room / 2);
  std::vector<PairBatch> batches;
  for (size_t i = 0; i < docs.size(); ++i) {
    std::vector<int32_t> d = tok.encode(docs[i]);
    if (d.size() > room - q.size()) d.resize(room - q.size());
    const auto len = static_cast<int64_t>(q.size() + d.size() + specials);
    if (batches.empty() || batches.back().packing.starts.back() + len > kBatchTokens) {
      batches.emplace_back();
      batches.back().packing.starts.push_back(0);
      batches.back().first_pair = i;
    }
    PairBatch& b = batches.back();
    const auto start = static_cast<int32_t>(b.ids.size());
    b.firsts.push_back(start);
    b.ids.push_back(form.bos);
    b.ids.insert(b.ids.end(), q.begin(), q.end());
    b.ids.push_back(form.eos);
    const size_t second = b.ids.size();
    if (form.double_separator) b.ids.push_back(form.eos);
    b.ids.insert(b.ids.end(), d.begin(), d.end());
    b.ids.push_back(form.eos);
    for (size_t k = static_cast<size_t>(start); k < b.ids.size(); ++k) {
      b.positions.push_back(static_cast<int32_t>(k) - start);
      b.types.push_back(form.typed && k >= second ? 1 : 0);
    }
    b.packing.starts.push_back(static_cast<int32_t>(b.ids.size()));
  }
  // The products take one kernel for a batch of at least kMinRows rows and
  // ggml's own below that, and the two round apart (by a few hundredths on
  // a Q8_0 model): a short batch is filled up with a sequence of its own
  // whose rows no score reads, so a pair scores the same alone and among
  // others.
  for (PairBatch& b : batches) {
    const auto rows = static_cast<int64_t>(b.ids.size());
    if (rows >= orvikasr::core_gemm::kMinRows) continue;
    for (int64_t k = 0; k < orvikasr::core_gemm::kMinRows - rows; ++k) {
      b.ids.push_back(form.eos);
      b.positions.push_back(static_cast<int32_t>(k));
      b.types.push_back(0);
    }
    b.packing.starts.push_back(static_cast<int32_t>(b.ids.size()));
  }
  return batches;
}

PairBatch widest_batch(const PairForm& form) {
  const int64_t len = std::max<int64_t>(form.context, 1);
  PairBatch b;
  b.packing.starts.push_back(0);
  for (int64_t at = 0; at == 0 || at + len <= kBatchTokens; at += len) {
    b.firsts.push_back(static_cast<int32_t>(at));
    for (int64_t k = 0; k < len; ++k) {
      b.ids.push_back(form.eos);
      b.positions.push_back(static_cast<int32_t>(k));
      b.types.push_back(0);
    }
    b.packing.starts.push_back(static_cast<int32_t>(at + len));
  }
  // As many first rows as the shortest pairs (the three separators) make:
  // the scores' rows of every batch fit the work memory made for this one.
  b.firsts.resize(static_cast<size_t>(kBatchTokens / 3 + 1), 0);
  return b;
}

void BatchInputs::create(ggml_context* g, const PairBatch& b) {
  const auto rows = static_cast<int64_t>(b.ids.size());
  ids = ggml_new_tensor_1d(g, GGML_TYPE_I32, rows);
  positions = ggml_new_tensor_1d(g, GGML_TYPE_I32, rows);
  types = ggml_new_tensor_1d(g, GGML_TYPE_I32, rows);
  first_rows = b.firsts;
  while (static_cast<int64_t>(first_rows.size()) < orvikasr::core_gemm::kMinRows) first_rows.push_back(b.firsts[0]);
  firsts = ggml_new_tensor_1d(g, GGML_TYPE_I32, static_cast<int64_t>(first_rows.size()));
  for (ggml_tensor* t : {ids, positions, types, firsts}) ggml_set_input(t);
}

void BatchInputs::set(const PairBatch& b) const {
  // An input the graph does not read has no memory.
  auto put = [](ggml_tensor* t, const std::vector<int32_t>& v) {
    if (t->buffer != nullptr) ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
  };
  put(ids, b.ids);
  put(positions, b.positions);
  put(types, b.types);
  put(firsts, first_rows);
}

ggml_tensor* packed_layer(ggml_context* g, ggml_tensor* x, const Block& b, int64_t heads, float eps, float scale,
                          const PairBatch& batch, const packed::Relative& rel, ggml_tensor* keep,
                          const ggml_tensor* next) {
  namespace gemm = orvikasr::core_gemm;
  const int64_t h = x->ne[0];
  const int64_t hd = h / heads;
  ggml_tensor *q = nullptr, *k = nullptr, *v = nullptr;
  if (b.qkv_w != nullptr) {
    // One product for the three; the attention reads them as views.
    ggml_tensor* qkv = gemm::mul_mat_bias(g, b.qkv_w, b.qkv_b, x);
    const size_t part = static_cast<size_t>(h) * ggml_element_size(qkv);
    q = ggml_view_2d(g, qkv, h, qkv->ne[1], qkv->nb[1], 0);
    k = ggml_view_2d(g, qkv, h, qkv->ne[1], qkv->nb[1], part);
    v = ggml_view_2d(g, qkv, h, qkv->ne[1], qkv->nb[1], 2 * part);
  } else {
    q = gemm::mul_mat_bias(g, b.q_w, b.q_b, x);
    k = gemm::mul_mat_bias(g, b.k_w, b.k_b, x);
    v = gemm::mul_mat_bias(g, b.v_w, b.v_b, x);
  }
  if (!packed::applies(q, k, v, batch.packing, hd, heads, rel)) {
    set_error("the packed attention does not take this batch's shapes");
    return nullptr;
  }
  ggml_tensor* a = packed::packed_attention(g, q, k, v, batch.packing, hd, heads, scale, rel);
  if (keep != nullptr) {
    a = ggml_get_rows(g, a, keep);
    x = ggml_get_rows(g, x, keep);
  }
  // Each residual sum and its LayerNorm in one pass over the batch's rows,
  // which also rounds them for the product that reads them next.
  x = orvikasr::core_text_encoder::add_layer_norm(g, gemm::mul_mat_bias(g, b.o_w, b.o_b, a), x, b.ln1_w, b.ln1_b, eps,
                                                  b.up_w);
  ggml_tensor* f = gemm::feed_forward_gelu(g, b.up_w, b.up_b, b.down_w, b.down_b, x);
  return orvikasr::core_text_encoder::add_layer_norm(g, f, x, b.ln2_w, b.ln2_b, eps, next);
}

const ggml_tensor* first_product(const Block& b) { return b.qkv_w != nullptr ? b.qkv_w : b.q_w; }

bool warm_scores(Runner& rt, ggml_cgraph* graph, ggml_tensor* scores) {
  ggml_set_output(scores);
  ggml_build_forward_expand(graph, scores);
  return rt.warm(graph);
}

bool read_scores(Runner& rt, ggml_cgraph* graph, ggml_tensor* scores, const PairBatch& batch, const BatchInputs& in,
                 std::vector<float>& out) {
  ggml_set_output(scores);
  ggml_build_forward_expand(graph, scores);
  if (!rt.allocate(graph)) return false;
  in.set(batch);
  if (!rt.compute(graph)) return false;
  const size_t n = batch.firsts.size();
  if (static_cast<size_t>(ggml_nelements(scores)) != in.first_rows.size()) {
    set_error("the reranker gives " + std::to_string(ggml_nelements(scores)) + " scores for " + std::to_string(n) +
              " pairs");
    return false;
  }
  std::vector<float> got(n);
  ggml_backend_tensor_get(scores, got.data(), 0, n * sizeof(float));
  for (size_t i = 0; i < n; ++i) {
    if (!std::isfinite(got[i])) {
      set_error("the reranker's score is not finite");
      return false;
    }
    out[batch.first_pair + i] = got[i];
  }
  return true;
}

}  // namespace orvikembed
