// melotts: how the session opens and drives the family.
#include <string>

#include "families/family.h"
#include "families/family_support.h"
#include "families/loader_ops.h"
#include "families/melotts/melotts.h"
#include "session.h"

namespace orvikasr::family::descriptors::melotts_parts {
namespace {

using namespace orvikasr;
using namespace orvikasr::family;
using namespace orvikasr::family::support;

// Attaches the optional BERT encoder once the model is open. A non-empty ORVIKASR_MELOTTS_BERT
// wins and the model's directory is then not searched. The result is true on every path, and what
// set_side_file returns is not looked at, so a session opens with or without the encoder.
bool after_open(orvikasr_session& s, const FamilyOps& ops, void* ctx) {
  std::string path;
  if (const char* v = nonempty_switch("ORVIKASR_MELOTTS_BERT")) {
    path = v;
  } else {
    path = orvikasr_session_detail::find_side_file(orvikasr_session_detail::model_dir(s.model_path),
                                                   {"bert-base-uncased.gguf"});
  }
  const SetupOps* setup = find<SetupOps>(ops);
  if (!path.empty() && setup != nullptr && setup->set_side_file != nullptr) {
    setup->set_side_file(ctx, SideFile::kBert, path.c_str());
  }
  return true;
}

constexpr auto open = support::opens<melotts_default_params, melotts_init_from_file>;

// melotts_load_bert answers 1 for loaded and 0 for not; the side-file convention here is 0 for
// success and -1 for failure, hence the translation.
int32_t set_bert(melotts_context* ctx, const char* path) { return melotts_load_bert(ctx, path) == 1 ? 0 : -1; }

}  // namespace

// The template arguments bind the family at compile time, with set_bert as the handler for
// SideFile::kBert, the kind that after_open passes.
const FamilyOps* builtin() { return loader_ops<open, melotts_free, SideFile::kBert, set_bert>(); }

}  // namespace orvikasr::family::descriptors::melotts_parts

ORVIKASR_FAMILY_DESCRIPTOR(melotts) {
  d.backends.push_back({{"melotts", "melo-tts", "melo"}, "melotts", kThreads | kVerbosity | kGpu, false});
  d.detections.push_back({"melotts", {"melotts", "melo-tts", "melo_tts", "vits2"}});
  d.listed = {{99, "melotts"}};
  d.after_open = after_open;
  d.builtin = builtin;
}
