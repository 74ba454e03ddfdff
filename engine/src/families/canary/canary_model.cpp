// Canary model file: hyperparameters, vocabulary with its case-folded id
// table, weights, the checks that keep every graph inside its tensors and the
// weight preparation.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <new>
#include <thread>

#include "core/blocks/fastconformer_model.h"
#include "families/canary/canary_impl.h"
#include "gguf.h"

namespace orvikasr {
namespace {

using core_gguf::TensorUse;

// Fills a context from a model file and holds the small C functions that create, configure and
// free it. Loading goes from backends to metadata, vocabulary, weights, checks and weight
// preparation, and the first failing step ends it with false. The order matters: the layer counts
// read from the keys decide which tensors are bound, and the shape checks read those bound
// tensors. After that, the setters store limits that take effect at the next decoding, and the
// piece lookup serves the prompt.
constexpr const char* kCnTag = "canary";

// One table serves both reading and checking, so a key and its range stay together. It is built at
// the first call and shared afterwards.
const std::vector<core_keys::Key<canary_context>>& cn_keys() {
  using C = canary_context;
  using core_keys::ints;
  static const std::vector<core_keys::Key<C>> kKeys = [] {
    std::vector<core_keys::Key<C>> k = fc_encoder_keys<C>("canary.");
    core_keys::narrow(k, "canary.sample_rate", ints<C>(1000, 192000));
    k.push_back({"canary.dec_n_layers", &C::dec_n_layers, ints<C>(0, 1024)});
    // No range is given: the check in cn_load goes by the number of pieces actually read, and
    // there this value is only printed.
    k.push_back({"canary.vocab_size", &C::vocab_size});
    // The minimum of 16 leaves room after the eight prompt tokens: 16 - 1 - 8 = 7 new ones.
    k.push_back({"canary.max_dec_ctx", &C::max_dec_ctx, ints<C>(16, 1u << 16)});
    // At least 1, so that token times advance from frame to frame.
    k.push_back({"canary.frame_dur_cs", &C::frame_dur_cs, ints<C>(1, 10000)});
    return k;
  }();
  return kKeys;
}

// The checks run left to right and stop at the first failure. An odd kernel has a centre, so the
// convolution can be padded equally on both sides.
bool cn_check_keys(const canary_context& c) {
  return fc_check_pow2(kCnTag, "canary.n_fft", c.n_fft) && fc_check_odd(kCnTag, "canary.conv_kernel", c.conv_kernel) &&
         core_keys::check(cn_keys(), c, kCnTag);
}

bool cn_load(canary_context& c, const char* path) {
  if (!fc_open_backends(c.params.use_gpu, c.n_threads, false, c.backend_own, c.cpu_backend_own, c.backend,
                        c.cpu_backend)) {
    return false;
  }
  c.busy = core_busy::pool_for(c.backend, c.n_threads);

  gguf_context_ptr meta = core_gguf::open_metadata(path);
  if (!meta) return false;
  const gguf_context* g = meta.get();
  core_keys::read(g, cn_keys(), c);
  std::vector<std::string> pieces = core_gguf::kv_str_array(g, "tokenizer.ggml.tokens");
  // Without a token list the vocabulary stays empty; each prompt piece is then unknown and
  // decoding returns null.
  if (!pieces.empty()) {
    c.vocab = std::move(pieces);
    std::unordered_map<std::string, int32_t> first_folded;
    c.folded_ids.resize(c.vocab.size());
    for (size_t i = 0; i < c.vocab.size(); ++i) {
      // For a piece that occurs twice the assignment keeps the highest id, whereas the folded
      // table below keeps the lowest.
      c.piece_ids[c.vocab[i]] = static_cast<int32_t>(i);
      std::string f = c.vocab[i];
      for (char& ch : f) {
        // Only ASCII letters are folded; the bytes of other UTF-8 characters stay as they are.
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
      }
      // emplace leaves an existing entry alone, and ids rise, so the stored id is the smallest.
      // With "The" at 5 and "the" at 9, both get 5.
      auto it = first_folded.emplace(std::move(f), static_cast<int32_t>(i)).first;
      c.folded_ids[i] = it->second;
    }
  }
  // `g` points into this metadata and must not be used from here on.
  meta.reset();
  if (!cn_check_keys(c)) return false;

  if (!fc_load_weights(path, c.backend, kCnTag, c.weights)) return false;
  fc_binder b{c.weights.tensors, kCnTag};
  // Every encoder tensor is required here, the biases included.
  std::vector<fc_role> roles = fc_default_roles();
  for (fc_role& r : roles) r.required = true;
  if (!b.encoder(false, c.fb, c.window, c.pre, c.enc_n_layers, roles, c.enc_layers, c.n_mels, c.n_fft)) return false;
  auto& d = c.dec;
  d.embed = b.req("decoder.embed.weight");
  d.positions = b.req("decoder.pos_enc");
  d.embed_ln_w = b.req("decoder.embed_ln.weight");
  d.embed_ln_b = b.req("decoder.embed_ln.bias");
  d.final_norm_w = b.req("decoder.final_norm.weight");
  d.final_norm_b = b.req("decoder.final_norm.bias");
  d.head_w = b.req("decoder.head.weight");
  d.head_b = b.req("decoder.head.bias");
  // Ties each layer member to the end of its tensor name. A new tensor in the decoder layer needs
  // a row here, or it is not bound.
  static const core_xdec::LayerRole kDecRoles[] = {
      {&core_xdec::Layer::norm_sa_w, "norm_sa.weight"}, {&core_xdec::Layer::norm_sa_b, "norm_sa.bias"},
      {&core_xdec::Layer::sa_q_w, "sa_q.weight"},       {&core_xdec::Layer::sa_q_b, "sa_q.bias"},
      {&core_xdec::Layer::sa_k_w, "sa_k.weight"},       {&core_xdec::Layer::sa_k_b, "sa_k.bias"},
      {&core_xdec::Layer::sa_v_w, "sa_v.weight"},       {&core_xdec::Layer::sa_v_b, "sa_v.bias"},
      {&core_xdec::Layer::sa_out_w, "sa_out.weight"},   {&core_xdec::Layer::sa_out_b, "sa_out.bias"},
      {&core_xdec::Layer::norm_ca_w, "norm_ca.weight"}, {&core_xdec::Layer::norm_ca_b, "norm_ca.bias"},
      {&core_xdec::Layer::ca_q_w, "ca_q.weight"},       {&core_xdec::Layer::ca_q_b, "ca_q.bias"},
      {&core_xdec::Layer::ca_k_w, "ca_k.weight"},       {&core_xdec::Layer::ca_k_b, "ca_k.bias"},
      {&core_xdec::Layer::ca_v_w, "ca_v.weight"},       {&core_xdec::Layer::ca_v_b, "ca_v.bias"},
      {&core_xdec::Layer::ca_out_w, "ca_out.weight"},   {&core_xdec::Layer::ca_out_b, "ca_out.bias"},
      {&core_xdec::Layer::norm_ff_w, "norm_ff.weight"}, {&core_xdec::Layer::norm_ff_b, "norm_ff.bias"},
      {&core_xdec::Layer::ff_in_w, "ff_in.weight"},     {&core_xdec::Layer::ff_in_b, "ff_in.bias"},
      {&core_xdec::Layer::ff_out_w, "ff_out.weight"},   {&core_xdec::Layer::ff_out_b, "ff_out.bias"},
  };
  // The flag passed to the callback is ignored, so each tensor in the table is required.
  core_xdec::bind_layers(c.dec_layers, c.dec_n_layers, "decoder.layers.", kDecRoles,
                         [&](const std::string& name, bool) { return b.req(name); });
  // Must come before the code below reads through the bound tensors, such as d.embed->ne.
  if (!b.complete()) return false;
  // Points into dec_layers, which must not be resized after this.
  d.layers = c.dec_layers.data();
  d.n_layers = c.dec_layers.size();
  d.d_model = static_cast<int32_t>(c.d_model);
  d.n_heads = static_cast<int32_t>(c.n_heads);
  d.head_dim = static_cast<int32_t>(c.head_dim);
  d.eps = 1e-5f;
  d.act = core_xdec::Activation::kRelu;

  const fc_dims dims = fc_encoder_dims(c);
  if (!fc_check_encoder(c.pre, static_cast<int32_t>(c.n_mels), static_cast<int32_t>(c.subsampling_channels),
                        c.enc_layers, dims, kCnTag) ||
      !core_xdec::check_model(d, kCnTag, static_cast<int32_t>(c.max_dec_ctx)) ||
      !fc_check_front_tables(c.fb, c.window, c.n_mels, c.n_fft, c.win_length, kCnTag)) {
    return false;
  }
  // Piece ids are fed to the decoder, so each needs an embedding row and a logit. Fewer pieces
  // than rows are accepted: cn_piece gives an empty text for ids past the list.
  if (c.vocab.size() > static_cast<size_t>(core_xdec::n_vocab(d)) ||
      c.vocab.size() > static_cast<size_t>(d.embed->ne[1])) {
    std::fprintf(stderr, "%s: the vocabulary holds %zu pieces, more than the decoder's %d logits or %lld rows\n",
                 kCnTag, c.vocab.size(), core_xdec::n_vocab(d), static_cast<long long>(d.embed->ne[1]));
    return false;
  }
  std::fprintf(stderr, "canary: vocab=%u  d_model=%u  enc_layers=%u  dec_layers=%u  heads=%u  ff=%u  max_ctx=%u\n",
               c.vocab_size, c.d_model, c.enc_n_layers, c.dec_n_layers, c.n_heads, c.ff_dim, c.max_dec_ctx);
  // Runs last, on tensors whose shapes have passed the checks; the results are kept in the
  // context's `prepared`.
  fc_prepare_weights(c.enc_layers, dims, c.backend, kCnTag, c.prepared);
  fc_prepare_subsampler(c.pre, c.enc_layers, c.prepared);
  return true;
}

}  // namespace
}  // namespace orvikasr

