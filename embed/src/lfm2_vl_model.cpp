// The LFM2-style vision-language model: files, image rows, prompt and the
// greedy (optionally grammar-steered) decoding.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <numeric>

#include "core/blocks/hybrid_lm.h"
#include "core/blocks/llm_decoder.h"
#include "core/text/bpe.h"
#include "embed_models.h"
#include "ggml-cpu.h"
#include "grammar.h"
#include "vl_model.h"

namespace orvikembed {

namespace {

using orvikasr::core_gguf::TensorUse;
namespace core_hybrid_lm = orvikasr::core_hybrid_lm;
namespace core_llm = orvikasr::core_llm;
namespace core_bpe = orvikasr::core_bpe;

constexpr const char* kVlTag = "lfm2-vl";
// The scheduler, the meta_ buffer and the runner passed to the core functions all take this one
// count, so they stay in step.
constexpr size_t kVlGraphNodes = 16384;

// An integer array key (any 8..64-bit integer element type); false when
// absent or of another type.
bool int_array(const gguf_context* g, const char* key, std::vector<int32_t>& out) {
  const int64_t id = gguf_find_key(g, key);
  if (id < 0 || gguf_get_kv_type(g, id) != GGUF_TYPE_ARRAY) return false;
  const gguf_type t = gguf_get_arr_type(g, id);
  const size_t n = gguf_get_arr_n(g, id);
  const void* data = gguf_get_arr_data(g, id);
  // The size is set before the element type is checked, so after a false return `out` may hold
  // zeros and must not be used.
  out.resize(n);
  for (size_t i = 0; i < n; ++i) {
    switch (t) {
      case GGUF_TYPE_INT32: out[i] = static_cast<const int32_t*>(data)[i]; break;
      case GGUF_TYPE_UINT32: out[i] = static_cast<int32_t>(static_cast<const uint32_t*>(data)[i]); break;
      case GGUF_TYPE_INT64: out[i] = static_cast<int32_t>(static_cast<const int64_t*>(data)[i]); break;
      case GGUF_TYPE_UINT64: out[i] = static_cast<int32_t>(static_cast<const uint64_t*>(data)[i]); break;
      case GGUF_TYPE_INT16: out[i] = static_cast<const int16_t*>(data)[i]; break;
      case GGUF_TYPE_UINT16: out[i] = static_cast<const uint16_t*>(data)[i]; break;
      case GGUF_TYPE_INT8: out[i] = static_cast<const int8_t*>(data)[i]; break;
      case GGUF_TYPE_UINT8: out[i] = static_cast<const uint8_t*>(data)[i]; break;
      default: return false;
    }
  }
  return true;
}

// Filled by load_vision(). `image` and `patch` are side lengths in pixels, and `scale` is the
// side, in patches, of the block merged into one row. An image of 512 with patch 16 and scale 2
// gives a 32 × 32 grid, 1024 patches and 16 × 16 = 256 rows.
struct VisionShape {
  uint32_t layers = 0, width = 0, heads = 0, ff = 0, image = 0, patch = 0, scale = 1, proj = 0;
  float eps = 1e-6f;
};

// Joins two networks: the vision encoder turns a frame into rows as wide as the language model's
// token embeddings, and the language model reads both kinds of row in one sequence. logits() and
// describe() share the cache in state_, the scheduler and meta_, so each begins with start() and
// calls on one object must not overlap. load() has to succeed before anything else is called.
class Lfm2Vl final : public VlModel {
 public:
  bool load(const char* model_path, const char* mmproj_path, int32_t threads) {
    // The language model comes first because load_vision() compares the projector's width with
    // width(), which is read from the language model's shape.
    if (!load_language(model_path, threads) || !load_vision(mmproj_path, threads)) return false;
    // Zero leaves the thread count to threads_for_file(), which is asked separately for each of
    // the two files.
    if (threads == 0) {
      ggml_backend_cpu_set_n_threads(lang_.backend.get(), threads_for_file(model_path));
      ggml_backend_cpu_set_n_threads(vision_.backend.get(), threads_for_file(mmproj_path));
    }
    return true;
  }

  int32_t width() const override { return lm_.shape.d_model; }
  int32_t vocab_size() const override { return core_llm::n_vocab(as_llm()); }

  std::vector<int32_t> encode_text(const std::string& text) const override {
    std::vector<int32_t> ids;
    core_llm::encode_plain(vocab_, merges_, text, ids);
    return ids;
  }

