// outetts: how the session opens and drives the family.
#include "families/family.h"
#include "families/family_support.h"
#include "families/loader_ops.h"
#include "families/outetts/outetts.h"
#include "session.h"

namespace orvikasr::family::descriptors::outetts_parts {
namespace {

using namespace orvikasr;
using namespace orvikasr::family;
using namespace orvikasr::family::support;

// Connects the session to the OuteTTS loader: open turns the session's arguments into loader
// params, and builtin packs open, the release function and the codec setter into one operation
// table. Once a context exists, after_open offers it a codec side file under two possible names
// and returns true whatever came of that, so the codec is optional when opening.
bool after_open(orvikasr_session& s, const FamilyOps& ops, void* ctx) {
  offer_side_file(s, ops, ctx, SideFile::kCodec, {"wavtokenizer-decoder-f16.gguf", "wavtokenizer-decoder.gguf"});
  return true;
}

void* open(const OpenArgs& args) {
  outetts_context_params p = outetts_context_default_params();
  support::apply_open_args(args, p);
  // Set after apply_open_args, so these two values stand whatever that call wrote; seed 0 makes
  // the loader take its built-in seed.
  p.temperature = 0.4f;
  p.seed = 0;
  return outetts_init_from_file(args.model_path, p);
}

int32_t set_side(outetts_context* ctx, const char* path) { return outetts_set_codec_path(ctx, path); }

}  // namespace

const FamilyOps* builtin() { return support::loader_ops<open, outetts_free, SideFile::kCodec, set_side>(); }

}  // namespace orvikasr::family::descriptors::outetts_parts

ORVIKASR_FAMILY_DESCRIPTOR(outetts) {
  d.backends.push_back(
      {{"outetts", "oute-tts", "oute_tts"}, "outetts", kThreads | kVerbosity | kGpu | kFlashAttn, false});
  d.detections.push_back({"outetts", {"outetts", "oute-tts", "oute_tts"}});
  d.listed = {{74, "outetts"}};
  d.after_open = after_open;
  d.codec = CodecTaker{true, SideFile::kCodec, true};
  d.builtin = outetts_parts::builtin;
}
