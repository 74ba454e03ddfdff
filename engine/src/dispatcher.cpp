// The per-family transcription dispatcher: a frame (language default, the
// hot-word instruction, the result, restoring the session on every exit)
// around one routing row per recogniser family. A session holds exactly one
// family context, and the row is chosen by that family's slot, so every
// alias a family opens under (e.g. "reazonspeech" for Parakeet, "hubert" for
// wav2vec2) transcribes. Loader-only families have no row: null, silently.
#include <cstdlib>
#include <memory>
#include <string>

#include "llm_decode_loops.h"
#include "output_convert.h"
#include "parakeet_dispatch.h"
#include "prompts.h"
#include "session.h"
#include "step_driver.h"
#include "voxtral_driver.h"

using orvikasr_family::FamilyOps;
using orvikasr_family::Slot;

namespace {

// Writes the hot-word instruction in front of the session's instruction and
// puts the old one back when the call ends, however it ends.
class AskScope {
 public:
  explicit AskScope(orvikasr_session& s) : s_(s) {
    if (s_.hotwords.empty()) return;
    saved_ = s_.ask;
    active_ = true;
    s_.ask = "The following words may appear in the audio: " + s_.hotwords + ". " + saved_;
  }
  ~AskScope() {
    if (active_) s_.ask = std::move(saved_);
  }
  AskScope(const AskScope&) = delete;
  AskScope& operator=(const AskScope&) = delete;