  bool encode_frame(const VlFrame& frame, std::vector<float>& rows) override {
    // The stride may exceed the row's bytes but not fall below them, since the copy below reads
    // width · 3 bytes from the start of each row.
    if (frame.pixels == nullptr || frame.width < 1 || frame.height < 1 || frame.width > 16384 ||
        frame.height > 16384 || frame.stride < frame.width * 3) {
      set_error("frame dimensions are unsupported: " + std::to_string(frame.width) + "x" +
                std::to_string(frame.height));
      return false;
    }
    RgbImage img;
    img.width = frame.width;
    img.height = frame.height;
    img.pixels.resize(static_cast<size_t>(frame.width) * frame.height * 3);
    // Copied row by row to drop padding: at width 100 and stride 304, 300 bytes are taken and 4
    // skipped.
    for (int32_t y = 0; y < frame.height; ++y) {
      std::memcpy(img.pixels.data() + static_cast<size_t>(y) * frame.width * 3,
                  frame.pixels + static_cast<size_t>(y) * frame.stride, static_cast<size_t>(frame.width) * 3);
    }
    const std::vector<float> patches = patch_matrix(img, vs_.image, vs_.patch, mean_, std_);

    GraphScratch sc;
    if (!sc.init()) return false;
    ggml_context* g = sc.ctx.get();
    // The values of one flattened patch: three channels of patch × patch pixels, 768 for a patch
    // of 16.
    const int64_t k = 3 * int64_t{vs_.patch} * vs_.patch;
    const int64_t grid = vs_.image / vs_.patch;
    const int64_t h = vs_.width;
    ggml_tensor* in = ggml_new_tensor_2d(g, GGML_TYPE_F32, k, grid * grid);
    ggml_set_input(in);
    // The patch embedding is a plain matrix product over flattened patches. pos_ has one column
    // per patch of the grid, which is why each frame is brought to the same number of patches
    // whatever its size.
    ggml_tensor* x = ggml_add(g, ggml_add(g, ggml_mul_mat(g, patch_w_, in), patch_b_), pos_);
    for (const Block& b : blocks_) {
      // Both halves of a block normalise their input and add their result back to x, so x itself
      // passes through unnormalised until the final norm after the loop.
      x = ggml_add(g, x, self_attention(g, layer_norm(g, x, b.ln1_w, b.ln1_b, vs_.eps), b, vs_.heads, false));
      ggml_tensor* y = layer_norm(g, x, b.ln2_w, b.ln2_b, vs_.eps);
      y = linear(g, gelu_tanh(g, linear(g, y, b.up_w, b.up_b)), b.down_w, b.down_b);
      x = ggml_add(g, x, y);
    }
    x = layer_norm(g, x, post_w_, post_b_, vs_.eps);
    // Each s × s block of neighbouring patches becomes one row: channel
    // (dy · s + dx) · H + c holds channel c of the patch at (dx, dy).
    const int64_t s = vs_.scale, r = grid / s;
    x = ggml_reshape_4d(g, ggml_cont(g, x), h * s, r, s, r);
    // After the reshape the axes are s patches side by side, block column, row within the block,
    // and block row. Swapping the middle two brings the rows of one block together, and ggml_cont
    // makes the result contiguous for the second reshape. With a grid of 4 and s = 2 the first row
    // joins patches 0, 1, 4 and 5.
    x = ggml_reshape_2d(g, ggml_cont(g, ggml_permute(g, x, 0, 2, 1, 3)), h * s * s, r * r);
    // The projector's norm has its own fixed epsilon, separate from the encoder's, which comes
    // from the file.
    x = layer_norm(g, x, mm_ln_w_, mm_ln_b_, 1e-5f);
    x = linear(g, ggml_gelu_erf(g, linear(g, x, mm1_w_, mm1_b_)), mm2_w_, mm2_b_);
    // Marking the result as an output keeps the allocator from reusing its memory, so it can still
    // be read after the run.
    ggml_set_output(x);
    ggml_build_forward_expand(sc.graph, x);
    if (!vision_.allocate(sc.graph)) return false;
    // The input has no memory until the graph is allocated, so its values go in between allocate()
    // and compute(). This copies ggml_nbytes(in) bytes, so the patch matrix must hold k · grid²
    // floats.
    ggml_backend_tensor_set(in, patches.data(), 0, ggml_nbytes(in));
    if (!vision_.compute(sc.graph)) return false;
    rows.resize(static_cast<size_t>(ggml_nelements(x)));
    ggml_backend_tensor_get(x, rows.data(), 0, ggml_nbytes(x));
    for (float v : rows) {
      if (!std::isfinite(v)) {
        set_error("the image rows are not finite");
        return false;
      }
    }
    return true;
  }

