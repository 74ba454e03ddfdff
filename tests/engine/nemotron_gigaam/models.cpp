/*
 * Builds GGUF models in memory for three speech architectures, filled with generated weights
 * instead of trained ones, and opens them through each runtime's C API. A model builder writes the
 * hyperparameters first and then tensors whose shapes come from the same options, so the two
 * agree. The chain builders start from such a model and plant hand-made weights over part of it,
 * which makes the decoded token sequence predictable. The open functions write a finished model to
 * the given path and load it from there.
 */
#include "models.hpp"

#include "engine/kit/block_writers.hpp"
#include "engine/kit/transducer_chain.hpp"

#include <cmath>
#include <map>
#include <random>

namespace nemo_giga_test {

using orvikasr_testkit::GgufModel;

namespace {

using orvikasr_testkit::identity;

// Divides by n - 1, so both end samples come out near 0 and the peak lies in the middle; n must be
// at least 2. With n = 400 the two largest values are at 199 and 200.
std::vector<float> hann(uint32_t n) {
  std::vector<float> w(n);
  for (uint32_t i = 0; i < n; ++i) w[i] = 0.5f - 0.5f * std::cos(6.2831853f * static_cast<float>(i) / (n - 1));
  return w;
}

// Adds the weights of one encoder block under the prefix p. Shapes give the row length first, so
// {d, ff} is ff rows of d values. Tensors written in mt have rows of d or ff values, and with a
// block-quantised mt both must therefore be multiples of its block size. Norms, biases and the
// depthwise kernel stay in F32 whatever mt is.
void add_layer(GgufModel& m, const std::string& p, int64_t d, int64_t ff, int64_t K, uint32_t l, bool rel_pos,
               bool conv_ln, ggml_type mt) {
  // Seeding by layer number alone gives all five norms of a block the same weights, while
  // different layers differ. The range 0.8 to 1.2 keeps the scales near 1 without being exactly 1,
  // so a norm whose weight is skipped changes the result.
  auto norm = [&](const std::string& n) {
    m.add_tensor(p + n + ".weight", {d}, GGML_TYPE_F32, uniform(d, 0.8f, 1.2f, 100 + l));
    m.add_tensor(p + n + ".bias", {d}, GGML_TYPE_F32, 0.1f);
  };
  for (const char* n : {"norm_ff1", "norm_attn", "norm_conv", "norm_ff2", "norm_out"}) norm(n);
  for (const char* f : {"ff1", "ff2"}) {
    m.add_tensor(p + f + ".linear1.weight", {d, ff}, mt, 0.3f);
    m.add_tensor(p + f + ".linear1.bias", {ff}, GGML_TYPE_F32, 0.1f);
    m.add_tensor(p + f + ".linear2.weight", {ff, d}, mt, 0.3f);
    m.add_tensor(p + f + ".linear2.bias", {d}, GGML_TYPE_F32, 0.1f);
  }
  for (const char* a : {"q", "k", "v", "out"}) {
    m.add_tensor(p + "attn." + a + ".weight", {d, d}, mt, 0.4f);
    m.add_tensor(p + "attn." + a + ".bias", {d}, GGML_TYPE_F32, 0.1f);
  }
  // The positional projection and its two biases exist just for relative attention; a model built
  // with rel_pos false has no such tensors.
  if (rel_pos) {
    m.add_tensor(p + "attn.pos.weight", {d, d}, mt, 0.4f);
    m.add_tensor(p + "attn.pos_bias_u", {d}, GGML_TYPE_F32, 0.2f);
    m.add_tensor(p + "attn.pos_bias_v", {d}, GGML_TYPE_F32, 0.2f);
  }
  // Gives 2 * d outputs while the second pointwise layer takes d inputs, because the gated unit
  // between them halves the channels.
  m.add_tensor(p + "conv.pw1.weight", {d, 2 * d}, mt, 0.3f);
  m.add_tensor(p + "conv.pw1.bias", {2 * d}, GGML_TYPE_F32, 0.1f);
  // Depthwise shape: one kernel of K taps for each of the d channels. Rows are K long rather than
  // d, which is why mt is not used here.
  m.add_tensor(p + "conv.dw.weight", {K, 1, d}, GGML_TYPE_F32, 0.5f);
  m.add_tensor(p + "conv.dw.bias", {d}, GGML_TYPE_F32, 0.1f);
  if (conv_ln) {
    m.add_tensor(p + "conv.ln.weight", {d}, GGML_TYPE_F32, uniform(d, 0.8f, 1.2f, 400 + l));
    m.add_tensor(p + "conv.ln.bias", {d}, GGML_TYPE_F32, 0.1f);
  }
  m.add_tensor(p + "conv.pw2.weight", {d, d}, mt, 0.3f);
  m.add_tensor(p + "conv.pw2.bias", {d}, GGML_TYPE_F32, 0.1f);
}

// Adds the prediction network and the joint. V counts the blank as well, so callers pass the
// vocabulary size plus one, and both the embedding and the output layer get a row for it.
void add_transducer(GgufModel& m, int64_t d, int64_t H, int64_t J, int64_t V, uint32_t layers) {
  m.add_tensor("decoder.embed.weight", {H, V}, GGML_TYPE_F32, 1.0f);
  for (uint32_t l = 0; l < layers; ++l) {
    const std::string p = "decoder.lstm." + std::to_string(l) + ".";
    // The 4 * H rows hold the four LSTM gates stacked together. Input width equals H in every
    // layer, since the embedding is H wide too and layers can be stacked without a projection.
    m.add_tensor(p + "w_ih", {H, 4 * H}, GGML_TYPE_F32, 0.5f);
    m.add_tensor(p + "w_hh", {H, 4 * H}, GGML_TYPE_F32, 0.5f);
    m.add_tensor(p + "b_ih", {4 * H}, GGML_TYPE_F32, 0.2f);
    m.add_tensor(p + "b_hh", {4 * H}, GGML_TYPE_F32, 0.2f);
  }
  m.add_tensor("joint.enc.weight", {d, J}, GGML_TYPE_F32, 0.5f);
  m.add_tensor("joint.enc.bias", {J}, GGML_TYPE_F32, 0.2f);
  m.add_tensor("joint.pred.weight", {H, J}, GGML_TYPE_F32, 0.5f);
  m.add_tensor("joint.pred.bias", {J}, GGML_TYPE_F32, 0.2f);
  m.add_tensor("joint.out.weight", {J, V}, GGML_TYPE_F32, 1.0f);
  m.add_tensor("joint.out.bias", {V}, GGML_TYPE_F32, 0.2f);
}

}  // namespace

// Creates its own generator, so a tensor's values depend on the arguments alone and not on the
// order in which tensors are added or on a model's seed. The standard leaves the distribution's
// algorithm open, so exact values may differ between standard libraries.
std::vector<float> uniform(size_t n, float lo, float hi, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

// amp is the standard deviation, not a limit: single samples can exceed it.
std::vector<float> noise(size_t n, uint32_t seed, float amp) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, amp);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

GgufModel nemotron_model(const NemotronOptions& o) {
  GgufModel m("nemotron", o.seed);
  const int64_t d = o.d_model, C = o.channels;
  // Blank takes the id just after the last vocabulary entry. With 4 pieces blank is 4 and the
  // transducer gets 5 classes, while the vocab_size key stays at 4.
  const int64_t blank = static_cast<int64_t>(o.vocab.size());
  m.set_u32("nemotron.n_mels", o.n_mels)
      .set_u32("nemotron.d_model", o.d_model)
      .set_u32("nemotron.n_layers", o.n_layers)
      .set_u32("nemotron.n_heads", o.n_heads)
      .set_u32("nemotron.head_dim", o.head_dim)
      .set_u32("nemotron.ff_dim", o.ff)
      .set_u32("nemotron.subsampling_channels", o.channels)
      .set_u32("nemotron.conv_kernel", o.kernel)
      .set_u32("nemotron.pred_hidden", o.pred_hidden)
      .set_u32("nemotron.pred_layers", o.pred_layers)
      .set_u32("nemotron.joint_hidden", o.joint_hidden)
      .set_u32("nemotron.vocab_size", static_cast<uint32_t>(blank))
      .set_u32("nemotron.blank_id", static_cast<uint32_t>(blank))
      .set_u32("nemotron.num_prompts", o.num_prompts)
      .set_u32("nemotron.prompt_kernel_mid", o.prompt_mid)
      .set_str_array("tokenizer.ggml.tokens", o.vocab);
  // A real FFT of 512 points has 257 distinct bins, which is the row length of the filterbank.
  const int64_t n_freq = 512 / 2 + 1;
  m.add_tensor("preprocessor.fb", {n_freq, o.n_mels}, GGML_TYPE_F32, uniform(n_freq * o.n_mels, 0.0f, 0.05f, 11));
  m.add_tensor("preprocessor.window", {400}, GGML_TYPE_F32, hann(400));
  // Follows the frequency axis through three halvings that each yield F / 2 + 1: 80 mels become
  // 41, 21 and then 11. The stem's projection is sized from this, so the rule must match the
  // padding the runtime uses.
  int64_t F = o.n_mels;
  for (int i = 0; i < 3; ++i) F = F / 2 + 1;
  // A projection whose rows hold no whole 8-bit blocks stays in floats.
  const bool whole_blocks = (C * F) % ggml_blck_size(o.matrix_type) == 0;
  // The projection has rows of C * F values. With C = 8 and F = 11 that is 88, no multiple of 32,
  // so a type with 32-value blocks falls back to F32. Float types have a block size of 1 and pass
  // unchanged.
  orvikasr_testkit::fastconformer_stem(m, C, F, d, whole_blocks ? o.matrix_type : GGML_TYPE_F32);
  for (uint32_t l = 0; l < o.n_layers; ++l) {
    add_layer(m, "encoder.layers." + std::to_string(l) + ".", d, o.ff, o.kernel, l, true, o.conv_ln, o.matrix_type);
  }
  if (o.prompt) {
    // Rows are d + num_prompts long, room for an encoder frame joined with one value per prompt;
    // the second matrix brings the result back to d. The num_prompts key is written even when
    // these tensors are left out.
    m.add_tensor("prompt_kernel.0.weight", {d + o.num_prompts, o.prompt_mid}, GGML_TYPE_F32, 0.3f);
    m.add_tensor("prompt_kernel.0.bias", {o.prompt_mid}, GGML_TYPE_F32, 0.1f);
    m.add_tensor("prompt_kernel.2.weight", {o.prompt_mid, d}, GGML_TYPE_F32, 0.3f);
    m.add_tensor("prompt_kernel.2.bias", {d}, GGML_TYPE_F32, 0.1f);
  }
  add_transducer(m, d, o.pred_hidden, o.joint_hidden, blank + 1, o.pred_layers);
  return m;
}

// Makes the transducer emit the planted ids. Options are taken by value because the sizes below
// are overridden, leaving the caller's copy as it was.
GgufModel nemotron_chain(NemotronOptions o, const std::vector<int32_t>& ids) {
  const int32_t blank = static_cast<int32_t>(o.vocab.size());
  // Prediction and joint widths equal the class count, so each token including blank can have a
  // unit of its own. These must be set before the model is built, as metadata and tensor shapes
  // both derive from them.
  o.pred_hidden = static_cast<uint32_t>(blank + 1);
  o.joint_hidden = static_cast<uint32_t>(blank + 1);
  o.pred_layers = 1;
  GgufModel m = nemotron_model(o);
  m.set_u32("nemotron.pred_layers", 1);
  orvikasr_testkit::plant_transducer_chain(m, ids, blank, o.d_model, blank + 1);
  return m;
}

// Rows of 64 and 96 values divide evenly into blocks of 32, so add_layer can store every matrix in
// such a quantised type. Fields not named here keep their defaults.
GigaamOptions gigaam_whole_blocks(ggml_type matrices) {
  return GigaamOptions{.d_model = 64, .head_dim = 16, .n_layers = 3, .ff = 96, .matrix_type = matrices};
}

GgufModel gigaam_model(const GigaamOptions& o) {
  GgufModel m("gigaam", o.seed);
  const int64_t d = o.d_model, K = o.subs_kernel;
  // Includes the blank, for the CTC head and the transducer alike, and is what num_classes
  // reports.
  const int64_t V = static_cast<int64_t>(o.vocab.size()) + 1;
  m.set_u32("gigaam.n_mels", o.n_mels)
      .set_u32("gigaam.d_model", o.d_model)
      .set_u32("gigaam.n_layers", o.n_layers)
      .set_u32("gigaam.n_heads", o.n_heads)
      .set_u32("gigaam.head_dim", o.head_dim)
      .set_u32("gigaam.ff_dim", o.ff)
      .set_u32("gigaam.subs_kernel", o.subs_kernel)
      .set_u32("gigaam.conv_kernel", o.kernel)
      .set_u32("gigaam.num_classes", static_cast<uint32_t>(V))
      .set_u32("gigaam.pred_hidden", o.pred_hidden)
      .set_u32("gigaam.joint_hidden", o.joint_hidden)
      .set_str("gigaam.head_type", o.ctc ? "ctc" : "rnnt")
      .set_str("gigaam.tokenizer_type", o.spm ? "spm" : "charwise")
      .set_str_array("tokenizer.ggml.tokens", o.vocab);
  const int64_t n_freq = 320 / 2 + 1;
  m.add_tensor("preprocessor.fb", {n_freq, o.n_mels}, GGML_TYPE_F32, uniform(n_freq * o.n_mels, 0.0f, 0.05f, 13));
  m.add_tensor("preprocessor.window", {320}, GGML_TYPE_F32, hann(320));
  m.add_tensor("encoder.pre.conv.0.weight", {K, o.n_mels, d}, GGML_TYPE_F32, 0.3f);
  m.add_tensor("encoder.pre.conv.0.bias", {d}, GGML_TYPE_F32, 0.1f);
  m.add_tensor("encoder.pre.conv.2.weight", {K, d, d}, GGML_TYPE_F32, 0.3f);
  m.add_tensor("encoder.pre.conv.2.bias", {d}, GGML_TYPE_F32, 0.1f);
  for (uint32_t l = 0; l < o.n_layers; ++l) {
    // This encoder has no relative-position tensors and always has a layer norm in the convolution
    // module.
    add_layer(m, "encoder.layers." + std::to_string(l) + ".", d, o.ff, o.kernel, l, false, true, o.matrix_type);
  }
  // The head tensors must agree with the head_type key above. The CTC head is a convolution of
  // kernel width 1 from d channels to V classes.
  if (o.ctc) {
    m.add_tensor("head.ctc.weight", {1, d, V}, GGML_TYPE_F32, 0.5f);
    m.add_tensor("head.ctc.bias", {V}, GGML_TYPE_F32, 0.1f);
  } else {
    add_transducer(m, d, o.pred_hidden, o.joint_hidden, V, 1);
  }
  return m;
}

// Needs o.ctc to be false, since the chain belongs in the transducer tensors that gigaam_model
// adds in that case.
GgufModel gigaam_chain(GigaamOptions o, const std::vector<int32_t>& ids) {
  const int32_t blank = static_cast<int32_t>(o.vocab.size());
  o.pred_hidden = static_cast<uint32_t>(blank + 1);
  o.joint_hidden = static_cast<uint32_t>(blank + 1);
  GgufModel m = gigaam_model(o);
  orvikasr_testkit::plant_transducer_chain(m, ids, blank, o.d_model, blank + 1);
  return m;
}

// Returns null without calling the runtime if the file can't be written. The context is handed to
// the caller, and the model file stays on disk.
nemotron_context* open_nemotron(const GgufModel& m, const std::filesystem::path& file, bool use_gpu, int32_t threads) {
  if (!m.write(file)) return nullptr;
  nemotron_context_params p = nemotron_context_default_params();
  p.use_gpu = use_gpu;
  p.n_threads = threads;
  p.verbosity = 0;
  return nemotron_init_from_file(file.c_str(), p);
}

gigaam_context* open_gigaam(const GgufModel& m, const std::filesystem::path& file, bool use_gpu, int32_t threads) {
  if (!m.write(file)) return nullptr;
  gigaam_context_params p = gigaam_context_default_params();
  p.use_gpu = use_gpu;
  p.n_threads = threads;
  p.verbosity = 0;
  return gigaam_init_from_file(file.c_str(), p);
}

GgufModel lfm2_audio_model(const Lfm2AudioOptions& o) {
  GgufModel m("lfm2-audio", o.seed);
  const int64_t d = o.d_model, C = o.channels, h = o.hidden;
  // Every id gets a placeholder such as <t7> first, then the listed pieces replace theirs. Ids
  // that are negative or not below n_pieces are ignored.
  std::vector<std::string> vocab(o.n_pieces);
  for (uint32_t i = 0; i < o.n_pieces; ++i) vocab[i] = "<t" + std::to_string(i) + ">";
  for (const auto& [id, piece] : o.pieces) {
    if (id >= 0 && static_cast<uint32_t>(id) < o.n_pieces) vocab[static_cast<size_t>(id)] = piece;
  }
  m.set_u32("lfm2audio.n_mels", o.n_mels)
      .set_u32("lfm2audio.n_fft", 512)
      .set_u32("lfm2audio.win_length", 400)
      .set_u32("lfm2audio.hop_length", o.hop)
      .set_u32("lfm2audio.enc_n_layers", o.enc_layers)
      .set_u32("lfm2audio.enc_d_model", o.d_model)
      .set_u32("lfm2audio.enc_n_heads", o.n_heads)
      .set_u32("lfm2audio.enc_conv_kernel", o.kernel)
      .set_u32("lfm2audio.enc_subsampling_channels", o.channels)
      .set_u32("lfm2audio.lfm_hidden_size", o.hidden)
      .set_u32("lfm2audio.lfm_n_layers", static_cast<uint32_t>(o.layer_types.size()))
      .set_u32("lfm2audio.lfm_n_heads", o.lm_heads)
      .set_u32("lfm2audio.lfm_n_kv_heads", o.lm_kv_heads)
      .set_u32("lfm2audio.lfm_head_dim", o.lm_head_dim)
      .set_u32("lfm2audio.lfm_ff_dim", o.lm_ff)
      .set_u32("lfm2audio.lfm_conv_kernel", o.lm_conv)
      .set_f32("lfm2audio.lfm_rope_theta", 10000.0f)
      .set_str("lfm2audio.lfm_layer_types", o.layer_types)
      .set_str_array("tokenizer.ggml.tokens", vocab);
  const int64_t n_freq = 512 / 2 + 1;
  m.add_tensor("preprocessor.fb", {n_freq, o.n_mels}, GGML_TYPE_F32, uniform(n_freq * o.n_mels, 0.0f, 0.05f, 17));
  m.add_tensor("preprocessor.window", {400}, GGML_TYPE_F32, hann(400));
  int64_t F = o.n_mels;
  // Rounds up at each halving, unlike the rule in nemotron_model: 80 mels become 40, 20 and 10
  // here, not 41, 21 and 11.
  for (int i = 0; i < 3; ++i) F = (F - 1) / 2 + 1;
  orvikasr_testkit::fastconformer_stem(m, C, F, d, GGML_TYPE_F32);
  for (uint32_t l = 0; l < o.enc_layers; ++l) {
    add_layer(m, "encoder.layers." + std::to_string(l) + ".", d, o.enc_ff, o.kernel, l, true, false, o.matrix_type);
  }
  m.add_tensor("adapter.norm.weight", {d}, GGML_TYPE_F32, uniform(d, 0.8f, 1.2f, 31));
  m.add_tensor("adapter.norm.bias", {d}, GGML_TYPE_F32, 0.1f);
  m.add_tensor("adapter.linear0.weight", {d, o.adapter_mid}, GGML_TYPE_F32, 0.4f);
  m.add_tensor("adapter.linear0.bias", {o.adapter_mid}, GGML_TYPE_F32, 0.1f);
  m.add_tensor("adapter.linear1.weight", {o.adapter_mid, h}, GGML_TYPE_F32, 0.4f);
  m.add_tensor("adapter.linear1.bias", {h}, GGML_TYPE_F32, 0.1f);
  // The row count comes from embed_rows, separately from the n_pieces tokens in the vocabulary. No
  // separate output matrix is added for the language model.
  m.add_tensor("lfm.embed_tokens.weight", {h, o.embed_rows}, GGML_TYPE_F32, 0.5f);
  m.add_tensor("lfm.embedding_norm.weight", {h}, GGML_TYPE_F32, uniform(h, 0.8f, 1.2f, 33));
  // Queries and key/values have separate widths because heads can share key/value heads: 4 heads
  // and 2 shared ones of 16 give 64 and 32.
  const int64_t q = static_cast<int64_t>(o.lm_heads) * o.lm_head_dim,
                kv = static_cast<int64_t>(o.lm_kv_heads) * o.lm_head_dim;
  for (size_t l = 0; l < o.layer_types.size(); ++l) {
    const std::string p = "lfm.layers." + std::to_string(l) + ".";
    m.add_tensor(p + "operator_norm.weight", {h}, GGML_TYPE_F32, uniform(h, 0.8f, 1.2f, 40 + l));
    m.add_tensor(p + "ffn_norm.weight", {h}, GGML_TYPE_F32, uniform(h, 0.8f, 1.2f, 60 + l));
    m.add_tensor(p + "ff.w1.weight", {h, o.lm_ff}, o.matrix_type, 0.4f);
    m.add_tensor(p + "ff.w3.weight", {h, o.lm_ff}, o.matrix_type, 0.4f);
    m.add_tensor(p + "ff.w2.weight", {o.lm_ff, h}, o.matrix_type, 0.4f);
    // Each character of layer_types describes one layer: 'a' gives attention, any other character
    // a convolution. The string's length is also the layer count in the metadata.
    if (o.layer_types[l] == 'a') {
      m.add_tensor(p + "attn.q_proj.weight", {h, q}, o.matrix_type, 0.4f);
      m.add_tensor(p + "attn.k_proj.weight", {h, kv}, o.matrix_type, 0.4f);
      m.add_tensor(p + "attn.v_proj.weight", {h, kv}, o.matrix_type, 0.4f);
      m.add_tensor(p + "attn.out_proj.weight", {q, h}, o.matrix_type, 0.4f);
      m.add_tensor(p + "attn.q_layernorm.weight", {o.lm_head_dim}, GGML_TYPE_F32,
                   uniform(o.lm_head_dim, 0.8f, 1.2f, 80 + l));
      m.add_tensor(p + "attn.k_layernorm.weight", {o.lm_head_dim}, GGML_TYPE_F32,
                   uniform(o.lm_head_dim, 0.8f, 1.2f, 90 + l));
    } else {
      m.add_tensor(p + "conv.in_proj.weight", {h, 3 * h}, o.matrix_type, 0.4f);
      m.add_tensor(p + "conv.conv.weight", {o.lm_conv, 1, h}, GGML_TYPE_F32, 0.5f);
      m.add_tensor(p + "conv.out_proj.weight", {h, h}, o.matrix_type, 0.4f);
    }
  }
  return m;
}

// Makes the language model answer token a with token b for each pair in next. A source should
// appear once, as two targets would score equally. Token ids must lie below embed_rows, distinct
// tokens may not exceed h, and sources need slots below lm_ff. At least one layer is required,
// because layer 0 carries the mapping.
GgufModel lfm2_audio_chain(Lfm2AudioOptions o, const std::vector<std::pair<int32_t, int32_t>>& next) {
  GgufModel m = lfm2_audio_model(o);
  const int64_t h = o.hidden, F = o.lm_ff;
  std::map<int32_t, int64_t> slot;
  for (const auto& [a, b] : next) {
    // Numbers tokens by first appearance; emplace leaves a known token's slot alone. Pairs (5,7)
    // and (7,9) give 5 slot 0, 7 slot 1 and 9 slot 2.
    for (int32_t t : {a, b}) slot.emplace(t, static_cast<int64_t>(slot.size()));
  }
  std::vector<float> embd(static_cast<size_t>(h * o.embed_rows), 0.0f);
  for (const auto& [t, s] : slot) embd[static_cast<size_t>(t * h + s)] = 1.0f;
  // Adds names that lfm2_audio_model has already added, as do the calls below, and relies on the
  // later tensor taking the earlier one's place. Tokens outside the chain keep an all-zero row.
  m.add_tensor("lfm.embed_tokens.weight", {h, o.embed_rows}, GGML_TYPE_F32, embd);
  m.add_tensor("lfm.embedding_norm.weight", {h}, GGML_TYPE_F32, std::vector<float>(h, 1.0f));
  // Row k of a one-hot input normalises to sqrt(h) at k; gate and up pick
  // unit k, so the unit carries silu(5 sqrt(h)) * sqrt(h), and the down
  // projection writes 20 times the row of the next token.
  const float unit = std::sqrt(static_cast<float>(h));
  // With h = 64, unit is 8, the gate sees 40, silu leaves about 40, and carried is about 320. The
  // down weight becomes 20 / 320 = 0.0625, so the next token's slot receives 20, well above the 1
  // of the current token's own embedding.
  const float carried = 5.0f * unit / (1.0f + std::exp(-5.0f * unit)) * unit;
  std::vector<float> gate(static_cast<size_t>(h * F), 0.0f), up(gate.size(), 0.0f), down(gate.size(), 0.0f);
  for (const auto& [a, b] : next) {
    const int64_t k = slot[a], n = slot[b];
    gate[static_cast<size_t>(k * h + k)] = 5.0f;
    up[static_cast<size_t>(k * h + k)] = 1.0f;
    // Row n of the down matrix writes output slot n, and column k reads the hidden unit of the
    // source token.
    down[static_cast<size_t>(n * F + k)] = 20.0f / carried;
  }
  for (size_t l = 0; l < o.layer_types.size(); ++l) {
    const std::string p = "lfm.layers." + std::to_string(l) + ".";
    if (o.layer_types[l] == 'a') {
      // A zero output projection silences the layer's mixing across positions, so the prediction
      // depends on the current token alone. The other attention weights can stay random.
      m.add_tensor(p + "attn.out_proj.weight", {static_cast<int64_t>(o.lm_heads) * o.lm_head_dim, h}, GGML_TYPE_F32,
                   std::vector<float>(static_cast<size_t>(o.lm_heads * o.lm_head_dim * h), 0.0f));
    } else {
      m.add_tensor(p + "conv.out_proj.weight", {h, h}, GGML_TYPE_F32,
                   std::vector<float>(static_cast<size_t>(h * h), 0.0f));
    }
    if (l == 0) {
      m.add_tensor(p + "ffn_norm.weight", {h}, GGML_TYPE_F32, std::vector<float>(h, 1.0f));
      m.add_tensor(p + "ff.w1.weight", {h, F}, GGML_TYPE_F32, gate);
      m.add_tensor(p + "ff.w3.weight", {h, F}, GGML_TYPE_F32, up);
      m.add_tensor(p + "ff.w2.weight", {F, h}, GGML_TYPE_F32, down);
    } else {
      // Zeroing the down projection is enough to make the later feed-forward blocks add nothing,
      // so layer 0's result passes through them unchanged.
      m.add_tensor(p + "ff.w2.weight", {F, h}, GGML_TYPE_F32, std::vector<float>(gate.size(), 0.0f));
    }
  }
  return m;
}

// Works like the other two open functions, including the null result when writing fails.
lfm2_audio_context* open_lfm2_audio(const GgufModel& m, const std::filesystem::path& file, bool use_gpu, int32_t threads) {
  if (!m.write(file)) return nullptr;
  lfm2_audio_context_params p = lfm2_audio_context_default_params();
  p.use_gpu = use_gpu;
  p.n_threads = threads;
  p.verbosity = 0;
  return lfm2_audio_init_from_file(file.c_str(), p);
}

}  // namespace nemo_giga_test
