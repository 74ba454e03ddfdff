// CLIP's two towers: the vision transformer ("clip-vision": patches, a class
// token, pre-norm layers with quick GELU, the class token's final norm and
// projection) and the text transformer ("clip-text": causal pre-norm layers,
// the end marker's final norm and projection). Both give unit-length
// vectors in the shared space.
#include <algorithm>
#include <cmath>

#include "core/files/host_weights.h"
#include "core/runtime/compute_warm.h"
#include "embed_models.h"

namespace orvikembed {

namespace {

using orvikasr::core_gguf::TensorUse;

// Sizes of one tower, filled by read_tower. Both towers use eps for their layer norms, inside the
// layers and outside them.
struct TowerShape {
  uint32_t layers = 0, width = 0, heads = 0, ff = 0, proj = 0;
  float eps = 1e-5f;
};

// The prefix k ends in a dot, so "clip-text." and "block_count" make the key
// "clip-text.block_count". The first key that fails its check ends the chain.
bool read_tower(const ModelFile& f, const std::string& k, TowerShape& s) {
  if (!f.u32(k + "block_count", 1, 64, s.layers) || !f.u32(k + "embedding_length", 1, 4096, s.width) ||
      !f.u32(k + "attention.head_count", 1, 64, s.heads) || !f.u32(k + "feed_forward_length", 1, 16384, s.ff) ||
      !f.u32(k + "projection_dim", 1, 4096, s.proj) ||
      !f.f32_or(k + "attention.layer_norm_epsilon", 1e-5f, 0.0f, 1.0f, s.eps)) {
    return false;
  }
  // Attention gives each head an equal share of the width: 768 over 12 heads is 64 each, while 770
  // would leave 2 over and is refused.
  if (s.width % s.heads != 0) {
    set_error(k + "embedding_length " + std::to_string(s.width) + " is not a multiple of " + k +
              "attention.head_count " + std::to_string(s.heads));
    return false;
  }
  return true;
}

// A failure leaves the vector at full size with only its first blocks read, so the model must then
// be dropped, as load_clip_text and load_clip_vision do.
bool read_blocks(ModelFile& f, const TowerShape& s, std::vector<Block>& blocks) {
  blocks.resize(s.layers);
  for (uint32_t i = 0; i < s.layers; ++i) {
    if (!read_block(f, static_cast<int>(i), s.width, s.ff, blocks[i])) return false;
  }
  return true;
}

// Only adds nodes to the graph; nothing is computed here. The residual sum itself is never
// normalised, so each caller applies its own final norm to the row it keeps.
ggml_tensor* pre_norm_layers(ggml_context* g, ggml_tensor* x, const std::vector<Block>& blocks, const TowerShape& s,
                             bool causal) {
  for (const Block& b : blocks) {
    x = ggml_add(g, x, self_attention(g, layer_norm(g, x, b.ln1_w, b.ln1_b, s.eps), b, s.heads, causal));
    // Reads the x that the attention step has just updated, so the order of these two lines is
    // part of the model.
    x = ggml_add(g, x, feed_forward(g, layer_norm(g, x, b.ln2_w, b.ln2_b, s.eps), b, Activation::kQuickGelu));
  }
  return x;
}

class ClipText final : public TextModel {
 public:
  // The order matters: the warm-up at the end runs a real graph, so it needs the tensors, the
  // blocks and the tokenizer's markers in place.
  bool load(const char* path, int32_t threads) {
    if (!rt_.start(path, threads)) return false;
    rt_.by_products = true;
    ModelFile& f = rt_.file;
    // The lower bound of 3 leaves room for both markers and one token, and keeps the unsigned
    // context_ - 2 in encode from wrapping.
    if (!read_tower(f, "clip-text.", s_) || !f.u32("clip-text.context_length", 3, 1024, context_)) return false;
    const int64_t h = s_.width;
    // The length of the token list fixes how many rows the embedding table must have, so tokenizer
    // and table cannot disagree in size.
    const int64_t vocab = f.array_length("tokenizer.ggml.tokens");
    if (vocab == 0) {
      set_error("missing key tokenizer.ggml.tokens");
      return false;
    }
    // Shapes are in ggml's order, row length first: {h, vocab} is one row of h values per token.
    // The projection takes h values and gives s_.proj.
    if (!(tok_embd_ = f.tensor("t.token_embd.weight", {h, vocab}, TensorUse::kMatrix)) ||
        !(pos_embd_ = f.tensor("t.position_embd.weight", {h, context_}, TensorUse::kMatrix)) ||
        !(final_w_ = f.tensor("t.final_ln.weight", {h}, TensorUse::kElementwise)) ||
        !(final_b_ = f.tensor("t.final_ln.bias", {h}, TensorUse::kElementwise)) ||
        !(proj_ = f.tensor("t.proj.weight", {h, s_.proj}, TensorUse::kMatrix))) {
      return false;
    }
    if (!tok_.load(f, vocab) || !read_blocks(f, s_, blocks_)) return false;
    if (!rt_.pack(blocks_)) return false;  // a query is a few rows
    return warm();
  }