  // The first entry of `out` is the result after the first `prefill` ids, followed by one entry
  // for each later id, fed singly. Five ids with a prefill of 3 give three entries.
  bool logits(const std::vector<int32_t>& ids, size_t prefill, std::vector<std::vector<float>>& out) override {
    out.clear();
    if (ids.empty() || prefill < 1 || prefill > ids.size()) {
      set_error("nothing to run");
      return false;
    }
    std::vector<float> rows;
    if (!embed_ids(ids, rows)) return false;
    // The cache is sized for the whole sequence up front, because start() also resets it and
    // cannot be called between steps.
    if (!start(static_cast<int32_t>(ids.size()))) return false;
    const auto d = static_cast<size_t>(width());
    std::vector<float> l;
    if (!run(rows.data(), static_cast<int32_t>(prefill), l)) return false;
    out.push_back(l);
    for (size_t i = prefill; i < ids.size(); ++i) {
      if (!run(rows.data() + i * d, 1, l)) return false;
      out.push_back(l);
    }
    return true;
  }

  // Builds the whole prompt as embedding rows, runs it in one step and then picks one token at a
  // time. It returns true when an end token is picked, when no token fits or when the budget is
  // used up, so a true result does not mean that the reply completes the grammar. After a failure
  // while decoding, `reply` holds the text so far.
  bool describe(const std::vector<VlFrame>& frames, const std::string& schema, const Grammar* grammar,
                int32_t max_tokens, std::string& reply) override {
    reply.clear();
    const auto d = static_cast<size_t>(width());
    std::vector<float> seq;
    // Appends rows to `seq`. Special tokens are handed over as ids in `before` and placed ahead of
    // the encoded text, so their spelling does not have to pass through the tokenizer.
    auto text = [&](const std::string& t, std::initializer_list<int32_t> before = {}) {
      std::vector<int32_t> ids(before);
      const std::vector<int32_t> body = encode_text(t);
      ids.insert(ids.end(), body.begin(), body.end());
      std::vector<float> rows;
      if (!ids.empty() && !embed_ids(ids, rows)) return false;
      seq.insert(seq.end(), rows.begin(), rows.end());
      return true;
    };
    std::initializer_list<int32_t> none{};
    bool ok = bos_ >= 0 ? text("", {bos_}) : true;
    // Each turn is the start marker, the role and a line break, the content, the end marker and a
    // line break. The && chain runs from left to right, which fixes the order of the rows, and it
    // stops at the first failure.
    ok = ok && text("system\n" + std::string(kSystemPrompt) + schema, {im_start_}) && text("\n", {im_end_});
    ok = ok && text("user\n", {im_start_});
    for (const VlFrame& f : frames) {
      if (!ok) break;
      std::vector<float> rows;
      // The image markers are optional: an id of -1 means the vocabulary lacks the token, and the
      // image rows then stand without it.
      if (image_start_ >= 0) ok = text("", {image_start_});
      ok = ok && encode_frame(f, rows);
      seq.insert(seq.end(), rows.begin(), rows.end());
      if (ok && image_end_ >= 0) ok = text("", {image_end_});
    }
    ok = ok && text(kUserPrompt, none) && text("\n", {im_end_}) && text("assistant\n", {im_start_});
    if (!ok) return false;
    // A token and an image row take one position each, so the float count divided by the width is
    // the prompt's length.
    const auto n_prompt = static_cast<int32_t>(seq.size() / d);
    const int64_t room = static_cast<int64_t>(context_) - n_prompt;
    if (room < 1) {
      set_error("the prompt of " + std::to_string(n_prompt) + " positions does not fit the context of " +
                std::to_string(context_));
      return false;
    }
    // With max_tokens at 0 the prompt is still run, but the loop is not entered and the reply
    // stays empty.
    const auto budget = static_cast<int32_t>(std::min<int64_t>(max_tokens, room));
    // Room for the prompt and the whole reply is reserved at once, so the cache need not grow
    // while decoding.
    if (!start(n_prompt + budget)) return false;
    std::vector<float> l;
    if (!run(seq.data(), n_prompt, l)) return false;

    std::unique_ptr<Matcher> matcher = grammar != nullptr ? std::make_unique<Matcher>(*grammar) : nullptr;
    std::vector<int32_t> order(l.size());
    std::vector<float> row(d);
    for (int32_t t = 0; t < budget; ++t) {
      // Refilled in each round so that the stable sort settles equal logits by the lower id;
      // otherwise ties would follow the previous round's ranking. The comparison needs values
      // without NaN, which run() ensures.
      std::iota(order.begin(), order.end(), 0);
      std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) { return l[a] > l[b]; });
      int32_t pick = -1;
      // Walks down the ranking to the first token that is allowed. An end token counts only once
      // the grammar's text is complete, and other tokens only if they are usable text that the
      // grammar can take next. If an end token ranks first while the JSON object is still open,
      // the next fitting token is taken instead.
      for (int32_t id : order) {
        if (is_end(id)) {
          if (matcher == nullptr || matcher->complete()) pick = id;
        } else if (text_ok_[static_cast<size_t>(id)]) {
          if (matcher == nullptr || matcher->can_accept(bytes_[static_cast<size_t>(id)])) pick = id;
        }
        if (pick >= 0) break;
      }
      // Checked before the pick is used: after an overflow, can_accept() may have refused a token
      // that does fit.
      if (matcher != nullptr && matcher->overflowed()) {
        set_error("the grammar is too ambiguous to follow (more than 4096 parses at once)");
        return false;
      }
      if (pick < 0 || is_end(pick)) break;
      // The result needs no check, as can_accept() has just taken the same bytes from the same
      // state.
      if (matcher != nullptr) matcher->accept_text(bytes_[static_cast<size_t>(pick)]);
      reply += bytes_[static_cast<size_t>(pick)];
      // The logits after the last token would not be read, so that step is left out.
      if (t + 1 == budget) break;
      if (!core_host_row(pick, row) || !run(row.data(), 1, l)) return false;
    }
    return true;
  }

