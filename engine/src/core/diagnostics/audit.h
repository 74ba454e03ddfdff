// Quantized-broadcast audit: a diagnostic that lists the matrix products of a
// built graph whose quantized weight operand is broadcast over the other
// operand's batch dimensions (ne2 or ne3), which some backends run slowly.
// Runs only while ORVIKASR_AUDIT_QUANT_BCAST is present (any value); prints
// one line per product to standard error.
#pragma once

#include <cstdint>

struct ggml_cgraph;

namespace orvikasr {

namespace core_audit {

// Number of broadcasting quantized products reported; 0 when off or `graph` is null.
int32_t quant_broadcast_report(const ggml_cgraph* graph, const char* tag);

}  // namespace core_audit

}  // namespace orvikasr
