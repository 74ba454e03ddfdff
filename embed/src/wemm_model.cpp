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
#include "ggml-cpu.h"

namespace orvikembed {

namespace {

using orvikasr::core_gguf::TensorUse;
namespace core_bpe = orvikasr::core_bpe;

// The longest prompt a call takes.
constexpr int64_t kMaxPositions = 8192;

struct Shape {
  uint32_t layers = 0, d = 0, ff = 0, heads = 0, kv_heads = 0, head_dim = 0, rot = 0;
  uint32_t conv = 0, hk = 0, hv = 0, dk = 0, dv = 0, dim = 0, context = 0;
  float eps = 1e-6f, theta = 1e7f;
  int32_t section[3] = {0, 0, 0};
};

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
  return ggml_mul(g, ggml_rms_norm(g, x, eps), ggml_scale_bias(g, w, 1.0f, 1.0f));
}

// x / sqrt(Σx² + eps) over the first dimension.
ggml_tensor* unit_rows(ggml_context* g, ggml_tensor* x, float eps) {
  ggml_tensor* n = ggml_sqrt(g, ggml_scale_bias(g, ggml_sum_rows(g, ggml_sqr(g, x)), 1.0f, eps));
  return ggml_div(g, x, n);
}

// The gated delta rule, token by token, in float32: for value head h (key
// head h / (Hv / Hk)), S ← α S; S ← S + β k (v − Sᵀk)ᵀ; o = Sᵀ q. Each
// thread takes whole heads, so the result does not depend on the count.
// Sources: q, k [dk, Hk, T], v [dv, Hv, T], α, β [Hv, T]; dst [dv, Hv, T].
void delta_rule(ggml_tensor* dst, int ith, int nth, void* /*userdata*/) {
  const ggml_tensor *q = dst->src[0], *k = dst->src[1], *v = dst->src[2], *al = dst->src[3], *be = dst->src[4];
  const int64_t dk = q->ne[0], hk = q->ne[1], dv = v->ne[0], hv = v->ne[1], t_len = v->ne[2];
  const int64_t group = hv / hk;
  std::vector<float> s(static_cast<size_t>(dk * dv)), mem(static_cast<size_t>(dv));
  for (int64_t h = ith; h < hv; h += nth) {
    std::fill(s.begin(), s.end(), 0.0f);
    const int64_t kh = h / group;
    for (int64_t t = 0; t < t_len; ++t) {
      const auto* qt = reinterpret_cast<const float*>(static_cast<const char*>(q->data) + kh * q->nb[1] + t * q->nb[2]);
      const auto* kt = reinterpret_cast<const float*>(static_cast<const char*>(k->data) + kh * k->nb[1] + t * k->nb[2]);
      const auto* vt = reinterpret_cast<const float*>(static_cast<const char*>(v->data) + h * v->nb[1] + t * v->nb[2]);
      const float alpha = *reinterpret_cast<const float*>(static_cast<const char*>(al->data) + h * al->nb[0] +
                                                          t * al->nb[1]);
      const float beta = *reinterpret_cast<const float*>(static_cast<const char*>(be->data) + h * be->nb[0] +
                                                         t * be->nb[1]);
      auto* ot = reinterpret_cast<float*>(static_cast<char*>(dst->data) + h * dst->nb[1] + t * dst->nb[2]);
      std::fill(mem.begin(), mem.end(), 0.0f);
      for (int64_t i = 0; i < dk; ++i) {
        float* row = s.data() + i * dv;
        for (int64_t j = 0; j < dv; ++j) {
          row[j] *= alpha;
          mem[static_cast<size_t>(j)] += row[j] * kt[i];
        }
      }
      for (int64_t j = 0; j < dv; ++j) mem[static_cast<size_t>(j)] = (vt[j] - mem[static_cast<size_t>(j)]) * beta;
      std::fill(ot, ot + dv, 0.0f);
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

class Qwen35Embedder final : public WemmModel {
 public:
  bool load(const char* model_path, const char* mmproj_path, int32_t threads) {
    if (!std::filesystem::is_regular_file(mmproj_path)) {
      set_error(std::string("the vision projector file is missing: ") + mmproj_path);
      return false;
    }
    if (!lm_.start(model_path, threads)) return false;
    if (threads == 0) {
      // Automatic: one thread per 8 MiB of weights up to the usual count.
      std::error_code ec;
      const auto bytes = static_cast<int64_t>(std::filesystem::file_size(model_path, ec));
      ggml_backend_cpu_set_n_threads(
          lm_.backend.get(),
          static_cast<int>(std::clamp<int64_t>(ec ? 1 : bytes / (int64_t{8} << 20) + 1, 1, resolve_threads(0))));
    }
    return read_shape() && read_layers() && read_tokenizer();
  }

  int32_t width() const override { return static_cast<int32_t>(s_.d); }
  int32_t dimension() const override { return static_cast<int32_t>(s_.dim); }

  std::vector<int32_t> text_prompt(const std::string& text) const override {
    std::vector<int32_t> ids{im_start_};
    for (const std::string& piece : core_bpe::qwen_pretokenize(line_ends("user\n" + trimmed(text)))) {
      std::string word;
      for (unsigned char c : piece) {
        core_bpe::append_utf8(word, static_cast<uint32_t>(core_bpe::byte_encoder()[c]));
      }
      core_bpe::encode_word(vocab_, merges_, word, ids);
    }
    ids.push_back(im_end_);
    ids.push_back(embedding_);
    return ids;
  }

  bool encode_text(const std::string& text, std::vector<float>& out) override {
    const std::vector<int32_t> ids = text_prompt(text);
    std::vector<float> rows;
    if (!lookup(ids, rows)) return false;
    std::vector<int32_t> pos(ids.size() * 3);
    for (size_t i = 0; i < ids.size(); ++i) pos[3 * i] = pos[3 * i + 1] = pos[3 * i + 2] = static_cast<int32_t>(i);
    return pooled(rows, pos, out);
  }

  bool hidden(const std::vector<float>& rows, const std::vector<int32_t>& positions, std::vector<float>& out) override {
    return run(rows, positions, true, out);
  }

 private:
  // The tokenizer's normaliser: a line break followed by another or by the
  // end of the text goes.
  static std::string line_ends(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '\n' && (i + 1 == s.size() || s[i + 1] == '\n')) continue;
      out += s[i];
    }
    return out;
  }

  static std::string trimmed(const std::string& s) {
    const char* ws = " \t\n\r\f\v";
    const size_t a = s.find_first_not_of(ws);
    if (a == std::string::npos) return "";
    return s.substr(a, s.find_last_not_of(ws) - a + 1);
  }

  bool pooled(const std::vector<float>& rows, const std::vector<int32_t>& pos, std::vector<float>& out) {
    std::vector<float> last;
    if (!run(rows, pos, false, last)) return false;
    double n = 0.0;
    for (float v : last) n += static_cast<double>(v) * v;
    // Unit length, then the first `dim` values at unit length again.
    double m = 0.0;
    for (uint32_t i = 0; i < s_.dim; ++i) m += static_cast<double>(last[i]) * last[i] / n;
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

  // Rotate-half on the first `rot` channels of x [hd, heads, T].
  ggml_tensor* rotary(ggml_context* g, ggml_tensor* x, ggml_tensor* cs, ggml_tensor* sn) const {
    const int64_t hd = x->ne[0], n = x->ne[1], t = x->ne[2], rot = s_.rot, half = rot / 2;
    auto part = [&](int64_t from, int64_t len) {
      return ggml_cont(g, ggml_view_3d(g, x, len, n, t, x->nb[1], x->nb[2], static_cast<size_t>(from) * x->nb[0]));
    };
    ggml_tensor* lo = part(0, half);
    ggml_tensor* hi = part(half, half);
    ggml_tensor* r = part(0, rot);
    ggml_tensor* turned = ggml_concat(g, ggml_neg(g, hi), lo, 0);
    ggml_tensor* y = ggml_add(g, ggml_mul(g, r, cs), ggml_mul(g, turned, sn));
    if (rot == hd) return y;
    return ggml_concat(g, y, part(rot, hd - rot), 0);
  }

  ggml_tensor* delta_net(ggml_context* g, ggml_tensor* u, const Layer& l) const {
    const int64_t t = u->ne[1], key_dim = int64_t{s_.hk} * s_.dk, value_dim = int64_t{s_.hv} * s_.dv;
    const int64_t conv_dim = 2 * key_dim + value_dim;
    ggml_tensor* c = ggml_mul_mat(g, l.qkv, u);  // [conv_dim, T]
    // Causal depthwise convolution: the window t − K + 1 … t, zeros before
    // the first token.
    ggml_tensor* tc = ggml_cont(g, ggml_transpose(g, c));  // [T, conv_dim]
    tc = ggml_pad_ext(g, tc, static_cast<int>(s_.conv) - 1, 0, 0, 0, 0, 0, 0, 0);
    c = ggml_silu(g, ggml_ssm_conv(g, ggml_reshape_3d(g, tc, tc->ne[0], conv_dim, 1), l.conv));  // [conv_dim, T, 1]
    auto block = [&](int64_t from, int64_t len, int64_t width) {
      return ggml_cont(g, ggml_view_3d(g, c, width, len / width, t, static_cast<size_t>(width) * sizeof(float),
                                       c->nb[1], static_cast<size_t>(from) * sizeof(float)));
    };
    ggml_tensor* q = ggml_scale(g, unit_rows(g, block(0, key_dim, s_.dk), 1e-6f),
                                1.0f / std::sqrt(static_cast<float>(s_.dk)));
    ggml_tensor* k = unit_rows(g, block(key_dim, key_dim, s_.dk), 1e-6f);
    ggml_tensor* v = block(2 * key_dim, value_dim, s_.dv);
    ggml_tensor* beta = ggml_sigmoid(g, ggml_mul_mat(g, l.b, u));  // [Hv, T]
    ggml_tensor* decay = ggml_scale(g, ggml_exp(g, l.a_log), -1.0f);
    ggml_tensor* alpha = ggml_exp(g, ggml_mul(g, ggml_softplus(g, ggml_add(g, ggml_mul_mat(g, l.a, u), l.dt_bias)), decay));
    ggml_tensor* args[] = {q, k, v, ggml_cont(g, alpha), ggml_cont(g, beta)};
    ggml_tensor* o = ggml_custom_4d(g, GGML_TYPE_F32, s_.dv, s_.hv, t, 1, args, 5, delta_rule, GGML_N_TASKS_MAX, nullptr);
    ggml_tensor* z = ggml_reshape_3d(g, ggml_mul_mat(g, l.z, u), s_.dv, s_.hv, t);
    o = ggml_mul(g, ggml_mul(g, ggml_rms_norm(g, o, s_.eps), l.norm), ggml_silu(g, z));
    return ggml_mul_mat(g, l.out, ggml_reshape_2d(g, o, value_dim, t));
  }

  ggml_tensor* attention(ggml_context* g, ggml_tensor* u, const Layer& l, ggml_tensor* cs, ggml_tensor* sn) const {
    const int64_t t = u->ne[1], hd = s_.head_dim, h = s_.heads, hkv = s_.kv_heads;
    ggml_tensor* p = ggml_mul_mat(g, l.q, u);  // per head [query | gate]
    const size_t row = static_cast<size_t>(hd) * sizeof(float);
    ggml_tensor* q = ggml_cont(g, ggml_view_3d(g, p, hd, h, t, 2 * row, p->nb[1], 0));
    ggml_tensor* gate = ggml_cont(g, ggml_view_3d(g, p, hd, h, t, 2 * row, p->nb[1], row));
    ggml_tensor* k = ggml_reshape_3d(g, ggml_mul_mat(g, l.k, u), hd, hkv, t);
    ggml_tensor* v = ggml_reshape_3d(g, ggml_mul_mat(g, l.v, u), hd, hkv, t);
    q = rotary(g, centred_norm(g, q, l.q_norm, s_.eps), cs, sn);
    k = rotary(g, centred_norm(g, k, l.k_norm, s_.eps), cs, sn);
    ggml_tensor* qp = ggml_cont(g, ggml_permute(g, q, 0, 2, 1, 3));  // [hd, T, H]
    ggml_tensor* kp = ggml_cont(g, ggml_permute(g, k, 0, 2, 1, 3));  // [hd, T, Hkv]
    ggml_tensor* scores = ggml_mul_mat(g, kp, qp);                   // [Tk, Tq, H]
    scores = ggml_soft_max(g, ggml_diag_mask_inf(g, ggml_scale(g, scores, 1.0f / std::sqrt(static_cast<float>(hd))), 0));
    ggml_tensor* vt = ggml_cont(g, ggml_permute(g, v, 1, 2, 0, 3));  // [Tk, hd, Hkv]
    ggml_tensor* a = ggml_mul_mat(g, vt, scores);                    // [hd, Tq, H]
    a = ggml_cont(g, ggml_permute(g, a, 0, 2, 1, 3));                // [hd, H, T]
    a = ggml_mul(g, a, ggml_sigmoid(g, gate));
    return ggml_mul_mat(g, l.o, ggml_reshape_2d(g, a, hd * h, t));
  }

  bool run(const std::vector<float>& rows, const std::vector<int32_t>& pos, bool all, std::vector<float>& out) {
    const int64_t d = s_.d;
    const auto t = static_cast<int64_t>(rows.size()) / d;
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
      x = ggml_add(g, x, l.full ? attention(g, u, l, cs, sn) : delta_net(g, u, l));
      u = centred_norm(g, x, l.ffn_norm, s_.eps);
      u = ggml_mul_mat(g, l.down, ggml_mul(g, ggml_silu(g, ggml_mul_mat(g, l.gate, u)), ggml_mul_mat(g, l.up, u)));
      x = ggml_add(g, x, u);
    }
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
    if (s_.dim == 0) s_.dim = s_.d;
    if (s_.dim > s_.d) {
      set_error("key qwen35.embedding.dimension " + std::to_string(s_.dim) + " exceeds the width " +
                std::to_string(s_.d));
      return false;
    }
    if (s_.heads % s_.kv_heads != 0 || s_.hv % s_.hk != 0) {
      set_error("the head counts do not group (qwen35.attention.head_count by head_count_kv, "
                "qwen35.ssm.head_count by group_count)");
      return false;
    }
    std::vector<int32_t> sec;
    if (!i32_array(f.gguf(), (a + "rope.dimension_sections").c_str(), sec) || sec.size() != 3 || sec[0] < 0 ||
        sec[1] < 0 || sec[2] < 0 || int64_t{sec[0]} + sec[1] + sec[2] != s_.rot / 2 || s_.rot % 2 != 0 ||
        s_.rot > s_.head_dim) {
      set_error("key qwen35.rope.dimension_sections must hold three counts that fill half of "
                "qwen35.rope.dimension_count, an even width within the head");
      return false;
    }
    std::copy(sec.begin(), sec.end(), s_.section);
    return true;
  }

  bool read_layers() {
    ModelFile& f = lm_.file;
    std::vector<int32_t> kinds;
    if (!i32_array(f.gguf(), "qwen35.layer_kinds", kinds) || kinds.size() != s_.layers ||
        std::any_of(kinds.begin(), kinds.end(), [](int32_t k) { return k != 0 && k != 1; })) {
      set_error("key qwen35.layer_kinds must hold one kind (0 linear, 1 full attention) per layer");
      return false;
    }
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
      auto mat = [&](const char* n, int64_t in, int64_t out) { return f.tensor(p + n, {in, out}, TensorUse::kMatrix); };
      auto vec = [&](const char* n, int64_t len) { return f.tensor(p + n, {len}, TensorUse::kElementwise); };
      if (!(l.attn_norm = vec("attn_norm.weight", d)) || !(l.ffn_norm = vec("ffn_norm.weight", d)) ||
          !(l.gate = mat("ffn_gate.weight", d, ff)) || !(l.up = mat("ffn_up.weight", d, ff)) ||
          !(l.down = mat("ffn_down.weight", ff, d))) {
        return false;
      }
      if (l.full) {
        const int64_t kvr = int64_t{s_.kv_heads} * hd, qr = int64_t{s_.heads} * hd;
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

  ggml_tensor* vec2(const char* n, const std::string& p, int64_t a, int64_t b) {
    return lm_.file.tensor(p + n, {a, b}, TensorUse::kElementwise);
  }

  bool read_tokenizer() {
    ModelFile& f = lm_.file;
    const int64_t rows = token_embd_->ne[1];
    const std::vector<std::string> tokens = orvikasr::core_gguf::kv_str_array(f.gguf(), "tokenizer.ggml.tokens");
    const std::vector<std::string> merges = orvikasr::core_gguf::kv_str_array(f.gguf(), "tokenizer.ggml.merges");
    if (tokens.empty() || static_cast<int64_t>(tokens.size()) > rows) {
      set_error("key tokenizer.ggml.tokens must hold between 1 and " + std::to_string(rows) + " tokens");
      return false;
    }
    for (size_t i = 0; i < tokens.size(); ++i) vocab_.emplace(tokens[i], static_cast<int32_t>(i));
    for (size_t i = 0; i < merges.size(); ++i) merges_.emplace(merges[i], static_cast<int32_t>(i));
    auto id = [&](const char* key, int32_t& out) {
      uint32_t v = 0;
      if (!f.u32(std::string("qwen35.") + key, 0, static_cast<uint32_t>(tokens.size() - 1), v)) return false;
      out = static_cast<int32_t>(v);
      return true;
    };
    return id("embedding_token_id", embedding_) && id("turn_start_token_id", im_start_) &&
           id("turn_end_token_id", im_end_);
  }

  Runner lm_;
  Shape s_;
  std::vector<Layer> layers_;
  ggml_tensor *token_embd_ = nullptr, *output_norm_ = nullptr;
  core_bpe::Vocab vocab_;
  core_bpe::Merges merges_;
  int32_t embedding_ = -1, im_start_ = -1, im_end_ = -1;
};

}  // namespace

std::unique_ptr<WemmModel> WemmModel::load(const char* model_path, const char* mmproj_path, int32_t threads) {
  if (model_path == nullptr || mmproj_path == nullptr) {
    set_error("a model path and a vision projector path are required");
    return nullptr;
  }
  auto m = std::make_unique<Qwen35Embedder>();
  if (!m->load(model_path, mmproj_path, threads)) return nullptr;
  return m;
}

}  // namespace orvikembed
