// tabcnn: how the session opens and drives the family.
#include "families/family.h"
#include "families/family_support.h"
#include "families/loader_ops.h"
#include "families/tabcnn/tabcnn.h"

ORVIKASR_FAMILY_DESCRIPTOR(tabcnn) {
  d.backends.push_back({{"tabcnn", "tab", "tablature"}, nullptr, kThreads, false});
  d.detections.push_back({"tabcnn", {"tabcnn"}});
  d.listed = {{50, "tabcnn"}};
  d.builtin = support::plain_loader_ops<support::opens_with_threads<tabcnn_init>, tabcnn_free>;
}
