// The BERT-style encoder of the sentence embedders ("bert": mean of the last
// layer over every token, then unit length) and of the cross-encoder
// rerankers ("bert-rerank": the first token through a tanh pooler and a
// one-logit classifier, every pair of a call in one packed batch).
// Post-norm layers, GELU (erf) feed-forward.
#include <algorithm>
#include <cmath>

#include "core/blocks/text_encoder.h"
#include "core/runtime/compute_warm.h"
#include "cross_encoder.h"
#include "embed_models.h"

namespace orvikembed {

namespace {

using orvikasr::core_gguf::TensorUse;
namespace text_encoder = orvikasr::core_text_encoder;

class BertModel final : public TextModel {
 public:
  bool load(const char* path, int32_t threads, const std::string& arch);
  bool is_reranker() const override { return reranker_; }
  bool encode(const std::string& text, std::vector<float>& out) override;
  bool rerank(const std::string& query, const std::vector<std::string>& docs, std::vector<float>& out) override;
  size_t work_bytes() const override {
    return orvikasr::core_warm::compute_buffer_bytes(rt_.alloc.get()) + lanes_.work_bytes();
  }
  size_t packed_bytes() const override { return rt_.packed_bytes(); }

 private:
  // The mean of the last layer's [h, t] output of one token sequence.
  bool run(const std::vector<int32_t>& ids, const std::vector<int32_t>& types, std::vector<float>& out);
  // The graph of that mean over t tokens in `s`; `in` receives the token,
  // position and type inputs.
  ggml_tensor* mean_graph(GraphScratch& s, int64_t t, ggml_tensor* in[3]);
  // The graph of one batch's scores in `s`; null with the thread's error set.
  ggml_tensor* score_graph(GraphScratch& s, const PairBatch& batch, BatchInputs& in);
  // The work memory of the longest input (a whole context, or the widest
  // batch of pairs), then one short input run through it.
  bool warm();

  // BERT pairs: [CLS] q [SEP] d [SEP]; SentencePiece pairs: <s> q </s></s> d </s>.
  PairForm pair_form() const {
    PairForm form;
    form.bos = tok_.bos();
    form.eos = tok_.eos();
    form.double_separator = tok_.kind() == Tokenizer::Kind::kUnigram;
    form.context = context_;
    form.typed = type_count_ >= 2;
    return form;
  }

