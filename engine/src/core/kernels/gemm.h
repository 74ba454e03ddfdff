// The large matrix products of the encoders and of prefill: a weight (or any
// F32 matrix) times many activation rows, on the CPU.
//
// ggml's graph threads and OpenBLAS's own workers are two thread pools: a
// product handed to threaded OpenBLAS while ggml's threads wait at their
// barrier puts twice as many busy threads as cores on the machine, and each
// pool slows the other. `mul_mat` builds one CPU node instead whose tiles
// (all activation rows of a fixed row block against a block of weight rows,
// core_gemm's `broad_tiles_for`: a product of thousands of rows takes broad
// tiles, which pack each operand fewer times) are taken by ggml's threads
// one at a time. On AVX-512 a tile runs the engine's own kernel on the
// thread that took it (`panel_product` below: its weight rows packed 32 at a
// time as F32, converted on the way, and its activation rows read in
// place); elsewhere it converts its weight rows to F32 and runs a
// single-threaded sgemm. The tiles are a function of the shapes alone, and
// every output value is summed in one pass over the whole inner dimension,
// so the result does not depend on the number of threads. The activations stay F32 for F32, F16
// and BF16 weights; a Q8_0 weight takes the 8-bit products of core_gemm_q8
// instead (its activations rounded per block, within the bound stated
// there), on any machine with AVX2 or more, or, for many rows on a machine
// with the matrix tiles, their BF16 products (core_gemm_q8::tile_form).
//
// Switch: ORVIKASR_CORE_GEMM (on unless it begins with '0') turns the node
// off; `mul_mat` then returns ggml's own product.
#pragma once

#include <cstdint>

struct ggml_context;
struct ggml_tensor;

namespace orvikasr::core_gemm {

// Fewest activation rows for which the node is worth its tiles.
constexpr int64_t kMinRows = 16;

// True when w's values lie in host memory in ggml's plain layout: a host
// buffer that did not rearrange it for a CPU kernel (the scheduler gives a
// custom node no weight from the CPU's extra buffers). A view of such a
// weight (a reshape) counts as the weight.
bool plain_host_weight(const ggml_tensor* w);

// True when `mul_mat(ctx, w, x)` takes the node: w a contiguous 2-D matrix of
// F32, F16, BF16 or Q8_0 with plain_host_weight, x contiguous F32 with w's
// width and at least kMinRows rows (any count for a Q8_0 weight packed at
// load, core_gemm_q8::Packs), and the switch on.
bool applies(const ggml_tensor* w, const ggml_tensor* x);

// True for a node `mul_mat`, `mul_mat_bias` or `product` made: src[0] the
// weight (or left operand), src[1] the activation rows. The activation
// recorder (core_imatrix) reads products through it, so that recording
// changes nothing a graph computes.
bool is_product_node(const ggml_tensor* t);

// w [k, n] times x [k, m, ...] as [n, m, ...] F32, as ggml_mul_mat(ctx, w, x);
// through the node where `applies` holds.
ggml_tensor* mul_mat(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x);

// mul_mat(ctx, w, x) plus b (F32 [n], contiguous) on every row: the node's
// tiles add it to their rows while they are in cache, the same single
// addition ggml_add makes. ggml_add of ggml's product where `applies` fails.
ggml_tensor* mul_mat_bias(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x);

// gelu_erf(mul_mat(ctx, w, x) + b) (b may be null): the node's tiles apply
// the bias and the erf-GELU (core_simd_math's vector form, within 1e-6 of
// erf's own) to their rows while they are in cache, so the activations are
// not read and written again by a pass of their own. ggml's product, ggml_add
// and ggml_gelu_erf where `applies` fails.
ggml_tensor* mul_mat_bias_gelu(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x);

// mul_mat_bias(down, down_b, mul_mat_bias_gelu(up, up_b, x)) (the biases
// may be null): where both weights take the 8-bit products (Q8_0, up's rows
// a multiple of 32), core_gemm_q8::feed_forward, whose hidden rows go from
// one product to the other as rounded blocks only, with the same bits.
ggml_tensor* feed_forward_gelu(ggml_context* ctx, ggml_tensor* up, ggml_tensor* up_b, ggml_tensor* down,
                               ggml_tensor* down_b, ggml_tensor* x);

// The same with ggml's tanh-form GELU (op_gelu_tanh's values) between the
// products in place of the erf form: core_gemm_q8::feed_forward with its
// table where both weights take the 8-bit products, else
// mul_mat_bias(down, down_b, op_gelu_tanh(mul_mat_bias(up, up_b, x))).
ggml_tensor* feed_forward_gelu_tanh(ggml_context* ctx, ggml_tensor* up, ggml_tensor* up_b, ggml_tensor* down,
                                    ggml_tensor* down_b, ggml_tensor* x);

// The same with SiLU between the products: core_gemm_q8::feed_forward with
// its SiLU (core_simd_math's silu8) where both weights take the 8-bit
// products, else mul_mat_bias(down, down_b, ggml_silu(mul_mat_bias(up, up_b,
// x))), ggml's own SiLU.
ggml_tensor* feed_forward_silu(ggml_context* ctx, ggml_tensor* up, ggml_tensor* up_b, ggml_tensor* down,
                               ggml_tensor* down_b, ggml_tensor* x);

// mul_mat(down, silu(mul_mat(gate, x)) x mul_mat(up, x)), the gated
// feed-forward of the LLM decoders, as core_gemm_q8::gated_feed_forward
// (silu16 between the products, the hidden rows as rounded blocks only)
// where all three weights take the 8-bit products, gate and up alike in
// shape and unpacked, and the machine has the AVX-512 VNNI form; null
// elsewhere, for the caller's own nodes.
ggml_tensor* feed_forward_swiglu(ggml_context* ctx, ggml_tensor* gate, ggml_tensor* up, ggml_tensor* down,
                                 ggml_tensor* x);

// The node itself, without the checks of `applies` beyond the shapes: a
// contiguous F32 (or convertible) a [k, n] and F32 b [k, m] give [n, m].
// For graphs whose left operand is an activation (the convolution patches).
ggml_tensor* product(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b);

// The F32 tiles' kernel on AVX-512 (true where it runs: AVX-512 under the
// ORVIKASR_CPU_ISA cap; elsewhere the tiles take OpenBLAS's sgemm). A panel
// is k rows of kPanelCols floats (a block of the right operand's columns,
// zero past `cols`); row r of `out` (ldo floats apart) gets, in its first
// `cols` values, row r of x (k values, ldx floats apart) times the panel,
// each value summed in order over k by fused multiply-adds, the same on any
// thread. Call panel_product only where panel_products() holds: it runs
// AVX-512 instructions.
constexpr int64_t kPanelCols = 32;
bool panel_products();
void panel_product(const float* panel, int64_t k, const float* x, int64_t ldx, int64_t rows, float* out, int64_t ldo,
                   int64_t cols);

// OpenBLAS keeps one thread count for the whole process, and a product it
// cuts over several threads forms about half its values with other bits
// than the same product on one thread (the cut changes the blocks its
// kernels sum). Every product the engine hands to OpenBLAS (the tiles of
// the CPU nodes, the host-side products of the front ends, decoders and
// host paths) calls this first, so it runs on the calling thread alone and
// its bits depend on the shapes only, never on the machine's cores or on
// what ran before.
void blas_on_calling_thread();

}  // namespace orvikasr::core_gemm