 private:
  orvikasr_session& s_;
  std::string saved_;
  bool active_ = false;
};

const char* c_or_null(const std::optional<std::string>& s) { return s ? s->c_str() : nullptr; }
const char* nonempty_or_null(const std::string& s) { return s.empty() ? nullptr : s.c_str(); }

void set_max(const FamilyOps& ops, void* ctx, int32_t n) {
  if (ops.set_max_new_tokens != nullptr) ops.set_max_new_tokens(ctx, n);
}

void set_ask(const FamilyOps& ops, void* ctx, const char* text) {
  if (ops.set_ask != nullptr) ops.set_ask(ctx, text);
}

char* text_call(const FamilyOps& ops, void* ctx, const float* pcm, int32_t n, const char* arg) {
  return ops.transcribe_text != nullptr ? ops.transcribe_text(ctx, pcm, n, arg) : nullptr;
}

std::optional<orvikasr_family::TimedOutput> timed_call(const FamilyOps& ops, void* ctx, const float* pcm, int32_t n,
                                                       const char* language) {
  if (ops.transcribe_timed == nullptr) return std::nullopt;
  return ops.transcribe_timed(ctx, pcm, n, language, 0);
}

std::optional<orvikasr_family::ScoredOutput> scored_call(const FamilyOps& ops, void* ctx, const float* pcm, int32_t n) {
  if (ops.transcribe_scored == nullptr) return std::nullopt;
  return ops.transcribe_scored(ctx, pcm, n, nullptr);
}

bool whisper_row(orvikasr_session_result& r, const orvikasr_session& s, const FamilyOps& ops, void* ctx,
                 const float* pcm, int32_t n, const char* language) {
  if (ops.whisper_full == nullptr) return false;
  orvikasr_family::WhisperRun run;
  run.n_threads = s.n_threads;
  run.language = language;
  run.translate = false;
  run.temperature_inc = s.temperature_increment;
  run.entropy_thold = s.entropy_threshold;
  run.logprob_thold = s.logprob_threshold;
  run.no_speech_thold = s.no_speech_threshold;
  run.token_timestamps = true;
  if (ops.whisper_full(ctx, run, pcm, n) != 0) return false;
  return convert_whisper(r, ops, ctx);
}

bool omniasr_row(orvikasr_session_result& r, const FamilyOps& ops, void* ctx, const float* pcm, int32_t n) {
  std::optional<orvikasr_family::ScoredOutput> res = scored_call(ops, ctx, pcm, n);
  if (res && res->text) return convert_scored_tokens(r, n, res, ops, ctx, PieceRule::kMark, false);
  return convert_plain_text(r, n, text_call(ops, ctx, pcm, n, nullptr));
}

// The row of the session's family; false when the family failed or has no row.
bool route(orvikasr_session_result& r, orvikasr_session& s, Slot slot, const FamilyOps& ops, void* ctx,
           const float* pcm, int32_t n, const char* language) {
  const std::string lang_or_en = language != nullptr ? language : "en";
  switch (slot) {
    case Slot::xasr:
      return convert_plain_text(r, n, text_call(ops, ctx, pcm, n, nullptr));
    case Slot::gigaam:
      set_max(ops, ctx, s.max_new_tokens);
      return convert_timed_words(r, timed_call(ops, ctx, pcm, n, nullptr));
    case Slot::canary:
      set_max(ops, ctx, s.max_new_tokens);
      return convert_timed_tokens(r, n, timed_call(ops, ctx, pcm, n, lang_or_en.c_str()), false);
    case Slot::whisper:
      return whisper_row(r, s, ops, ctx, pcm, n, language);
    case Slot::dolphin:
      return convert_plain_text(r, n, text_call(ops, ctx, pcm, n, nullptr));
    case Slot::parakeet:
      return run_parakeet(r, s, pcm, n);
    case Slot::nemotron:
      if (language != nullptr && ops.set_language != nullptr) ops.set_language(ctx, language);
      return convert_timed_words(r, timed_call(ops, ctx, pcm, n, nullptr));
    case Slot::lfm2_audio:
      return convert_plain_text(r, n, text_call(ops, ctx, pcm, n, c_or_null(lfm2_text_argument(s.ask, language))));
    case Slot::canary_qwen:
      set_max(ops, ctx, s.max_new_tokens);
      return convert_untimed_tokens(r, n, timed_call(ops, ctx, pcm, n, nullptr));
    case Slot::mini_omni2:
      set_ask(ops, ctx, nonempty_or_null(s.ask));
      set_max(ops, ctx, s.max_new_tokens);
      return convert_plain_text(r, n, text_call(ops, ctx, pcm, n, nullptr));
    case Slot::higgs_stt:
      set_ask(ops, ctx, c_or_null(family_instruction(InstructionFamily::kHiggsStt, s.ask, language)));
      set_max(ops, ctx, s.max_new_tokens);
      return convert_plain_text(r, n, text_call(ops, ctx, pcm, n, nullptr));
    case Slot::qwen3_asr:
      return run_qwen3_asr(r, s, ops, ctx, pcm, n, language);
    case Slot::cohere:
      set_max(ops, ctx, s.max_new_tokens);
      if (ops.set_frequency_penalty != nullptr) ops.set_frequency_penalty(ctx, s.frequency_penalty);
      return convert_timed_tokens(r, n, timed_call(ops, ctx, pcm, n, lang_or_en.c_str()), true);
    case Slot::granite_speech:
      return run_granite_speech(r, s, ops, ctx, pcm, n, language);
    case Slot::wav2vec2:
      return convert_ctc_model(r, n, ops, ctx, pcm, s.n_threads);
    case Slot::vibevoice:
      return convert_vibevoice(r, ops, ctx, pcm, n, s.sample_rate, s.hotwords);
    case Slot::voxtral4b:
      return convert_stream_text(r, ops, ctx, pcm, n);
    case Slot::canary_ctc:
      return convert_canary_ctc(r, n, ops, ctx, pcm);
    case Slot::glm_asr:
      set_ask(ops, ctx, c_or_null(family_instruction(InstructionFamily::kGlmAsr, s.ask, language)));
      set_max(ops, ctx, s.max_new_tokens);
      return convert_scored_tokens(r, n, scored_call(ops, ctx, pcm, n), ops, ctx, PieceRule::kBytes, true);
    case Slot::kyutai_stt:
      if (ops.set_input_sample_rate != nullptr) ops.set_input_sample_rate(ctx, s.sample_rate);
      return convert_scored_tokens(r, n, scored_call(ops, ctx, pcm, n), ops, ctx, PieceRule::kMark, false);
    case Slot::firered_asr:
      return convert_scored_tokens(r, n, scored_call(ops, ctx, pcm, n), ops, ctx, PieceRule::kMark, false);
    case Slot::moonshine:
      set_max(ops, ctx, s.max_new_tokens);
      return convert_scored_tokens(r, n, scored_call(ops, ctx, pcm, n), ops, ctx, PieceRule::kRaw, false);
    case Slot::omniasr:
      return omniasr_row(r, ops, ctx, pcm, n);
    case Slot::granite_nle:
    case Slot::paraformer:
      return convert_plain_text(r, n, text_call(ops, ctx, pcm, n, nullptr));
    case Slot::funasr:
      set_max(ops, ctx, s.max_new_tokens);
      return convert_plain_text(r, n, text_call(ops, ctx, pcm, n, nullptr));
    case Slot::ark_asr:
      set_ask(ops, ctx, c_or_null(family_instruction(InstructionFamily::kArkAsr, s.ask, language)));
      return convert_plain_text(r, n, text_call(ops, ctx, pcm, n, nullptr));
    case Slot::sensevoice:
      return convert_plain_text(r, n, text_call(ops, ctx, pcm, n, nullptr));
    case Slot::moonshine_streaming:
      return convert_scored_tokens(r, n, scored_call(ops, ctx, pcm, n), ops, ctx, PieceRule::kRaw, false);
    case Slot::gemma4_e2b:
      set_ask(ops, ctx, nonempty_or_null(s.ask));
      return convert_scored_tokens(r, n, scored_call(ops, ctx, pcm, n), ops, ctx, PieceRule::kMark, false);
    case Slot::mimo_asr:
      set_ask(ops, ctx, c_or_null(family_instruction(InstructionFamily::kMimoAsr, s.ask, language)));
      set_max(ops, ctx, s.max_new_tokens);
      return convert_scored_tokens(r, n, scored_call(ops, ctx, pcm, n), ops, ctx, PieceRule::kBytes, false);
    case Slot::moss_audio: {
      const std::optional<std::string> prompt = family_instruction(InstructionFamily::kMossAudio, s.ask, language);
      return convert_plain_text(r, n, text_call(ops, ctx, pcm, n, c_or_null(prompt)));
    }
    case Slot::hojo_asr:
    case Slot::moss_transcribe:
      set_max(ops, ctx, s.max_new_tokens);
      return convert_plain_text(r, n, text_call(ops, ctx, pcm, n, nullptr));
    case Slot::moss_diarize:
      set_ask(ops, ctx, nonempty_or_null(s.ask));
      set_max(ops, ctx, s.max_new_tokens);
      return convert_plain_text(r, n, text_call(ops, ctx, pcm, n, nullptr));
    default:
      return false;  // speech synthesis, codecs, music, separation, translation: no transcription
  }
}

}  // namespace