extern "C" {

canary_context_params canary_context_default_params(void) {
  canary_context_params p{};
  const unsigned hw = std::thread::hardware_concurrency();
  // The hardware count may be 0 when it is unknown, which is taken as 4. Two cores give 2 threads,
  // sixteen give 4.
  p.n_threads = static_cast<int32_t>(std::min(hw == 0 ? 4u : hw, 4u));
  p.flash_attn = false;
  p.verbosity = 1;
  p.use_gpu = true;
  return p;
}

canary_context* canary_init_from_file(const char* path, canary_context_params params) {
  return orvikasr::fc_init_from_file<canary_context>(path, params, "canary", "failed to load", orvikasr::cn_load,
                                                     orvikasr::canary_warm_encoder);
}

// A null context is fine, since delete ignores it.
void canary_free(canary_context* ctx) { delete ctx; }

void canary_set_beam_size(canary_context* ctx, int32_t n) {
  // Anything below 2 becomes 1, which selects greedy decoding.
  if (ctx != nullptr) ctx->beam_size = n < 2 ? 1 : n;
}

void canary_set_max_new_tokens(canary_context* ctx, int32_t n) {
  // Zero and negative values leave the earlier setting in place. A large value is accepted here
  // and limited to max_dec_ctx when decoding.
  if (ctx != nullptr && n > 0) ctx->max_new_tokens = n;
}

// The match is exact, case included. Null arguments and unknown pieces give -1, which callers must
// test before using it as an id.
int32_t canary_str_to_token(const canary_context* ctx, const char* piece) {
  if (ctx == nullptr || piece == nullptr) return -1;
  auto it = ctx->piece_ids.find(piece);
  return it == ctx->piece_ids.end() ? -1 : it->second;
}

}  // extern "C"
