// What the session knows of one model family: its descriptor. Each family's
// folder (engine/src/families/<family>/) defines its descriptor in
// descriptor.cpp with ORVIKASR_FAMILY_DESCRIPTOR(<family>), and the family's
// line in families/list.h registers it. The generic open, detection,
// dispatch and side channels read descriptors and name no family.
//
// A descriptor is built once, on first use, and never changes afterwards.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "family_registry.h"

struct orvikasr_session;
struct orvikasr_session_result;

namespace orvikasr::family {

// Parameter fields the open hands a family (a bit set).
enum OpenField : uint32_t {
  kThreads = 1u << 0,              // n_threads
  kVerbosity = 1u << 1,            // the verbosity override
  kGpu = 1u << 2,                  // the use_gpu override
  kFlashAttn = 1u << 3,            // the flash_attn override
  kSessionGpu = 1u << 4,           // the session's own use_gpu (always true)
  kVerbosityAtLeastOne = 1u << 5,  // the verbosity override, at least 1
  kVerbosityZero = 1u << 6,        // verbosity 0
  kVerbosityOne = 1u << 7,         // verbosity 1
};

// One name set under which the family opens.
struct BackendNames {
  std::vector<std::string_view> names;
  const char* canonical = nullptr;  // the session's backend name; null: the name as given
  uint32_t fields = 0;              // OpenField bits
  bool prefix = false;              // matches every name that starts with one of `names`
};

// A backend name that detection gives for some `general.architecture` values.
struct Detection {
  const char* backend;
  std::vector<const char*> architectures;
};

// A name in the list of available backends. Placed names come first, by
// `position`; a name at kInListOrder follows every placed one, in the order
// of the family list and then of its descriptor, so a new family is listed
// without picking a number.
inline constexpr int32_t kInListOrder = -1;
struct ListedName {
  int32_t position;
  const char* name;
};

// Everything a route needs for one stretch of audio.
struct RouteCall {
  orvikasr_session_result& result;
  orvikasr_session& session;
  const FamilyOps& ops;
  void* ctx;
  const float* pcm;
  int32_t n;
  const char* language;  // null: none given
};

// The codec-style side model a session hands over on request.
struct CodecTaker {
  bool takes = false;
  SideFile kind = SideFile::kCodec;
  bool result_used = true;  // false: the setter's result is not reported
};

struct FamilyDescriptor {
  const char* name = "";           // the line in the list
  const char* ops_from = nullptr;  // another line whose table and family name this slot shares
  std::vector<BackendNames> backends;
  std::vector<Detection> detections;
  std::vector<ListedName> listed;

  // Open: extra OpenArgs fields beyond `fields`, steps after a successful
  // open (false fails the open) and the message when the family's open fails.
  void (*open_args)(const orvikasr_session& session, OpenArgs& args) = nullptr;
  bool (*after_open)(orvikasr_session& session, const FamilyOps& ops, void* ctx) = nullptr;
  void (*open_failed)(const char* model_path) = nullptr;

  // Transcription of one stretch of audio into call.result; false when the
  // family failed. Null: the family does not transcribe.
  bool (*route)(RouteCall& call) = nullptr;
  // The one language the family can produce (null: any).
  const char* (*only_language)(const orvikasr_session& session) = nullptr;
  // The family's slice length for long audio in seconds (0: the session's
  // default).
  int64_t (*chunk_seconds)() = nullptr;
  bool own_long_form = false;    // takes long audio whole: the session never slices it
  bool takes_hotwords = false;   // hot words go to CallSettings::set_hotwords
  bool ctc_logits_copy = false;  // offers its CTC logits for forced alignment
  bool legacy_format = false;    // opens files of the legacy ggml format, under its first name
  bool language_table = false;   // its LanguageOps table is the session's table of language names
  CodecTaker codec;
  // A speaker-embedding family, opened through C entry points of its own
  // instead of a backend name; its table offers SpeakerEmbedOps.
  bool speaker_embedder = false;
  // The speaker-embedding family behind the session's speaker-model entries.
  bool session_embedder = false;
  // A punctuation restorer, opened from its own file and handed to a session
  // (its table offers PunctuationOps); the punctuation pass tries restorers
  // of lower rank first. 0: not a restorer.
  int32_t punctuation_rank = 0;

  // The family's own table; null when its code is not built into the engine.
  const FamilyOps* (*builtin)() = nullptr;
};

// The descriptor of a slot (every slot has one).
const FamilyDescriptor& descriptor(Slot slot);

// The listed names of `per_slot` (each slot's `listed`, in slot order) in the
// order of the available-backend list.
std::vector<const char*> listing_order(const std::vector<std::vector<ListedName>>& per_slot);

}  // namespace orvikasr::family

// Defines the descriptor of the list line `line`: follow it with the body of
// a function that fills `d` (a FamilyDescriptor whose name is already set).
// The function is a member of `orvikasr::family::descriptors::<line>_parts`:
// a descriptor file keeps its own helpers in that namespace (inside an
// unnamed one), so that descriptors can share a unity unit.
#define ORVIKASR_FAMILY_DESCRIPTOR(line)             \
  namespace orvikasr::family::descriptors {          \
  namespace line##_parts {                           \
    void describe(FamilyDescriptor& d);              \
  }                                                  \
  const FamilyDescriptor& line() {                   \
    static const FamilyDescriptor kDescriptor = [] { \
      FamilyDescriptor d;                            \
      d.name = #line;                                \
      line##_parts::describe(d);                     \
      return d;                                      \
    }();                                             \
    return kDescriptor;                              \
  }                                                  \
  }                                                  \
  void orvikasr::family::descriptors::line##_parts::describe(FamilyDescriptor& d)
