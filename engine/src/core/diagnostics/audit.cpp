/*
 * Walks the nodes of a ggml graph and prints the matrix products whose quantized first operand is
 * smaller than the second in ne2 or ne3, then a total if there were any. It reads only types,
 * names and shapes, so the graph need not have been computed.
 */
#include "core/diagnostics/audit.h"

#include <cstdio>
#include <cstdlib>

#include "core/runtime/env.h"
#include "ggml.h"

namespace orvikasr {

namespace core_audit {

int32_t quant_broadcast_report(const ggml_cgraph* graph, const char* tag) {
  if (graph == nullptr || orvikasr_env::value("ORVIKASR_AUDIT_QUANT_BCAST") == nullptr) return 0;
  const char* t = tag != nullptr ? tag : "";
  // ggml's node accessors take a non-const graph; nothing here modifies it.
  auto* g = const_cast<ggml_cgraph*>(graph);
  int32_t count = 0;
  const int n = ggml_graph_n_nodes(g);
  for (int i = 0; i < n; ++i) {
    const ggml_tensor* node = ggml_graph_node(g, i);
    if (node->op != GGML_OP_MUL_MAT) continue;
    const ggml_tensor* a = node->src[0];
    const ggml_tensor* b = node->src[1];
    if (a == nullptr || b == nullptr || !ggml_is_quantized(a->type)) continue;
    // One smaller batch dimension is enough: ne2 of 1 against 8 is reported with r2=8. The ratios
    // below guard against division by a zero dimension.
    if (!(a->ne[2] < b->ne[2] || a->ne[3] < b->ne[3])) continue;
    const long long r2 = a->ne[2] != 0 ? static_cast<long long>(b->ne[2] / a->ne[2]) : 0;
    const long long r3 = a->ne[3] != 0 ? static_cast<long long>(b->ne[3] / a->ne[3]) : 0;
    std::fprintf(
        stderr, "quant-bcast[%s]: %s  src0=%s%s [%lld,%lld,%lld,%lld]  src1 [%lld,%lld,%lld,%lld]  (r2=%lld r3=%lld)\n",
        t, node->name[0] != '\0' ? node->name : "(unnamed)", ggml_type_name(a->type), a->name, (long long)a->ne[0],
        (long long)a->ne[1], (long long)a->ne[2], (long long)a->ne[3], (long long)b->ne[0], (long long)b->ne[1],
        (long long)b->ne[2], (long long)b->ne[3], r2, r3);
    ++count;
  }
  if (count > 0) std::fprintf(stderr, "quant-bcast[%s]: %d broadcasting quantized matmul(s)\n", t, count);
  return count;
}

}  // namespace core_audit

}  // namespace orvikasr
