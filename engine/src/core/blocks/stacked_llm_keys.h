// The keys of the recognisers built as a whisper-like audio encoder, a
// projector over `frame_stack` stacked encoder frames, a decoder on the shared
// step and a tekken tokenizer. Each family reads them under its own prefix
// into a context that names them alike (a_layers, a_d, a_heads, a_head_dim,
// a_ff, a_max_pos, proj_in, proj_out, frame_stack, n_layers, d_model,
// n_heads, n_kv_heads, head_dim, ff, rope_theta, rms_eps, vocab_size,
// max_pos, pattern, n_specials, n_vocab), with the ranges every such graph
// needs; the family appends its own keys and narrows what its graphs need
// more tightly (core_keys::narrow).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/files/key_table.h"

namespace orvikasr::core_audio_llm {

template <typename C>
std::vector<core_keys::Key<C>> stacked_keys(const std::string& p) {
  using core_keys::floats;
  using core_keys::ints;
  return {
      {p + ".audio.n_layers", &C::a_layers, ints<C>(1, 1024)},
      {p + ".audio.d_model", &C::a_d, ints<C>(1, 1u << 16)},
      {p + ".audio.n_heads", &C::a_heads, ints<C>(1, 1024)},
      {p + ".audio.head_dim", &C::a_head_dim, ints<C>(1, 1024)},
      {p + ".audio.ff_dim", &C::a_ff},
      {p + ".audio.max_pos", &C::a_max_pos},
      {p + ".proj.in_dim", &C::proj_in},
      {p + ".proj.out_dim", &C::proj_out},
      {p + ".proj.frame_stack", &C::frame_stack},
      {p + ".llm.n_layers", &C::n_layers, ints<C>(1, 1024)},
      {p + ".llm.d_model", &C::d_model, ints<C>(1, 1u << 16)},
      {p + ".llm.n_heads", &C::n_heads, ints<C>(1, 1024)},
      {p + ".llm.n_kv_heads", &C::n_kv_heads, ints<C>(1, 1024)},
      {p + ".llm.head_dim", &C::head_dim, ints<C>(2, 1024)},
      {p + ".llm.ff_dim", &C::ff},
      {p + ".llm.rope_theta", &C::rope_theta},
      {p + ".llm.rms_norm_eps", &C::rms_eps, floats<C>(0.0f, false, 1.0f)},
      // Three ids at least: the tokenizer's fixed specials come first.
      {p + ".llm.vocab_size", &C::vocab_size, ints<C>(3, 1u << 24)},
      {p + ".llm.max_pos", &C::max_pos},
      {"tokenizer.tekken.pattern", &C::pattern},
      {"tokenizer.tekken.n_specials", &C::n_specials, ints<C>(0, 1u << 24)},
      {"tokenizer.tekken.n_vocab", &C::n_vocab},
  };
}

// What the ranges cannot say, checked once they all hold: the encoder's
// width is whole heads (of an even width when `even_heads`, for rotary
// positions), the projector takes `stack` encoder frames and gives the
// decoder's width. False after one line per broken rule.
template <typename C>
bool check_stacked_dims(const C& c, const std::string& p, int stack, bool even_heads, const char* tag) {
  bool ok = true;
  const char* k = p.c_str();
  if (static_cast<uint64_t>(c.a_heads) * c.a_head_dim != c.a_d || (even_heads && c.a_head_dim % 2 != 0)) {
    std::fprintf(stderr, "%s: %s.audio.n_heads %u x %s.audio.head_dim %u is not %s%s.audio.d_model %u\n", tag, k,
                 c.a_heads, k, c.a_head_dim, even_heads ? "an even-headed " : "", k, c.a_d);
    ok = false;
  }
  if (static_cast<uint64_t>(c.a_d) * static_cast<uint64_t>(stack) != c.proj_in) {
    std::fprintf(stderr, "%s: %s.proj.in_dim %u is not %d stacked frames of %u\n", tag, k, c.proj_in, stack, c.a_d);
    ok = false;
  }
  if (c.proj_out != c.d_model) {
    std::fprintf(stderr, "%s: %s.proj.out_dim %u differs from %s.llm.d_model %u\n", tag, k, c.proj_out, k, c.d_model);
    ok = false;
  }
  return ok;
}

}  // namespace orvikasr::core_audio_llm
