// The BERT text encoder's loader and forward pass (see core_bert_encoder.h).
#include "families/melotts/melotts_bert.h"

#include <cstdio>
#include <limits>

#include "core/files/tensor_binder.h"
#include "core/runtime/compute_alloc.h"
#include "ggml-alloc.h"

namespace orvikasr::bert_encoder {

using namespace core_frame::table_words;
using core_text_encoder::PostNormLayer;

namespace {
constexpr const char* kTag = "bert_encoder";
}  // namespace

// The ranges bound what a file can ask for, but they let zero through. A zero hidden size, head
// count or intermediate size therefore passes the load and is refused later by encodable.
const std::vector<KeyRow<Hparams>>& key_table() {
  static const std::vector<KeyRow<Hparams>> rows = {
      {"bert.n_layers", &Hparams::n_layers, range(0, 256)},
      {"bert.hidden_size", &Hparams::hidden, range(0, 16384)},
      {"bert.n_heads", &Hparams::n_heads, range(0, 1024)},
      {"bert.intermediate_size", &Hparams::intermediate, range(0, 65536)},
      {"bert.vocab_size", &Hparams::vocab_size, range(0, 1 << 24)},
      {"bert.max_position_embeddings", &Hparams::max_positions, range(0, 1 << 20)},
      {"bert.layer_norm_eps", &Hparams::eps, range(0.0, 1.0)},
      {"bert.vocab_json", &Hparams::vocab_json},
  };
  return rows;
}

// These rows fill Globals in load. Each pointer is tested for null and shape again by encodable,
// so a row added here needs a matching check there before encode may use it.
const std::vector<TensorRow<Globals>>& global_table() {
  static const std::vector<TensorRow<Globals>> rows = {
      {"embeddings.word_embeddings.weight", &Globals::word, kReported},
      {"embeddings.position_embeddings.weight", &Globals::position, kReported},
      {"embeddings.token_type_embeddings.weight", &Globals::token_type, kReported},
      {"embeddings.LayerNorm.weight", &Globals::norm_w, kReported, 0, kVec},
      {"embeddings.LayerNorm.bias", &Globals::norm_b, kReported, 0, kVec},
  };
  return rows;
}

// The %u stands for the layer number, so one table serves all layers: for layer 0 the first row
// names encoder.layer.0.attention.self.query.weight. As with the global rows, encodable has to
// check every field that is listed.
const std::vector<TensorRow<PostNormLayer>>& layer_table() {
  static const std::vector<TensorRow<PostNormLayer>> rows = {
      {"encoder.layer.%u.attention.self.query.weight", &PostNormLayer::q_w, kReported},
      {"encoder.layer.%u.attention.self.query.bias", &PostNormLayer::q_b, kReported, 0, kVec},
      {"encoder.layer.%u.attention.self.key.weight", &PostNormLayer::k_w, kReported},
      {"encoder.layer.%u.attention.self.key.bias", &PostNormLayer::k_b, kReported, 0, kVec},
      {"encoder.layer.%u.attention.self.value.weight", &PostNormLayer::v_w, kReported},
      {"encoder.layer.%u.attention.self.value.bias", &PostNormLayer::v_b, kReported, 0, kVec},
      {"encoder.layer.%u.attention.output.dense.weight", &PostNormLayer::o_w, kReported},
      {"encoder.layer.%u.attention.output.dense.bias", &PostNormLayer::o_b, kReported, 0, kVec},
      {"encoder.layer.%u.attention.output.LayerNorm.weight", &PostNormLayer::attn_norm_w, kReported, 0, kVec},
      {"encoder.layer.%u.attention.output.LayerNorm.bias", &PostNormLayer::attn_norm_b, kReported, 0, kVec},
      {"encoder.layer.%u.intermediate.dense.weight", &PostNormLayer::up_w, kReported},
      {"encoder.layer.%u.intermediate.dense.bias", &PostNormLayer::up_b, kReported, 0, kVec},
      {"encoder.layer.%u.output.dense.weight", &PostNormLayer::down_w, kReported},
      {"encoder.layer.%u.output.dense.bias", &PostNormLayer::down_b, kReported, 0, kVec},
      {"encoder.layer.%u.output.LayerNorm.weight", &PostNormLayer::ffn_norm_w, kReported, 0, kVec},
      {"encoder.layer.%u.output.LayerNorm.bias", &PostNormLayer::ffn_norm_b, kReported, 0, kVec},
  };
  return rows;
}

// Scans a flat JSON object of strings and integers in one pass, without a JSON library. It stops
// quietly at the first place where no quoted key follows and returns the entries read so far; text
// without an opening brace gives an empty map. When a key occurs twice the later number wins.
std::map<std::string, int32_t> read_vocab(const std::string& s) {
  std::map<std::string, int32_t> vocab;
  size_t i = s.find('{');
  if (i == std::string::npos) return vocab;
  ++i;
  const size_t n = s.size();
  while (true) {
    while (i < n && (s[i] == '\n' || s[i] == '\r' || s[i] == ' ' || s[i] == '\t' || s[i] == ',')) ++i;
    if (i >= n || s[i] != '"') break;
    ++i;
    std::string key;
    bool closed = false;
    while (i < n) {
      const char c = s[i++];
      if (c == '"') {
        closed = true;
        break;
      }
      if (c == '\\' && i < n) {
        const char e = s[i++];
        // An escaped n becomes a newline; any other escaped character stands for itself, which
        // covers the quote and the backslash.
        key.push_back(e == 'n' ? '\n' : e);
      } else {
        key.push_back(c);
      }
    }
    // The text ended inside a key, so the partial key is dropped and not stored under a cut-off
    // name.
    if (!closed) break;
    while (i < n && (s[i] == ':' || s[i] == ' ' || s[i] == '\t')) ++i;
    bool negative = false;
    if (i < n && s[i] == '-') {
      negative = true;
      ++i;
    }
    // A digit run of any length saturates at the int32 bounds.
    int64_t v = 0;
    // The cap is 2147483648, one more than the largest int32, so that the smallest int32 can still
    // be reached after negation: -2147483648 is stored exactly, while a positive 2147483648 is
    // lowered to 2147483647 below.
    constexpr int64_t kCap = static_cast<int64_t>(std::numeric_limits<int32_t>::max()) + 1;
    while (i < n && s[i] >= '0' && s[i] <= '9') {
      // Multiplying only below the cap keeps the int64 from overflowing. For 99999999999 the tenth
      // digit gives 9999999999, which is cut to the cap; the eleventh is skipped over but still
      // consumed, so the scan reaches the next entry.
      if (v < kCap) v = v * 10 + (s[i] - '0');
      if (v > kCap) v = kCap;
      ++i;
    }
    if (negative) v = -v;
    if (v > std::numeric_limits<int32_t>::max()) v = std::numeric_limits<int32_t>::max();
    if (v < std::numeric_limits<int32_t>::min()) v = std::numeric_limits<int32_t>::min();
    vocab[key] = static_cast<int32_t>(v);
  }
  return vocab;
}

namespace {

// Compares against ggml's order, in which ne[0] is the row length and ne[1] the number of rows. A
// negative ne1 accepts any number of rows, as the embedding tables need; vectors are checked with
// ne1 = 1.
bool shaped(const ggml_tensor* t, int64_t ne0, int64_t ne1, const char* what) {
  if (t == nullptr) {
    std::fprintf(stderr, "%s: cannot encode: tensor %s is missing\n", kTag, what);
    return false;
  }
  if (t->ne[0] != ne0 || (ne1 >= 0 && t->ne[1] != ne1) || t->ne[2] != 1 || t->ne[3] != 1) {
    std::fprintf(stderr, "%s: cannot encode: tensor '%s' has the wrong shape\n", kTag, t->name);
    return false;
  }
  return true;
}

// Checks everything the graph takes from the file before a graph is built, since ggml answers
// mismatched shapes with an assertion that ends the process. Here the caller gets false and a
// printed reason instead.
bool encodable(const bert_encoder_context& c) {
  const int64_t h = c.hp.hidden;
  const int64_t f = c.hp.intermediate;
  // The test for zero heads has to come before the remainder, which would otherwise divide by
  // zero. A hidden size of 768 passes with 12 heads, 64 values each, but not with 10, where 8 are
  // left over.
  if (h == 0 || c.hp.n_heads == 0 || h % c.hp.n_heads != 0 || f == 0) {
    std::fprintf(stderr, "%s: cannot encode: hidden %u, heads %u, intermediate %u\n", kTag, c.hp.hidden,
                 c.hp.n_heads, c.hp.intermediate);
    return false;
  }
  const Globals& g = c.g;
  if (!shaped(g.word, h, -1, "word embeddings") || !shaped(g.position, h, -1, "position embeddings") ||
      !shaped(g.token_type, h, -1, "token-type embeddings") || !shaped(g.norm_w, h, 1, "embedding norm") ||
      !shaped(g.norm_b, h, 1, "embedding norm bias")) {
    return false;
  }
  for (const PostNormLayer& l : c.layers) {
    // A matrix has its input width first and its output width second, and its bias has the output
    // width. So the intermediate pair is h by f with a bias of f, and the output pair is f by h
    // with a bias of h.
    if (!shaped(l.q_w, h, h, "query") || !shaped(l.q_b, h, 1, "query bias") || !shaped(l.k_w, h, h, "key") ||
        !shaped(l.k_b, h, 1, "key bias") || !shaped(l.v_w, h, h, "value") || !shaped(l.v_b, h, 1, "value bias") ||
        !shaped(l.o_w, h, h, "attention output") || !shaped(l.o_b, h, 1, "attention output bias") ||
        !shaped(l.attn_norm_w, h, 1, "attention norm") || !shaped(l.attn_norm_b, h, 1, "attention norm bias") ||
        !shaped(l.up_w, h, f, "intermediate") || !shaped(l.up_b, f, 1, "intermediate bias") ||
        !shaped(l.down_w, f, h, "output") || !shaped(l.down_b, h, 1, "output bias") ||
        !shaped(l.ffn_norm_w, h, 1, "output norm") || !shaped(l.ffn_norm_b, h, 1, "output norm bias")) {
      return false;
    }
  }
  return true;
}

// The keys come before the binding because n_layers decides how many layers are bound. A
// successful load does not yet mean the model can encode; encodable decides that on each call.
bool load(bert_encoder_context& c, const char* path) {
  core_frame::FrameSetup setup;
  setup.tag = kTag;
  // The last argument is the GPU request, so the encoder asks for none, even when the speech model
  // that owns it does.
  if (!c.frame.open_backends(setup, c.n_threads, false)) return false;
  gguf_context_ptr meta = core_gguf::open_metadata(path);
  if (!meta) return false;
  if (!core_frame::read_keys(meta.get(), key_table(), c.hp, kTag)) return false;
  meta.reset();
  // Zero heads are within the key's range, so the division needs this guard.
  c.head_dim = c.hp.n_heads == 0 ? 0 : c.hp.hidden / c.hp.n_heads;
  c.vocab = read_vocab(c.hp.vocab_json);
  // The parsed map replaces the raw text, which nothing reads after this.
  c.hp.vocab_json.clear();
  std::fprintf(stderr, "bert_encoder: vocab %zu entries\n", c.vocab.size());
  if (!core_gguf::load_weights(path, c.frame.main, "bert", c.frame.weights)) return false;
  const auto& map = c.frame.weights.tensors;
  core_frame::BindWords words;
  words.missing_line = core_frame::say_missing;
  if (!core_frame::bind_globals(map, global_table(), c.g, kTag, words).ok) return false;
  if (!core_frame::bind_layers(map, layer_table(), c.hp.n_layers, c.layers, kTag, words).ok) return false;
  if (!c.frame.make_scheduler(setup)) return false;
  std::fprintf(stderr, "bert_encoder: loaded %d layers, hidden=%d, heads=%d\n", static_cast<int>(c.hp.n_layers),
               static_cast<int>(c.hp.hidden), static_cast<int>(c.hp.n_heads));
  return true;
}

}  // namespace

// Runs the token ids through all layers and returns one row of hidden-size floats per id, row
// after row: 5 ids with a hidden size of 768 give 3840 floats. Empty input fails, and on any
// failure out keeps its old content. Calls on one context share its metadata buffer and scheduler,
// so they must not overlap.
bool encode(bert_encoder_context* ctx, const std::vector<int32_t>& ids, std::vector<float>& out) {
  if (ctx == nullptr || ids.empty() || !encodable(*ctx)) return false;
  const bert_encoder_context& c = *ctx;
  const auto n = static_cast<int64_t>(ids.size());
  // The limit is the number of rows really in the position table, not the max_positions key.
  // Reading the tensor is possible only because encodable has already ruled out null.
  if (n > c.g.position->ne[1]) {
    std::fprintf(stderr, "%s: %lld ids exceed the %lld positions\n", kTag, static_cast<long long>(n),
                 static_cast<long long>(c.g.position->ne[1]));
    return false;
  }
  // Each id selects a row of the word table, so an id outside it must be stopped before the graph
  // runs.
  for (int32_t id : ids) {
    if (id < 0 || id >= c.g.word->ne[1]) {
      std::fprintf(stderr, "%s: id %d is outside the %lld-row table\n", kTag, id,
                   static_cast<long long>(c.g.word->ne[1]));
      return false;
    }
  }
  // The final true means no tensor data is allocated here: the buffer holds only tensor and graph
  // descriptions, and the scheduler provides the data memory later. Each call starts over in the
  // same buffer, so no tensor of an earlier call may be kept.
  ggml_init_params ip{ctx->frame.compute_meta.size(), ctx->frame.compute_meta.data(), true};
  ggml_context_ptr gctx(ggml_init(ip));
  if (!gctx) return false;
  ggml_context* g = gctx.get();
  ggml_cgraph* gf = ggml_new_graph_custom(g, 16384, false);
  ggml_tensor* in_ids = ggml_new_tensor_1d(g, GGML_TYPE_I32, n);
  ggml_tensor* in_pos = ggml_new_tensor_1d(g, GGML_TYPE_I32, n);
  ggml_tensor* in_type = ggml_new_tensor_1d(g, GGML_TYPE_I32, n);
  // The input and output marks have to be set before allocation, because the allocator uses them
  // to decide which memory it may reuse during the run.
  ggml_set_input(in_ids);
  ggml_set_input(in_pos);
  ggml_set_input(in_type);
  ggml_tensor* x = core_text_encoder::embeddings(g, c.g.word, c.g.position, c.g.token_type, in_ids, in_pos, in_type,
                                                 c.g.norm_w, c.g.norm_b, c.hp.eps);
  for (const PostNormLayer& l : c.layers) {
    x = core_text_encoder::post_norm_layer(g, x, l, c.hp.n_heads, c.hp.eps, core_text_encoder::Attention::kExplicit);
  }
  ggml_set_output(x);
  ggml_build_forward_expand(gf, x);
  ggml_backend_sched_t sched = ctx->frame.sched.get();
  // Drops the allocation of the previous call, whose graph lived in the buffer that was just
  // overwritten.
  ggml_backend_sched_reset(sched);
  if (!orvikasr::core_sched::alloc_graph(sched, gf)) {
    std::fprintf(stderr, "%s: failed to allocate the encoder graph\n", kTag);
    return false;
  }
  // Positions count from 0, and every token gets type 0, so the whole input is treated as a single
  // segment.
  std::vector<int32_t> pos(ids.size());
  for (size_t i = 0; i < pos.size(); ++i) pos[i] = static_cast<int32_t>(i);
  const std::vector<int32_t> types(ids.size(), 0);
  // Inputs can be written only now, since the tensors have no memory until alloc_graph has
  // succeeded.
  ggml_backend_tensor_set(in_ids, ids.data(), 0, ggml_nbytes(in_ids));
  ggml_backend_tensor_set(in_pos, pos.data(), 0, ggml_nbytes(in_pos));
  ggml_backend_tensor_set(in_type, types.data(), 0, ggml_nbytes(in_type));
  if (ggml_backend_sched_graph_compute(sched, gf) != GGML_STATUS_SUCCESS) {
    std::fprintf(stderr, "%s: encoder compute failed\n", kTag);
    return false;
  }
  // Sized only after a successful compute, and before the context that describes x goes out of
  // scope.
  out.resize(static_cast<size_t>(ggml_nelements(x)));
  ggml_backend_tensor_get(x, out.data(), 0, ggml_nbytes(x));
  return true;
}

}  // namespace orvikasr::bert_encoder

extern "C" {

// The thread count is stored by the first callback because load hands it to the backends.
bert_encoder_context* bert_encoder_init(const char* path, int n_threads) {
  return orvikasr::core_frame::init_from_file<bert_encoder_context>(
      path, "bert_encoder", [&](bert_encoder_context& c) { c.n_threads = n_threads; },
      [](bert_encoder_context& c, const char* p) { return orvikasr::bert_encoder::load(c, p); }, bert_encoder_free);
}

// Null is harmless here, and the owner relies on it: after a failed melotts_load_bert its pointer
// is null and is still passed on.
void bert_encoder_free(bert_encoder_context* ctx) { delete ctx; }

}  // extern "C"