 private:
  // The schema is appended directly, so the closing line break is what separates it from the
  // instruction.
  static constexpr const char* kSystemPrompt =
      "You describe video frames. Answer with one JSON object whose fields follow this schema:\n";
  static constexpr const char* kUserPrompt = "These frames are one video, in order. Describe it.";

  // Hands the core functions the three tensors they take here. The pointers are copied, not the
  // weights.
  core_llm::Model as_llm() const {
    core_llm::Model m;
    m.token_embd = lm_.token_embd;
    m.output = lm_.output;
    m.output_norm = lm_.output_norm;
    return m;
  }

  // Borrows sched_ and meta_, so it is usable only after load_language() has set both up and as
  // long as this object lives.
  core_llm::Runner runner() {
    core_llm::Runner r;
    r.sched = sched_.get();
    r.meta = &meta_;
    r.graph_nodes = kVlGraphNodes;
    r.tag = kVlTag;
    r.audit = kVlTag;
    return r;
  }

  // Either token ends the reply. A missing eos_ is -1, which equals no id from the ranking.
  bool is_end(int32_t id) const { return id == eos_ || id == im_end_; }

  bool embed_ids(const std::vector<int32_t>& ids, std::vector<float>& rows) {
    const core_llm::Model m = as_llm();
    const core_llm::Runner r = runner();
    float* e = core_llm::embed(m, r, ids.data(), static_cast<int32_t>(ids.size()));
    if (e == nullptr) {
      set_error("cannot embed the prompt's tokens");
      return false;
    }
    rows.assign(e, e + ids.size() * static_cast<size_t>(width()));
    // The buffer from embed() belongs to the caller and is released with std::free once its rows
    // are copied.
    std::free(e);
    return true;
  }

  bool core_host_row(int32_t id, std::vector<float>& row) {
    std::vector<float> rows;
    if (!embed_ids({id}, rows)) return false;
    row = std::move(rows);
    return true;
  }

  // Keeps the present cache when it is large enough: after start(300), start(200) merely resets
  // it. The second condition covers a cache without key tensors, which is acceptable only for a
  // model that has no attention layers. The reset happens on both paths, so nothing of an earlier
  // sequence remains.
  bool start(int32_t positions) {
    if (state_.kv.max_ctx < positions || (state_.kv.k == nullptr && core_hybrid_lm::attention_layers(lm_) > 0)) {
      if (!core_hybrid_lm::init_state(state_, lm_, lang_.backend.get(), positions, kVlTag)) {
        set_error("cannot allocate the language model's cache of " + std::to_string(positions) + " positions");
        return false;
      }
    }
    core_hybrid_lm::reset(state_);
    return true;
  }