  bool encode(const std::string& text, std::vector<float>& out) override {
    std::vector<int32_t> body = tok_.encode(text);
    // The cut comes before the markers are added, so the end marker, whose row becomes the
    // embedding, survives. With a context of 77 the body keeps at most 75 tokens, and the sequence
    // is 77 long.
    if (body.size() > context_ - 2) body.resize(context_ - 2);
    std::vector<int32_t> ids{tok_.bos()};
    ids.insert(ids.end(), body.begin(), body.end());
    ids.push_back(tok_.eos());
    if (!run(ids, out)) return false;
    if (!normalize_l2(out)) {
      set_error("the embedding is zero or not finite");
      return false;
    }
    return true;
  }

  size_t work_bytes() const override { return orvikasr::core_warm::compute_buffer_bytes(rt_.alloc.get()); }
  size_t packed_bytes() const override { return rt_.packed_bytes(); }

 private:
  // The graph of the projected end marker of t tokens in `sc`; `in_ids`
  // and `in_pos` receive the token and position inputs.
  ggml_tensor* graph(GraphScratch& sc, int64_t t, ggml_tensor*& in_ids, ggml_tensor*& in_pos) {
    ggml_context* g = sc.ctx.get();
    in_ids = ggml_new_tensor_1d(g, GGML_TYPE_I32, t);
    in_pos = ggml_new_tensor_1d(g, GGML_TYPE_I32, t);
    // Inputs are marked so that the allocator gives them memory that can be filled before the
    // computation starts.
    ggml_set_input(in_ids);
    ggml_set_input(in_pos);
    ggml_tensor* x = ggml_add(g, ggml_get_rows(g, tok_embd_, in_ids), ggml_get_rows(g, pos_embd_, in_pos));
    x = pre_norm_layers(g, x, blocks_, s_, true);
    // nb[1] is the byte stride of a row, so 5 tokens give an offset of 4 rows. Under the causal
    // mask only this last row has seen the whole text. t must be at least 1.
    ggml_tensor* last = ggml_view_1d(g, x, s_.width, static_cast<size_t>(t - 1) * x->nb[1]);
    ggml_tensor* y = ggml_mul_mat(g, proj_, layer_norm(g, last, final_w_, final_b_, s_.eps));
    // Marking the output keeps the allocator from reusing its memory before run copies the result
    // out.
    ggml_set_output(y);
    ggml_build_forward_expand(sc.graph, y);
    return y;
  }

  // The work memory of a whole context, then a text of a query's length run
  // through it (the compute threads start, and the backend sizes its work
  // rows): the first text then runs as fast as the ones after it.
  bool warm() {
    {
      // The inner scope frees this scratch graph before run builds one of its own. The graph is
      // made for the full context, the longest sequence encode can produce.
      GraphScratch sc;
      if (!sc.init()) return false;
      ggml_tensor *in_ids = nullptr, *in_pos = nullptr;
      graph(sc, context_, in_ids, in_pos);
      if (!rt_.warm(sc.graph)) return false;
    }
    // A context of 77 gives 64 tokens, one of 32 gives 32. It is at least 3, so ids[0] exists and
    // end markers still follow it.
    const size_t n = std::min<size_t>(context_, 64);
    std::vector<int32_t> ids(n, tok_.eos());
    ids[0] = tok_.bos();
    // A model whose output fails is reported by the calls, as without it.
    std::vector<float> out;
    run(ids, out);
    return true;
  }

