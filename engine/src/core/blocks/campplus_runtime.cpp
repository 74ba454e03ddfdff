// The CAM++ runtime's construction and release.
#include "core/blocks/campplus_runtime.h"

namespace orvikasr::core_campplus {

CampplusImpl::CampplusImpl() {
  // The output and embedding units' integers, in order.
  out[0].n = 1;
  out[1].n = 0;
  out[2].n = 1;
  out[3].n = 0;
}

cb_campplus_runtime::cb_campplus_runtime() : impl_(std::make_unique<CampplusImpl>()) {}

// The implementation's arrays (each record's first) go with it.
cb_campplus_runtime::~cb_campplus_runtime() = default;

}  // namespace orvikasr::core_campplus