  // Feeds n rows and returns the logits for choosing what follows. It moves state_ forward, so
  // rows must arrive in text order after start().
  bool run(const float* rows, int32_t n, std::vector<float>& logits) {
    int32_t nv = 0;
    float* out = core_hybrid_lm::step(lm_, runner(), state_, rows, n, &nv);
    if (out == nullptr) {
      set_error("the language model step failed");
      return false;
    }
    logits.assign(out, out + nv);
    // Released before the values are checked, so the error return below does not leak it.
    std::free(out);
    for (float v : logits) {
      if (!std::isfinite(v)) {
        set_error("the language model's logits are not finite");
        return false;
      }
    }
    return true;
  }

  // The steps depend on each other: the keys give the shape, the shape the expected tensor sizes,
  // and load_tokenizer() asks for vocab_size(), which needs the tensors in place.
  bool load_language(const char* path, int32_t threads) {
    if (!lang_.start(path, threads)) return false;
    ModelFile& f = lang_.file;
    if (f.architecture() != "lfm2") {
      set_error("the language model file's architecture is '" + f.architecture() + "', not 'lfm2'");
      return false;
    }
    uint32_t layers = 0, d = 0, heads = 0, conv = 0, ctx = 0;
    core_hybrid_lm::Shape& s = lm_.shape;
    if (!f.u32("lfm2.block_count", 1, 128, layers) || !f.u32("lfm2.embedding_length", 1, 8192, d) ||
        !f.u32("lfm2.attention.head_count", 1, 128, heads) || !f.u32("lfm2.context_length", 8, 262144, ctx) ||
        !f.u32_or("lfm2.shortconv.l_cache", 3, 2, 16, conv) ||
        !f.f32_or("lfm2.rope.freq_base", 1000000.0f, 0.0f, 1e9f, s.rope_theta) ||
        !f.f32_or("lfm2.attention.layer_norm_rms_epsilon", 1e-5f, 0.0f, 1.0f, s.rms_eps)) {
      return false;
    }
    // The heads share the width evenly, and rotary position embedding turns values in pairs, so a
    // head's width must be even. A width of 1024 with 16 heads gives 64.
    if (d % heads != 0 || (d / heads) % 2 != 0) {
      set_error("lfm2.embedding_length " + std::to_string(d) + " does not split into " + std::to_string(heads) +
                " heads of an even width");
      return false;
    }
    std::vector<int32_t> kv_heads;
    if (!int_array(f.gguf(), "lfm2.attention.head_count_kv", kv_heads) || kv_heads.size() != layers) {
      set_error("key lfm2.attention.head_count_kv must hold one integer per layer");
      return false;
    }
    std::vector<core_hybrid_lm::LayerKind> kinds;
    // Turns the per-layer counts into a kind for each layer and a single key/value head count,
    // which is why differing counts are refused.
    if (!core_hybrid_lm::layer_kinds(kv_heads, kinds, s.n_kv_heads, kVlTag)) {
      set_error("key lfm2.attention.head_count_kv is not a layer table (negative or differing counts)");
      return false;
    }
    s.d_model = static_cast<int32_t>(d);
    s.n_heads = static_cast<int32_t>(heads);
    s.head_dim = static_cast<int32_t>(d / heads);
    s.conv_len = static_cast<int32_t>(conv);
    s.max_pos = static_cast<int32_t>(ctx);
    context_ = static_cast<int32_t>(ctx);
    // The count can be 0, and the test for that comes first so that the remainder is not taken by
    // zero. Otherwise each key/value head serves an equal share of the heads: 16 and 8 give two
    // apiece.
    if (s.n_kv_heads > 0 && s.n_heads % s.n_kv_heads != 0) {
      set_error("lfm2.attention.head_count is not a multiple of the key/value heads");
      return false;
    }
    const int64_t vocab = f.array_length("tokenizer.ggml.tokens");
    if (vocab < 1) {
      set_error("missing key tokenizer.ggml.tokens");
      return false;
    }
    const int64_t D = d, hd = s.head_dim;
    if (!(lm_.token_embd = f.tensor("token_embd.weight", {D, vocab}, TensorUse::kMatrix)) ||
        !(lm_.output_norm = f.tensor("token_embd_norm.weight", {D}, TensorUse::kElementwise))) {
      return false;
    }
    // Without an output matrix of its own in the file, the model uses the token embeddings for the
    // logits as well.
    lm_.output = lm_.token_embd;
    if (f.stored_dim("output.weight", 0) != 0 && !(lm_.output = f.tensor("output.weight", {D, vocab}, TensorUse::kMatrix))) {
      return false;
    }
    for (uint32_t i = 0; i < layers; ++i) {
      const std::string p = "blk." + std::to_string(i) + ".";
      core_hybrid_lm::Layer l;
      l.kind = kinds[i];
      // The feed-forward width is read from the gate tensor instead of a key, and the up and down
      // matrices must then match it. A missing tensor falls below 1 and is reported by the check
      // below.
      const int64_t ff = f.stored_dim(p + "ffn_gate.weight", 1);
      auto mat = [&](const char* n, int64_t in, int64_t out) { return f.tensor(p + n, {in, out}, TensorUse::kMatrix); };
      auto vec = [&](const char* n, int64_t len) { return f.tensor(p + n, {len}, TensorUse::kElementwise); };
      if (ff < 1 || ff > 65536) {
        set_error("missing tensor " + p + "ffn_gate.weight or its width is outside 1..65536");
        return false;
      }
      if (!(l.op_norm = vec("attn_norm.weight", D)) || !(l.ffn_norm = vec("ffn_norm.weight", D)) ||
          !(l.gate = mat("ffn_gate.weight", D, ff)) || !(l.up = mat("ffn_up.weight", D, ff)) ||
          !(l.down = mat("ffn_down.weight", ff, D))) {
        return false;
      }
      if (l.kind == core_hybrid_lm::LayerKind::kConv) {
        // The input projection yields three times the width, and the convolution tensor holds one
        // kernel of `conv` values for each of the D channels.
        if (!(l.conv_in = mat("shortconv.in_proj.weight", D, 3 * D)) ||
            !(l.conv = f.tensor(p + "shortconv.conv.weight", {conv, D}, TensorUse::kElementwise)) ||
            !(l.conv_out = mat("shortconv.out_proj.weight", D, D))) {
          return false;
        }
        if (l.conv->type != GGML_TYPE_F32) {
          set_error("tensor " + p + "shortconv.conv.weight must be F32");
          return false;
        }
      } else {
        // Keys and values are narrower than queries when heads share them: 8 key/value heads of
        // width 64 give 512. The query and key norms cover a single head, hence their length hd.
        const int64_t kvr = int64_t{s.n_kv_heads} * hd;
        if (!(l.q = mat("attn_q.weight", D, D)) || !(l.k = mat("attn_k.weight", D, kvr)) ||
            !(l.v = mat("attn_v.weight", D, kvr)) || !(l.out = mat("attn_output.weight", D, D)) ||
            !(l.q_norm = vec("attn_q_norm.weight", hd)) || !(l.k_norm = vec("attn_k_norm.weight", hd))) {
          return false;
        }
      }
      lm_.layers.push_back(l);
    }
    if (!core_hybrid_lm::check_model(lm_, kVlTag)) {
      set_error("the language model's tensors do not fit together");
      return false;
    }
    if (!load_tokenizer(f, vocab)) return false;
    ggml_backend_t b = lang_.backend.get();
    sched_.reset(ggml_backend_sched_new(&b, nullptr, 1, kVlGraphNodes, false, false));
    // Room for the descriptors of the tensors and the graph, not for tensor values.
    meta_.resize(ggml_tensor_overhead() * kVlGraphNodes + ggml_graph_overhead_custom(kVlGraphNodes, false));
    if (!sched_) {
      set_error("cannot create the language model's scheduler");
      return false;
    }
    return true;
  }