  // The unnormalised embedding of one token sequence.
  bool run(const std::vector<int32_t>& ids, std::vector<float>& out) {
    // Positions count up from 0 and index the position table, which has context_ rows, so ids may
    // not be longer than that. Both encode and warm keep to this limit.
    std::vector<int32_t> pos(ids.size());
    for (size_t i = 0; i < pos.size(); ++i) pos[i] = static_cast<int32_t>(i);
    GraphScratch sc;
    if (!sc.init()) return false;
    ggml_tensor *in_ids = nullptr, *in_pos = nullptr;
    ggml_tensor* y = graph(sc, static_cast<int64_t>(ids.size()), in_ids, in_pos);
    // Allocation must come first, since the inputs have no memory to write to until then; the
    // values must be in place before compute.
    if (!rt_.allocate(sc.graph)) return false;
    ggml_backend_tensor_set(in_ids, ids.data(), 0, ggml_nbytes(in_ids));
    ggml_backend_tensor_set(in_pos, pos.data(), 0, ggml_nbytes(in_pos));
    if (!rt_.compute(sc.graph)) return false;
    out.resize(static_cast<size_t>(ggml_nelements(y)));
    ggml_backend_tensor_get(y, out.data(), 0, ggml_nbytes(y));
    return true;
  }

  // The tensor pointers below come from this runner's file and are not freed by this class, so
  // they are of use only while the runner lives.
  Runner rt_;
  Tokenizer tok_;
  TowerShape s_;
  uint32_t context_ = 0;
  ggml_tensor *tok_embd_ = nullptr, *pos_embd_ = nullptr, *final_w_ = nullptr, *final_b_ = nullptr, *proj_ = nullptr;
  std::vector<Block> blocks_;
};

class ClipVision final : public ImageModel {
 public:
  // Unlike the text tower's load, this one neither packs the blocks nor runs a warm-up.
  bool load(const char* path, int32_t threads) {
    if (!rt_.start(path, threads)) return false;
    ModelFile& f = rt_.file;
    if (!read_tower(f, "clip-vision.", s_) || !f.u32("clip-vision.image_size", 1, 1024, image_) ||
        !f.u32("clip-vision.patch_size", 1, 64, patch_)) {
      return false;
    }
    // The grid must cover the image exactly: 224 with patches of 32 gives 7 per side, while
    // patches of 30 would leave 14 pixels over.
    if (image_ % patch_ != 0) {
      set_error("clip-vision.image_size " + std::to_string(image_) + " is not a multiple of clip-vision.patch_size " +
                std::to_string(patch_));
      return false;
    }
    for (const char* key : {"clip-vision.image_mean", "clip-vision.image_std"}) {
      // A file without the key keeps the defaults set in mean_ and std_.
      if (!f.has_key(key)) continue;
      std::vector<float> v = orvikasr::core_gguf::kv_f32_array(f.gguf(), key);
      const bool is_std = std::string(key).ends_with("std");
      // The count is checked before the copy below, whose targets hold exactly three floats. A
      // deviation must be above 0 because patch_matrix divides by it.
      bool ok = v.size() == 3;
      for (float x : v) ok = ok && std::isfinite(x) && (!is_std || x > 0.0f);
      if (!ok) {
        set_error(std::string("key ") + key + " must hold three finite values" + (is_std ? " above 0" : ""));
        return false;
      }
      std::copy(v.begin(), v.end(), is_std ? std_ : mean_);
    }
    const int64_t h = s_.width;
    const int64_t grid = image_ / patch_;
    // For an image of 224 and patches of 32 this is 49; the position table then needs 50 rows, the
    // extra one for the class token.
    n_patches_ = grid * grid;
    // The row length is one flattened patch, 3 * 32 * 32 = 3072 values for patches of 32, and must
    // agree with the columns patch_matrix builds.
    if (!(patch_w_ = f.tensor("v.patch_embd.weight", {3 * int64_t{patch_} * patch_, h}, TensorUse::kMatrix)) ||
        !(class_ = f.tensor("v.class_embd", {h}, TensorUse::kElementwise)) ||
        !(pos_ = f.tensor("v.position_embd.weight", {h, n_patches_ + 1}, TensorUse::kElementwise)) ||
        !(pre_w_ = f.tensor("v.pre_ln.weight", {h}, TensorUse::kElementwise)) ||
        !(pre_b_ = f.tensor("v.pre_ln.bias", {h}, TensorUse::kElementwise)) ||
        !(post_w_ = f.tensor("v.post_ln.weight", {h}, TensorUse::kElementwise)) ||
        !(post_b_ = f.tensor("v.post_ln.bias", {h}, TensorUse::kElementwise)) ||
        !(proj_ = f.tensor("v.proj.weight", {h, s_.proj}, TensorUse::kMatrix))) {
      return false;
    }
    return read_blocks(f, s_, blocks_);
  }

