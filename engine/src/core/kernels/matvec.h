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

struct ggml_context;
struct ggml_tensor;

namespace orvikasr::core_matvec {

// True when `mul_mat(ctx, w, x)` takes the fast node: w a contiguous 2-D
// Q8_0 matrix in host memory, x one contiguous F32 row of w's width, an
// x86-64 CPU with AVX2, FMA and F16C, the switch on and no activation
// recorder (importance matrix, dump) hooked into the schedulers.
bool applies(const ggml_tensor* w, const ggml_tensor* x);

// w [k, n] times x [k, m] as [n, m] F32: ggml_mul_mat(ctx, w, x), through the
// fast node where `applies` holds, else through core_gemm (many rows).
ggml_tensor* mul_mat(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x);

}  // namespace orvikasr::core_matvec
