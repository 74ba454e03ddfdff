// The model families as the session sees them: one slot per family (in the
// order a session frees them), and per family a table of operations that the
// family's own code installs. The session opens, drives and frees a family
// only through its table, so a family that is not built into the engine has
// no table and its backends fail to open with a message naming it, and tests
// can put scripted families into the same slots.
//
// Contract of a table (every member may be null when the family lacks it):
// - `open` builds a context from the family's default parameters with the
//   fields of OpenArgs that are set replaced, or returns null after printing
//   its own reason ("<family>: ...") to standard error.
// - `free` is called once, at close, with the non-null context.
// - Texts returned as `char*` are malloc'ed and released by the session with
//   free(); `const char*` texts stay owned by the context.
// - Arrays returned by the step functions are malloc'ed; the session frees them.
//   Audio rows (encoder, projector, Raon) must be as wide as the rows of
//   `embed_tokens`: the session copies them over the embedded prompt.
// - Outputs returned by value have already been copied out of the family's
//   own result record, which the family released.
//
// Installation happens once, on the first use of the registry, by the
// families listed in family_wiring.cpp; `install` may be called later (tests
// do). Lookups are lock-free and safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// Options of Parakeet's long-form orchestrator, in the family's field order.
struct parakeet_orchestrate_opts {
  bool fixed_window = false;
  int32_t window_seconds = 0;
  float overlap_seconds = 2.0f;
  bool quiet = false;  // false: the orchestrator prints its route line
  bool window_set = false;
  std::function<void(int32_t done, int32_t total)> progress;
};

namespace orvikasr_family {

// Slots in the order in which a session frees them. parler_tts_2 is the
// second slot of the Parler family (same operations, opened as "parlertts").
// clang-format off
#define ORVIKASR_FAMILY_SLOTS(X)                                                                                     \
  X(whisper) X(parakeet) X(nemotron) X(gigaam) X(xasr) X(dolphin) X(canary) X(canary_qwen) X(lfm2_audio)            \
  X(mini_omni2) X(sidon) X(qwen3_asr) X(higgs_stt) X(cohere) X(granite_speech) X(granite_nle) X(funasr)            \
  X(paraformer) X(sensevoice) X(canary_ctc) X(voxtral) X(voxtral4b) X(wav2vec2) X(vibevoice) X(kugelaudio)         \
  X(zonos_tts) X(qwen3_tts) X(miotts) X(confucius4_tts) X(breeze_tts_2) X(piano_transcription) X(basic_pitch)      \
  X(mt3) X(onsets_and_frames) X(hft_transformer) X(moss_tts) X(moss_tts_local) X(omnivoice) X(glm_asr)             \
  X(htdemucs) X(mel_band_roformer) X(rvc_svc) X(btc_chords) X(tabcnn) X(beat_this) X(crepe) X(kyutai_stt)          \
  X(firered_asr) X(moonshine) X(moonshine_streaming) X(gemma4_e2b) X(omniasr) X(orpheus) X(kokoro)                 \
  X(voxtral_tts) X(chatterbox) X(bananamind_tts) X(tada) X(outetts) X(csm_tts) X(dia_tts) X(fireredtts3_tts)       \
  X(dots_tts) X(pocket_tts) X(fastpitch_tts) X(parler_tts) X(speecht5_tts) X(bark) X(parler_tts_2) X(voxcpm2)      \
  X(voxcpm2_vae) X(cosyvoice3_tts) X(indextts) X(f5_tts) X(irodori_tts) X(supertonic) X(piper_tts) X(melotts)      \
  X(m2m100) X(t5_translate) X(mimo_asr) X(ark_asr) X(moss_audio) X(hojo_asr) X(moss_transcribe) X(moss_diarize)

enum class Slot : int32_t {
#define ORVIKASR_SLOT_ENUM(name) name,
  ORVIKASR_FAMILY_SLOTS(ORVIKASR_SLOT_ENUM)
#undef ORVIKASR_SLOT_ENUM
  kCount
};
// clang-format on

inline constexpr int32_t kSlotCount = static_cast<int32_t>(Slot::kCount);

// The slot's name ("qwen3_asr", "parler_tts_2").
const char* slot_name(Slot slot);
// The family's name, which is also its function prefix ("parler_tts" for both Parler slots).
const char* family_name(Slot slot);

// What the open hands a family: the model path and the parameter fields to
// replace in the family's defaults (unset fields keep the family's default).
struct OpenArgs {
  const char* model_path = nullptr;
  std::optional<int32_t> n_threads;
  std::optional<int32_t> verbosity;
  std::optional<bool> use_gpu;
  std::optional<bool> flash_attn;
  // XASR chunk length and tail padding in milliseconds.
  std::optional<int32_t> xasr_chunk_ms;
  std::optional<int32_t> xasr_tail_pad_ms;
  struct Tada {
    std::optional<int32_t> num_candidates;
    std::optional<bool> do_sample;
    std::optional<float> temperature;
    std::optional<float> top_p;
    std::optional<float> repetition_penalty;
    std::optional<int32_t> top_k;
  } tada;
  // Breeze TTS 2: the speech-tokenizer file found beside the model (empty: default).
  std::string tokenizer_path;
};

// Side models a family loads from a file next to its model.
enum class SideFile : int32_t {
  kCodec,
  kTokenizer,
  kVocoder,
  kSpeaker,
  kRedae,
  kS2a,
  kW2v,
  kS3gen,
  kFlow,
  kHift,
  kVoices,
  kBert,
};

// A token or word record of a family result; times in centiseconds (-1: none).
struct Token {
  std::string text;
  int64_t t0 = -1;
  int64_t t1 = -1;
  float p = 0.0f;
};

// Text with timed (or untimed) token records.
struct TimedOutput {
  std::optional<std::string> text;
  std::vector<Token> tokens;
};

// The probability result: text, token ids and one probability per id.
struct ScoredOutput {
  std::optional<std::string> text;
  std::vector<int32_t> ids;
  std::vector<float> probs;
};

struct Segment {
  std::string text;
  int64_t t0 = 0;
  int64_t t1 = 0;
  std::vector<Token> words;
};

// Whisper run parameters the session sets on top of the greedy defaults.
struct WhisperRun {
  int32_t n_threads = 4;
  bool print_special = false;
  bool print_progress = false;
  bool print_realtime = false;
  bool print_timestamps = false;
  const char* language = nullptr;  // null: the default of the greedy parameters ("en")
  bool translate = false;
  float temperature_inc = 0.2f;
  float entropy_thold = 2.4f;
  float logprob_thold = -1.0f;
  float no_speech_thold = 0.6f;
  bool token_timestamps = true;
};

struct WhisperToken {
  int32_t id = 0;
  float p = 0.0f;
  int64_t t0 = 0;
  int64_t t1 = 0;
  const char* text = nullptr;  // owned by the context
};

struct WhisperSegment {
  const char* text = nullptr;  // owned by the context
  int64_t t0 = 0;
  int64_t t1 = 0;
  std::vector<WhisperToken> tokens;
};

// The fields of a wav2vec2-style CTC model the session reads.
struct Wav2vec2Info {
  int32_t vocab_size = 0;
  std::vector<int32_t> conv_strides;  // one per convolutional feature-extractor layer
  int32_t pad_id = 0;
};

struct CtcToken {
  std::string text;
  float p = 0.0f;
  int32_t frame_start = 0;
  int32_t frame_end = 0;
};

// Canary-CTC greedy decode: per token id, probability, frames and the byte
// range of its text.
struct CtcDecodeOutput {
  std::optional<std::string> text;
  std::vector<int32_t> ids;
  std::vector<float> probs;
  std::vector<int32_t> start_frames;
  std::vector<int32_t> end_frames;
  std::vector<int32_t> byte_offsets;
  std::vector<int32_t> byte_lengths;
};

struct FamilyOps {
  // Life cycle and side models.
  void* (*open)(const OpenArgs& args) = nullptr;
  void (*free)(void* ctx) = nullptr;
  int32_t (*set_side_file)(void* ctx, SideFile kind, const char* path) = nullptr;  // 0 on success
  void (*set_n_threads)(void* ctx, int32_t n_threads) = nullptr;
  void (*set_description)(void* ctx, const char* description) = nullptr;
  // Whisper: id of a language code or full name, -1 when unknown (no context needed).
  int32_t (*lang_id)(const char* language) = nullptr;

