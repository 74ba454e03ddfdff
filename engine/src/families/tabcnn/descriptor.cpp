// tabcnn: how the session opens and drives the family.
#include "families/family.h"
#include "families/loader_ops.h"
#include "families/tabcnn/tabcnn.h"

namespace orvikasr::family::descriptors::tabcnn_parts {
namespace {

using namespace orvikasr::family;

void* open(const OpenArgs& args) { return tabcnn_init(args.model_path, args.n_threads ? *args.n_threads : 4); }

}  // namespace

const FamilyOps* builtin() { return support::plain_loader_ops<open, tabcnn_free>(); }

}  // namespace orvikasr::family::descriptors::tabcnn_parts

ORVIKASR_FAMILY_DESCRIPTOR(tabcnn) {
  d.backends.push_back({{"tabcnn", "tab", "tablature"}, nullptr, kThreads, false});
  d.detections.push_back({"tabcnn", {"tabcnn"}});
  d.listed = {{50, "tabcnn"}};
  d.builtin = tabcnn_parts::builtin;
}
