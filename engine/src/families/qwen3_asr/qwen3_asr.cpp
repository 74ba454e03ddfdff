// Qwen3-ASR model loading and release. The audio steps live in
// qwen3_asr_audio.cpp, the tokenizer and decoder steps in qwen3_asr_llm.cpp.
#include "qwen3_asr.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <initializer_list>

#include "core/core_gpu_backend.h"
#include "core/gguf_loader.h"
#include "core/imatrix.h"
#include "core/orvikasr_env.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "gguf.h"
#include "orvik_audio/src/audio_tower.h"
#include "qwen3_asr_impl.h"

using namespace qwen3_asr_impl;

namespace {

struct SpecialToken {
  int32_t id;
  const char* text;
};
constexpr SpecialToken kForcedSpecials[17] = {
    {151643, "<|endoftext|>"},      {151644, "<|im_start|>"},     {151645, "<|im_end|>"},
    {151646, "<|object_ref_start|>"}, {151647, "<|object_ref_end|>"}, {151648, "<|box_start|>"},
    {151649, "<|box_end|>"},        {151650, "<|quad_start|>"},   {151651, "<|quad_end|>"},
    {151652, "<|vision_start|>"},   {151653, "<|vision_end|>"},   {151654, "<|vision_pad|>"},
    {151655, "<|image_pad|>"},      {151656, "<|video_pad|>"},    {151669, "<|audio_start|>"},
    {151670, "<|audio_end|>"},      {151676, "<|audio_pad|>"},
};

std::string shape_text(const int64_t* ne) {
  char buf[96];
  std::snprintf(buf, sizeof(buf), "[%lld, %lld, %lld, %lld]", static_cast<long long>(ne[0]),
                static_cast<long long>(ne[1]), static_cast<long long>(ne[2]), static_cast<long long>(ne[3]));
  return buf;
}

bool check_shape(const ggml_tensor* t, std::initializer_list<int64_t> ne) {
  int64_t want[GGML_MAX_DIMS] = {1, 1, 1, 1};
  int n = 0;
  for (int64_t v : ne) want[n++] = v;
  bool ok = true;
  for (int i = 0; i < GGML_MAX_DIMS; ++i) ok = ok && t->ne[i] == want[i];
  if (!ok) {
    std::fprintf(stderr, "qwen3_asr: tensor '%s' has shape %s but %s was expected\n", ggml_get_name(t),
                 shape_text(t->ne).c_str(), shape_text(want).c_str());
  }
  return ok;
}

int64_t conv_out_len(int64_t in, int64_t kernel) { return (in + 2 - kernel) / 2 + 1; }

// The dimensions every graph of the family relies on; a file that breaks
// them is refused at load instead of aborting inside ggml later.
bool check_model(const qwen3_asr_context& c) {
  bool ok = true;
  const int64_t C = c.a_conv_ch;
  const int64_t d = c.a_d_model;
  if (c.a_n_heads == 0 || static_cast<int64_t>(c.a_n_heads) * c.a_head_dim != d) {
    std::fprintf(stderr, "qwen3_asr: audio n_heads %u x head_dim %u does not give d_model %u\n", c.a_n_heads,
                 c.a_head_dim, c.a_d_model);
    return false;
  }
  if (c.l_n_heads == 0 || c.l_n_kv_heads == 0 || c.l_head_dim == 0 || c.l_n_heads % c.l_n_kv_heads != 0) {
    std::fprintf(stderr, "qwen3_asr: llm n_heads %u is not a multiple of n_kv_heads %u\n", c.l_n_heads,
                 c.l_n_kv_heads);
    return false;
  }
  if (c.n_mels == 0 || c.n_fft == 0 || c.hop_length == 0) {
    std::fprintf(stderr, "qwen3_asr: n_mels, n_fft and hop_length must not be 0\n");
    return false;
  }
  if (own_chunk_tokens(c) > static_cast<int64_t>(c.a_max_source_pos)) {
    std::fprintf(stderr, "qwen3_asr: %lld tokens per chunk exceed the %u audio position rows\n",
                 static_cast<long long>(own_chunk_tokens(c)), c.a_max_source_pos);
    return false;
  }
  ok = check_shape(c.conv1_w, {c.conv1_w->ne[0], c.conv1_w->ne[1], 1, C}) && ok;
  ok = check_shape(c.conv2_w, {c.conv2_w->ne[0], c.conv2_w->ne[1], C, C}) && ok;
  ok = check_shape(c.conv3_w, {c.conv3_w->ne[0], c.conv3_w->ne[1], C, C}) && ok;
  ok = check_shape(c.conv1_b, {C}) && check_shape(c.conv2_b, {C}) && check_shape(c.conv3_b, {C}) && ok;
  if (!ok) return false;
  int64_t t = own_chunk(c);
  int64_t f = c.n_mels;
  for (const ggml_tensor* w : {c.conv1_w, c.conv2_w, c.conv3_w}) {
    t = conv_out_len(t, w->ne[0]);
    f = conv_out_len(f, w->ne[1]);
  }
  if (t != own_chunk_tokens(c) || f < 1) {
    std::fprintf(stderr, "qwen3_asr: the audio convolutions give %lld x %lld cells per chunk, expected %lld frames\n",
                 static_cast<long long>(t), static_cast<long long>(f), static_cast<long long>(own_chunk_tokens(c)));
    return false;
  }
  ok = check_shape(c.conv_out_w, {C * f, d}) && ok;
  if (c.conv_out_b != nullptr) ok = check_shape(c.conv_out_b, {d}) && ok;
  for (const AudioLayer& l : c.audio_layers) {
    const int64_t ff = l.t[kUpW]->ne[1];
    for (int s : {kANormW, kANormB, kQB, kKB, kVB, kOutB, kFNormW, kFNormB, kDownB}) {
      ok = check_shape(l.t[s], {d}) && ok;
    }
    for (int s : {kQW, kKW, kVW, kOutW}) ok = check_shape(l.t[s], {d, d}) && ok;
    ok = check_shape(l.t[kUpW], {d, ff}) && check_shape(l.t[kUpB], {ff}) && ok;
    ok = check_shape(l.t[kDownW], {ff, d}) && ok;
  }
  const int64_t P = c.proj1_w->ne[1];
  const int64_t out_dim = c.proj2_w->ne[1];
  ok = check_shape(c.ln_post_w, {d}) && check_shape(c.ln_post_b, {d}) && ok;
  ok = check_shape(c.proj1_w, {d, P}) && check_shape(c.proj1_b, {P}) && ok;
  ok = check_shape(c.proj2_w, {P, out_dim}) && check_shape(c.proj2_b, {out_dim}) && ok;
  const int64_t n_freq = c.n_fft / 2 + 1;
  if (c.mel_filters != nullptr && ggml_nelements(c.mel_filters) != n_freq * c.n_mels) {
    std::fprintf(stderr, "qwen3_asr: audio.mel_filters holds %lld values, expected %lld x %u\n",
                 static_cast<long long>(ggml_nelements(c.mel_filters)), static_cast<long long>(n_freq), c.n_mels);
    ok = false;
  }
  if (c.mel_window != nullptr && ggml_nelements(c.mel_window) != static_cast<int64_t>(c.n_fft)) {
    std::fprintf(stderr, "qwen3_asr: audio.mel_window holds %lld values, expected %u\n",
                 static_cast<long long>(ggml_nelements(c.mel_window)), c.n_fft);
    ok = false;
  }

  const int64_t D = c.l_d_model;
  const int64_t hd = c.l_head_dim;
  const int64_t q_rows = c.l_n_heads * hd;
  const int64_t kv_rows = c.l_n_kv_heads * hd;
  ok = check_shape(c.token_embd, {D, c.token_embd->ne[1]}) && ok;
  ok = check_shape(c.output_norm, {D}) && ok;
  ok = check_shape(c.output, {D, c.output->ne[1]}) && ok;
  for (const LlmLayer& l : c.layers) {
    const int64_t ff = l.gate->ne[1];
    ok = check_shape(l.attn_norm, {D}) && check_shape(l.ffn_norm, {D}) && ok;
    ok = check_shape(l.q, {D, q_rows}) && check_shape(l.k, {D, kv_rows}) && check_shape(l.v, {D, kv_rows}) && ok;
    ok = check_shape(l.out, {q_rows, D}) && ok;
    if (l.q_norm != nullptr) ok = check_shape(l.q_norm, {hd}) && ok;
    if (l.k_norm != nullptr) ok = check_shape(l.k_norm, {hd}) && ok;
    ok = check_shape(l.gate, {D, ff}) && check_shape(l.up, {D, ff}) && check_shape(l.down, {ff, D}) && ok;
  }
  if (c.raon) {
    const int64_t A = c.adaptor_fc1->ne[1];
    ok = check_shape(c.adaptor_fc1, {out_dim, A}) && check_shape(c.adaptor_fc2, {A, D}) &&
         check_shape(c.adaptor_norm, {D}) && ok;
  } else if (out_dim != D) {
    // The dispatcher splices encoder rows over decoder embedding rows.
    std::fprintf(stderr, "qwen3_asr: audio output width %lld differs from the decoder width %lld\n",
                 static_cast<long long>(out_dim), static_cast<long long>(D));
    ok = false;
  }
  return ok;
}

void build_pos_table(qwen3_asr_context& c) {
  const uint32_t d = c.a_d_model;
  c.pos_table.assign(static_cast<size_t>(c.a_max_source_pos) * d, 0.0f);
  if (d < 2) return;
  const uint32_t half = d / 2;
  const double step = half > 1 ? -std::log(10000.0) / static_cast<double>(half - 1) : 0.0;
  for (uint32_t p = 0; p < c.a_max_source_pos; ++p) {
    float* row = c.pos_table.data() + static_cast<size_t>(p) * d;
    for (uint32_t i = 0; i < half; ++i) {
      const double a = p * std::exp(step * i);
      row[i] = static_cast<float>(std::sin(a));
      row[half + i] = static_cast<float>(std::cos(a));
    }
  }
}

void load_tokenizer(qwen3_asr_context& c, const gguf_context* g) {
  c.vocab = core_gguf::kv_str_array(g, "tokenizer.ggml.tokens");
  c.token_to_id.reserve(c.vocab.size() + 32);
  for (size_t i = 0; i < c.vocab.size(); ++i) c.token_to_id[c.vocab[i]] = static_cast<int32_t>(i);
  for (const SpecialToken& s : kForcedSpecials) {
    if (s.id < 0 || static_cast<size_t>(s.id) >= c.vocab.size()) continue;
    auto it = c.token_to_id.find(c.vocab[static_cast<size_t>(s.id)]);
    if (it != c.token_to_id.end() && it->second == s.id) c.token_to_id.erase(it);
    c.vocab[static_cast<size_t>(s.id)] = s.text;
    c.token_to_id[s.text] = s.id;
  }
  const std::vector<std::string> merges = core_gguf::kv_str_array(g, "tokenizer.ggml.merges");
  c.merges.reserve(merges.size());
  for (size_t i = 0; i < merges.size(); ++i) c.merges[merges[i]] = static_cast<int32_t>(i);
}

// Fused QKV needs one tensor shape for every layer: the fused tensors are
// made from layer 0's sizes, so a layer that differs would be read wrongly.
void fuse_qkv(qwen3_asr_context& c) {
  if (c.layers.empty()) return;
  const LlmLayer& l0 = c.layers[0];
  if (l0.q == nullptr || l0.k == nullptr || l0.v == nullptr) return;
  const ggml_type type = l0.q->type;
  const int64_t row = l0.q->ne[0];
  const int64_t q_rows = l0.q->ne[1];
  const int64_t k_rows = l0.k->ne[1];
  for (const LlmLayer& l : c.layers) {
    for (const ggml_tensor* t : {l.q, l.k, l.v}) {
      if (t == nullptr || t->type != type || t->ne[0] != row || t->ne[2] != 1 || t->ne[3] != 1 ||
          !ggml_is_contiguous(t)) {
        return;
      }
    }
    if (l.q->ne[1] != q_rows || l.k->ne[1] != k_rows || l.v->ne[1] != k_rows) return;
  }
  ggml_init_params ip{};
  ip.mem_size = ggml_tensor_overhead() * c.layers.size() + 256;
  ip.no_alloc = true;
  c.fused_ctx = ggml_init(ip);
  if (c.fused_ctx == nullptr) return;
  std::vector<ggml_tensor*> fused;
  for (size_t i = 0; i < c.layers.size(); ++i) {
    ggml_tensor* t = ggml_new_tensor_2d(c.fused_ctx, type, row, q_rows + 2 * k_rows);
    const std::string name = core_gguf::format_layer_name("blk.%d.attn_qkv_fused.weight", static_cast<int32_t>(i));
    ggml_set_name(t, name.c_str());
    fused.push_back(t);
  }
  c.fused_buf = ggml_backend_alloc_ctx_tensors_from_buft(c.fused_ctx, ggml_backend_get_default_buffer_type(c.backend));
  if (c.fused_buf == nullptr) {
    ggml_free(c.fused_ctx);
    c.fused_ctx = nullptr;
    return;
  }
  ggml_backend_buffer_set_usage(c.fused_buf, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < c.layers.size(); ++i) {
    LlmLayer& l = c.layers[i];
    size_t offset = 0;
    for (ggml_tensor* src : {l.q, l.k, l.v}) {
      bytes.resize(ggml_nbytes(src));
      ggml_backend_tensor_get(src, bytes.data(), 0, bytes.size());
      ggml_backend_tensor_set(fused[i], bytes.data(), offset, bytes.size());
      offset += bytes.size();
    }
    l.qkv = fused[i];
  }
  if (c.params.verbosity >= 1) {
    std::fprintf(stderr, "qwen3_asr: fused QKV for %zu LLM layers (%d+%d+%d→%d, type=%s)\n", c.layers.size(),
                 static_cast<int>(q_rows), static_cast<int>(k_rows), static_cast<int>(k_rows),
                 static_cast<int>(q_rows + 2 * k_rows), ggml_type_name(type));
  }
}

}  // namespace

