// The single-row matrix product of autoregressive decoding with Q8_0
// weights: one activation row against every row of a weight matrix, the
// step that reads the whole decoder from memory once per token.
//
// ggml's own product runs this as one row-by-row dot product whose blocks
// form a single dependent chain of multiply-adds, so one thread cannot read
// faster than the latency of that chain allows. `mul_mat` builds a CPU node
// that keeps four weight rows in flight at once (the activation row loaded
// once for the four), hands the rows out in chunks to whichever thread is
// free and lets every thread quantise the activation row itself, with no
// barrier before the products. Each row's sum is formed in exactly the order of ggml's AVX2
// kernel, so the result is the same bit for bit.
//
// Switch: ORVIKASR_CORE_MATVEC_FAST (on unless it begins with '0') turns the
// node off; `mul_mat` then returns ggml's own product.
#pragma once

#include <cstddef>
#include <cstdint>

struct ggml_context;
struct ggml_tensor;

namespace orvikasr::core_matvec {

// True when `mul_mat(ctx, w, x)` takes the fast node: w a contiguous 2-D
// Q8_0 matrix in host memory, x one contiguous F32 row of w's width, an
// x86-64 CPU with AVX2, FMA and F16C, and the switch on.
bool applies(const ggml_tensor* w, const ggml_tensor* x);

// True for the fast node: src[0] the weight, src[1] the row (read by the
// activation recorder, as core_gemm::is_product_node).
bool is_product_node(const ggml_tensor* t);

// The fast node's weight as row ranges for an executor of its own: each
// row's sum is formed the same way whatever range it is computed in.
struct Rows {
  const uint8_t* w = nullptr;
  size_t row_bytes = 0;
  int64_t k = 0, n = 0;
};
// True for the fast node; `out` then holds its weight.
bool rows_of(const ggml_tensor* node, Rows& out);
// The row x (k values, a multiple of 32) quantised as the node quantises
// it, into `into` (quantised_bytes(k) bytes, 4-byte aligned): an executor
// that computes the weight's rows in many ranges quantises it once for all.
size_t quantised_bytes(int64_t k);
void quantise_row(const float* x, int64_t k, void* into);
// Rows [r0, r1) of the weight times the row that quantise_row wrote into
// `quantised` (of the weight's width) into out[0, r1 - r0): the node's
// values for those rows. Only where rows_of held.
void rows(const Rows& r, const void* quantised, int64_t r0, int64_t r1, float* out);

// w [k, n] times x [k, m] as [n, m] F32: ggml_mul_mat(ctx, w, x), through the
// fast node where `applies` holds, else through core_gemm (many rows).
ggml_tensor* mul_mat(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x);

}  // namespace orvikasr::core_matvec
