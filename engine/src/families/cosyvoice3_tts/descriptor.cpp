// cosyvoice3_tts: how the session opens and drives the family.
#include <string>

#include "families/cosyvoice3_tts/cosyvoice3_tts.h"
#include "families/family.h"
#include "families/family_support.h"
#include "families/loader_ops.h"
#include "session.h"

namespace orvikasr::family::descriptors::cosyvoice3_tts_parts {
namespace {

using namespace orvikasr;
using namespace orvikasr::family;
using namespace orvikasr::family::support;

// CosyVoice3 needs all three side models: a path from its override switch
// (taken as it is) or found beside the model, loaded in this order.
bool after_open(orvikasr_session& s, const FamilyOps& ops, void* ctx) {
  // The folder of the main model is where side files are looked for when no override switch names
  // them.
  const std::string dir = orvikasr_session_detail::model_dir(s.model_path);
  struct Need {
    const char* env;
    SideFile kind;
    std::initializer_list<const char*> candidates;
  };
  const Need needs[] = {
      {"COSYVOICE3_FLOW_PATH",
       SideFile::kFlow,
       {"cosyvoice3-flow-f16.gguf", "cosyvoice3-flow-q8_0.gguf", "cosyvoice3-flow.gguf"}},
      {"COSYVOICE3_HIFT_PATH", SideFile::kHift, {"cosyvoice3-hift-f16.gguf", "cosyvoice3-hift.gguf"}},
      {"COSYVOICE3_VOICES_PATH", SideFile::kVoices, {"cosyvoice3-voices.gguf", "voices.gguf"}},
  };
  std::string paths[3];
  // All three paths are settled before the first file is loaded, but an empty one is noticed only
  // at its turn below: with no voices file, flow and hift are already in the context when this
  // returns false.
  for (size_t i = 0; i < 3; ++i) {
    const char* v = nonempty_switch(needs[i].env);
    paths[i] = v != nullptr ? std::string(v) : orvikasr_session_detail::find_side_file(dir, needs[i].candidates);
  }
  const SetupOps* setup = find<SetupOps>(ops);
  for (size_t i = 0; i < 3; ++i) {
    // A family table without a side-file setter fails the open just as a missing path does.
    if (paths[i].empty() || setup == nullptr || setup->set_side_file == nullptr) return false;
    if (setup->set_side_file(ctx, needs[i].kind, paths[i].c_str()) != 0) return false;
  }
  return true;
}

void* open(const OpenArgs& args) {
  cosyvoice3_tts_context_params p = cosyvoice3_tts_context_default_params();
  support::apply_open_args(args, p);
  p.temperature = 0.8f;
  return cosyvoice3_tts_init_from_file(args.model_path, p);
}

// Hands the path to the loader for its kind and returns that loader's code unchanged; after_open
// takes 0 as success and stops at anything else.
int32_t set_side(cosyvoice3_tts_context* ctx, SideFile kind, const char* path) {
  switch (kind) {
    case SideFile::kFlow: return cosyvoice3_tts_init_flow_from_file(ctx, path);
    case SideFile::kHift: return cosyvoice3_tts_init_hift_from_file(ctx, path);
    case SideFile::kVoices: return cosyvoice3_tts_init_voices_from_file(ctx, path);
    // A kind this family has no loader for is an error, not something to ignore.
    default: return -1;
  }
}

}  // namespace

const FamilyOps* builtin() { return support::side_files_loader_ops<open, cosyvoice3_tts_free, set_side>(); }

}  // namespace orvikasr::family::descriptors::cosyvoice3_tts_parts

ORVIKASR_FAMILY_DESCRIPTOR(cosyvoice3_tts) {
  d.backends.push_back({{"cosyvoice3-tts", "cosyvoice3", "cosyvoice3-llm", "cosyvoice3-tts-rl", "cosyvoice3-rl"},
                        "cosyvoice3-tts",
                        kThreads | kVerbosity | kGpu | kFlashAttn,
                        false});
  // Both detection results, cosyvoice3-tts and cosyvoice3-tts-rl, are also among the names of the
  // single backend entry above, so a new result name has to be added there too.
  d.detections.push_back({"cosyvoice3-tts", {"cosyvoice3", "cosyvoice3-tts", "cosyvoice3_tts", "cosyvoice3-llm"}});
  d.detections.push_back({"cosyvoice3-tts-rl", {"cosyvoice3-rl", "cosyvoice3-tts-rl", "cv3-rl"}});
  d.listed = {{92, "cosyvoice3-tts"}, {93, "cosyvoice3-tts-rl"}};
  d.after_open = after_open;
  d.builtin = cosyvoice3_tts_parts::builtin;
}
