// The record behind the opaque orvikasr_session, and the session module's
// internal entry points. A session holds exactly one family context, in the
// slot of its family (family_registry.h), created by the open and freed by
// the close; one session must not be used by two threads at once.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "family_registry.h"
#include "orvikasr.h"

struct orvikasr_session_result;

struct orvikasr_session {
  std::string backend;  // canonical name of the family for the names that have one
  std::string model_path;
  int32_t n_threads = 4;
  bool use_gpu = true;  // nothing changes it
  int32_t sample_rate = 16000;
  std::string ask;  // holds the hot-word instruction for the duration of one call
  std::string hotwords;
  float hotword_boost = 1.5f;

  // Fixed decoding settings: no function of the interface changes them.
  int32_t max_new_tokens = 0;
  float frequency_penalty = 0.0f;
  float entropy_threshold = 2.4f;
  float logprob_threshold = -1.0f;
  float no_speech_threshold = 0.6f;
  float temperature_increment = 0.2f;
  int32_t chunk_seconds = -1;
  int32_t chunk_overlap_seconds = -1;
  // Beam width of the families that decode by beam search (below 2: greedy).
  int32_t beam_size = 1;

  // A voice description a family was opened with; it must live as long as
  // the context.
  std::string voice_description;

  // The punctuation pass over every segment text: the restorers the session
  // holds, in the order of their descriptors' punctuation rank; the first
  // that restores a text wins. The session owns them and frees them at close,
  // each with the table that opened it.
  struct Restorer {
    const orvikasr::family::FamilyOps *ops = nullptr;
    void *ctx = nullptr;
    int32_t rank = 0;
  };
  bool punctuation = false;
  std::vector<Restorer> restorers;

  // Family slots and the table each context was opened with (so that the
  // close frees a context with the functions that made it).
  std::array<void *, orvikasr::family::kSlotCount> slots{};
  std::array<const orvikasr::family::FamilyOps *, orvikasr::family::kSlotCount> slot_ops{};

  void *ctx(orvikasr::family::Slot s) const { return slots[static_cast<size_t>(s)]; }
  const orvikasr::family::FamilyOps *ops(orvikasr::family::Slot s) const { return slot_ops[static_cast<size_t>(s)]; }
  // The one filled slot; kCount when none is.
  orvikasr::family::Slot filled_slot() const;
};

namespace orvikasr {

namespace orvikasr_session_detail {

// The open overrides: thread-local, read by orvikasr_session_open_explicit
// when it builds a family's parameters, set for the duration of
// orvikasr_session_open_with_params.
struct OpenOverrides {
  bool use_gpu = true;
  bool flash_attn = true;
  int32_t verbosity = 0;
  int32_t gpu_device = -1;
};
OpenOverrides &open_overrides();

// Frees every filled slot in slot order, then the restorers and the record.
void destroy_session(orvikasr_session *session);

// Hands the session a punctuation restorer of the restorer family `slot`
// (its context, opened by that family's table), kept in rank order; a null
// context is ignored.
void add_restorer(orvikasr_session &session, orvikasr::family::Slot slot, void *ctx);

// A model path must name a regular file: a FIFO would block the family's
// open, a device or a folder would be read without end or fail late. False
// after "orvikasr[session]: '<path>' is not a regular file".
bool refuse_unless_regular(const char *model_path);

// Audio must hold finite samples: a NaN or an infinity would reach the
// family's front end and turn every score it computes into NaN. False after
// a message naming the first such sample.
bool refuse_unless_finite(const float *pcm, int32_t n_samples);

// The model's directory: the path up to its last '/' or '\', "." without one.
std::string model_dir(const std::string &model_path);
// The first candidate in `dir` that opens for reading ("" when none does).
std::string find_side_file(const std::string &dir, std::initializer_list<const char *> candidates);

}  // namespace orvikasr_session_detail

// The punctuation pass (see the record): each segment's text replaced by the
// restorer's text when the flag is on.
void apply_punctuation_pass(const orvikasr_session &session, orvikasr_session_result *result);

// One stretch of audio through the session's family; a new result or null.
orvikasr_session_result *transcribe_single(orvikasr_session *session, const float *pcm, int32_t n_samples,
                                           const char *language);

// The whole input, cut into slices at quiet points when it is long.
orvikasr_session_result *transcribe_with_autochunk(orvikasr_session *session, const float *pcm, int32_t n_samples,
                                                   const char *language);

}  // namespace orvikasr