  bool load_tokenizer(const ModelFile& f, int64_t vocab) {
    const std::vector<std::string> tokens = orvikasr::core_gguf::kv_str_array(f.gguf(), "tokenizer.ggml.tokens");
    const std::vector<std::string> merges = orvikasr::core_gguf::kv_str_array(f.gguf(), "tokenizer.ggml.merges");
    std::vector<int32_t> types;
    // Token types are optional, but a table that is present must cover all tokens, because the
    // loop at the end indexes it by token id.
    if (f.has_key("tokenizer.ggml.token_type") &&
        (!int_array(f.gguf(), "tokenizer.ggml.token_type", types) || static_cast<int64_t>(types.size()) != vocab)) {
      set_error("key tokenizer.ggml.token_type must hold one integer per token");
      return false;
    }
    // A token's id is its place in the list, and if a text occurs twice the later id wins. The
    // merges below are numbered by their place in the same way.
    for (size_t i = 0; i < tokens.size(); ++i) vocab_[tokens[i]] = static_cast<int32_t>(i);
    for (size_t i = 0; i < merges.size(); ++i) merges_[merges[i]] = static_cast<int32_t>(i);
    auto special = [&](const char* text) {
      const auto it = vocab_.find(text);
      return it != vocab_.end() ? it->second : -1;
    };
    im_start_ = special("<|im_start|>");
    im_end_ = special("<|im_end|>");
    image_start_ = special("<|image_start|>");
    image_end_ = special("<|image_end|>");
    // Both markers frame the turns describe() writes, so a vocabulary without them is refused; the
    // image markers may be absent.
    if (im_start_ < 0 || im_end_ < 0) {
      set_error("the vocabulary has no <|im_start|> or <|im_end|> token");
      return false;
    }
    const int32_t n_logits = vocab_size();
    // An absent key is accepted and leaves the id at -1, while a key outside the vocabulary is an
    // error.
    auto id_key = [&](const char* key, int32_t& out) {
      out = -1;
      if (!f.has_key(key)) return true;
      const int32_t v = orvikasr::core_gguf::kv_i32(f.gguf(), key, -1);
      if (v < 0 || v >= n_logits) {
        set_error(std::string("key ") + key + " lies outside the vocabulary");
        return false;
      }
      out = v;
      return true;
    };
    if (!id_key("tokenizer.ggml.bos_token_id", bos_) || !id_key("tokenizer.ggml.eos_token_id", eos_)) return false;
    // Both tables are sized by the logits, so that a ranked id can index them directly. An id past
    // the end of the token list keeps text_ok_ at 0 and is not picked as text.
    bytes_.resize(static_cast<size_t>(n_logits));
    text_ok_.assign(static_cast<size_t>(n_logits), 0);
    std::vector<uint32_t> cps;
    for (int32_t i = 0; i < n_logits && static_cast<size_t>(i) < tokens.size(); ++i) {
      const auto u = static_cast<size_t>(i);
      const std::string& tok = tokens[u];
      // A token counts as control by its type or by its <|…|> spelling. The length test leaves out
      // "<||>", which has nothing between the marks.
      const bool control = (!types.empty() && types[u] == 3) || (tok.size() > 4 && tok.starts_with("<|") && tok.ends_with("|>"));
      bytes_[u] = core_bpe::token_to_bytes(tok);
      // A token whose bytes are just part of a character fails the strict decoding and is not
      // picked. The reply therefore stays valid UTF-8, and the matcher receives whole code points.
      text_ok_[u] = !control && !bytes_[u].empty() && decode_utf8_strict(bytes_[u], cps) ? 1 : 0;
    }
    return true;
  }