  int32_t dim() const override { return static_cast<int32_t>(s_.proj); }

  bool encode_file(const char* path, std::vector<float>& out) override {
    RgbImage img;
    if (!read_png(path, img)) return false;
    const std::vector<float> patches = patch_matrix(img, image_, patch_, mean_, std_);

    GraphScratch sc;
    if (!sc.init()) return false;
    ggml_context* g = sc.ctx.get();
    const int64_t k = 3 * int64_t{patch_} * patch_;
    // Each patch's k values lie next to each other, the layout patch_matrix returns, so its buffer
    // can be copied in whole.
    ggml_tensor* in = ggml_new_tensor_2d(g, GGML_TYPE_F32, k, n_patches_);
    ggml_set_input(in);
    // Patches do not overlap, so one matrix product embeds them all, giving a row of s_.width
    // values per patch.
    ggml_tensor* x = ggml_mul_mat(g, patch_w_, in);
    // The class token goes in front along dimension 1, which makes n_patches_ + 1 rows to match
    // pos_. Row 0 of pos_ therefore belongs to it.
    x = ggml_concat(g, ggml_reshape_2d(g, class_, s_.width, 1), x, 1);
    x = layer_norm(g, ggml_add(g, x, pos_), pre_w_, pre_b_, s_.eps);
    x = pre_norm_layers(g, x, blocks_, s_, false);
    // Offset 0 is the class token's row. Attention here is not causal, so the first row can draw
    // on every patch.
    ggml_tensor* first = ggml_view_1d(g, x, s_.width, 0);
    ggml_tensor* y = ggml_mul_mat(g, proj_, layer_norm(g, first, post_w_, post_b_, s_.eps));
    ggml_set_output(y);
    ggml_build_forward_expand(sc.graph, y);
    if (!rt_.allocate(sc.graph)) return false;
    ggml_backend_tensor_set(in, patches.data(), 0, ggml_nbytes(in));
    if (!rt_.compute(sc.graph)) return false;
    out.resize(static_cast<size_t>(ggml_nelements(y)));
    ggml_backend_tensor_get(y, out.data(), 0, ggml_nbytes(y));
    if (!normalize_l2(out)) {
      set_error("the embedding is zero or not finite");
      return false;
    }
    return true;
  }