orvikasr_session_result* transcribe_single(orvikasr_session* session, const float* pcm, int32_t n_samples,
                                           const char* language) {
  if (session == nullptr || pcm == nullptr || n_samples <= 0) return nullptr;
  const char* lang = language != nullptr && language[0] != '\0' ? language : nullptr;
  const Slot slot = session->filled_slot();
  if (slot == Slot::kCount) return nullptr;
  const FamilyOps* ops = session->ops(slot);
  void* ctx = session->ctx(slot);
  if (ops == nullptr) return nullptr;

  AskScope ask(*session);
  if (slot == Slot::voxtral) {
    llm_step_ops table;
    table.compute_mel = ops->compute_mel;
    table.run_encoder = ops->run_encoder;
    table.tokenize = ops->tokenize;
    table.tokenize_plain = ops->tokenize_plain;
    table.embed_tokens = ops->embed_tokens;
    table.kv_init = ops->kv_init;
    table.kv_reset = ops->kv_reset;
    table.run_llm_kv = ops->run_llm_kv;
    table.token_text = ops->token_bytes;
    table.eos_id = 2;
    return voxtral_transcribe_via_ops(ctx, table, pcm, n_samples, lang != nullptr ? lang : "en", session->ask);
  }
  std::unique_ptr<orvikasr_session_result> result(new orvikasr_session_result);
  if (!route(*result, *session, slot, *ops, ctx, pcm, n_samples, lang)) return nullptr;
  return result.release();
}