  bool load_vision(const char* path, int32_t threads) {
    if (!vision_.start(path, threads)) return false;
    ModelFile& f = vision_.file;
    if (f.architecture() != "siglip-vision") {
      set_error("the vision projector file's architecture is '" + f.architecture() + "', not 'siglip-vision'");
      return false;
    }
    const std::string k = "siglip-vision.";
    if (!f.u32(k + "block_count", 1, 64, vs_.layers) || !f.u32(k + "embedding_length", 1, 4096, vs_.width) ||
        !f.u32(k + "attention.head_count", 1, 64, vs_.heads) || !f.u32(k + "feed_forward_length", 1, 16384, vs_.ff) ||
        !f.u32(k + "image_size", 1, 2048, vs_.image) || !f.u32(k + "patch_size", 1, 64, vs_.patch) ||
        !f.u32_or(k + "projector.scale_factor", 2, 1, 8, vs_.scale) || !f.u32(k + "projection_dim", 1, 8192, vs_.proj) ||
        !f.f32_or(k + "attention.layer_norm_epsilon", 1e-6f, 0.0f, 1.0f, vs_.eps)) {
      return false;
    }
    // The second test makes the patch grid a whole multiple of the scale factor, as the merging in
    // encode_frame() needs. With image 512, patch 16 and scale 2, 512 divides by 32 and the grid
    // of 32 splits into 16 blocks a side.
    if (vs_.width % vs_.heads != 0 || vs_.image % (vs_.patch * vs_.scale) != 0) {
      set_error("the vision encoder's width, heads, image, patch and scale factor do not divide");
      return false;
    }
    // Image rows and token rows stand in the same sequence, so they must have the same width.
    if (static_cast<int32_t>(vs_.proj) != width()) {
      set_error("siglip-vision.projection_dim " + std::to_string(vs_.proj) + " differs from the language model's width " +
                std::to_string(width()));
      return false;
    }
    // Both keys are optional, and without them the defaults of 0.5 per channel stay.
    for (const char* key : {"siglip-vision.image_mean", "siglip-vision.image_std"}) {
      if (!f.has_key(key)) continue;
      std::vector<float> v = orvikasr::core_gguf::kv_f32_array(f.gguf(), key);
      const bool is_std = std::string(key).ends_with("std");
      // The length is settled before the copy below, which writes into arrays of exactly three
      // floats.
      bool ok = v.size() == 3;
      for (float x : v) ok = ok && std::isfinite(x) && (!is_std || x > 0.0f);
      if (!ok) {
        set_error(std::string("key ") + key + " must hold three finite values" + (is_std ? " above 0" : ""));
        return false;
      }
      std::copy(v.begin(), v.end(), is_std ? std_ : mean_);
    }
    // `wide` is the length of a merged row in encode_frame(): scale² patches of width h, so 768
    // and scale 2 give 3072.
    const int64_t h = vs_.width, grid = vs_.image / vs_.patch, wide = h * vs_.scale * vs_.scale;
    // The projector's inner width is its own (2560 in the published
    // checkpoints, whatever the language model's width).
    const int64_t inner = f.stored_dim("mm.1.weight", 1) > 0 ? f.stored_dim("mm.1.weight", 1) : int64_t{vs_.proj};
    // The expected shapes mirror the graph in encode_frame(): the first size of a matrix is its
    // input width, here one flattened patch. A change to the graph has to be matched here.
    if (!(patch_w_ = f.tensor("v.patch_embd.weight", {3 * int64_t{vs_.patch} * vs_.patch, h}, TensorUse::kMatrix)) ||
        !(patch_b_ = f.tensor("v.patch_embd.bias", {h}, TensorUse::kElementwise)) ||
        !(pos_ = f.tensor("v.position_embd.weight", {h, grid * grid}, TensorUse::kElementwise)) ||
        !(post_w_ = f.tensor("v.post_ln.weight", {h}, TensorUse::kElementwise)) ||
        !(post_b_ = f.tensor("v.post_ln.bias", {h}, TensorUse::kElementwise)) ||
        !(mm_ln_w_ = f.tensor("mm.ln.weight", {wide}, TensorUse::kElementwise)) ||
        !(mm_ln_b_ = f.tensor("mm.ln.bias", {wide}, TensorUse::kElementwise)) ||
        !(mm1_w_ = f.tensor("mm.1.weight", {wide, inner}, TensorUse::kMatrix)) ||
        !(mm1_b_ = f.tensor("mm.1.bias", {inner}, TensorUse::kElementwise)) ||
        !(mm2_w_ = f.tensor("mm.2.weight", {inner, vs_.proj}, TensorUse::kMatrix)) ||
        !(mm2_b_ = f.tensor("mm.2.bias", {vs_.proj}, TensorUse::kElementwise))) {
      return false;
    }
    blocks_.resize(vs_.layers);
    for (uint32_t i = 0; i < vs_.layers; ++i) {
      if (!read_block(f, static_cast<int>(i), h, vs_.ff, blocks_[i])) return false;
    }
    return true;
  }

