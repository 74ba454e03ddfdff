// The Qwen3.5 language model of the WeMM embedder on ggml: the file's
// checked reads, the layer graphs and the pooled embedding.
#include "wemm_model.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>

#include "core/text/bpe.h"
#include "embed_internal.h"
#include "embed_models.h"
#include "ggml-cpu.h"
#include "wemm_picture.h"

namespace orvikembed {

// Named, not anonymous: the library is built in unity files.
namespace qwen35 {

using orvikasr::core_gguf::TensorUse;
namespace core_bpe = orvikasr::core_bpe;

// The longest prompt a call takes: the attention scores of a full-attention
// layer hold positions² values per head.
constexpr int64_t kMaxPositions = 2048;

// Sizes of the language model, filled by read_shape and relied on by every graph. After it
// succeeds, `dim` is between 1 and `d`, `heads` is a multiple of `kv_heads`, `hv` a multiple of
// `hk`, `rot` is even and no wider than `head_dim`, and the three sections add up to rot / 2.
struct Shape {
  uint32_t layers = 0, d = 0, ff = 0, heads = 0, kv_heads = 0, head_dim = 0, rot = 0;
  uint32_t conv = 0, hk = 0, hv = 0, dk = 0, dv = 0, dim = 0, context = 0;
  float eps = 1e-6f, theta = 1e7f;
  int32_t section[3] = {0, 0, 0};
};

// Sizes of the vision tower. read_vision makes sure that `out` equals the language model's width
// and that d / heads is a multiple of 4. `grid` is the side of the square table of learned
// positions, and `tp` the number of frames one patch spans.
struct VisionTowerShape {
  uint32_t layers = 0, d = 0, ff = 0, heads = 0, patch = 0, tp = 0, merge = 0, grid = 0, out = 0;
  float eps = 1e-6f;
};

// The weights of one tower block, borrowed from the vision file held by `vis_`. The pointers have
// no defaults, so a block must be created with {}.
struct TowerBlock {
  ggml_tensor *ln1_w, *ln1_b, *qkv_w, *qkv_b, *out_w, *out_b, *ln2_w, *ln2_b, *up_w, *up_b, *down_w, *down_b;
};

// Taken from the picture code, so that both sides keep to one limit; it counts merged patches, not
// raw ones.
constexpr int64_t kMaxImageTokens = wemm_picture::kMaxTokens;

// Rotate-half on the first `rot` channels of x [hd, heads, T] with the
// cosines and sines cs, sn [rot, 1, T].
ggml_tensor* rotate_half(ggml_context* g, ggml_tensor* x, ggml_tensor* cs, ggml_tensor* sn, int64_t rot) {
  // Channel c of the first half is paired with channel c + half: the pair (a, b) becomes (a cos −
  // b sin, b cos + a sin). With rot = 4, channel 0 turns with 2 and channel 1 with 3. This holds
  // only if cs and sn repeat the same angles in both halves, as their two producers do.
  const int64_t hd = x->ne[0], n = x->ne[1], t = x->ne[2], half = rot / 2;
  auto part = [&](int64_t from, int64_t len) {
    // A view narrower than hd has gaps between its rows; ggml_cont packs it for the operations
    // that follow.
    return ggml_cont(g, ggml_view_3d(g, x, len, n, t, x->nb[1], x->nb[2], static_cast<size_t>(from) * x->nb[0]));
  };
  ggml_tensor* turned = ggml_concat(g, ggml_neg(g, part(half, half)), part(0, half), 0);
  ggml_tensor* y = ggml_add(g, ggml_mul(g, part(0, rot), cs), ggml_mul(g, turned, sn));
  // Channels past `rot` carry no position and are joined back unturned.
  if (rot == hd) return y;
  return ggml_concat(g, y, part(rot, hd - rot), 0);
}

// softmax(qᵀk / √hd) v per head (query head i reads key head i / (H / Hkv)),
// causal or not; q [hd, H, T], k and v [hd, Hkv, T] → [hd · H, T].
ggml_tensor* heads_attention(ggml_context* g, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, bool causal) {
  const int64_t hd = q->ne[0], h = q->ne[1], t = q->ne[2];
  ggml_tensor* qp = ggml_cont(g, ggml_permute(g, q, 0, 2, 1, 3));  // [hd, T, H]
  ggml_tensor* kp = ggml_cont(g, ggml_permute(g, k, 0, 2, 1, 3));  // [hd, T, Hkv]
  // ggml_mul_mat repeats the key heads over the query heads, which needs H to be a multiple of
  // Hkv. With H = 8 and Hkv = 2, query heads 0 to 3 read key head 0 and heads 4 to 7 read key head
  // 1.
  ggml_tensor* scores = ggml_scale(g, ggml_mul_mat(g, kp, qp), 1.0f / std::sqrt(static_cast<float>(hd)));
  // Must come before the softmax: later tokens score minus infinity and so get weight 0, while the
  // remaining weights still add up to 1.
  if (causal) scores = ggml_diag_mask_inf(g, scores, 0);
  scores = ggml_soft_max(g, scores);                                                        // [Tk, Tq, H]
  // Time is moved to the first dimension because ggml_mul_mat sums over it, here over the key
  // positions.
  ggml_tensor* vt = ggml_cont(g, ggml_permute(g, v, 1, 2, 0, 3));                           // [Tk, hd, Hkv]
  ggml_tensor* a = ggml_cont(g, ggml_permute(g, ggml_mul_mat(g, vt, scores), 0, 2, 1, 3));  // [hd, H, T]
  return ggml_reshape_2d(g, a, hd * h, t);
}

// `full` tells which group of pointers read_layers has filled; the other group stays null, so a
// graph must look at `full` before it touches either. The norms and the feed-forward weights are
// set for both kinds.
struct Layer {
  bool full = false;
  ggml_tensor *attn_norm = nullptr, *ffn_norm = nullptr, *gate = nullptr, *up = nullptr, *down = nullptr;
  // Gated DeltaNet.
  ggml_tensor *qkv = nullptr, *z = nullptr, *b = nullptr, *a = nullptr, *conv = nullptr, *a_log = nullptr,
              *dt_bias = nullptr, *norm = nullptr, *out = nullptr;
  // Gated full attention.
  ggml_tensor *q = nullptr, *k = nullptr, *v = nullptr, *o = nullptr, *q_norm = nullptr, *k_norm = nullptr;
};

// An integer array key stored as I32; false when absent or of another type.
bool i32_array(const gguf_context* g, const char* key, std::vector<int32_t>& out) {
  // The tests run in this order because an element type may be asked only of an array, and the
  // cast below holds only for I32 data.
  const int64_t id = gguf_find_key(g, key);
  if (id < 0 || gguf_get_kv_type(g, id) != GGUF_TYPE_ARRAY || gguf_get_arr_type(g, id) != GGUF_TYPE_INT32) {
    return false;
  }
  const size_t n = gguf_get_arr_n(g, id);
  const auto* data = static_cast<const int32_t*>(gguf_get_arr_data(g, id));
  out.assign(data, data + n);
  return true;
}

// x / rms(x) · (1 + w) over the first dimension.
ggml_tensor* centred_norm(ggml_context* g, ggml_tensor* x, ggml_tensor* w, float eps) {
  // The file stores each weight as its distance from 1: a stored 0 leaves the channel as it is,
  // and 0.25 scales it by 1.25.
  return ggml_mul(g, ggml_rms_norm(g, x, eps), ggml_scale_bias(g, w, 1.0f, 1.0f));
}

// x / sqrt(Σx² + eps) over the first dimension.
ggml_tensor* unit_rows(ggml_context* g, ggml_tensor* x, float eps) {
  // The sum has length 1 in the first dimension and is spread over it by the division. (3, 4)
  // becomes about (0.6, 0.8), and `eps` keeps an all-zero vector at zero instead of dividing by 0.
  ggml_tensor* n = ggml_sqrt(g, ggml_scale_bias(g, ggml_sum_rows(g, ggml_sqr(g, x)), 1.0f, eps));
  return ggml_div(g, x, n);
}

// The gated delta rule, token by token, in float32: for value head h (key
// head h / (Hv / Hk)), S ← α S; S ← S + β k (v − Sᵀk)ᵀ; o = Sᵀ q. Each
// thread takes whole heads, so the result does not depend on the count.
// Sources: q, k [dk, Hk, T], v [dv, Hv, T], α, β [Hv, T]; dst [dv, Hv, T].
void delta_rule(ggml_tensor* dst, int ith, int nth, void* /*userdata*/) {
  // The source order is fixed by the `args` array in delta_net; a change there must be made here
  // too.
  const ggml_tensor *q = dst->src[0], *k = dst->src[1], *v = dst->src[2], *al = dst->src[3], *be = dst->src[4];
  const int64_t dk = q->ne[0], hk = q->ne[1], dv = v->ne[0], hv = v->ne[1], t_len = v->ne[2];
  const int64_t group = hv / hk;
  // One state matrix and one value row per thread, reused for each head the thread takes. The cost
  // therefore does not grow with the prompt's length.
  std::vector<float> s(static_cast<size_t>(dk * dv)), mem(static_cast<size_t>(dv));
  // Heads are dealt out by stride: with 4 threads, thread 1 takes heads 1, 5, 9 and so on. No two
  // threads write the same output rows.
  for (int64_t h = ith; h < hv; h += nth) {
    // Each head starts from an empty memory; without this the previous head's state would leak
    // into it.
    std::fill(s.begin(), s.end(), 0.0f);
    const int64_t kh = h / group;
    for (int64_t t = 0; t < t_len; ++t) {
      const auto* qt = reinterpret_cast<const float*>(static_cast<const char*>(q->data) + kh * q->nb[1] + t * q->nb[2]);
      const auto* kt = reinterpret_cast<const float*>(static_cast<const char*>(k->data) + kh * k->nb[1] + t * k->nb[2]);
      const auto* vt = reinterpret_cast<const float*>(static_cast<const char*>(v->data) + h * v->nb[1] + t * v->nb[2]);
      const float alpha =
          *reinterpret_cast<const float*>(static_cast<const char*>(al->data) + h * al->nb[0] + t * al->nb[1]);
      const float beta =
          *reinterpret_cast<const float*>(static_cast<const char*>(be->data) + h * be->nb[0] + t * be->nb[1]);
      auto* ot = reinterpret_cast<float*>(static_cast<char*>(dst->data) + h * dst->nb[1] + t * dst->nb[2]);
      std::fill(mem.begin(), mem.end(), 0.0f);
      // First pass: fade the state and read back what it holds for this key. It must finish before
      // anything is written, since each recalled value sums over all dk rows.
      for (int64_t i = 0; i < dk; ++i) {
        float* row = s.data() + i * dv;
        for (int64_t j = 0; j < dv; ++j) {
          row[j] *= alpha;
          mem[static_cast<size_t>(j)] += row[j] * kt[i];
        }
      }
      // `mem` turns from the recalled value into the correction to store: with v = 1, a recall of
      // 0.4 and β = 0.5 it becomes 0.3.
      for (int64_t j = 0; j < dv; ++j) mem[static_cast<size_t>(j)] = (vt[j] - mem[static_cast<size_t>(j)]) * beta;
      std::fill(ot, ot + dv, 0.0f);
      // Second pass: write the correction, then read with the query, so a token's output already
      // includes its own update. With dk = dv = 1, S = 0.8, α = 0.5, k = q = v = 1 and β = 0.5: S
      // fades to 0.4, the correction is 0.3, S becomes 0.7 and so does the output.
      for (int64_t i = 0; i < dk; ++i) {
        float* row = s.data() + i * dv;
        for (int64_t j = 0; j < dv; ++j) {
          row[j] += kt[i] * mem[static_cast<size_t>(j)];
          ot[j] += row[j] * qt[i];
        }
      }
    }
  }
}

// Holds both networks and turns a text or a picture into one embedding. A text becomes token ids,
// then table rows, then the language model's last hidden state, which `pooled` cuts and scales. A
// picture passes through the vision tower first, and its rows take the place of placeholder tokens
// in the same kind of prompt. `load` must succeed before any other method is used.
class Qwen35Embedder final : public WemmModel {
 public:
  bool load(const char* model_path, const char* mmproj_path, int32_t threads) {
    if (!lm_.start(model_path, threads)) return false;
    // A thread count of 0 leaves the choice to threads_for_file, made separately for each of the
    // two files.
    if (threads == 0) ggml_backend_cpu_set_n_threads(lm_.backend.get(), threads_for_file(model_path));
    // The order matters: read_layers needs the sizes from read_shape, and read_tokenizer checks
    // the vocabulary against the token table that read_layers found.
    if (!read_shape() || !read_layers() || !read_tokenizer()) return false;
    if (!std::filesystem::is_regular_file(mmproj_path)) {
      set_error(std::string("the vision projector file is missing: ") + mmproj_path);
      return false;
    }
    // Comes after the language model is read, because read_vision compares its output width with
    // `s_.d`.
    if (!vis_.start(mmproj_path, threads) || !read_vision()) return false;
    if (threads == 0) ggml_backend_cpu_set_n_threads(vis_.backend.get(), threads_for_file(mmproj_path));
    return true;
  }

