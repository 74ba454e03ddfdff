// omnivoice: how the session opens and drives the family.
#include "families/family.h"
#include "families/loader_ops.h"
#include "families/omnivoice/omnivoice.h"

namespace orvikasr::family::descriptors::omnivoice_parts {
namespace {

// The seed is cleared after the session's arguments are applied, so omnivoice_init_from_file
// always falls back to its default, 42.
void* open(const OpenArgs& a) {
  omnivoice_context_params p = omnivoice_context_default_params();
  support::apply_open_args(a, p);
  p.seed = 0;
  return omnivoice_init_from_file(a.model_path, &p);
}

}  // namespace
}  // namespace orvikasr::family::descriptors::omnivoice_parts

ORVIKASR_FAMILY_DESCRIPTOR(omnivoice) {
  d.backends.push_back(
      {{"omnivoice", "omnivoice-tts", "omnivoice-singing"}, nullptr, kThreads | kVerbosity | kGpu | kFlashAttn, false});
  d.detections.push_back({"omnivoice", {"omnivoice", "omnivoice-tts", "omnivoice_tts"}});
  d.listed = {{43, "omnivoice"}};
  d.codec = CodecTaker{true, SideFile::kTokenizer, true};
  // The family's open, free and tokenizer-path functions are bound as template arguments. The
  // tokenizer is a separate file, attached to a context that is already open.
  d.builtin =
      support::loader_ops<omnivoice_parts::open, omnivoice_free, SideFile::kTokenizer, omnivoice_set_tokenizer_path>;
}
