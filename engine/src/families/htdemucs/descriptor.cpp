// htdemucs: how the session opens and drives the family.
#include "families/family.h"
#include "families/htdemucs/htdemucs.h"
#include "families/loader_ops.h"

namespace orvikasr::family::descriptors::htdemucs_parts {
namespace {

using namespace orvikasr::family;

// The context and the one result slot the session keeps beside it.
struct Held {
  htdemucs_context* ctx = nullptr;
  htdemucs_result* result = nullptr;
};

void* open(const OpenArgs& args) {
  htdemucs_params p = htdemucs_default_params();
  support::apply_open_args(args, p);
  htdemucs_context* c = htdemucs_init_from_file(args.model_path, p);
  if (c == nullptr) return nullptr;
  return new Held{c, nullptr};
}

void close(Held* h) {
  if (h == nullptr) return;
  htdemucs_result_free(h->result);
  htdemucs_free(h->ctx);
  delete h;
}

}  // namespace

const FamilyOps* builtin() { return support::plain_loader_ops<open, close>(); }

}  // namespace orvikasr::family::descriptors::htdemucs_parts

ORVIKASR_FAMILY_DESCRIPTOR(htdemucs) {
  d.backends.push_back({{"htdemucs", "demucs"}, nullptr, kThreads | kGpu, false});
  d.detections.push_back({"htdemucs", {"htdemucs", "demucs"}});
  d.listed = {{45, "htdemucs"}};
  d.builtin = htdemucs_parts::builtin;
}
