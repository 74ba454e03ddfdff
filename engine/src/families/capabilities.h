// The optional capabilities a model family can offer the session, each a
// small table of functions, and the value types they exchange. A family
// answers FamilyOps::capability with the tables it has (null for the rest);
// the session looks one up with `find<Table>(ops)` and treats a missing
// table, or a null member of one, as "the family cannot do this".
//
// Conventions shared by every table:
// - Texts returned as `char*` are malloc'ed and released by the session with
//   free(); `const char*` texts stay owned by the context.
// - Arrays returned by the step functions are malloc'ed; the session frees
//   them. Audio rows (encoder, projector, Raon) must be as wide as the rows
//   of `embed_tokens`: the session copies them over the embedded prompt.
// - Outputs returned by value have already been copied out of the family's
//   own result record, which the family released.
// A table belongs to the family and must outlive every session opened with it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orvikasr::family {

struct OpenArgs;

enum class Capability : int32_t {
  kSetup,         // SetupOps: side models, threads, voice description
  kLanguages,     // LanguageOps: the family's language table
  kCallSettings,  // CallSettings: per-call setters
  kOneCall,       // OneCallOps: one-call transcription entries
  kTokenTexts,    // TokenTexts: vocabulary texts and decoding
  kSegmentRuns,   // SegmentRunOps: run, then read segments and tokens
  kCtcModel,      // CtcModelOps: wav2vec2-style CTC models
  kCtcLogits,     // CtcLogitsOps: logits, greedy decode and frame length
  kStream,        // StreamOps: streaming text
  kSteps,         // StepOps: the step interface of session-driven decoders
  kLongForm,      // LongFormOps: segments of long audio, streamed passes
  kSpeakerEmbed,  // SpeakerEmbedOps: speaker-embedding models
  kParts,         // PartOps: parts of the model that other families open
  kPunctuation,   // PunctuationOps: punctuation restoration of a text
  kCount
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

// Run parameters the session sets on top of a run-style family's greedy
// defaults.
struct SegmentRunOptions {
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

// A run's segments and their tokens, read after the run.
struct RunToken {
  int32_t id = 0;
  float p = 0.0f;
  int64_t t0 = 0;
  int64_t t1 = 0;
  const char* text = nullptr;  // owned by the context
};

struct RunSegment {
  const char* text = nullptr;  // owned by the context
  int64_t t0 = 0;
  int64_t t1 = 0;
  std::vector<RunToken> tokens;
};

// The fields of a wav2vec2-style CTC model the session reads.
struct CtcModelInfo {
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

// A CTC greedy decode: per token id, probability, frames and the byte range of
// its text.
struct CtcDecodeOutput {
  std::optional<std::string> text;
  std::vector<int32_t> ids;
  std::vector<float> probs;
  std::vector<int32_t> start_frames;
  std::vector<int32_t> end_frames;
  std::vector<int32_t> byte_offsets;
  std::vector<int32_t> byte_lengths;
};

// Options of a long-form orchestrator, in the family's field order.
struct LongFormOptions {
  bool fixed_window = false;
  int32_t window_seconds = 0;
  float overlap_seconds = 2.0f;
  bool quiet = false;  // false: the orchestrator prints its route line
  bool window_set = false;
  std::function<void(int32_t done, int32_t total)> progress;
};

// --- The tables
// ----------------------------------------------------------------

struct SetupOps {
  static constexpr Capability kCapability = Capability::kSetup;
  int32_t (*set_side_file)(void* ctx, SideFile kind,
                           const char* path) = nullptr;  // 0 on success
  void (*set_n_threads)(void* ctx, int32_t n_threads) = nullptr;
  void (*set_description)(void* ctx, const char* description) = nullptr;
};

struct LanguageOps {
  static constexpr Capability kCapability = Capability::kLanguages;
  // Id of a language code or full name, -1 when unknown (no context needed).
  int32_t (*lang_id)(const char* language) = nullptr;
};

struct CallSettings {
  static constexpr Capability kCapability = Capability::kCallSettings;
  void (*set_ask)(void* ctx, const char* text_or_null) = nullptr;
  void (*set_max_new_tokens)(void* ctx, int32_t n) = nullptr;
  void (*set_language)(void* ctx, const char* language) = nullptr;
  void (*set_frequency_penalty)(void* ctx, float penalty) = nullptr;
  void (*set_input_sample_rate)(void* ctx, int32_t rate) = nullptr;
  void (*set_hotwords)(void* ctx, const char* const* words, int32_t count, float boost) = nullptr;
  // Beam width (below 2: greedy) and, for the CTC prefix beams that take
  // one, the pruning margin.
  void (*set_beam_size)(void* ctx, int32_t beam_size, float margin) = nullptr;
};

struct OneCallOps {
  static constexpr Capability kCapability = Capability::kOneCall;
  // `arg` is the route's text argument (prompt, language hint), null when it
  // has none.
  char* (*transcribe_text)(void* ctx, const float* pcm, int32_t n, const char* arg) = nullptr;
  std::optional<TimedOutput> (*transcribe_timed)(void* ctx, const float* pcm, int32_t n, const char* language,
                                                 int64_t t_offset) = nullptr;
  // `context` is a context text for the families that take one; the others
  // ignore it.
  std::optional<ScoredOutput> (*transcribe_scored)(void* ctx, const float* pcm, int32_t n,
                                                   const char* context) = nullptr;
};

struct TokenTexts {
  static constexpr Capability kCapability = Capability::kTokenTexts;
  const char* (*token_text)(void* ctx, int32_t id) = nullptr;
  // The token's bytes (not NUL-terminated) and their length.
  const char* (*token_bytes)(void* ctx, int32_t id, int32_t* length) = nullptr;
  char* (*decode_tokens)(void* ctx, const int32_t* ids, int32_t count) = nullptr;
};

struct SegmentRunOps {
  static constexpr Capability kCapability = Capability::kSegmentRuns;
  int32_t (*full)(void* ctx, const SegmentRunOptions& run, const float* pcm, int32_t n) = nullptr;
  std::vector<RunSegment> (*segments)(void* ctx) = nullptr;
  int32_t (*token_eot)(void* ctx) = nullptr;
};

// The context is the model record.
struct CtcModelOps {
  static constexpr Capability kCapability = Capability::kCtcModel;
  CtcModelInfo (*info)(const void* model) = nullptr;
  std::vector<float> (*logits)(const void* model, const float* pcm, int32_t n, int32_t n_threads) = nullptr;
  // Greedy for a beam width below 2, otherwise the prefix beam search.
  std::vector<CtcToken> (*decode)(const void* model, const float* logits, int32_t n_frames,
                                  int32_t beam_width) = nullptr;
};

struct CtcLogitsOps {
  static constexpr Capability kCapability = Capability::kCtcLogits;
  int32_t (*logits)(void* ctx, const float* pcm, int32_t n, float** logits, int32_t* n_frames,
                    int32_t* n_vocab) = nullptr;
  std::optional<CtcDecodeOutput> (*decode)(void* ctx, const float* logits, int32_t n_frames, int32_t n_vocab) = nullptr;
  int32_t (*frame_dur_cs)(void* ctx) = nullptr;
};

struct StreamOps {
  static constexpr Capability kCapability = Capability::kStream;
  void* (*open)(void* ctx) = nullptr;
  int32_t (*feed)(void* stream, const float* pcm, int32_t n) = nullptr;
  int32_t (*flush)(void* stream) = nullptr;
  int32_t (*get_text)(void* stream, char* buf, int32_t capacity, double* start_s, double* end_s,
                      int64_t* counter) = nullptr;
  void (*close)(void* stream) = nullptr;
};

// The step interface of the decoders the session drives. `tokenize` matches
// special-token texts; `tokenize_plain` encodes its whole input as ordinary
// text, so user text never turns into control tokens. Both return malloc'ed
// ids.
struct StepOps {
  static constexpr Capability kCapability = Capability::kSteps;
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
};

struct LongFormOps {
  static constexpr Capability kCapability = Capability::kLongForm;
  bool (*vocab_is_japanese)(void* ctx) = nullptr;
  std::vector<Segment> (*transcribe_segments)(void* ctx, const float* pcm, int32_t n, int64_t t_offset, bool flag,
                                              const LongFormOptions& opts) = nullptr;
  std::optional<TimedOutput> (*transcribe_streamed)(void* ctx, const float* pcm, int32_t n, int64_t t_offset,
                                                    int32_t chunk_seconds, int32_t overlap_seconds) = nullptr;
};

// A speaker-embedding model: its dimension, and one embedding of 16 kHz PCM
// into room for `capacity` floats (the dimension, or 0 on failure, including
// a dimension above the capacity).
struct SpeakerEmbedOps {
  static constexpr Capability kCapability = Capability::kSpeakerEmbed;
  int32_t (*dim)(const void* ctx) = nullptr;
  int32_t (*embed)(void* ctx, const float* pcm, int64_t n, float* out, int32_t capacity) = nullptr;
};

// A part of a family's model that another family's model builds on and
// opens from a file of its own.
enum class PartKind : int32_t {
  kCodec,           // a context holding only the speech codec
  kVocoder,         // the waveform vocoder
  kFeatureEncoder,  // the speech feature encoder
  kAudioVae,        // the audio VAE read alone from a model file
};

// The parts a family offers: `open` gives a part of the kind from
// `args.model_path` (null after a message, or at once for a kind the family
// does not offer); `free` releases what `open` gave.
struct PartOps {
  static constexpr Capability kCapability = Capability::kParts;
  void* (*open)(PartKind kind, const OpenArgs& args) = nullptr;
  void (*free)(PartKind kind, void* part) = nullptr;
};

// A punctuation restorer: the restored text of `text` (malloc'ed), or null
// when it cannot restore it.
struct PunctuationOps {
  static constexpr Capability kCapability = Capability::kPunctuation;
  char* (*restore)(void* ctx, const char* text) = nullptr;
};

}  // namespace orvikasr::family