  // Per-call setters.
  void (*set_ask)(void* ctx, const char* text_or_null) = nullptr;
  void (*set_max_new_tokens)(void* ctx, int32_t n) = nullptr;
  void (*set_language)(void* ctx, const char* language) = nullptr;
  void (*set_frequency_penalty)(void* ctx, float penalty) = nullptr;
  void (*set_input_sample_rate)(void* ctx, int32_t rate) = nullptr;
  void (*set_hotwords)(void* ctx, const char* const* words, int32_t count, float boost) = nullptr;

  // One-call transcription entries. `arg` of transcribe_text is the row's
  // text argument (prompt, language hint), null when it has none.
  char* (*transcribe_text)(void* ctx, const float* pcm, int32_t n, const char* arg) = nullptr;
  std::optional<TimedOutput> (*transcribe_timed)(void* ctx, const float* pcm, int32_t n, const char* language,
                                                 int64_t t_offset) = nullptr;
  // `context` is VibeVoice's context text; other families ignore it.
  std::optional<ScoredOutput> (*transcribe_scored)(void* ctx, const float* pcm, int32_t n,
                                                   const char* context) = nullptr;
  const char* (*token_text)(void* ctx, int32_t id) = nullptr;

  // Whisper: run, then read the run's segments and tokens.
  int32_t (*whisper_full)(void* ctx, const WhisperRun& run, const float* pcm, int32_t n) = nullptr;
  std::vector<WhisperSegment> (*whisper_segments)(void* ctx) = nullptr;
  int32_t (*whisper_token_eot)(void* ctx) = nullptr;