  Runner rt_;
  bool pad_scores_ = true;  // pads_score_rows
  PairLanes lanes_;  // a reranker's
  Tokenizer tok_;
  bool reranker_ = false;
  uint32_t layers_ = 0, width_ = 0, heads_ = 0, ff_ = 0, context_ = 0, type_count_ = 0;
  float eps_ = 1e-12f;
  ggml_tensor *tok_embd_ = nullptr, *pos_embd_ = nullptr, *type_embd_ = nullptr;
  ggml_tensor *embd_norm_w_ = nullptr, *embd_norm_b_ = nullptr;
  ggml_tensor *pool_w_ = nullptr, *pool_b_ = nullptr, *cls_w_ = nullptr, *cls_b_ = nullptr;
  std::vector<Block> blocks_;
};

bool BertModel::load(const char* path, int32_t threads, const std::string& arch) {
  reranker_ = arch == "bert-rerank";
  if (!rt_.start(path, threads)) return false;
  rt_.by_products = true;
  ModelFile& f = rt_.file;
  const std::string k = arch + ".";
  if (!f.u32(k + "block_count", 1, 48, layers_) || !f.u32(k + "embedding_length", 1, 4096, width_) ||
      !f.u32(k + "attention.head_count", 1, 64, heads_) || !f.u32(k + "feed_forward_length", 1, 16384, ff_) ||
      !f.u32(k + "context_length", 8, 8192, context_) || !f.u32_or(k + "token_type_count", 2, 1, 16, type_count_) ||
      !f.f32_or(k + "attention.layer_norm_epsilon", 1e-12f, 0.0f, 1.0f, eps_)) {
    return false;
  }
  if (width_ % heads_ != 0) {
    set_error(k + "embedding_length " + std::to_string(width_) + " is not a multiple of " + k +
              "attention.head_count " + std::to_string(heads_));
    return false;
  }
  const int64_t h = width_;
  const int64_t vocab = f.array_length("tokenizer.ggml.tokens");
  if (!(tok_embd_ = f.tensor("token_embd.weight", {h, vocab}, TensorUse::kMatrix)) ||
      !(pos_embd_ = f.tensor("position_embd.weight", {h, context_}, TensorUse::kMatrix)) ||
      !(type_embd_ = f.tensor("token_types.weight", {h, type_count_}, TensorUse::kMatrix)) ||
      !(embd_norm_w_ = f.tensor("token_embd_norm.weight", {h}, TensorUse::kElementwise)) ||
      !(embd_norm_b_ = f.tensor("token_embd_norm.bias", {h}, TensorUse::kElementwise))) {
    return false;
  }
  if (!tok_.load(f, vocab)) return false;
  blocks_.resize(layers_);
  for (uint32_t i = 0; i < layers_; ++i) {
    if (!read_block(f, static_cast<int>(i), h, ff_, blocks_[i])) return false;
  }
  if (reranker_) {
    // Its batches of pairs take the three projections as one product.
    if (!rt_.fuse_qkv(blocks_)) return false;
    if (!(pool_w_ = f.tensor("cls.pooler.weight", {h, h}, TensorUse::kMatrix)) ||
        !(pool_b_ = f.tensor("cls.pooler.bias", {h}, TensorUse::kElementwise)) ||
        !(cls_w_ = f.tensor("cls.output.weight", {h, 1}, TensorUse::kMatrix)) ||
        !(cls_b_ = f.tensor("cls.output.bias", {1}, TensorUse::kElementwise))) {
      return false;
    }
  }
  if (!rt_.pack(blocks_, {pool_w_, cls_w_})) return false;
  if (!blocks_.empty()) pad_scores_ = pads_score_rows(blocks_.back(), {pool_w_, cls_w_});
  return warm();
}

ggml_tensor* BertModel::mean_graph(GraphScratch& s, int64_t t, ggml_tensor* in[3]) {
  ggml_context* g = s.ctx.get();
  for (int i = 0; i < 3; ++i) {
    in[i] = ggml_new_tensor_1d(g, GGML_TYPE_I32, t);
    ggml_set_input(in[i]);
  }
  ggml_tensor* x =
      text_encoder::embeddings(g, tok_embd_, pos_embd_, type_embd_, in[0], in[1], in[2], embd_norm_w_, embd_norm_b_, eps_);
  for (const Block& b : blocks_) {
    x = text_encoder::post_norm_layer(g, x, as_layer(b), heads_, eps_, text_encoder::Attention::kFusedCpu);
  }
  ggml_tensor* head = ggml_mean(g, ggml_cont(g, ggml_transpose(g, x)));
  ggml_set_output(head);
  ggml_build_forward_expand(s.graph, head);
  return head;
}

ggml_tensor* BertModel::score_graph(GraphScratch& s, const PairBatch& batch, BatchInputs& in) {
  ggml_context* g = s.ctx.get();
  const float scale = 1.0f / std::sqrt(static_cast<float>(width_ / heads_));
  in.create(g, batch, pad_scores_);
  ggml_tensor* x = text_encoder::embeddings(g, tok_embd_, pos_embd_, type_embd_, in.ids, in.positions, in.types,
                                            embd_norm_w_, embd_norm_b_, eps_, first_product(blocks_[0]));
  for (size_t i = 0; i < blocks_.size(); ++i) {
    // Past the last attention only the pairs' first rows count.
    ggml_tensor* keep = i + 1 == blocks_.size() ? in.firsts : nullptr;
    const ggml_tensor* next = i + 1 == blocks_.size() ? pool_w_ : first_product(blocks_[i + 1]);
    if (!(x = packed_layer(g, x, blocks_[i], heads_, eps_, scale, batch, {}, keep, next))) return nullptr;
  }
  ggml_tensor* pooled = ggml_tanh(g, pair_product(g, pool_w_, pool_b_, x));
  return one_logit(g, cls_w_, cls_b_, pooled);
}

bool BertModel::warm() {
  GraphScratch s;
  if (!s.init()) return false;
  if (!reranker_) {
    ggml_tensor* in[3];
    mean_graph(s, context_, in);
    if (!rt_.warm(s.graph)) return false;
    // A text of a query's length through it starts the compute threads and
    // sizes the scratch rows of its products.
    const size_t n = std::min<size_t>(context_, 64);
    std::vector<int32_t> ids(n, tok_.eos());
    ids[0] = tok_.bos();
    // A model whose output fails is reported by the calls, as without it.
    std::vector<float> out;
    run(ids, std::vector<int32_t>(n, 0), out);
    return true;
  }
  const ScoreGraph graph = [this](GraphScratch& g, const PairBatch& b, BatchInputs& in) {
    return score_graph(g, b, in);
  };
  if (!lanes_.start(rt_.threads, graph, widest_batch(pair_form()))) return false;
  // One short pair through them starts the compute (a model whose scores
  // fail is reported by the calls, as without it).
  std::vector<float> out;
  rerank("", {std::string()}, out);
  return true;
}

bool BertModel::run(const std::vector<int32_t>& ids, const std::vector<int32_t>& types, std::vector<float>& out) {
  GraphScratch s;
  if (!s.init()) return false;
  ggml_tensor* in[3];
  ggml_tensor* head = mean_graph(s, static_cast<int64_t>(ids.size()), in);
  ggml_tensor *in_ids = in[0], *in_pos = in[1], *in_type = in[2];
  if (!rt_.allocate(s.graph)) return false;
  std::vector<int32_t> pos(ids.size());
  for (size_t i = 0; i < pos.size(); ++i) pos[i] = static_cast<int32_t>(i);
  ggml_backend_tensor_set(in_ids, ids.data(), 0, ggml_nbytes(in_ids));
  ggml_backend_tensor_set(in_pos, pos.data(), 0, ggml_nbytes(in_pos));
  ggml_backend_tensor_set(in_type, types.data(), 0, ggml_nbytes(in_type));
  if (!rt_.compute(s.graph)) return false;
  out.resize(static_cast<size_t>(ggml_nelements(head)));
  ggml_backend_tensor_get(head, out.data(), 0, ggml_nbytes(head));
  return true;
}

bool BertModel::encode(const std::string& text, std::vector<float>& out) {
  if (reranker_) {
    set_error("the model is a reranker, not a text embedder");
    return false;
  }
  std::vector<int32_t> body = tok_.encode(text);
  if (body.size() > context_ - 2) body.resize(context_ - 2);
  std::vector<int32_t> ids;
  ids.reserve(body.size() + 2);
  ids.push_back(tok_.bos());
  ids.insert(ids.end(), body.begin(), body.end());
  ids.push_back(tok_.eos());
  if (!run(ids, std::vector<int32_t>(ids.size(), 0), out)) return false;
  if (!normalize_l2(out)) {
    set_error("the embedding is zero or not finite");
    return false;
  }
  return true;
}

bool BertModel::rerank(const std::string& query, const std::vector<std::string>& docs, std::vector<float>& out) {
  if (!reranker_) {
    set_error("the model is a text embedder, not a reranker");
    return false;
  }
  out.assign(docs.size(), 0.0f);
  const int32_t threads = bounded_threads(lanes_.count());
  return lanes_.score(pack_pairs(tok_, pair_form(), query, docs, threads, &lanes_), threads, out);
}

}  // namespace

bool TextModel::encode(const std::string&, std::vector<float>&) {
  set_error("the model does not embed texts");
  return false;
}

bool TextModel::rerank(const std::string&, const std::vector<std::string>&, std::vector<float>&) {
  set_error("the model is not a reranker");
  return false;
}

std::unique_ptr<TextModel> load_bert(const char* path, int32_t threads, const std::string& arch) {
  auto m = std::make_unique<BertModel>();
  if (!m->load(path, threads, arch)) return nullptr;
  return m;
}

bool normalize_l2(std::vector<float>& v) {
  double sum = 0.0;
  for (float x : v) sum += static_cast<double>(x) * x;
  if (!(sum > 0.0) || !std::isfinite(sum)) return false;
  const double inv = 1.0 / std::sqrt(sum);
  for (float& x : v) x = static_cast<float>(x * inv);
  return true;
}

}  // namespace orvikembed
