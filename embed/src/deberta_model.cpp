// The DeBERTa-v2 cross-encoder ("deberta-v2-rerank"): post-norm layers
// whose attention adds disentangled relative-position terms to the content
// scores. The relative embeddings (optionally layer-normalised) are
// projected by each layer's key and query projections (or position
// projections of their own) into position keys and position queries; the
// score of query i and key j is
//   (q_i . k_j + q_i . pk[r] + k_j . pq[r]) / sqrt(head width × (1 + terms)),
// r the row of distance i - j: exact within half the buckets, logarithmic
// beyond up to the maximum distance, clamped to the table. The first token
// goes through the pooler (a dense layer and its activation) and a one-logit
// classifier. A call's pairs run in packed batches on the reranker's lanes.
#include <algorithm>
#include <cmath>
#include <limits>

#include "core/kernels/gemm_q8.h"
#include "core/runtime/compute_warm.h"
#include "cross_encoder.h"
#include "embed_models.h"

namespace orvikembed {

int32_t deberta_relative_bucket(int32_t d, int32_t buckets, int32_t max_positions) {
  if (buckets <= 0 || max_positions <= 0) return d;
  const int32_t mid = buckets / 2;
  const int32_t a = d < mid && d > -mid ? mid - 1 : (d < 0 ? -d : d);
  if (a <= mid) return d;
  // In single precision, as the published model computes it.
  const float ratio = std::log(static_cast<float>(a) / static_cast<float>(mid)) /
                      std::log(static_cast<float>(static_cast<double>(max_positions - 1) / mid));
  const auto log_pos = static_cast<int32_t>(std::ceil(ratio * static_cast<float>(mid - 1))) + mid;
  return d < 0 ? -log_pos : log_pos;
}

namespace {

using orvikasr::core_gguf::TensorUse;

constexpr const char* kArch = "deberta-v2-rerank";
// The longest pair whose relative rows the load projects.
constexpr int32_t kNearReach = 64;

class DebertaModel final : public TextModel {
 public:
  bool load(const char* path, int32_t threads);
  bool is_reranker() const override { return true; }
  bool encode(const std::string&, std::vector<float>&) override {
    set_error("the model is a reranker, not a text embedder");
    return false;
  }
  bool rerank(const std::string& query, const std::vector<std::string>& docs, std::vector<float>& out) override;
  size_t work_bytes() const override {
    return orvikasr::core_warm::compute_buffer_bytes(rt_.alloc.get()) + lanes_.work_bytes();
  }
  size_t packed_bytes() const override { return rt_.packed_bytes(); }
  size_t kept_bytes() const override {
    size_t bytes = projected_.buffer ? ggml_backend_buffer_get_size(projected_.buffer.get()) : 0;
    for (const packed::DistanceColumns& c : projected_.columns) bytes += c.bytes();
    return bytes;
  }

 private:
  bool read_keys();
  bool read_tensors();
  // The table row of distance d.
  int32_t table_row(int32_t d) const;
  // The row of rel_'s tensors for distance d (`first` their first table
  // row, `most` their last row): a distance beyond them takes the nearest.
  int32_t kept_row(int32_t d, int32_t first, int32_t most) const;
  // Each layer's position keys and queries from the relative embeddings of
  // the rows that distances below `reach` take, kept: they do not depend on
  // the input. A search's pairs are a few dozen tokens, a fraction of the
  // table's rows (256 buckets either way in the published model), whose
  // projections were most of the opening of the reranker; a call with
  // longer pairs projects the rows they take before its batches run.
  bool project_positions(int32_t reach);
  PairForm pair_form() const;
  // Fills the batch's table of relative-position rows, counted from the
  // first kept row (a distance beyond the kept rows takes the nearest kept
  // one: only in the widest batch, whose graph sizes the work memory and is
  // never computed).
  void relative_rows(PairBatch& batch) const;
  // The graph of one batch's scores in `s`; null with the thread's error set.
  ggml_tensor* score_graph(GraphScratch& s, const PairBatch& batch, BatchInputs& in);
  // The lanes with the work memory of the widest batch of pairs, then one
  // short pair run through them.
  bool warm();

