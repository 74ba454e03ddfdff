// mel_band_roformer: how the session opens and drives the family.
#include "families/family.h"
#include "families/loader_ops.h"
#include "families/mel_band_roformer/mel_band_roformer.h"

namespace orvikasr::family::descriptors::mel_band_roformer_parts {
namespace {

using namespace orvikasr::family;

// The context and the one result slot the session keeps beside it.
struct Held {
  mel_band_roformer_context* ctx = nullptr;
  mel_band_roformer_result* result = nullptr;
};

void* open(const OpenArgs& args) {
  mel_band_roformer_params p = mel_band_roformer_default_params();
  support::apply_open_args(args, p);
  mel_band_roformer_context* c = mel_band_roformer_init_from_file(args.model_path, &p);
  if (c == nullptr) return nullptr;
  return new Held{c, nullptr};
}

void close(Held* h) {
  if (h == nullptr) return;
  mel_band_roformer_result_free(h->result);
  mel_band_roformer_free(h->ctx);
  delete h;
}

}  // namespace

const FamilyOps* builtin() { return support::plain_loader_ops<open, close>(); }

}  // namespace orvikasr::family::descriptors::mel_band_roformer_parts

ORVIKASR_FAMILY_DESCRIPTOR(mel_band_roformer) {
  d.backends.push_back(
      {{"mel-band-roformer", "mel_band_roformer", "melbandroformer", "mbr"}, nullptr, kThreads | kGpu, false});
  d.detections.push_back({"mel-band-roformer", {"mel-band-roformer", "mel_band_roformer"}});
  d.listed = {{46, "mel-band-roformer"}};
  d.builtin = mel_band_roformer_parts::builtin;
}