  // wav2vec2, HuBERT and data2vec: the context is the model record.
  Wav2vec2Info (*ctc_model_info)(const void* model) = nullptr;
  std::vector<float> (*ctc_model_logits)(const void* model, const float* pcm, int32_t n, int32_t n_threads) = nullptr;
  std::vector<CtcToken> (*ctc_model_decode)(const void* model, const float* logits, int32_t n_frames) = nullptr;

  // Canary-CTC.
  int32_t (*ctc_logits)(void* ctx, const float* pcm, int32_t n, float** logits, int32_t* n_frames,
                        int32_t* n_vocab) = nullptr;
  std::optional<CtcDecodeOutput> (*ctc_decode)(void* ctx, const float* logits, int32_t n_frames,
                                               int32_t n_vocab) = nullptr;
  int32_t (*ctc_frame_dur_cs)(void* ctx) = nullptr;

  // Voxtral 4B streaming.
  void* (*stream_open)(void* ctx) = nullptr;
  int32_t (*stream_feed)(void* stream, const float* pcm, int32_t n) = nullptr;
  int32_t (*stream_flush)(void* stream) = nullptr;
  int32_t (*stream_get_text)(void* stream, char* buf, int32_t capacity, double* start_s, double* end_s,
                             int64_t* counter) = nullptr;
  void (*stream_close)(void* stream) = nullptr;

  // Step interface of the decoders the session drives (Qwen3-ASR, Granite
  // Speech, Voxtral). `tokenize` matches special-token texts; `tokenize_plain`
  // encodes its whole input as ordinary text, so user text never turns into
  // control tokens. Both return malloc'ed ids.
  int32_t (*is_raon_speech)(void* ctx) = nullptr;
  float* (*raon_encode)(void* ctx, const float* pcm, int32_t n, int32_t* n_rows, int32_t* dim) = nullptr;
  float* (*compute_mel)(void* ctx, const float* pcm, int32_t n, int32_t* n_mels, int32_t* n_frames) = nullptr;
  float* (*run_encoder)(void* ctx, const float* mel, int32_t n_mels, int32_t n_frames, int32_t* n_rows,
                        int32_t* dim) = nullptr;
  float* (*run_projector)(void* ctx, const float* enc, int32_t n_enc, int32_t enc_dim, int32_t* n_rows,
                          int32_t* dim) = nullptr;
  int32_t (*audio_token_id)(void* ctx) = nullptr;
  int32_t (*eos_token_id)(void* ctx) = nullptr;
  int32_t* (*tokenize)(void* ctx, const char* text, int32_t* count) = nullptr;
  int32_t* (*tokenize_plain)(void* ctx, const char* text, int32_t* count) = nullptr;
  float* (*embed_tokens)(void* ctx, const int32_t* ids, int32_t count) = nullptr;
  bool (*kv_init)(void* ctx, int32_t n_ctx) = nullptr;
  void (*kv_reset)(void* ctx) = nullptr;
  float* (*run_llm_kv)(void* ctx, const float* emb, int32_t count, int32_t n_past, int32_t* rows,
                       int32_t* vocab) = nullptr;
  // Voxtral: the token's bytes (not NUL-terminated) and their length.
  const char* (*token_bytes)(void* ctx, int32_t id, int32_t* length) = nullptr;
  char* (*decode_tokens)(void* ctx, const int32_t* ids, int32_t count) = nullptr;

  // Parakeet.
  bool (*vocab_is_japanese)(void* ctx) = nullptr;
  std::vector<Segment> (*transcribe_segments)(void* ctx, const float* pcm, int32_t n, int64_t t_offset, bool flag,
                                              const parakeet_orchestrate_opts& opts) = nullptr;
  std::optional<TimedOutput> (*transcribe_streamed)(void* ctx, const float* pcm, int32_t n, int64_t t_offset,
                                                    int32_t chunk_seconds, int32_t overlap_seconds) = nullptr;
};

// The installed table of a slot, or null when the family is not built in.
// The second Parler slot shares the first one's table.
const FamilyOps* ops(Slot slot);

// Installs (or, with null, removes) a slot's table and returns the previous
// one. The table must outlive every session opened with it.
const FamilyOps* install(Slot slot, const FamilyOps* table);

// The TitaNet speaker model and the speaker database, wrapped by the C interface.
struct SpeakerOps {
  void* (*titanet_init)(const char* model_path, int32_t n_threads) = nullptr;
  void (*titanet_free)(void* ctx) = nullptr;
  int32_t (*titanet_embed)(void* ctx, const float* pcm, int32_t n, float* out192) = nullptr;
  void (*db_free)(void* db) = nullptr;
  int32_t (*db_count)(void* db) = nullptr;
  const char* (*db_match)(void* db, const float* embedding, int32_t dim, float* best_score, float threshold) = nullptr;
};

const SpeakerOps* speaker_ops();
const SpeakerOps* install_speaker_ops(const SpeakerOps* table);

// Called once by the registry: every family built into the engine installs its table here.
void wire_builtin_families();

}  // namespace orvikasr_family
