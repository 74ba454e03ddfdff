// The model families as the session sees them: one slot per line of the
// family list (families/list.h, in the order a session frees them), per slot
// the family's descriptor (families/family.h: names, architectures, open
// fields, side files, route) and a table of operations that the family's own
// code installs. The session opens, drives and frees a family only through
// these, so a family that is not built into the engine has no table and its
// backends fail to open with a message naming it, and tests can put
// scripted families into the same slots.
//
// Contract of a table:
// - `open` builds a context from the family's default parameters with the
//   fields of OpenArgs that are set replaced, or returns null after printing
//   its own reason ("<family>: ...") to standard error.
// - `free` is called once, at close, with the non-null context.
// - `capability` hands out the family's optional tables (capabilities.h);
//   it may be null when the family has none.
//
// Installation happens once, on the first use of the registry, from the
// descriptors' built-in tables; `install` may be called later (tests do).
// Lookups are lock-free and safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "families/capabilities.h"
#include "families/list.h"

namespace orvikasr::family {

// clang-format off
enum class Slot : int32_t {
#define ORVIKASR_SLOT_ENUM(name) name,
  ORVIKASR_FAMILY_LIST(ORVIKASR_SLOT_ENUM)
#undef ORVIKASR_SLOT_ENUM
  kCount
};
// clang-format on

inline constexpr int32_t kSlotCount = static_cast<int32_t>(Slot::kCount);

// The slot's name, which is the name of its line in the list.
const char *slot_name(Slot slot);
// The family's name, which is also its function prefix: the name of the
// slot whose table the slot shares (its own name for most).
const char *family_name(Slot slot);
// The slot of a list name; kCount when there is none.
Slot slot_of(const char *name);

// What the open hands a family: the model path and the parameter fields to
// replace in the family's defaults (unset fields keep the family's default).
struct OpenArgs {
  const char *model_path = nullptr;
  std::optional<int32_t> n_threads;
  std::optional<int32_t> verbosity;
  std::optional<bool> use_gpu;
  std::optional<bool> flash_attn;
  // Chunk length and tail padding in milliseconds, for the chunked streaming
  // families.
  std::optional<int32_t> chunk_ms;
  std::optional<int32_t> tail_pad_ms;
  // Sampling settings of the candidate-sampling synthesis families.
  struct Sampling {
    std::optional<int32_t> num_candidates;
    std::optional<bool> do_sample;
    std::optional<float> temperature;
    std::optional<float> top_p;
    std::optional<float> repetition_penalty;
    std::optional<int32_t> top_k;
  } sampling;
  // A speech-tokenizer file found beside the model (empty: the family's
  // default).
  std::string tokenizer_path;
};

// The core operations of a family.
struct FamilyOps {
  void *(*open)(const OpenArgs &args) = nullptr;
  void (*free)(void *ctx) = nullptr;
  // The family's table of one optional capability, null when it lacks it.
  const void *(*capability)(Capability which) = nullptr;
};

// The family's table of type Table (SetupOps, StepOps, ...), or null.
template <typename Table>
const Table *find(const FamilyOps &ops) {
  return ops.capability != nullptr ? static_cast<const Table *>(ops.capability(Table::kCapability)) : nullptr;
}
template <typename Table>
const Table *find(const FamilyOps *ops) {
  return ops != nullptr ? find<Table>(*ops) : nullptr;
}

// The installed table of a slot, or null when the family is not built in.
// A slot that shares another's table (descriptor `ops_from`) returns that one.
const FamilyOps *ops(Slot slot);

// Installs (or, with null, removes) a slot's table and returns the previous
// one. The table must outlive every session opened with it.
const FamilyOps *install(Slot slot, const FamilyOps *table);

// The family's own built-in table (null when the family is not built into the
// engine).
const FamilyOps *builtin_ops(Slot slot);

// A part of another family's model (PartOps), released with the handle.
// Families reach each other only this way, never through each other's
// headers.
struct PartRelease {
  void (*free)(PartKind kind, void* part) = nullptr;
  PartKind kind = PartKind::kCodec;
  void operator()(void* part) const {
    if (free != nullptr) free(kind, part);
  }
};
using Part = std::unique_ptr<void, PartRelease>;

// The part of kind `kind` that the built-in family of `owner` opens from
// args.model_path; empty when the family is not built in or offers no parts
// (after a line naming it), and when it offers no part of that kind or its
// open fails.
Part open_part(Slot owner, PartKind kind, const OpenArgs &args);

}  // namespace orvikasr::family
