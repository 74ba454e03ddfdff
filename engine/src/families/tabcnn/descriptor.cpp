// tabcnn: how the session opens and drives the family.
#include "families/family.h"

ORVIKASR_FAMILY_DESCRIPTOR(tabcnn) {
  d.backends.push_back({{"tabcnn", "tab", "tablature"}, nullptr, kThreads, false});
  d.detections.push_back({"tabcnn", {"tabcnn"}});
  d.listed = {{50, "tabcnn"}};
}