extern "C" qwen3_asr_context_params qwen3_asr_context_default_params(void) {
  qwen3_asr_context_params p;
  p.n_threads = 4;
  p.verbosity = 1;
  p.use_gpu = true;
  p.flash_attn = true;
  return p;
}

extern "C" void qwen3_asr_free(qwen3_asr_context* ctx) {
  if (ctx == nullptr) return;
  orvik_audio_free(ctx->tower);
  if (ctx->sched != nullptr) ggml_backend_sched_free(ctx->sched);
  if (ctx->fused_buf != nullptr) ggml_backend_buffer_free(ctx->fused_buf);
  if (ctx->fused_ctx != nullptr) ggml_free(ctx->fused_ctx);
  free_kv(*ctx);
  core_gguf::free_weights(ctx->wl);
  if (ctx->backend_cpu != nullptr) ggml_backend_free(ctx->backend_cpu);
  if (ctx->backend != nullptr) ggml_backend_free(ctx->backend);
  delete ctx;
}

extern "C" qwen3_asr_context* qwen3_asr_init_from_file(const char* path, qwen3_asr_context_params params) {
  if (path == nullptr) return nullptr;
  auto* c = new qwen3_asr_context();
  c->params = params;
  c->n_threads = params.n_threads >= 1 ? params.n_threads : 4;
  c->path = path;

  c->backend = params.use_gpu ? orvikasr_init_gpu_backend() : ggml_backend_cpu_init();
  if (c->backend == nullptr) c->backend = ggml_backend_cpu_init();
  c->backend_cpu = ggml_backend_cpu_init();
  if (c->backend == nullptr || c->backend_cpu == nullptr) {
    std::fprintf(stderr, "qwen3_asr: cannot create a compute backend\n");
    qwen3_asr_free(c);
    return nullptr;
  }
  ggml_backend_cpu_set_n_threads(c->backend_cpu, c->n_threads);
  if (ggml_backend_is_cpu(c->backend)) ggml_backend_cpu_set_n_threads(c->backend, c->n_threads);
  // A second CPU backend beside a CPU main backend adds nothing: everything
  // runs on the main one.
  const bool split_backends = !ggml_backend_is_cpu(c->backend);

  gguf_context* g = core_gguf::open_metadata(path);
  if (g == nullptr) {
    qwen3_asr_free(c);
    return nullptr;
  }
  auto u32 = [&](const char* key, uint32_t def) { return core_gguf::kv_u32(g, key, def); };
  auto f32 = [&](const char* key, float def) { return core_gguf::kv_f32(g, key, def); };
  c->sample_rate = u32("qwen3asr.sample_rate", c->sample_rate);
  c->n_mels = u32("qwen3asr.n_mels", c->n_mels);
  c->n_fft = u32("qwen3asr.n_fft", c->n_fft);
  c->win_length = u32("qwen3asr.win_length", c->win_length);
  c->hop_length = u32("qwen3asr.hop_length", c->hop_length);
  c->a_n_layers = u32("qwen3asr.audio.n_layers", c->a_n_layers);
  c->a_d_model = u32("qwen3asr.audio.d_model", c->a_d_model);
  c->a_n_heads = u32("qwen3asr.audio.n_heads", c->a_n_heads);
  c->a_head_dim = u32("qwen3asr.audio.head_dim", c->a_head_dim);
  c->a_ff_dim = u32("qwen3asr.audio.ff_dim", c->a_ff_dim);
  c->a_conv_ch = u32("qwen3asr.audio.conv_channels", c->a_conv_ch);
  c->a_proj_dim = u32("qwen3asr.audio.proj_dim", c->a_proj_dim);
  c->a_max_source_pos = u32("qwen3asr.audio.max_source_pos", c->a_max_source_pos);
  c->l_n_layers = u32("qwen3asr.llm.n_layers", c->l_n_layers);
  c->l_d_model = u32("qwen3asr.llm.d_model", c->l_d_model);
  c->l_n_heads = u32("qwen3asr.llm.n_heads", c->l_n_heads);
  c->l_n_kv_heads = u32("qwen3asr.llm.n_kv_heads", c->l_n_kv_heads);
  c->l_head_dim = u32("qwen3asr.llm.head_dim", c->l_head_dim);
  c->l_ff_dim = u32("qwen3asr.llm.ff_dim", c->l_ff_dim);
  c->rope_theta = f32("qwen3asr.llm.rope_theta", c->rope_theta);
  c->rms_norm_eps = f32("qwen3asr.llm.rms_norm_eps", c->rms_norm_eps);
  c->vocab_size = u32("qwen3asr.llm.vocab_size", c->vocab_size);
  c->max_pos = u32("qwen3asr.llm.max_pos", c->max_pos);
  c->audio_start_id = u32("qwen3asr.audio_start_token_id", c->audio_start_id);
  c->audio_end_id = u32("qwen3asr.audio_end_token_id", c->audio_end_id);
  c->audio_pad_id = u32("qwen3asr.audio_pad_token_id", c->audio_pad_id);
  c->eos_id = u32("qwen3asr.eos_token_id", c->eos_id);
  c->pad_id = u32("qwen3asr.pad_token_id", c->pad_id);
  c->raon = core_gguf::kv_str(g, "qwen3asr.variant", "") == "raon-speech";
  c->adaptor_norm_eps = f32("qwen3asr.adaptor.norm_eps", c->adaptor_norm_eps);
  c->raon_chunk_samples = u32("qwen3asr.raon.chunk_samples", c->raon_chunk_samples);
  c->raon_samples_per_frame = u32("qwen3asr.raon.samples_per_frame", c->raon_samples_per_frame);
  c->raon_audio_output_pad_id = u32("qwen3asr.raon.audio_output_pad_id", c->raon_audio_output_pad_id);
  load_tokenizer(*c, g);
  core_gguf::free_metadata(g);

  const char* gpu_env = std::getenv("ORVIKASR_N_GPU_LAYERS");
  int32_t n_gpu = gpu_env != nullptr ? static_cast<int32_t>(orvikasr_env::leading_int(gpu_env)) : -1;
  bool loaded = false;
  if (split_backends && n_gpu >= 0 && n_gpu < static_cast<int32_t>(c->l_n_layers)) {
    loaded = core_gguf::load_weights_split(path, c->backend, c->backend_cpu, core_gguf::is_gpu_tensor_blk, &n_gpu,
                                           kTag, c->wl);
    if (loaded) {
      std::fprintf(stderr, "qwen3_asr: layer offload: gpu=[0,%d), cpu=[%d,%d) (ORVIKASR_N_GPU_LAYERS=%d)\n", n_gpu,
                   n_gpu, static_cast<int>(c->l_n_layers), n_gpu);
    }
  } else {
    loaded = core_gguf::load_weights(path, c->backend, kTag, c->wl);
  }
  if (!loaded) {
    qwen3_asr_free(c);
    return nullptr;
  }

  const auto& tensors = c->wl.tensors;
  bool missing = false;
  auto req = [&](const std::string& name) {
    ggml_tensor* t = core_gguf::require(tensors, name.c_str(), kTag);
    missing = missing || t == nullptr;
    return t;
  };
  c->conv1_w = req("audio.conv.1.weight");
  c->conv1_b = req("audio.conv.1.bias");
  c->conv2_w = req("audio.conv.2.weight");
  c->conv2_b = req("audio.conv.2.bias");
  c->conv3_w = req("audio.conv.3.weight");
  c->conv3_b = req("audio.conv.3.bias");
  c->conv_out_w = req("audio.conv_out.weight");
  c->conv_out_b = core_gguf::try_get(tensors, "audio.conv_out.bias");
  c->ln_post_w = req("audio.ln_post.weight");
  c->ln_post_b = req("audio.ln_post.bias");
  c->proj1_w = req("audio.proj1.weight");
  c->proj1_b = req("audio.proj1.bias");
  c->proj2_w = req("audio.proj2.weight");
  c->proj2_b = req("audio.proj2.bias");
  c->mel_filters = core_gguf::try_get(tensors, "audio.mel_filters");
  c->mel_window = core_gguf::try_get(tensors, "audio.mel_window");
  c->audio_layers.resize(c->a_n_layers);
  for (uint32_t i = 0; i < c->a_n_layers; ++i) {
    for (int s = 0; s < 16; ++s) {
      char name[128];
      std::snprintf(name, sizeof(name), "audio.blk.%u.%s", i, kAudioSuffixes[s]);
      c->audio_layers[i].t[s] = req(name);
    }
  }
  c->token_embd = req("token_embd.weight");
  c->output_norm = req("output_norm.weight");
  c->output = req("output.weight");
  c->n_vocab = c->output != nullptr ? static_cast<int32_t>(c->output->ne[1]) : 0;
  if (c->raon) {
    c->adaptor_fc1 = req("adaptor.fc1.weight");
    c->adaptor_fc2 = req("adaptor.fc2.weight");
    c->adaptor_norm = req("adaptor.norm.weight");
  }
  if (c->n_vocab == 0) c->n_vocab = static_cast<int32_t>(c->vocab_size);
  c->layers.resize(c->l_n_layers);
  for (uint32_t i = 0; i < c->l_n_layers; ++i) {
    LlmLayer& l = c->layers[i];
    auto name = [&](const char* suffix) {
      char buf[128];
      std::snprintf(buf, sizeof(buf), "blk.%u.%s", i, suffix);
      return std::string(buf);
    };
    l.attn_norm = req(name("attn_norm.weight"));
    l.q = req(name("attn_q.weight"));
    l.k = req(name("attn_k.weight"));
    l.v = req(name("attn_v.weight"));
    l.out = req(name("attn_output.weight"));
    // Q/K norms are reported when absent but not required: that layer's
    // step skips them.
    l.q_norm = core_gguf::require(tensors, name("attn_q_norm.weight").c_str(), kTag);
    l.k_norm = core_gguf::require(tensors, name("attn_k_norm.weight").c_str(), kTag);
    l.ffn_norm = req(name("ffn_norm.weight"));
    l.gate = req(name("ffn_gate.weight"));
    l.up = req(name("ffn_up.weight"));
    l.down = req(name("ffn_down.weight"));
  }
  if (missing || !check_model(*c)) {
    qwen3_asr_free(c);
    return nullptr;
  }

  build_pos_table(*c);
  if (orvikasr_env::truth(std::getenv("ORVIKASR_QWEN3_ASR_FUSED_QKV"), orvikasr_env::Rule::kOnUnlessLeadingIntZero)) {
    fuse_qkv(*c);
  }

  ggml_backend_t backends[2] = {c->backend, c->backend_cpu};
  c->sched = ggml_backend_sched_new(backends, nullptr, split_backends ? 2 : 1, kGraphNodes, false, false);
  if (c->sched == nullptr) {
    std::fprintf(stderr, "qwen3_asr: cannot create the backend scheduler\n");
    qwen3_asr_free(c);
    return nullptr;
  }
  orvikasr_imatrix_install(c->sched);
  const size_t meta = ggml_tensor_overhead() * kGraphNodes + ggml_graph_overhead_custom(kGraphNodes, false);
  c->compute_meta.resize(meta);
  c->encoder_meta.resize(meta);
  if (params.verbosity >= 1) {
    std::fprintf(stderr, "qwen3_asr: loaded %s  (audio %u layers, llm %u layers, vocab %u)\n", path, c->a_n_layers,
                 c->l_n_layers, static_cast<unsigned>(c->vocab.size()));
  }
  return c;
}

extern "C" int qwen3_asr_is_raon_speech(const qwen3_asr_context* ctx) { return ctx != nullptr && ctx->raon ? 1 : 0; }

bool qwen3_asr_detail::has_fused_qkv(const qwen3_asr_context* ctx) {
  return ctx != nullptr && !ctx->layers.empty() && ctx->layers[0].qkv != nullptr;
}
