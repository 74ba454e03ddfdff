// FunASR's inner steps, for the family's code and its tests: the prompt
// tokenizer, the encoder-and-adaptor pass, the language-model pass and the
// decoders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct funasr_context;

namespace orvikasr::funasr_impl {

// Prompt text to ids: "<|...|>" spans that are vocabulary entries become
// one id each, except inside [plain_from, plain_to), which is always plain
// text; the rest is cut at spaces, tabs and line feeds and merged by BPE.
std::vector<int32_t> tokenize(const funasr_context& c, const std::string& text, size_t plain_from = 0,
                              size_t plain_to = 0);

// The name the prompt uses for a language code or name of the table, "" for
// none ("", "auto"), or null when the text is not one of them.
const char* prompt_language(const char* language);

// The prefix and suffix ids of the chat prompt with the context's language.
std::vector<int32_t> prompt_prefix(const funasr_context& c);
std::vector<int32_t> prompt_suffix(const funasr_context& c);

// Adapted audio rows (t_lfr x D_ada) of 16 kHz PCM; empty on failure.
std::vector<float> encode_audio(funasr_context& c, const float* pcm, int32_t n, int32_t& t_lfr);
// Whether the last encode reused the kept graph.
bool last_encode_was_cache_hit(const funasr_context& c);

// The logits after the prompt built around `audio` (t_lfr rows).
std::vector<float> prompt_logits(funasr_context& c, const std::vector<float>& audio, int32_t t_lfr, int32_t& n_prompt);
// One token at n_past (through the step graphs when they are on).
std::vector<float> step_logits(funasr_context& c, int32_t token, int32_t n_past);

// Greedy decoding from the prompt's logits with the repetition guard; the
// generated ids without the end token.
std::vector<int32_t> greedy_decode(funasr_context& c, const std::vector<float>& logits, int32_t n_prompt);
// The beam search from the prompt's logits.
std::vector<int32_t> beam_decode(funasr_context& c, const std::vector<float>& logits, int32_t budget, int32_t eos,
                                 int32_t n_vocab, int32_t beam, int32_t n_prompt);

// The text of generated ids ("<|...|>" pieces skipped).
std::string ids_text(const funasr_context& c, const std::vector<int32_t>& ids);

// Test switches: the fused QKV products off or on again (when fused at
// load), and the step graphs off or on.
void use_fused_qkv(funasr_context& c, bool on);
void use_step_graphs(funasr_context& c, bool on);
int32_t step_graph_builds(const funasr_context& c);

}  // namespace orvikasr::funasr_impl