  int32_t width() const override { return static_cast<int32_t>(s_.d); }
  // The length of a pooled embedding, which may be shorter than the width() values of a hidden
  // row.
  int32_t dimension() const override { return static_cast<int32_t>(s_.dim); }

  // The embedding marker must stay last, since `pooled` reads the state at the final position. A
  // blank text leaves "user\n", whose trailing break line_ends removes, so the prompt then holds
  // just "user" between the turn markers.
  std::vector<int32_t> text_prompt(const std::string& text) const override {
    std::vector<int32_t> ids{im_start_};
    append_text(line_ends("user\n" + trimmed(text)), ids);
    ids.push_back(im_end_);
    ids.push_back(embedding_);
    return ids;
  }

  bool encode_text(const std::string& text, std::vector<float>& out) override {
    const std::vector<int32_t> ids = text_prompt(text);
    std::vector<float> rows;
    if (!lookup(ids, rows)) return false;
    std::vector<int32_t> pos(ids.size() * 3);
    // Plain text advances on all three axes together, so token 5 sits at (5, 5, 5).
    for (size_t i = 0; i < ids.size(); ++i) pos[3 * i] = pos[3 * i + 1] = pos[3 * i + 2] = static_cast<int32_t>(i);
    return pooled(rows, pos, out);
  }