 private:
  Runner rt_;
  TowerShape s_;
  uint32_t image_ = 0, patch_ = 0;
  int64_t n_patches_ = 0;
  // Per-channel values for pixels already scaled to 0..1, which is why patch_matrix divides by 255
  // first.
  float mean_[3] = {0.48145466f, 0.4578275f, 0.40821073f};
  float std_[3] = {0.26862954f, 0.26130258f, 0.27577711f};
  ggml_tensor *patch_w_ = nullptr, *class_ = nullptr, *pos_ = nullptr, *pre_w_ = nullptr, *pre_b_ = nullptr;
  ggml_tensor *post_w_ = nullptr, *post_b_ = nullptr, *proj_ = nullptr;
  std::vector<Block> blocks_;
};

}  // namespace

// The image scaled so that its shorter side is the model's size (bilinear,
// pixel centres aligned), centre-cropped, normalised, cut into patches: one
// column per patch (row-major over the grid), its values channel, row,
// column.
std::vector<float> patch_matrix(const RgbImage& img, uint32_t size, uint32_t patch, const float mean_[3],
                              const float std_[3]) {
  const int32_t n = static_cast<int32_t>(size);
  // A 640 x 480 image and a size of 224 give a scale of about 0.467, so sw is 299 and sh 224; the
  // crop then starts at x0 = 37, y0 = 0.
  const double scale = static_cast<double>(n) / std::min(img.width, img.height);
  // Taking at least n keeps a rounded side from falling short of the crop.
  const int32_t sw = std::max(n, static_cast<int32_t>(std::lround(img.width * scale)));
  const int32_t sh = std::max(n, static_cast<int32_t>(std::lround(img.height * scale)));
  const int32_t x0 = (sw - n) / 2;
  const int32_t y0 = (sh - n) / 2;
  const bool same = sw == img.width && sh == img.height;
  // Pixels are stored row by row with their three channels together. The cast widens the index
  // before the multiplication.
  auto px = [&](int32_t x, int32_t y, int c) {
    return static_cast<double>(img.pixels[(static_cast<size_t>(y) * img.width + x) * 3 + c]);
  };
  auto sample = [&](int32_t x, int32_t y, int c) -> double {
    if (same) return px(x, y, c);
    // Halving a width of 4 to 2 puts x = 0 at 0.5 * 4 / 2 - 0.5 = 0.5, midway between source
    // pixels 0 and 1. The clamp holds positions beyond the outer pixel centres at the edge.
    const double fx = std::clamp((x + 0.5) * img.width / sw - 0.5, 0.0, img.width - 1.0);
    const double fy = std::clamp((y + 0.5) * img.height / sh - 0.5, 0.0, img.height - 1.0);
    const auto ix = static_cast<int32_t>(fx);
    const auto iy = static_cast<int32_t>(fy);
    // At the last column or row the neighbour is the pixel itself, so the blend never reads past
    // the image.
    const int32_t jx = std::min(ix + 1, img.width - 1);
    const int32_t jy = std::min(iy + 1, img.height - 1);
    const double ax = fx - ix, ay = fy - iy;
    return (px(ix, iy, c) * (1 - ax) + px(jx, iy, c) * ax) * (1 - ay) +
           (px(ix, jy, c) * (1 - ax) + px(jx, jy, c) * ax) * ay;
  };
  const int32_t p = static_cast<int32_t>(patch);
  const int32_t grid = n / p;
  const size_t k = 3 * static_cast<size_t>(p) * p;
  std::vector<float> m(k * static_cast<size_t>(grid) * grid);
  for (int32_t gy = 0; gy < grid; ++gy) {
    for (int32_t gx = 0; gx < grid; ++gx) {
      float* col = m.data() + (static_cast<size_t>(gy) * grid + gx) * k;
      for (int c = 0; c < 3; ++c) {
        for (int32_t ky = 0; ky < p; ++ky) {
          for (int32_t kx = 0; kx < p; ++kx) {
            const double v = sample(x0 + gx * p + kx, y0 + gy * p + ky, c) / 255.0;
            // With p = 32, channel 1, row 2, column 3 lands at (1 * 32 + 2) * 32 + 3 = 1091. The
            // patch weights expect this order, so changing it would spoil the embeddings without
            // any error.
            col[(static_cast<size_t>(c) * p + ky) * p + kx] = static_cast<float>((v - mean_[c]) / std_[c]);
          }
        }
      }
    }
  }
  return m;
}


// A failed load returns null, and the partly loaded model is destroyed with m.
std::unique_ptr<TextModel> load_clip_text(const char* path, int32_t threads) {
  auto m = std::make_unique<ClipText>();
  if (!m->load(path, threads)) return nullptr;
  return m;
}

std::unique_ptr<ImageModel> load_clip_vision(const char* path, int32_t threads) {
  auto m = std::make_unique<ClipVision>();
  if (!m->load(path, threads)) return nullptr;
  return m;
}

}  // namespace orvikembed