  Runner rt_;
  bool pad_scores_ = true;  // pads_score_rows
  PairLanes lanes_;
  Tokenizer tok_;
  uint32_t layers_ = 0, width_ = 0, heads_ = 0, ff_ = 0, context_ = 0, type_count_ = 0;
  uint32_t buckets_ = 0, max_relative_ = 0, span_ = 0, pooled_ = 0;
  float eps_ = 1e-7f;
  bool share_key_ = true, c2p_ = false, p2c_ = false, pool_gelu_ = true;
  ggml_tensor *tok_embd_ = nullptr, *pos_embd_ = nullptr, *type_embd_ = nullptr;
  ggml_tensor *embd_norm_w_ = nullptr, *embd_norm_b_ = nullptr;
  ggml_tensor *rel_embd_ = nullptr, *rel_norm_w_ = nullptr, *rel_norm_b_ = nullptr;
  ggml_tensor *pool_w_ = nullptr, *pool_b_ = nullptr, *cls_w_ = nullptr, *cls_b_ = nullptr;
  std::vector<Block> blocks_;
  struct PositionWeights {
    ggml_tensor *k_w = nullptr, *k_b = nullptr, *q_w = nullptr, *q_b = nullptr;
  };
  std::vector<PositionWeights> own_;  // per layer, without shared keys
  std::vector<packed::Relative> rel_;  // per layer: the projected rows
  // The memory of rel_'s tensors, and their rows of every distance below
  // the reach transposed for the attention once (per layer, the keys' then
  // the queries'), which each batch's every layer otherwise transposed
  // again.
  struct Projected {
    ggml_context_ptr ctx;
    ggml_backend_buffer_ptr buffer;
    std::vector<packed::DistanceColumns> columns;
  };
  Projected projected_;
  int32_t reach_ = 0;      // every distance below it has its row in rel_
  int32_t first_row_ = 0;  // the table row of rel_'s first row
};

bool DebertaModel::read_keys() {
  ModelFile& f = rt_.file;
  const std::string k = std::string(kArch) + ".";
  if (!f.u32(k + "block_count", 1, 48, layers_) || !f.u32(k + "embedding_length", 1, 4096, width_) ||
      !f.u32(k + "attention.head_count", 1, 64, heads_) || !f.u32(k + "feed_forward_length", 1, 16384, ff_) ||
      !f.u32(k + "context_length", 8, 8192, context_) || !f.u32_or(k + "token_type_count", 0, 0, 16, type_count_) ||
      !f.f32_or(k + "attention.layer_norm_epsilon", 1e-7f, 0.0f, 1.0f, eps_) ||
      !f.u32_or(k + "attention.position_buckets", 0, 0, 4096, buckets_) ||
      !f.u32(k + "attention.max_relative_positions", 1, 8192, max_relative_)) {
    return false;
  }
  if (width_ % heads_ != 0) {
    set_error(k + "embedding_length " + std::to_string(width_) + " is not a multiple of " + k +
              "attention.head_count " + std::to_string(heads_));
    return false;
  }
  if (buckets_ == 1) {
    set_error(k + "attention.position_buckets must be 0 (none) or at least 2");
    return false;
  }
  const gguf_context* g = f.gguf();
  share_key_ = orvikasr::core_gguf::kv_bool(g, (k + "attention.share_att_key").c_str(), true);
  const std::string terms = orvikasr::core_gguf::kv_str(g, (k + "attention.pos_att_type").c_str(), "c2p|p2c");
  for (size_t at = 0; at <= terms.size();) {
    const size_t bar = std::min(terms.find('|', at), terms.size());
    const std::string t = terms.substr(at, bar - at);
    if (t == "c2p") {
      c2p_ = true;
    } else if (t == "p2c") {
      p2c_ = true;
    } else if (!t.empty()) {
      set_error(k + "attention.pos_att_type names \"" + t + "\"; the terms are c2p and p2c");
      return false;
    }
    at = bar + 1;
  }
  const std::string act = orvikasr::core_gguf::kv_str(g, (k + "pooler.activation").c_str(), "gelu");
  if (act != "gelu" && act != "tanh") {
    set_error(k + "pooler.activation \"" + act + "\" is not gelu or tanh");
    return false;
  }
  pool_gelu_ = act == "gelu";
  span_ = buckets_ > 0 ? buckets_ : max_relative_;
  return true;
}

bool DebertaModel::read_tensors() {
  ModelFile& f = rt_.file;
  const int64_t h = width_;
  const int64_t vocab = f.array_length("tokenizer.ggml.tokens");
  auto vec = [&](const std::string& n, int64_t len) { return f.tensor(n, {len}, TensorUse::kElementwise); };
  if (!(tok_embd_ = f.tensor("token_embd.weight", {h, vocab}, TensorUse::kMatrix)) ||
      !(embd_norm_w_ = vec("token_embd_norm.weight", h)) || !(embd_norm_b_ = vec("token_embd_norm.bias", h)) ||
      !(rel_embd_ = f.tensor("rel_embd.weight", {h, 2 * int64_t{span_}}, TensorUse::kMatrix))) {
    return false;
  }
  if (f.stored_dim("position_embd.weight", 0) != 0 &&
      !(pos_embd_ = f.tensor("position_embd.weight", {h, context_}, TensorUse::kMatrix))) {
    return false;
  }
  if (type_count_ > 0 && !(type_embd_ = f.tensor("token_types.weight", {h, type_count_}, TensorUse::kMatrix))) {
    return false;
  }
  if (f.stored_dim("rel_embd_norm.weight", 0) != 0 &&
      (!(rel_norm_w_ = vec("rel_embd_norm.weight", h)) || !(rel_norm_b_ = vec("rel_embd_norm.bias", h)))) {
    return false;
  }
  if (!tok_.load(f, vocab)) return false;
  blocks_.resize(layers_);
  own_.resize(layers_);
  for (uint32_t i = 0; i < layers_; ++i) {
    if (!read_block(f, static_cast<int>(i), h, ff_, blocks_[i])) return false;
    if (share_key_) continue;
    const std::string p = "blk." + std::to_string(i) + ".";
    PositionWeights& w = own_[i];
    if (c2p_ && (!(w.k_w = f.tensor(p + "attn_pos_k.weight", {h, h}, TensorUse::kMatrix)) ||
                 !(w.k_b = vec(p + "attn_pos_k.bias", h)))) {
      return false;
    }
    if (p2c_ && (!(w.q_w = f.tensor(p + "attn_pos_q.weight", {h, h}, TensorUse::kMatrix)) ||
                 !(w.q_b = vec(p + "attn_pos_q.bias", h)))) {
      return false;
    }
  }
  const int64_t pooled = f.stored_dim("cls.pooler.weight", 1);
  if (pooled < 1 || pooled > 16384) {
    set_error("tensor cls.pooler.weight is missing or of an unsupported width");
    return false;
  }
  pooled_ = static_cast<uint32_t>(pooled);
  return (pool_w_ = f.tensor("cls.pooler.weight", {h, pooled}, TensorUse::kMatrix)) &&
         (pool_b_ = vec("cls.pooler.bias", pooled)) &&
         (cls_w_ = f.tensor("cls.output.weight", {pooled, 1}, TensorUse::kMatrix)) &&
         (cls_b_ = vec("cls.output.bias", 1));
}

int32_t DebertaModel::table_row(int32_t d) const {
  const int32_t r =
      deberta_relative_bucket(d, static_cast<int32_t>(buckets_), static_cast<int32_t>(max_relative_)) +
      static_cast<int32_t>(span_);
  return std::clamp<int32_t>(r, 0, 2 * static_cast<int32_t>(span_) - 1);
}

int32_t DebertaModel::kept_row(int32_t d, int32_t first, int32_t most) const {
  return std::clamp<int32_t>(table_row(d) - first, 0, most);
}

bool DebertaModel::project_positions(int32_t reach) {
  if (!c2p_ && !p2c_) {
    rel_.assign(layers_, packed::Relative{});
    reach_ = std::numeric_limits<int32_t>::max();
    return true;
  }
  // The rows of distances 1 - reach .. reach - 1: one run of the table, as
  // the buckets grow with the distance on either side. At least the
  // products' fewest rows of the 8-bit form (where a machine's matrix tiles
  // take more rows), so that a row's values are the same bits in every run.
  const int32_t last = 2 * static_cast<int32_t>(span_) - 1;
  int32_t first = table_row(1 - reach), end = table_row(reach - 1) + 1;
  const auto fewest = static_cast<int32_t>(orvikasr::core_gemm_q8::kTileMinRows);
  while (end - first < fewest && (first > 0 || end <= last)) {
    if (first > 0) --first;
    if (end - first < fewest && end <= last) ++end;
  }
  const int64_t rows = end - first;
  Projected kept;
  ggml_init_params ip{};
  ip.mem_size = ggml_tensor_overhead() * 2 * (layers_ + 1);
  ip.no_alloc = true;
  kept.ctx.reset(ggml_init(ip));
  if (!kept.ctx) {
    set_error("cannot create the context of the projected relative positions");
    return false;
  }
  std::vector<packed::Relative> rel(layers_);
  for (uint32_t i = 0; i < layers_; ++i) {
    if (c2p_) rel[i].pos_k = ggml_new_tensor_2d(kept.ctx.get(), GGML_TYPE_F32, width_, rows);
    if (p2c_) rel[i].pos_q = ggml_new_tensor_2d(kept.ctx.get(), GGML_TYPE_F32, width_, rows);
  }
  kept.buffer.reset(ggml_backend_alloc_ctx_tensors(kept.ctx.get(), rt_.backend.get()));
  if (!kept.buffer) {
    set_error("cannot keep the projected relative positions");
    return false;
  }
  ggml_backend_buffer_set_usage(kept.buffer.get(), GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
  GraphScratch s;
  if (!s.init()) return false;
  ggml_context* g = s.ctx.get();
  ggml_tensor* ids = ggml_new_tensor_1d(g, GGML_TYPE_I32, rows);
  ggml_set_input(ids);
  ggml_tensor* r = ggml_get_rows(g, rel_embd_, ids);  // [H, rows] F32
  if (rel_norm_w_ != nullptr) r = layer_norm(g, r, rel_norm_w_, rel_norm_b_, eps_);
  // Each product writes into its kept tensor; the graph's own memory then
  // holds one layer's products at a time and goes with the allocator.
  for (uint32_t i = 0; i < layers_; ++i) {
    const Block& b = blocks_[i];
    const PositionWeights& w = own_[i];
    if (c2p_) {
      ggml_tensor* t = share_key_ ? pair_product(g, b.k_w, b.k_b, r) : pair_product(g, w.k_w, w.k_b, r);
      ggml_build_forward_expand(s.graph, ggml_cpy(g, t, rel[i].pos_k));
    }
    if (p2c_) {
      ggml_tensor* t = share_key_ ? pair_product(g, b.q_w, b.q_b, r) : pair_product(g, w.q_w, w.q_b, r);
      ggml_build_forward_expand(s.graph, ggml_cpy(g, t, rel[i].pos_q));
    }
  }
  ggml_gallocr_ptr alloc(ggml_gallocr_new(ggml_backend_get_default_buffer_type(rt_.backend.get())));
  if (!alloc || !ggml_gallocr_alloc_graph(alloc.get(), s.graph)) {
    set_error("cannot allocate the graph's work memory");
    return false;
  }
  std::vector<int32_t> at(static_cast<size_t>(rows));
  for (size_t i = 0; i < at.size(); ++i) at[i] = first + static_cast<int32_t>(i);
  ggml_backend_tensor_set(ids, at.data(), 0, ggml_nbytes(ids));
  if (!rt_.compute(s.graph)) return false;
  // The columns of a search's pairs' distances only: a batch of longer
  // pairs transposes its own, a small share of its attention, and the kept
  // memory stays what the near rows take.
  const int64_t hd = width_ / heads_;
  const int32_t near_reach = std::min(reach, kNearReach);
  std::vector<int32_t> near(static_cast<size_t>(2 * near_reach - 1));
  for (int32_t d = 1 - near_reach; d < near_reach; ++d) {
    near[static_cast<size_t>(d + near_reach - 1)] = kept_row(d, first, static_cast<int32_t>(rows) - 1);
  }
  kept.columns.resize(2 * size_t{layers_});
  for (uint32_t i = 0; i < layers_; ++i) {
    packed::DistanceColumns* made = kept.columns.data() + 2 * size_t{i};
    if (c2p_ && made[0].make(rel[i].pos_k, near, hd, heads_)) rel[i].k_columns = &made[0];
    if (p2c_ && made[1].make(rel[i].pos_q, near, hd, heads_)) rel[i].q_columns = &made[1];
  }
  rel_ = std::move(rel);
  projected_ = std::move(kept);
  reach_ = reach;
  first_row_ = first;
  return true;
}

bool DebertaModel::load(const char* path, int32_t threads) {
  if (!rt_.start(path, threads)) return false;
  rt_.by_products = true;
  if (!read_keys() || !read_tensors() ||
      !project_positions(std::min(kNearReach, static_cast<int32_t>(context_))) || !rt_.fuse_qkv(blocks_)) {
    return false;
  }
  if (!rt_.pack(blocks_, {pool_w_, cls_w_})) return false;
  if (!blocks_.empty()) pad_scores_ = pads_score_rows(blocks_.back(), {pool_w_, cls_w_});
  return warm();
}

PairForm DebertaModel::pair_form() const {
  // [CLS] q [SEP] d [SEP], the document's segment typed 1.
  PairForm form;
  form.bos = tok_.bos();
  form.eos = tok_.eos();
  form.context = context_;
  form.typed = type_count_ >= 2;
  return form;
}

void DebertaModel::relative_rows(PairBatch& batch) const {
  // The row of every distance the batch's pairs hold.
  const auto longest = static_cast<int32_t>(batch.packing.longest());
  batch.packing.rows.resize(static_cast<size_t>(2 * longest - 1));
  const ggml_tensor* kept = rel_.empty() ? nullptr : rel_[0].pos_k != nullptr ? rel_[0].pos_k : rel_[0].pos_q;
  const int32_t most = kept != nullptr ? static_cast<int32_t>(kept->ne[1]) - 1 : 0;
  for (int32_t d = 1 - longest; d < longest; ++d) {
    batch.packing.rows[static_cast<size_t>(d + longest - 1)] = kept_row(d, first_row_, most);
  }
}

ggml_tensor* DebertaModel::score_graph(GraphScratch& s, const PairBatch& batch, BatchInputs& in) {
  const int terms = (c2p_ ? 1 : 0) + (p2c_ ? 1 : 0);
  const float scale = 1.0f / std::sqrt(static_cast<float>(width_ / heads_) * static_cast<float>(1 + terms));
  ggml_context* g = s.ctx.get();
  in.create(g, batch, pad_scores_);
  ggml_tensor* x = orvikasr::core_text_encoder::embeddings(g, tok_embd_, pos_embd_, type_embd_, in.ids, in.positions,
                                                          in.types, embd_norm_w_, embd_norm_b_, eps_,
                                                          first_product(blocks_[0]));
  for (uint32_t i = 0; i < layers_; ++i) {
    // Past the last attention only the pairs' first rows count.
    ggml_tensor* keep = i + 1 == layers_ ? in.firsts : nullptr;
    const ggml_tensor* next = i + 1 == layers_ ? pool_w_ : first_product(blocks_[i + 1]);
    if (!(x = packed_layer(g, x, blocks_[i], heads_, eps_, scale, batch, rel_[i], keep, next))) return nullptr;
  }
  ggml_tensor* pooled = pair_product(g, pool_w_, pool_b_, x);
  pooled = pool_gelu_ ? ggml_gelu_erf(g, pooled) : ggml_tanh(g, pooled);
  return one_logit(g, cls_w_, cls_b_, pooled);
}

bool DebertaModel::warm() {
  PairBatch widest = widest_batch(pair_form());
  relative_rows(widest);
  const ScoreGraph graph = [this](GraphScratch& s, const PairBatch& b, BatchInputs& in) {
    return score_graph(s, b, in);
  };
  if (!lanes_.start(rt_.threads, graph, widest)) return false;
  // One short pair through them starts the compute (a model whose scores
  // fail is reported by the calls, as without it).
  std::vector<float> out;
  rerank("", {std::string()}, out);
  return true;
}

bool DebertaModel::rerank(const std::string& query, const std::vector<std::string>& docs, std::vector<float>& out) {
  out.assign(docs.size(), 0.0f);
  const int32_t threads = bounded_threads(lanes_.count());
  std::vector<PairBatch> batches = pack_pairs(tok_, pair_form(), query, docs, threads, &lanes_);
  int64_t longest = 0;
  for (const PairBatch& batch : batches) longest = std::max(longest, batch.packing.longest());
  // Rows for twice the reach at least, so that calls of longer and longer
  // pairs project the rows a few times only.
  if (longest > reach_ &&
      !project_positions(static_cast<int32_t>(std::min<int64_t>(std::max<int64_t>(longest, 2 * int64_t{reach_}),
                                                                 std::max<int64_t>(longest, context_))))) {
    return false;
  }
  for (PairBatch& batch : batches) relative_rows(batch);
  return lanes_.score(batches, threads, out);
}

}  // namespace

std::unique_ptr<TextModel> load_deberta(const char* path, int32_t threads) {
  auto m = std::make_unique<DebertaModel>();
  if (!m->load(path, threads)) return nullptr;
  return m;
}

}  // namespace orvikembed