  // Gives the state of every position after the output norm, width() values each, neither cut to
  // `dim` nor scaled to unit length.
  bool hidden(const std::vector<float>& rows, const std::vector<int32_t>& positions, std::vector<float>& out) override {
    return run(rows, positions, true, out);
  }

  // The side in pixels of the square behind one picture token: patches of 16 merged 2 × 2 give 32.
  int32_t token_side() const override { return static_cast<int32_t>(vs_.patch * vs_.merge); }

  // Gives one row of `out` values per merged block, left to right and then top to bottom. With
  // patches of 16 merged by 2, a picture 64 wide and 96 high has 4 × 6 = 24 patches and yields 2 ×
  // 3 = 6 rows. Pixels are packed RGB with no padding between lines.
  bool vision_rows(const std::vector<const uint8_t*>& frames, int32_t width, int32_t height,
                   std::vector<float>& rows) override {
    const int64_t side = token_side(), p = vs_.patch, m = vs_.merge, tp = vs_.tp;
    // An empty frame list is refused first, as the patch loop always needs a last frame. The
    // product is taken in 64 bits so that large sides cannot overflow before the comparison.
    if (frames.empty() || width < side || height < side || width % side != 0 || height % side != 0 ||
        int64_t{width} * height / (side * side) > kMaxImageTokens) {
      set_error("frames of " + std::to_string(width) + "x" + std::to_string(height) +
                " pixels are not whole merged patches of " + std::to_string(side) + " within " +
                std::to_string(kMaxImageTokens) + " of them");
      return false;
    }
    // `k` counts the values of one patch, 3 · 2 · 16 · 16 = 1536 for two frames and patches of 16,
    // and must equal the input width read_vision demands of the patch weights.
    const int64_t gh = height / p, gw = width / p, n = gh * gw, k = 3 * tp * p * p, d = vs_.d;
    const int64_t hd = d / vs_.heads, quarter = hd / 4;
    // Patches in 2 × 2 block-major order, values (channel, time, y, x), at
    // (v / 255 − 0.5) / 0.5; their rows and columns in the patch grid.
    std::vector<float> patches(static_cast<size_t>(k * n));
    std::vector<int64_t> row(static_cast<size_t>(n)), col(static_cast<size_t>(n));
    int64_t at = 0;
    // Patches are visited block by block, not line by line: with m = 2 the first four are (0,0),
    // (0,1), (1,0), (1,1), and the fifth is (0,2). The merger at the end joins m² neighbours in
    // this order, so another order would mix patches from distant places.
    for (int64_t br = 0; br < gh / m; ++br) {
      for (int64_t bc = 0; bc < gw / m; ++bc) {
        for (int64_t ir = 0; ir < m; ++ir) {
          for (int64_t ic = 0; ic < m; ++ic, ++at) {
            row[static_cast<size_t>(at)] = br * m + ir;
            col[static_cast<size_t>(at)] = bc * m + ic;
            float* out = patches.data() + at * k;
            for (int64_t c = 0; c < 3; ++c) {
              for (int64_t t = 0; t < tp; ++t) {
                // When there are fewer frames than `tp`, the last one is repeated, so a single
                // picture fills every time step. Frames past `tp` are not read.
                const uint8_t* f =
                    frames[static_cast<size_t>(std::min<int64_t>(t, static_cast<int64_t>(frames.size()) - 1))];
                for (int64_t y = 0; y < p; ++y) {
                  for (int64_t x = 0; x < p; ++x) {
                    const int64_t py = (br * m + ir) * p + y, px = (bc * m + ic) * p + x;
                    const float v = f[(py * width + px) * 3 + c] / 255.0f;
                    *out++ = (v - 0.5f) / 0.5f;
                  }
                }
              }
            }
          }
        }
      }
    }
    // The learned position grid, bilinear with corners aligned, at every
    // patch; the 2-D rotary angles (rows in the first half of each half,
    // columns in the second).
    std::vector<float> pos(static_cast<size_t>(d * n)), cs(static_cast<size_t>(hd * n)), sn(cs.size());
    const int64_t gs = vs_.grid;
    // Maps patch i of `len` onto the table's gs points, first to first and last to last. With gs =
    // 48 and len = 4, patch 1 lands at 47 / 3 ≈ 15.67: lo = 15, hi = 16, frac ≈ 0.67. The last
    // patch lands on 47, where `hi` is held inside the table, and a single patch takes point 0.
    auto coord = [&](int64_t i, int64_t len, int64_t& lo, int64_t& hi, double& frac) {
      const double c =
          len > 1 ? static_cast<double>(i) * static_cast<double>(gs - 1) / static_cast<double>(len - 1) : 0.0;
      lo = std::min<int64_t>(static_cast<int64_t>(std::floor(c)), gs - 1);
      hi = std::min<int64_t>(lo + 1, gs - 1);
      frac = c - static_cast<double>(lo);
    };
    for (int64_t i = 0; i < n; ++i) {
      int64_t y0 = 0, y1 = 0, x0 = 0, x1 = 0;
      double fy = 0.0, fx = 0.0;
      coord(row[static_cast<size_t>(i)], gh, y0, y1, fy);
      coord(col[static_cast<size_t>(i)], gw, x0, x1, fx);
      // Weights and `cells` match by index; the four weights add up to 1.
      const double wts[4] = {(1 - fy) * (1 - fx), (1 - fy) * fx, fy * (1 - fx), fy * fx};
      const int64_t cells[4] = {y0 * gs + x0, y0 * gs + x1, y1 * gs + x0, y1 * gs + x1};
      for (int64_t c = 0; c < d; ++c) {
        double v = 0.0;
        for (int q = 0; q < 4; ++q) v += wts[q] * pos_table_[static_cast<size_t>(cells[q] * d + c)];
        pos[static_cast<size_t>(i * d + c)] = static_cast<float>(v);
      }
      for (int64_t j = 0; j < quarter; ++j) {
        // The frequency falls from 1 at j = 0; with hd = 64 it is 0.01 at j = 8. Each axis gets hd
        // / 4 frequencies, which is why a head's width must be a multiple of 4.
        const double inv = std::pow(10000.0, -2.0 * static_cast<double>(j) / static_cast<double>(hd / 2));
        const double ar = static_cast<double>(row[static_cast<size_t>(i)]) * inv;
        const double ac = static_cast<double>(col[static_cast<size_t>(i)]) * inv;
        // Written twice because rotate_half pairs a channel with the one hd / 2 further on, and
        // both must turn by the same angle.
        for (int64_t rep = 0; rep < 2; ++rep) {
          const size_t base = static_cast<size_t>(i * hd + rep * (hd / 2));
          cs[base + static_cast<size_t>(j)] = static_cast<float>(std::cos(ar));
          sn[base + static_cast<size_t>(j)] = static_cast<float>(std::sin(ar));
          cs[base + static_cast<size_t>(quarter + j)] = static_cast<float>(std::cos(ac));
          sn[base + static_cast<size_t>(quarter + j)] = static_cast<float>(std::sin(ac));
        }
      }
    }

    GraphScratch sc;
    if (!sc.init()) return false;
    ggml_context* g = sc.ctx.get();
    ggml_tensor* in = ggml_new_tensor_2d(g, GGML_TYPE_F32, k, n);
    ggml_tensor* pin = ggml_new_tensor_2d(g, GGML_TYPE_F32, d, n);
    ggml_tensor* cin = ggml_new_tensor_3d(g, GGML_TYPE_F32, hd, 1, n);
    ggml_tensor* sin_in = ggml_new_tensor_3d(g, GGML_TYPE_F32, hd, 1, n);
    for (ggml_tensor* x : {in, pin, cin, sin_in}) ggml_set_input(x);
    ggml_tensor* x = ggml_add(g, linear(g, in, patch_w_, patch_b_), pin);
    const size_t f4 = sizeof(float);
    for (const TowerBlock& b : vblocks_) {
      ggml_tensor* qkv = linear(g, layer_norm(g, x, b.ln1_w, b.ln1_b, vs_.eps), b.qkv_w, b.qkv_b);
      // One projection gives query, key and value side by side, d values each, so part i starts i
      // · d floats into the row. Cutting it into heads relies on hd · heads being exactly d.
      auto third = [&](int64_t i) {
        return ggml_cont(g, ggml_view_3d(g, qkv, hd, vs_.heads, n, static_cast<size_t>(hd) * f4, qkv->nb[1],
                                         static_cast<size_t>(i * d) * f4));
      };
      ggml_tensor* q = rotate_half(g, third(0), cin, sin_in, hd);
      ggml_tensor* kk = rotate_half(g, third(1), cin, sin_in, hd);
      // Not causal: every patch attends to every other one. The values are left unturned, since
      // position enters only through queries and keys.
      x = ggml_add(g, x, linear(g, heads_attention(g, q, kk, third(2), false), b.out_w, b.out_b));
      ggml_tensor* y = layer_norm(g, x, b.ln2_w, b.ln2_b, vs_.eps);
      x = ggml_add(g, x, linear(g, gelu_tanh(g, linear(g, y, b.up_w, b.up_b)), b.down_w, b.down_b));
    }
    // Each block's m × m patches are consecutive: one row of m² · d values.
    x = ggml_reshape_2d(g, ggml_cont(g, layer_norm(g, x, merger_norm_w_, merger_norm_b_, vs_.eps)), d * m * m,
                        n / (m * m));
    // This step uses the exact erf form of GELU, while the blocks above use the tanh form; the two
    // give slightly different values, so they are not interchangeable.
    x = linear(g, ggml_gelu_erf(g, linear(g, x, merger1_w_, merger1_b_)), merger2_w_, merger2_b_);
    ggml_set_output(x);
    ggml_build_forward_expand(sc.graph, x);
    if (!vis_.allocate(sc.graph)) return false;
    // Inputs have no memory until the graph is allocated, so they are filled here and not where
    // they are created.
    ggml_backend_tensor_set(in, patches.data(), 0, ggml_nbytes(in));
    ggml_backend_tensor_set(pin, pos.data(), 0, ggml_nbytes(pin));
    ggml_backend_tensor_set(cin, cs.data(), 0, ggml_nbytes(cin));
    ggml_backend_tensor_set(sin_in, sn.data(), 0, ggml_nbytes(sin_in));
    if (!vis_.compute(sc.graph)) return false;
    rows.resize(static_cast<size_t>(ggml_nelements(x)));
    ggml_backend_tensor_get(x, rows.data(), 0, ggml_nbytes(x));
    // Stops here with an error that names the tower, before bad values can spread through the
    // language model.
    for (float v : rows) {
      if (!std::isfinite(v)) {
        set_error("the vision tower's rows are not finite");
        return false;
      }
    }
    return true;
  }

