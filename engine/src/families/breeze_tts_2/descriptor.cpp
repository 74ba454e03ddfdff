// breeze_tts_2: how the session opens and drives the family.
#include "families/family.h"
#include "families/breeze_tts_2/breeze_tts_2.h"
#include "families/family_support.h"
#include "families/loader_ops.h"
#include "session.h"

namespace orvikasr::family::descriptors::breeze_tts_2_parts {
namespace {

using namespace orvikasr;
using namespace orvikasr::family;
using namespace orvikasr::family::support;

// The speech-tokenizer file is found before the open.
void open_args(const orvikasr_session& s, OpenArgs& a) {
  // Either file name is accepted, looked for in the model's own directory. The path may come back
  // empty, which open() handles as a model without a codec.
  a.tokenizer_path =
      orvikasr_session_detail::find_side_file(orvikasr_session_detail::model_dir(s.model_path),
                                              {"qwen3-tts-tokenizer-12hz.gguf", "qwen3-tts-tokenizer-12hz-f16.gguf"});
}

void* open(const OpenArgs& a) {
  breeze_tts_2_context_params p = breeze_tts_2_context_default_params();
  apply_open_args(a, p);
  // Init takes null as no codec. Otherwise the pointer borrows the buffer of a.tokenizer_path,
  // which lives as long as the arguments and so outlasts the init call that reads it.
  p.codec_path = a.tokenizer_path.empty() ? nullptr : a.tokenizer_path.c_str();
  return breeze_tts_2_init_from_file(a.model_path, p);
}

}  // namespace

// No side-file setter: the codec travels in the open.
const FamilyOps* builtin() {
  // Built on the first call and kept for the life of the process, so the returned address stays
  // valid for every caller.
  static const FamilyOps kOps = [] {
    FamilyOps ops;
    ops.open = open;
    ops.free = [](void* ctx) { breeze_tts_2_free(static_cast<breeze_tts_2_context*>(ctx)); };
    return ops;
  }();
  return &kOps;
}

}  // namespace orvikasr::family::descriptors::breeze_tts_2_parts

ORVIKASR_FAMILY_DESCRIPTOR(breeze_tts_2) {
  // The name bt2-tts appears here, in the detection and in the listing, so a rename must change
  // all three together.
  d.backends.push_back({{"bt2-tts", "bt2", "bt2tts", "breeze-tts-2", "breeze_tts_2", "breeze-tts2"},
                        "bt2-tts",
                        kThreads | kVerbosity | kGpu,
                        false});
  d.detections.push_back({"bt2-tts", {"breeze-tts-2", "breeze_tts_2", "breeze-tts2"}});
  d.listed = {{35, "bt2-tts"}};
  d.open_args = open_args;
  d.builtin = breeze_tts_2_parts::builtin;
}