  // Declared first and thus destroyed last: state_ and sched_ are set up on lang_'s backend and
  // must go before it.
  Runner lang_, vision_;
  core_hybrid_lm::Model lm_;
  core_hybrid_lm::State state_;
  ggml_backend_sched_ptr sched_;
  std::vector<uint8_t> meta_;
  int32_t context_ = 0;
  core_bpe::Vocab vocab_;
  core_bpe::Merges merges_;
  // bytes_ and text_ok_ are indexed by token id: the bytes a token adds to the reply, and whether
  // it may be picked as text.
  std::vector<std::string> bytes_;
  std::vector<uint8_t> text_ok_;
  int32_t bos_ = -1, eos_ = -1, im_start_ = -1, im_end_ = -1, image_start_ = -1, image_end_ = -1;
  VisionShape vs_;
  float mean_[3] = {0.5f, 0.5f, 0.5f};
  float std_[3] = {0.5f, 0.5f, 0.5f};
  ggml_tensor *patch_w_ = nullptr, *patch_b_ = nullptr, *pos_ = nullptr, *post_w_ = nullptr, *post_b_ = nullptr;
  ggml_tensor *mm_ln_w_ = nullptr, *mm_ln_b_ = nullptr, *mm1_w_ = nullptr, *mm1_b_ = nullptr, *mm2_w_ = nullptr,
              *mm2_b_ = nullptr;
  std::vector<Block> blocks_;
};

}  // namespace

// On failure the partly loaded object is released and null returned; the step that failed has set
// the error.
std::unique_ptr<VlModel> VlModel::load(const char* model_path, const char* mmproj_path, int32_t threads) {
  auto m = std::make_unique<Lfm2Vl>();
  if (!m->load(model_path, mmproj_path, threads)) return nullptr;
  return m;
}

}  // namespace orvikembed