  // Builds the prompt as turn start, "user", vision start, one placeholder per merged patch,
  // vision end, the instruction if there is one, turn end and the embedding marker. The pixels
  // reach the language model only through the rows copied over the placeholders.
  bool encode_image(const char* path, const std::string& instruction, std::vector<float>& out) override {
    RgbImage img;
    if (!wemm_picture::prepare(path, token_side(), img)) return false;
    const int32_t th = img.height, tw = img.width;
    const std::vector<uint8_t>& pixels = img.pixels;
    std::vector<float> merged;
    if (!vision_rows({pixels.data()}, tw, th, merged)) return false;
    const int64_t mh = th / token_side(), mw = tw / token_side(), count = mh * mw;

    std::vector<int32_t> ids{im_start_};
    append_text("user", ids);
    ids.push_back(vision_start_);
    // Remembers where the placeholders start; both the row copy and the position loop depend on
    // it.
    const size_t first = ids.size();
    ids.insert(ids.end(), static_cast<size_t>(count), image_pad_);
    ids.push_back(vision_end_);
    // A blank instruction adds no tokens at all.
    if (!trimmed(instruction).empty()) append_text(line_ends(trimmed(instruction)), ids);
    ids.push_back(im_end_);
    ids.push_back(embedding_);
    std::vector<float> rows;
    if (!lookup(ids, rows)) return false;
    // Overwrites the placeholders' table rows. The sizes agree because vision_rows gives `count`
    // rows and read_vision has checked that they are as wide as the language model's.
    std::copy(merged.begin(), merged.end(), rows.begin() + static_cast<std::ptrdiff_t>(first * s_.d));
    // Text positions run on all three axes; the picture's tokens sit at the
    // cursor plus their row and column, and the cursor then moves past the
    // longer side.
    std::vector<int32_t> pos;
    // The cursor `c` and the token index `i` part ways at the picture. For 2 × 3 merged patches
    // starting at cursor 3, the six tokens share 3 on the first axis, use 3 to 4 for rows and 3 to
    // 5 for columns, and the next token sits at 6, though the index has moved on by six.
    int32_t c = 0;
    for (size_t i = 0; i < ids.size();) {
      if (i == first) {
        for (int64_t r = 0; r < mh; ++r) {
          for (int64_t q = 0; q < mw; ++q) {
            pos.insert(pos.end(), {c, static_cast<int32_t>(c + r), static_cast<int32_t>(c + q)});
          }
        }
        c += static_cast<int32_t>(std::max(mh, mw));
        i += static_cast<size_t>(count);
      } else {
        pos.insert(pos.end(), {c, c, c});
        ++c;
        ++i;
      }
    }
    return pooled(rows, pos, out);
  }

 private:
  // The tokenizer's normaliser: a line break followed by another or by the
  // end of the text goes.
  static std::string line_ends(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      // Only the last break of a run survives, and only with text behind it: "a\n\n\nb\n" becomes
      // "a\nb".
      if (s[i] == '\n' && (i + 1 == s.size() || s[i + 1] == '\n')) continue;
      out += s[i];
    }
    return out;
  }

  // Appends to `ids` without clearing them, so prompts can be built piece by piece around marker
  // ids. Each piece is rewritten byte by byte in the vocabulary's printable byte alphabet before
  // merging, which lets any UTF-8 text be encoded.
  void append_text(const std::string& text, std::vector<int32_t>& ids) const {
    for (const std::string& piece : core_bpe::qwen_pretokenize(text)) {
      std::string word;
      // Unsigned, so that bytes above 127 index the table from its start instead of going
      // negative.
      for (unsigned char c : piece) {
        core_bpe::append_utf8(word, static_cast<uint32_t>(core_bpe::byte_encoder()[c]));
      }
      core_bpe::encode_word(vocab_, merges_, word, ids);
    }
  }

