/*
 * Builds the chat prompt for one clip of audio and turns the model's greedy output into a
 * transcript segment, with the model reached only through the step functions looked up in the
 * family. The encoder must run before the prompt is tokenized, because the number of rows it
 * returns sets the number of pads in the prompt. Ids and rows then go together to the greedy loop,
 * and the tokens it returns are turned into bytes, filtered and appended to the result. Apart from
 * the context, the one state that outlives a call is a process-wide flag for a warning.
 */
#include "families/qwen3_asr/qwen3_asr_driver.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "core/decoding/llm_decode_loops.h"
#include "core/runtime/env.h"
#include "core/text/bpe.h"
#include "language_names.h"
#include "session.h"
#include "step_driver.h"

namespace orvikasr {

using orvikasr::family::FamilyOps;
using orvikasr::family::find;
using orvikasr::family::StepOps;
using orvikasr::family::TokenTexts;

namespace qwen3_asr_driver {
namespace {
// Atomic because sessions on several threads may share it: exchange(true) hands the old false to
// just one of them.
std::atomic<bool> g_raon_warned{false};
}  // namespace
}  // namespace qwen3_asr_driver

Prompt qwen3_asr_prompt(const std::string &ask, const char *language, int32_t n_audio, bool raon) {
  const bool usable = language_usable(language);
  Prompt p;
  if (raon) {
    // The language is tested first, so a call without a usable one does not use up the single
    // warning.
    if (usable && !qwen3_asr_driver::g_raon_warned.exchange(true)) {
      std::fprintf(stderr,
                   "orvikasr[raon-speech]: no language conditioning (en + ko are automatic); language '%s' ignored\n",
                   language);
    }
    p.push_back(control_piece("<|im_start|>"));
    p.push_back(plain_piece("user\n"));
    p.push_back(control_piece("<|audio_start|>"));
    p.push_back(control_piece("<|audio_pad|>", n_audio));
    p.push_back(control_piece("<|audio_end|>"));
    p.push_back(plain_piece(ask.empty() ? std::string("Transcribe the audio into text") : ask));
    p.push_back(control_piece("<|im_end|>"));
    p.push_back(plain_piece("\n"));
    p.push_back(control_piece("<|im_start|>"));
    p.push_back(plain_piece("assistant\n"));
    return p;
  }
  std::string system_text;
  bool language_prefix = false;
  // A caller's own ask wins: with one set, the language changes neither the system text nor the
  // assistant turn.
  if (ask.empty() && usable) {
    if (orvikasr_env::leading_int(orvikasr_env::value("ORVIKASR_QWEN3_SYSPROMPT_LANG")) != 0) {
      system_text = "Transcribe the speech in " + language_name_for_code(language) + ".";
    } else {
      // The opened assistant turn then already holds the language, for example "language
      // German<asr_text>", and generation continues from the transcript.
      language_prefix = true;
    }
  }
  p.push_back(control_piece("<|im_start|>"));
  // The system turn is written even when system_text is empty, so the turn structure stays the
  // same.
  p.push_back(plain_piece("system\n" + system_text));
  p.push_back(control_piece("<|im_end|>"));
  p.push_back(plain_piece("\n"));
  p.push_back(control_piece("<|im_start|>"));
  p.push_back(plain_piece("user\n"));
  p.push_back(control_piece("<|audio_start|>"));
  p.push_back(control_piece("<|audio_pad|>", n_audio));
  p.push_back(control_piece("<|audio_end|>"));
  if (!ask.empty()) p.push_back(plain_piece("\n" + ask));
  p.push_back(control_piece("<|im_end|>"));
  p.push_back(plain_piece("\n"));
  p.push_back(control_piece("<|im_start|>"));
  p.push_back(plain_piece("assistant\n"));
  if (language_prefix) {
    p.push_back(plain_piece("language " + language_name_for_code(language)));
    p.push_back(control_piece("<asr_text>"));
  }
  return p;
}

bool run_qwen3_asr(orvikasr_session_result &result, const orvikasr_session &session, const FamilyOps &family, void *ctx,
                   const float *pcm, int32_t n_samples, const char *language) {
  const StepOps *steps = find<StepOps>(family);
  const TokenTexts *tt = find<TokenTexts>(family);
  if (steps == nullptr) return false;
  const StepOps &ops = *steps;
  if (!has_step_core(ops) || tt == nullptr || tt->token_text == nullptr) return false;
  const bool raon = ops.is_raon_speech != nullptr && ops.is_raon_speech(ctx) != 0;

  int32_t n_audio = 0, dim = 0;
  Malloced<float> audio;
  if (raon) {
    if (ops.raon_encode == nullptr) return false;
    audio.reset(ops.raon_encode(ctx, pcm, n_samples, &n_audio, &dim));
  } else {
    if (ops.compute_mel == nullptr || ops.run_encoder == nullptr) return false;
    int32_t n_mels = 0, n_frames = 0;
    Malloced<float> mel(ops.compute_mel(ctx, pcm, n_samples, &n_mels, &n_frames));
    if (!mel) return false;
    audio.reset(ops.run_encoder(ctx, mel.get(), n_mels, n_frames, &n_audio, &dim));
  }
  if (!audio || n_audio < 0 || dim < 1) return false;

  const PromptTokenizer tok{ctx, ops.tokenize, ops.tokenize_plain};
  std::vector<int32_t> ids;
  if (!tokenize_prompt(tok, qwen3_asr_prompt(session.ask, language, n_audio, raon), ids) || ids.empty()) {
    return false;
  }
  const int32_t pad = first_control_id(tok, "<|audio_pad|>");
  if (pad < 0) return false;

  const int32_t budget = session.max_new_tokens >= 1 ? session.max_new_tokens : 512;
  // Room for prompt, budget and 16 spare positions, but at least 4096: 5000 ids with a budget of
  // 512 ask for 5528, while 300 ids ask for 4096. The sum is made in 64 bits so that a large
  // budget cannot overflow it.
  const int64_t want = std::max<int64_t>(4096, static_cast<int64_t>(ids.size()) + budget + 16);
  const int32_t eos = first_control_id(tok, "<|im_end|>");
  llm_greedy_config cfg;
  cfg.max_new_tokens = budget;
  cfg.eos_id = eos;
  cfg.tag = "qwen3_asr";
  // Each pad of the prompt takes the next audio row. The Raon variant must
  // not end before its first token.
  const llm_prompt spliced{ids, pad, 0, audio.get(), n_audio, dim, raon ? eos : -1};
  llm_greedy_result gen;
  if (!llm_prompt_greedy(ctx, prompt_steps(ops), spliced, want, cfg, gen)) return false;
  // The rows are no longer needed once decoding is over, so they go before the text is assembled.
  audio.reset();

  std::string text;
  std::vector<orvikasr_session_word> records;
  records.reserve(gen.tokens.size());
  bool after_marker = false;
  for (size_t i = 0; i < gen.tokens.size(); ++i) {
    const int32_t t = gen.tokens[i];
    if (t == eos) break;
    const char *piece_c = tt->token_text(ctx, t);
    if (piece_c == nullptr || piece_c[0] == '\0') continue;
    const std::string piece = piece_c;
    if (is_special_piece(piece)) continue;
    std::string bytes = core_bpe::token_to_bytes(piece);
    // "language <name>" written before the transcript: drop the marker and the
    // name.
    if (!raon && (bytes == "language" || after_marker)) {
      after_marker = bytes == "language";
      continue;
    }
    text += bytes;
    // The text must take the bytes before this move empties them. A probability of -1 marks a
    // token for which the loop returned none.
    records.push_back({std::move(bytes), -1, -1, i < gen.probs.size() ? gen.probs[i] : -1.0f});
  }
  append_decoded_segment(result, n_samples, text, records);
  return true;
}

namespace prompts_detail {
void reset_raon_warning_for_tests() { qwen3_asr_driver::g_raon_warned.store(false); }
}  // namespace prompts_detail

}  // namespace orvikasr
