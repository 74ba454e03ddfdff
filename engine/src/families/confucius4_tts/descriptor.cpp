// confucius4_tts: how the session opens and drives the family.
#include "families/family.h"
#include "families/confucius4_tts/confucius4_tts.h"
#include "families/family_support.h"
#include "families/loader_ops.h"
#include "session.h"

namespace orvikasr::family::descriptors::confucius4_tts_parts {
namespace {

using namespace orvikasr;
using namespace orvikasr::family;
using namespace orvikasr::family::support;

// The result is true whatever becomes of the three offers, so this hook itself does not fail the
// open over a side model.
bool after_open(orvikasr_session& s, const FamilyOps& ops, void* ctx) {
  offer_side_file(s, ops, ctx, SideFile::kS2a,
                  {"confucius4-tts-s2a-q4_k.gguf", "confucius4-tts-s2a-q8_0.gguf", "confucius4-tts-s2a-f16.gguf"});
  offer_side_file(s, ops, ctx, SideFile::kVocoder,
                  {"confucius4-tts-bigvgan-22k-f16.gguf", "confucius4-tts-bigvgan-22k-q8_0.gguf"});
  offer_side_file(s, ops, ctx, SideFile::kW2v, {"confucius4-tts-w2v-f16.gguf", "confucius4-tts-w2v-q8_0.gguf"});
  return true;
}

void* open(const OpenArgs& args) {
  confucius4_tts_params p = confucius4_tts_default_params();
  support::apply_open_args(args, p);
  // Cleared after the arguments are applied, so no seed they carry reaches the context. Moving
  // this line above that call would let one through.
  p.seed = 0;
  return confucius4_tts_init_from_file(args.model_path, p);
}

// A kind outside these three gives -1, the same value a setter returns for a failed load, so the
// caller cannot tell the two cases apart.
int32_t set_side(confucius4_tts_context* ctx, SideFile kind, const char* path) {
  switch (kind) {
    case SideFile::kS2a: return confucius4_tts_set_s2a_path(ctx, path);
    case SideFile::kVocoder: return confucius4_tts_set_vocoder_path(ctx, path);
    case SideFile::kW2v: return confucius4_tts_set_w2v_path(ctx, path);
    default: return -1;
  }
}

}  // namespace

// The functions are template arguments, so the binding is fixed at compile time, and set_side
// takes the typed context rather than the void pointer that after_open handles.
const FamilyOps* builtin() { return support::side_files_loader_ops<open, confucius4_tts_free, set_side>(); }

}  // namespace orvikasr::family::descriptors::confucius4_tts_parts

ORVIKASR_FAMILY_DESCRIPTOR(confucius4_tts) {
  d.backends.push_back(
      {{"confucius4-tts", "confucius4_tts", "confucius4"}, "confucius4-tts", kThreads | kVerbosity | kGpu, false});
  d.detections.push_back({"confucius4-tts", {"confucius4-tts", "confucius4_tts", "confucius4"}});
  d.listed = {{34, "confucius4-tts"}};
  d.after_open = after_open;
  d.builtin = confucius4_tts_parts::builtin;
}