  static std::string trimmed(const std::string& s) {
    const char* ws = " \t\n\r\f\v";
    const size_t a = s.find_first_not_of(ws);
    // A text of white space alone has no first character to keep, and substr would throw on that
    // position.
    if (a == std::string::npos) return "";
    return s.substr(a, s.find_last_not_of(ws) - a + 1);
  }

  // Runs the prompt and keeps the final position's state, which has seen the whole prompt. `out`
  // is written only on success.
  bool pooled(const std::vector<float>& rows, const std::vector<int32_t>& pos, std::vector<float>& out) {
    std::vector<float> last;
    if (!run(rows, pos, false, last)) return false;
    double n = 0.0;
    for (float v : last) n += static_cast<double>(v) * v;
    // Unit length, then the first `dim` values at unit length again.
    double m = 0.0;
    // `m` is the share of the squared length held by the first `dim` values. For (3, 4, 12) and
    // dim = 2, n = 169 and m = 25 / 169, so the scale is 1 / 5 and the result is (0.6, 0.8).
    for (uint32_t i = 0; i < s_.dim; ++i) m += static_cast<double>(last[i]) * last[i] / n;
    // Written as negated comparisons so that NaN fails too, including the 0 / 0 that a zero vector
    // leaves in `m`.
    if (!(n > 0.0) || !(m > 0.0) || !std::isfinite(n)) {
      set_error("the embedding is zero or not finite");
      return false;
    }
    out.resize(s_.dim);
    const double scale = 1.0 / (std::sqrt(n) * std::sqrt(m));
    for (uint32_t i = 0; i < s_.dim; ++i) out[i] = static_cast<float>(last[i] * scale);
    return true;
  }

  // The token table's rows of ids.
  bool lookup(const std::vector<int32_t>& ids, std::vector<float>& rows) {
    // Checked before the graph is built, as ggml would abort on a row outside the table. This also
    // rejects marker ids still at their initial −1.
    for (int32_t id : ids) {
      if (id < 0 || id >= token_embd_->ne[1]) {
        set_error("token id " + std::to_string(id) + " lies outside the token table");
        return false;
      }
    }
    GraphScratch sc;
    if (!sc.init()) return false;
    ggml_context* g = sc.ctx.get();
    ggml_tensor* in = ggml_new_tensor_1d(g, GGML_TYPE_I32, static_cast<int64_t>(ids.size()));
    ggml_set_input(in);
    ggml_tensor* x = ggml_get_rows(g, token_embd_, in);
    ggml_set_output(x);
    ggml_build_forward_expand(sc.graph, x);
    if (!lm_.allocate(sc.graph)) return false;
    ggml_backend_tensor_set(in, ids.data(), 0, ggml_nbytes(in));
    if (!lm_.compute(sc.graph)) return false;
    rows.resize(static_cast<size_t>(ggml_nelements(x)));
    ggml_backend_tensor_get(x, rows.data(), 0, ggml_nbytes(x));
    return true;
  }

  // The rotary cosines and sines of every position: slot f of the rotated
  // half turns at the axis its section gives (H for f % 3 == 1 within the
  // H section, W for f % 3 == 2 within the W section, else T), both halves
  // alike.
  void angles(const std::vector<int32_t>& pos, int64_t t_len, std::vector<float>& cs, std::vector<float>& sn) const {
    const int64_t half = s_.rot / 2;
    cs.resize(static_cast<size_t>(s_.rot * t_len));
    sn.resize(cs.size());
    for (int64_t f = 0; f < half; ++f) {
      // The axes interleave until the H and W sections are used up, and T takes the rest. With
      // sections (3, 2, 2) the seven slots read T, H, W, T, H, W, T.
      int axis = 0;
      if (f % 3 == 1 && f < 3 * int64_t{s_.section[1]}) axis = 1;
      if (f % 3 == 2 && f < 3 * int64_t{s_.section[2]}) axis = 2;
      const double inv = std::pow(static_cast<double>(s_.theta), -2.0 * static_cast<double>(f) / s_.rot);
      for (int64_t t = 0; t < t_len; ++t) {
        const double a = pos[static_cast<size_t>(3 * t + axis)] * inv;
        const size_t at = static_cast<size_t>(t * s_.rot + f);
        cs[at] = cs[at + static_cast<size_t>(half)] = static_cast<float>(std::cos(a));
        sn[at] = sn[at + static_cast<size_t>(half)] = static_cast<float>(std::sin(a));
      }
    }
  }

  // Mixes tokens through a running memory instead of pairwise scores, so the cost grows linearly
  // with the prompt. Order comes from the causal convolution and the token-by-token rule, which is
  // why no rotary angles are passed in.
  ggml_tensor* delta_net(ggml_context* g, ggml_tensor* u, const Layer& l) const {
    const int64_t t = u->ne[1], key_dim = int64_t{s_.hk} * s_.dk, value_dim = int64_t{s_.hv} * s_.dv;
    const int64_t conv_dim = 2 * key_dim + value_dim;
    ggml_tensor* c = ggml_mul_mat(g, l.qkv, u);  // [conv_dim, T]
    // Causal depthwise convolution: the window t − K + 1 … t, zeros before
    // the first token.
    ggml_tensor* tc = ggml_cont(g, ggml_transpose(g, c));  // [T, conv_dim]
    // Pads only on the left, by K − 1: with K = 4 the first token sees three zeros and itself. The
    // convolution then gives back exactly T steps, none of which looks ahead.
    tc = ggml_pad_ext(g, tc, static_cast<int>(s_.conv) - 1, 0, 0, 0, 0, 0, 0, 0);
    c = ggml_silu(g, ggml_ssm_conv(g, ggml_reshape_3d(g, tc, tc->ne[0], conv_dim, 1), l.conv));  // [conv_dim, T, 1]
    // Cuts `len` channels starting at `from` into heads of `width`. The channels lie as query,
    // key, value, the layout read_layers sizes as conv_dim.
    auto block = [&](int64_t from, int64_t len, int64_t width) {
      return ggml_cont(g, ggml_view_3d(g, c, width, len / width, t, static_cast<size_t>(width) * sizeof(float),
                                       c->nb[1], static_cast<size_t>(from) * sizeof(float)));
    };
    ggml_tensor* q =
        ggml_scale(g, unit_rows(g, block(0, key_dim, s_.dk), 1e-6f), 1.0f / std::sqrt(static_cast<float>(s_.dk)));
    // With keys of unit length, one update moves what the memory recalls for k by the share β
    // towards v. Longer keys would overshoot.
    ggml_tensor* k = unit_rows(g, block(key_dim, key_dim, s_.dk), 1e-6f);
    ggml_tensor* v = block(2 * key_dim, value_dim, s_.dv);
    ggml_tensor* beta = ggml_sigmoid(g, ggml_mul_mat(g, l.b, u));  // [Hv, T]
    // The negated exponential is below zero and softplus above it, so α stays between 0 and 1 and
    // the memory can only fade. With a_log = 0 and a softplus input of 0, α = exp(−0.693) = 0.5.
    ggml_tensor* decay = ggml_scale(g, ggml_exp(g, l.a_log), -1.0f);
    ggml_tensor* alpha =
        ggml_exp(g, ggml_mul(g, ggml_softplus(g, ggml_add(g, ggml_mul_mat(g, l.a, u), l.dt_bias)), decay));
    // delta_rule reads these by index and as raw floats, so both the order and the F32 type
    // matter.
    ggml_tensor* args[] = {q, k, v, ggml_cont(g, alpha), ggml_cont(g, beta)};
    ggml_tensor* o =
        ggml_custom_4d(g, GGML_TYPE_F32, s_.dv, s_.hv, t, 1, args, 5, delta_rule, GGML_N_TASKS_MAX, nullptr);
    ggml_tensor* z = ggml_reshape_3d(g, ggml_mul_mat(g, l.z, u), s_.dv, s_.hv, t);
    // Each head's output is normalised by itself, over its dv values, before the gate `z` scales
    // it; `norm` is shared by all heads.
    o = ggml_mul(g, ggml_mul(g, ggml_rms_norm(g, o, s_.eps), l.norm), ggml_silu(g, z));
    return ggml_mul_mat(g, l.out, ggml_reshape_2d(g, o, value_dim, t));
  }

