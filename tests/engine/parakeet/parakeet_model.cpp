/*
 * Builds small synthetic Parakeet models, writes them to disk, opens them in the engine and makes
 * noise to feed them. One base builder writes the metadata and a full set of encoder, predictor
 * and joint tensors with sizes derived from the options. The other two builders first adjust those
 * options, call the base, then write over chosen tensors to make the output predictable: one lets
 * the encoder output through to the logits, the other scripts a token sequence. Fixed seeds make
 * the random parts repeat from run to run.
 */
#include "parakeet_model.hpp"

#include "engine/kit/block_writers.hpp"
#include "engine/kit/transducer_chain.hpp"

#include <cmath>
#include <random>

namespace parakeet_test {

using orvikasr_testkit::GgufModel;

namespace {

using orvikasr_testkit::identity;

// The generator is local, so the values depend on the arguments alone and not on the order in
// which tensors are built.
std::vector<float> uniform(size_t n, float lo, float hi, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

}  // namespace

GgufModel model(const Options& o) {
  GgufModel m("parakeet", o.seed);
  const int64_t d = o.d_model, C = o.channels, H = o.pred_hidden, J = o.joint_hidden;
  const int64_t blank = static_cast<int64_t>(o.vocab.size());
  // Layout of the joint output: the vocabulary first, then blank at index blank, then one logit
  // per duration. With 10 tokens and 5 durations, blank is 10, the durations are 11 to 15 and V is
  // 16.
  const int64_t V = blank + 1 + o.n_durations;
  m.set_u32("parakeet.n_mels", o.n_mels)
      .set_u32("parakeet.d_model", o.d_model)
      .set_u32("parakeet.n_layers", o.n_layers)
      .set_u32("parakeet.n_heads", o.n_heads)
      .set_u32("parakeet.head_dim", o.head_dim)
      .set_u32("parakeet.ff_dim", o.ff)
      .set_u32("parakeet.subsampling_channels", o.channels)
      .set_u32("parakeet.conv_kernel", o.kernel)
      .set_u32("parakeet.pred_hidden", o.pred_hidden)
      .set_u32("parakeet.pred_layers", o.pred_layers)
      .set_u32("parakeet.joint_hidden", o.joint_hidden)
      .set_u32("parakeet.vocab_size", static_cast<uint32_t>(blank))
      .set_u32("parakeet.blank_id", static_cast<uint32_t>(blank))
      .set_u32("parakeet.n_tdt_durations", o.n_durations)
      .set_str_array("tokenizer.ggml.tokens", o.vocab);
  m.set_u32("parakeet.n_fft", o.n_fft).set_u32("parakeet.win_length", o.win_length);
  const int64_t n_freq = o.n_fft / 2 + 1;
  m.add_tensor("preprocessor.fb", {n_freq, o.n_mels}, GGML_TYPE_F32, uniform(n_freq * o.n_mels, 0.0f, 0.05f, 11));
  std::vector<float> win(o.win_length);
  for (size_t i = 0; i < win.size(); ++i) {
    // A symmetric Hann window, zero at both ends. The divisor is win_length - 1, so the length has
    // to be at least 2.
    win[i] = 0.5f - 0.5f * std::cos(2.0f * 3.14159265f * static_cast<float>(i) / static_cast<float>(o.win_length - 1));
  }
  m.add_tensor("preprocessor.window", {o.win_length}, GGML_TYPE_F32, win);
  int64_t F = o.n_mels;
  // Three halvings that round up, giving the mel height left after subsampling: 80 becomes 40, 20,
  // then 10. The stem's tensors are sized from it.
  for (int i = 0; i < 3; ++i) F = (F - 1) / 2 + 1;
  orvikasr_testkit::fastconformer_stem(m, C, F, d, o.matrix_type);
  // GGML_TYPE_COUNT is no real tensor type and serves as "not set", in which case the pointwise
  // convolutions follow matrix_type.
  const ggml_type pw = o.pw_type == GGML_TYPE_COUNT ? o.matrix_type : o.pw_type;
  for (uint32_t l = 0; l < o.n_layers; ++l) {
    const std::string p = "encoder.layers." + std::to_string(l) + ".";
    auto norm = [&](const std::string& n) {
      // The seed depends on the layer only, so the five norms of a layer share the same weights.
      m.add_tensor(p + n + ".weight", {d}, GGML_TYPE_F32, uniform(d, 0.8f, 1.2f, 100 + l));
      m.add_tensor(p + n + ".bias", {d}, GGML_TYPE_F32, 0.1f);
    };
    norm("norm_ff1");
    norm("norm_attn");
    norm("norm_conv");
    norm("norm_ff2");
    norm("norm_out");
    for (const char* ff : {"ff1", "ff2"}) {
      m.add_tensor(p + ff + ".linear1.weight", {d, o.ff}, o.matrix_type, 0.3f);
      m.add_tensor(p + ff + ".linear1.bias", {o.ff}, GGML_TYPE_F32, 0.1f);
      m.add_tensor(p + ff + ".linear2.weight", {o.ff, d}, o.matrix_type, 0.3f);
      m.add_tensor(p + ff + ".linear2.bias", {d}, GGML_TYPE_F32, 0.1f);
    }
    for (const char* a : {"q", "k", "v", "out"}) {
      m.add_tensor(p + "attn." + a + ".weight", {d, d}, o.matrix_type, 0.4f);
      m.add_tensor(p + "attn." + a + ".bias", {d}, GGML_TYPE_F32, 0.1f);
    }
    m.add_tensor(p + "attn.pos.weight", {d, d}, o.matrix_type, 0.4f);
    m.add_tensor(p + "attn.pos_bias_u", {o.head_dim, o.n_heads}, GGML_TYPE_F32, 0.2f);
    m.add_tensor(p + "attn.pos_bias_v", {o.head_dim, o.n_heads}, GGML_TYPE_F32, 0.2f);
    // Twice the channels come out because the gated linear unit that follows halves them again,
    // which is why pw2 takes d.
    m.add_tensor(p + "conv.pw1.weight", {d, 2 * d}, pw, 0.3f);
    m.add_tensor(p + "conv.pw1.bias", {2 * d}, GGML_TYPE_F32, 0.1f);
    m.add_tensor(p + "conv.dw.weight", {o.kernel, 1, d}, o.dw_type, 0.5f);
    m.add_tensor(p + "conv.dw.bias", {d}, GGML_TYPE_F32, 0.1f);
    m.add_tensor(p + "conv.bn.weight", {d}, GGML_TYPE_F32, uniform(d, 0.5f, 1.5f, 200 + l));
    m.add_tensor(p + "conv.bn.bias", {d}, GGML_TYPE_F32, 0.2f);
    m.add_tensor(p + "conv.bn.running_mean", {d}, GGML_TYPE_F32, 0.3f);
    // Kept well above zero, since batch norm divides by the square root of the variance.
    m.add_tensor(p + "conv.bn.running_var", {d}, GGML_TYPE_F32, uniform(d, 0.5f, 2.0f, 300 + l));
    m.add_tensor(p + "conv.pw2.weight", {d, d}, pw, 0.3f);
    m.add_tensor(p + "conv.pw2.bias", {d}, GGML_TYPE_F32, 0.1f);
  }
  // One row per token plus one for blank, as blank is a valid predictor input too.
  m.add_tensor("decoder.embed.weight", {H, blank + 1}, GGML_TYPE_F32, 1.0f);
  for (uint32_t l = 0; l < o.pred_layers; ++l) {
    const std::string p = "decoder.lstm." + std::to_string(l) + ".";
    // The factor 4 stacks the LSTM's three gates and its cell candidate in one matrix.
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
  if (o.ctc) {
    m.set_bool("parakeet.has_ctc", true).set_u32("parakeet.ctc_vocab_size", static_cast<uint32_t>(blank + 1));
    m.add_tensor("ctc.weight", {d, blank + 1}, GGML_TYPE_F32, 0.5f);
    m.add_tensor("ctc.bias", {blank + 1}, GGML_TYPE_F32, 0.1f);
  }
  return m;
}

GgufModel pass_through(Options o) {
  const int64_t blank = static_cast<int64_t>(o.vocab.size());
  const int64_t V = blank + 1 + o.n_durations;
  // Encoder width, joint width and logit count all become V, so that square identity matrices can
  // link them. The attention matrices are d by d, so a single head of full width fits whatever V
  // turns out to be.
  o.d_model = static_cast<uint32_t>(V);
  o.joint_hidden = static_cast<uint32_t>(V);
  o.n_heads = 1;
  o.head_dim = o.d_model;
  GgufModel m = model(o);
  const int64_t H = o.pred_hidden;
  m.add_tensor("joint.enc.weight", {V, V}, GGML_TYPE_F32, identity(V, V, 1.0f));
  m.add_tensor("joint.enc.bias", {V}, GGML_TYPE_F32, std::vector<float>(V, 0.0f));
  // Zero predictor weights and bias take the decoder state out of the joint, so the logits depend
  // on the encoder frame alone.
  m.add_tensor("joint.pred.weight", {H, V}, GGML_TYPE_F32, std::vector<float>(H * V, 0.0f));
  m.add_tensor("joint.pred.bias", {V}, GGML_TYPE_F32, std::vector<float>(V, 0.0f));
  m.add_tensor("joint.out.weight", {V, V}, GGML_TYPE_F32, identity(V, V, 1.0f));
  m.add_tensor("joint.out.bias", {V}, GGML_TYPE_F32, std::vector<float>(V, 0.0f));
  if (o.ctc) {
    // The CTC head has no duration outputs, so it takes just the first blank + 1 encoder channels.
    m.add_tensor("ctc.weight", {V, blank + 1}, GGML_TYPE_F32, identity(V, blank + 1, 1.0f));
    m.add_tensor("ctc.bias", {blank + 1}, GGML_TYPE_F32, std::vector<float>(blank + 1, 0.0f));
  }
  return m;
}

// Scripts the decoder to emit ids in order; an empty list gives a model that stays silent. The
// options are taken by value because the sizes are overridden here.
GgufModel chain(Options o, const std::vector<int32_t>& ids, int32_t duration) {
  const int32_t blank = static_cast<int32_t>(o.vocab.size());
  o.pred_hidden = static_cast<uint32_t>(blank + 1);
  o.pred_layers = 1;
  const int64_t V = blank + 1 + o.n_durations;
  o.joint_hidden = static_cast<uint32_t>(V);
  GgufModel m = model(o);
  const int64_t d = o.d_model, J = V;
  // The duration is passed as a logit index: with 10 tokens, duration 2 is logit 13. It has to be
  // below n_durations to stay inside V, and -1 stands for a model without durations.
  orvikasr_testkit::plant_transducer_chain(m, ids, blank, d, J, o.n_durations > 0 ? blank + 1 + duration : -1);
  return m;
}

// Gives null if the file can't be written, so callers check the context before use. It runs on the
// CPU.
parakeet_context* open(const GgufModel& m, const std::filesystem::path& file, int32_t threads) {
  if (!m.write(file)) return nullptr;
  parakeet_context_params p = parakeet_context_default_params();
  p.use_gpu = false;
  p.n_threads = threads;
  return parakeet_init_from_file(file.c_str(), p);
}

// Gaussian samples with mean zero and deviation amp. They aren't clamped, so a large amp can go
// beyond the range of -1 to 1.
std::vector<float> noise(size_t n, uint32_t seed, float amp) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, amp);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

}  // namespace parakeet_test
