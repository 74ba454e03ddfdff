// indextts: how the session opens and drives the family.
#include "families/family.h"
#include "families/indextts/indextts.h"
#include "families/loader_ops.h"

namespace orvikasr::family::descriptors::indextts_parts {
namespace {

using namespace orvikasr::family;

constexpr auto open = support::opens<indextts_context_default_params, indextts_init_from_file>;

int32_t set_side(indextts_context* ctx, const char* path) { return indextts_set_vocoder_path(ctx, path); }

// The BigVGAN vocoder alone, for the models that voice their mels with it.
void* open_vocoder(const OpenArgs& args) {
  return indextts_voc_init(args.model_path, args.n_threads.value_or(4), args.use_gpu.value_or(false));
}

}  // namespace

const FamilyOps* builtin() {
  return support::with_part<support::loader_ops<open, indextts_free, SideFile::kVocoder, set_side>,
                            PartKind::kVocoder, open_vocoder, indextts_voc_free>();
}

}  // namespace orvikasr::family::descriptors::indextts_parts

ORVIKASR_FAMILY_DESCRIPTOR(indextts) {
  d.backends.push_back({{"indextts", "indextts-1.5"}, "indextts", kThreads | kVerbosity | kGpu, false});
  d.detections.push_back({"indextts", {"indextts", "indextts.gpt", "indextts-1.5", "indextts_1_5"}});
  d.listed = {{94, "indextts"}};
  d.codec = CodecTaker{true, SideFile::kVocoder, true};
  d.builtin = indextts_parts::builtin;
}