  // The query projection is twice as wide as the heads need, and its second part becomes a gate on
  // the attention's output. Queries and keys are normalised before they are turned; values are
  // neither normalised nor turned.
  ggml_tensor* attention(ggml_context* g, ggml_tensor* u, const Layer& l, ggml_tensor* cs, ggml_tensor* sn) const {
    const int64_t t = u->ne[1], hd = s_.head_dim, h = s_.heads, hkv = s_.kv_heads;
    ggml_tensor* p = ggml_mul_mat(g, l.q, u);  // per head [query | gate]
    const size_t row = static_cast<size_t>(hd) * sizeof(float);
    // Query and gate alternate head by head, so heads lie 2 · hd floats apart: with hd = 256, head
    // 1 has its query at float 512 and its gate at 768.
    ggml_tensor* q = ggml_cont(g, ggml_view_3d(g, p, hd, h, t, 2 * row, p->nb[1], 0));
    ggml_tensor* gate = ggml_cont(g, ggml_view_3d(g, p, hd, h, t, 2 * row, p->nb[1], row));
    ggml_tensor* k = ggml_reshape_3d(g, ggml_mul_mat(g, l.k, u), hd, hkv, t);
    ggml_tensor* v = ggml_reshape_3d(g, ggml_mul_mat(g, l.v, u), hd, hkv, t);
    q = rotate_half(g, centred_norm(g, q, l.q_norm, s_.eps), cs, sn, s_.rot);
    k = rotate_half(g, centred_norm(g, k, l.k_norm, s_.eps), cs, sn, s_.rot);
    ggml_tensor* a = heads_attention(g, q, k, v, true);
    // The sigmoid scales every output value by a factor between 0 and 1 before the heads are mixed
    // by the output weights.
    a = ggml_mul(g, a, ggml_sigmoid(g, ggml_reshape_2d(g, gate, hd * h, t)));
    return ggml_mul_mat(g, l.o, a);
  }

  // Runs the layers over ready-made input rows, so text and picture rows are treated alike. `pos`
  // holds three values per row (T, H, W). `all` chooses between every position's state and the
  // last one alone.
  bool run(const std::vector<float>& rows, const std::vector<int32_t>& pos, bool all, std::vector<float>& out) {
    const int64_t d = s_.d;
    const auto t = static_cast<int64_t>(rows.size()) / d;
    // The division rounds down, so the product check catches rows that are not a whole number of
    // widths; an empty prompt fails the first test.
    if (t < 1 || rows.size() != static_cast<size_t>(t * d) || pos.size() != static_cast<size_t>(3 * t)) {
      set_error("the rows and positions of a prompt do not match");
      return false;
    }
    if (t > std::min<int64_t>(kMaxPositions, s_.context)) {
      set_error("the prompt of " + std::to_string(t) + " positions is longer than the " +
                std::to_string(std::min<int64_t>(kMaxPositions, s_.context)) + " a call takes");
      return false;
    }
    GraphScratch sc;
    if (!sc.init()) return false;
    ggml_context* g = sc.ctx.get();
    ggml_tensor* in = ggml_new_tensor_2d(g, GGML_TYPE_F32, d, t);
    ggml_tensor* cs = ggml_new_tensor_3d(g, GGML_TYPE_F32, s_.rot, 1, t);
    ggml_tensor* sn = ggml_new_tensor_3d(g, GGML_TYPE_F32, s_.rot, 1, t);
    for (ggml_tensor* x : {in, cs, sn}) ggml_set_input(x);
    ggml_tensor* x = in;
    for (const Layer& l : layers_) {
      ggml_tensor* u = centred_norm(g, x, l.attn_norm, s_.eps);
      // Each half of a layer adds to its input, so the two kinds of layer can alternate freely:
      // both take and return [d, T].
      x = ggml_add(g, x, l.full ? attention(g, u, l, cs, sn) : delta_net(g, u, l));
      u = centred_norm(g, x, l.ffn_norm, s_.eps);
      u = ggml_mul_mat(g, l.down, ggml_mul(g, ggml_silu(g, ggml_mul_mat(g, l.gate, u)), ggml_mul_mat(g, l.up, u)));
      x = ggml_add(g, x, u);
    }
    // Cut before the final norm, so only the row that is wanted gets normalised and copied out.
    if (!all) x = ggml_view_2d(g, x, d, 1, x->nb[1], static_cast<size_t>(t - 1) * x->nb[1]);
    x = centred_norm(g, x, output_norm_, s_.eps);
    ggml_set_output(x);
    ggml_build_forward_expand(sc.graph, x);
    if (!lm_.allocate(sc.graph)) return false;
    std::vector<float> c, s;
    angles(pos, t, c, s);
    ggml_backend_tensor_set(in, rows.data(), 0, ggml_nbytes(in));
    ggml_backend_tensor_set(cs, c.data(), 0, ggml_nbytes(cs));
    ggml_backend_tensor_set(sn, s.data(), 0, ggml_nbytes(sn));
    if (!lm_.compute(sc.graph)) return false;
    out.resize(static_cast<size_t>(ggml_nelements(x)));
    ggml_backend_tensor_get(x, out.data(), 0, ggml_nbytes(x));
    for (float v : out) {
      if (!std::isfinite(v)) {
        set_error("the language model's hidden states are not finite");
        return false;
      }
    }
    return true;
  }

