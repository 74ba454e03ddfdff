// rvc_svc: how the session opens and drives the family.
#include "families/family.h"
#include "families/loader_ops.h"
#include "families/rvc_svc/rvc_svc.h"

namespace orvikasr::family::descriptors::rvc_svc_parts {
namespace {

using namespace orvikasr::family;

// The context and the one result slot the session keeps beside it.
struct Held {
  rvc_svc_context* ctx = nullptr;
  rvc_svc_result* result = nullptr;
};

void* open(const OpenArgs& args) {
  rvc_svc_params p = rvc_svc_default_params();
  support::apply_open_args(args, p);
  rvc_svc_context* c = rvc_svc_init_from_file(args.model_path, p);
  if (c == nullptr) return nullptr;
  return new Held{c, nullptr};
}

void close(Held* h) {
  if (h == nullptr) return;
  rvc_svc_result_free(h->result);
  rvc_svc_free(h->ctx);
  delete h;
}

}  // namespace

const FamilyOps* builtin() { return support::plain_loader_ops<open, close>(); }

}  // namespace orvikasr::family::descriptors::rvc_svc_parts

ORVIKASR_FAMILY_DESCRIPTOR(rvc_svc) {
  d.backends.push_back({{"rvc", "rvc-svc", "svc"}, nullptr, kThreads | kGpu, false});
  d.detections.push_back({"rvc-svc", {"rvc"}});
  d.listed = {{51, "rvc-svc"}};
  d.builtin = rvc_svc_parts::builtin;
}