  // Fills `s_` from the file and refuses values the graphs cannot work with. Keys read with an
  // `_or` call have a default; the others must be present and within their range.
  bool read_shape() {
    ModelFile& f = lm_.file;
    if (f.architecture() != "qwen35") {
      set_error("the model file's architecture is '" + f.architecture() + "', not 'qwen35'");
      return false;
    }
    const std::string a = "qwen35.";
    if (!f.u32(a + "block_count", 1, 256, s_.layers) || !f.u32(a + "embedding_length", 1, 16384, s_.d) ||
        !f.u32(a + "feed_forward_length", 1, 65536, s_.ff) || !f.u32(a + "attention.head_count", 1, 256, s_.heads) ||
        !f.u32(a + "attention.head_count_kv", 1, 256, s_.kv_heads) ||
        !f.u32(a + "attention.key_length", 2, 1024, s_.head_dim) ||
        !f.u32(a + "rope.dimension_count", 2, 1024, s_.rot) || !f.u32(a + "ssm.conv_kernel", 1, 64, s_.conv) ||
        !f.u32(a + "ssm.group_count", 1, 256, s_.hk) || !f.u32(a + "ssm.head_count", 1, 256, s_.hv) ||
        !f.u32(a + "ssm.key_length", 1, 1024, s_.dk) || !f.u32(a + "ssm.value_length", 1, 1024, s_.dv) ||
        !f.u32_or(a + "context_length", 262144, 1, 1u << 24, s_.context) ||
        !f.f32_or(a + "attention.layer_norm_rms_epsilon", 1e-6f, 0.0f, 1.0f, s_.eps) ||
        !f.f32_or(a + "rope.freq_base", 1e7f, 0.0f, 1e12f, s_.theta) ||
        !f.u32_or(a + "embedding.dimension", 0, 0, 16384, s_.dim)) {
      return false;
    }
    // A stored or missing dimension of 0 means the embedding keeps the full width.
    if (s_.dim == 0) s_.dim = s_.d;
    if (s_.dim > s_.d) {
      set_error("key qwen35.embedding.dimension " + std::to_string(s_.dim) + " exceeds the width " +
                std::to_string(s_.d));
      return false;
    }
    if (s_.heads % s_.kv_heads != 0 || s_.hv % s_.hk != 0) {
      set_error(
          "the head counts do not group (qwen35.attention.head_count by head_count_kv, "
          "qwen35.ssm.head_count by group_count)");
      return false;
    }
    std::vector<int32_t> sec;
    // The size test precedes the indexing, and the sum is taken in 64 bits so that huge counts
    // cannot wrap round to the expected value.
    if (!i32_array(f.gguf(), (a + "rope.dimension_sections").c_str(), sec) || sec.size() != 3 || sec[0] < 0 ||
        sec[1] < 0 || sec[2] < 0 || int64_t{sec[0]} + sec[1] + sec[2] != s_.rot / 2 || s_.rot % 2 != 0 ||
        s_.rot > s_.head_dim) {
      set_error(
          "key qwen35.rope.dimension_sections must hold three counts that fill half of "
          "qwen35.rope.dimension_count, an even width within the head");
      return false;
    }
    std::copy(sec.begin(), sec.end(), s_.section);
    return true;
  }

  bool read_layers() {
    ModelFile& f = lm_.file;
    std::vector<int32_t> kinds;
    // The count must match before the loop below indexes `kinds` by layer.
    if (!i32_array(f.gguf(), "qwen35.layer_kinds", kinds) || kinds.size() != s_.layers ||
        std::any_of(kinds.begin(), kinds.end(), [](int32_t k) { return k != 0 && k != 1; })) {
      set_error("key qwen35.layer_kinds must hold one kind (0 linear, 1 full attention) per layer");
      return false;
    }
    // The vocabulary size is taken from the table itself; read_tokenizer later requires the token
    // list to fit in it.
    const int64_t vocab = f.stored_dim("token_embd.weight", 1);
    const int64_t d = s_.d, ff = s_.ff, hd = s_.head_dim;
    if (vocab < 1 || vocab > (int64_t{1} << 24)) {
      set_error("missing tensor token_embd.weight or its rows are outside 1..16777216");
      return false;
    }
    if (!(token_embd_ = f.tensor("token_embd.weight", {d, vocab}, TensorUse::kMatrix)) ||
        !(output_norm_ = f.tensor("output_norm.weight", {d}, TensorUse::kElementwise))) {
      return false;
    }
    const int64_t key_dim = int64_t{s_.hk} * s_.dk, value_dim = int64_t{s_.hv} * s_.dv;
    for (uint32_t i = 0; i < s_.layers; ++i) {
      const std::string p = "blk." + std::to_string(i) + ".";
      Layer l;
      l.full = kinds[i] == 1;
      // Both helpers pass the expected shape along with the way the graphs use the tensor: `mat`
      // for factors of ggml_mul_mat, `vec` for weights added or multiplied value by value.
      auto mat = [&](const char* n, int64_t in, int64_t out) { return f.tensor(p + n, {in, out}, TensorUse::kMatrix); };
      auto vec = [&](const char* n, int64_t len) { return f.tensor(p + n, {len}, TensorUse::kElementwise); };
      if (!(l.attn_norm = vec("attn_norm.weight", d)) || !(l.ffn_norm = vec("ffn_norm.weight", d)) ||
          !(l.gate = mat("ffn_gate.weight", d, ff)) || !(l.up = mat("ffn_up.weight", d, ff)) ||
          !(l.down = mat("ffn_down.weight", ff, d))) {
        return false;
      }
      if (l.full) {
        const int64_t kvr = int64_t{s_.kv_heads} * hd, qr = int64_t{s_.heads} * hd;
        // Twice the heads' width, because `attention` takes both the query and its gate from this
        // projection.
        if (!(l.q = mat("attn_q.weight", d, 2 * qr)) || !(l.k = mat("attn_k.weight", d, kvr)) ||
            !(l.v = mat("attn_v.weight", d, kvr)) || !(l.o = mat("attn_output.weight", qr, d)) ||
            !(l.q_norm = vec("attn_q_norm.weight", hd)) || !(l.k_norm = vec("attn_k_norm.weight", hd))) {
          return false;
        }
      } else {
        const int64_t conv_dim = 2 * key_dim + value_dim;
        if (!(l.qkv = mat("ssm_in_qkv.weight", d, conv_dim)) || !(l.z = mat("ssm_in_z.weight", d, value_dim)) ||
            !(l.b = mat("ssm_in_b.weight", d, s_.hv)) || !(l.a = mat("ssm_in_a.weight", d, s_.hv)) ||
            !(l.conv = vec2("ssm_conv.weight", p, s_.conv, conv_dim)) || !(l.a_log = vec("ssm_a_log", s_.hv)) ||
            !(l.dt_bias = vec("ssm_dt_bias", s_.hv)) || !(l.norm = vec("ssm_norm.weight", s_.dv)) ||
            !(l.out = mat("ssm_out.weight", value_dim, d))) {
          return false;
        }
      }
      layers_.push_back(l);
    }
    return true;
  }

  bool read_vision() {
    ModelFile& f = vis_.file;
    if (f.architecture() != "qwen35-vision") {
      set_error("the vision projector file's architecture is '" + f.architecture() + "', not 'qwen35-vision'");
      return false;
    }
    const std::string a = "qwen35-vision.";
    if (!f.u32(a + "block_count", 1, 128, vs_.layers) || !f.u32(a + "embedding_length", 4, 16384, vs_.d) ||
        !f.u32(a + "feed_forward_length", 1, 65536, vs_.ff) || !f.u32(a + "attention.head_count", 1, 256, vs_.heads) ||
        !f.u32(a + "patch_size", 1, 64, vs_.patch) || !f.u32(a + "temporal_patch_size", 1, 8, vs_.tp) ||
        !f.u32(a + "spatial_merge_size", 1, 8, vs_.merge) || !f.u32(a + "position_grid", 1, 256, vs_.grid) ||
        !f.u32(a + "out_width", 1, 16384, vs_.out) ||
        !f.f32_or(a + "attention.layer_norm_epsilon", 1e-6f, 0.0f, 1.0f, vs_.eps)) {
      return false;
    }
    if (vs_.out != s_.d) {
      set_error("the vision projector's rows are " + std::to_string(vs_.out) + " wide, the language model's " +
                std::to_string(s_.d));
      return false;
    }
    // Heads are cut into quarters for the rotary angles, rows and columns in each half, so a
    // head's width must divide by 4.
    if (vs_.d % vs_.heads != 0 || (vs_.d / vs_.heads) % 4 != 0) {
      set_error("qwen35-vision.embedding_length does not split into heads of a multiple of 4");
      return false;
    }
    const int64_t d = vs_.d, ff = vs_.ff, k = 3 * int64_t{vs_.tp} * vs_.patch * vs_.patch;
    // `wide` is the length of a merged row, m² patches of d values. `cells` is the number of
    // learned positions, one per point of the square grid.
    const int64_t wide = d * vs_.merge * vs_.merge, cells = int64_t{vs_.grid} * vs_.grid;
    auto mat = [&](const std::string& n, int64_t in, int64_t out) {
      return f.tensor(n, {in, out}, TensorUse::kMatrix);
    };
    auto vec = [&](const std::string& n, int64_t len) { return f.tensor(n, {len}, TensorUse::kElementwise); };
    ggml_tensor* table = nullptr;
    if (!(patch_w_ = mat("v.patch_embd.weight", k, d)) || !(patch_b_ = vec("v.patch_embd.bias", d)) ||
        !(table = f.tensor("v.position_embd.weight", {d, cells}, TensorUse::kElementwise)) ||
        !(merger_norm_w_ = vec("v.merger_norm.weight", d)) || !(merger_norm_b_ = vec("v.merger_norm.bias", d)) ||
        !(merger1_w_ = mat("v.merger_fc1.weight", wide, wide)) || !(merger1_b_ = vec("v.merger_fc1.bias", wide)) ||
        !(merger2_w_ = mat("v.merger_fc2.weight", wide, vs_.out)) ||
        !(merger2_b_ = vec("v.merger_fc2.bias", vs_.out))) {
      return false;
    }
    // Copied out once at load, because vision_rows blends the positions in plain C++ for each
    // picture size instead of in the graph.
    pos_table_.resize(static_cast<size_t>(d * cells));
    ggml_backend_tensor_get(table, pos_table_.data(), 0, ggml_nbytes(table));
    for (uint32_t i = 0; i < vs_.layers; ++i) {
      const std::string p = "v.blk." + std::to_string(i) + ".";
      TowerBlock b{};
      if (!(b.ln1_w = vec(p + "ln1.weight", d)) || !(b.ln1_b = vec(p + "ln1.bias", d)) ||
          !(b.qkv_w = mat(p + "attn_qkv.weight", d, 3 * d)) || !(b.qkv_b = vec(p + "attn_qkv.bias", 3 * d)) ||
          !(b.out_w = mat(p + "attn_out.weight", d, d)) || !(b.out_b = vec(p + "attn_out.bias", d)) ||
          !(b.ln2_w = vec(p + "ln2.weight", d)) || !(b.ln2_b = vec(p + "ln2.bias", d)) ||
          !(b.up_w = mat(p + "ffn_up.weight", d, ff)) || !(b.up_b = vec(p + "ffn_up.bias", ff)) ||
          !(b.down_w = mat(p + "ffn_down.weight", ff, d)) || !(b.down_b = vec(p + "ffn_down.bias", d))) {
        return false;
      }
      vblocks_.push_back(b);
    }
    return true;
  }

  // Reads a two-dimensional tensor of the language model marked as elementwise, which neither
  // `mat` nor `vec` covers; the convolution kernels use it.
  ggml_tensor* vec2(const char* n, const std::string& p, int64_t a, int64_t b) {
    return lm_.file.tensor(p + n, {a, b}, TensorUse::kElementwise);
  }

  bool read_tokenizer() {
    ModelFile& f = lm_.file;
    const int64_t rows = token_embd_->ne[1];
    const std::vector<std::string> tokens = orvikasr::core_gguf::kv_str_array(f.gguf(), "tokenizer.ggml.tokens");
    const std::vector<std::string> merges = orvikasr::core_gguf::kv_str_array(f.gguf(), "tokenizer.ggml.merges");
    // The list may be shorter than the table, whose extra rows then have no text; a longer one
    // would give ids without a row.
    if (tokens.empty() || static_cast<int64_t>(tokens.size()) > rows) {
      set_error("key tokenizer.ggml.tokens must hold between 1 and " + std::to_string(rows) + " tokens");
      return false;
    }
    // emplace keeps the first entry, so a repeated token maps to its lowest id. Likewise a merge's
    // rank is its first place in the list.
    for (size_t i = 0; i < tokens.size(); ++i) vocab_.emplace(tokens[i], static_cast<int32_t>(i));
    for (size_t i = 0; i < merges.size(); ++i) merges_.emplace(merges[i], static_cast<int32_t>(i));
    auto id = [&](const char* key, int32_t& out) {
      uint32_t v = 0;
      // The upper bound is the last token's id, which cannot underflow since an empty list was
      // refused above.
      if (!f.u32(std::string("qwen35.") + key, 0, static_cast<uint32_t>(tokens.size() - 1), v)) return false;
      out = static_cast<int32_t>(v);
      return true;
    };
    return id("embedding_token_id", embedding_) && id("turn_start_token_id", im_start_) &&
           id("turn_end_token_id", im_end_) && id("image_token_id", image_pad_) &&
           id("vision_start_token_id", vision_start_) && id("vision_end_token_id", vision_end_);
  }

  // Holds the language model's file and backend; the tensor pointers in `layers_`, `token_embd_`
  // and `output_norm_` are borrowed from it and must not outlive it.
  Runner lm_;
  Shape s_;
  std::vector<Layer> layers_;
  ggml_tensor *token_embd_ = nullptr, *output_norm_ = nullptr;
  core_bpe::Vocab vocab_;
  core_bpe::Merges merges_;
  int32_t embedding_ = -1, im_start_ = -1, im_end_ = -1, image_pad_ = -1, vision_start_ = -1, vision_end_ = -1;
  // The tower has its own runner, with its own file, backend and thread count, so its graphs are
  // allocated apart from the language model's.
  Runner vis_;
  VisionTowerShape vs_;
  std::vector<TowerBlock> vblocks_;
  std::vector<float> pos_table_;
  ggml_tensor *patch_w_ = nullptr, *patch_b_ = nullptr, *merger_norm_w_ = nullptr, *merger_norm_b_ = nullptr;
  ggml_tensor *merger1_w_ = nullptr, *merger1_b_ = nullptr, *merger2_w_ = nullptr, *merger2_b_ = nullptr;
};

}  // namespace qwen35

// Answers a model only when both files have been read completely; otherwise the partly filled
// object is freed. Exceptions are not caught here but pass to the caller, where open_pair turns
// them into error texts.
std::unique_ptr<WemmModel> WemmModel::load(const char* model_path, const char* mmproj_path, int32_t threads) {
  if (model_path == nullptr || mmproj_path == nullptr) {
    set_error("a model path and a vision projector path are required");
    return nullptr;
  }
  auto m = std::make_unique<qwen35::Qwen35Embedder>();
  if (!m->load(model_path, mmproj_path, threads)) return nullptr;
  return m;
}

}  // namespace orvikembed
