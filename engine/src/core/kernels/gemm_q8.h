// The tiled product of a Q8_0 weight on 8-bit dot products: the activation
// rows are rounded to 8 bits per block of 32 values, as the weights are
// (one F32 scale per block, the largest magnitude mapped to 127), and every
// block's 32 products are summed exactly in integers by the widest form the
// machine has: AVX-512 VNNI (16 columns per instruction), AVX-VNNI (8), or
// AVX2's multiply-add of bytes (8). Each output then adds its blocks in
// order, acc = fma(float(block sum), weight scale x activation scale, acc),
// so every form and every thread count gives the same bits.
//
// The only difference from the F32 product of the same weight is the
// activations' rounding: each value moves by at most half its block's step
// (largest magnitude / 254), so an output moves by at most the sum over its
// blocks of that half step times the block's weight magnitudes (plus the
// F32 roundings of the sum).
//
// The kernels hold register tiles of 6 rows by 32 columns in the AVX-512
// VNNI form and of 4 rows by 8 columns in the AVX forms. A tile's rows pass
// over a panel of its columns whose packed weights fit in the second-level
// cache, so each row's outputs are written in one run; the rows are cut
// into more tiles than the F32 tiles where that fills the threads' last
// round better, as long as a tile keeps 48 rows. On one thread, with the
// weights packed once (Packs), a tile fetches the next one's packed weights
// while it runs.
//
// Used by core_gemm; the graph gets a node that rounds the rows once and the
// product node that reads them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct ggml_context;
struct ggml_tensor;

namespace orvikasr::core_gemm_q8 {

// The forms of the block sums, narrowest first.
enum class Form : int32_t {
  kAuto = -1,       // the builders' choice for their rows: tile_form
  kNone = 0,        // no 8-bit form (no AVX2): the F32 tiles serve Q8_0 too
  kAvx2 = 1,        // AVX2 multiply-add of bytes, signed activations
  kAvxVnni = 2,     // AVX-VNNI (VEX), activations offset by 128
  kAvx512Vnni = 3,  // AVX-512 VNNI, activations offset by 128
  // The matrix tiles' BF16 products (core_matrix_tiles): not a form of the
  // 8-bit sums, and never form(); the products of many rows take it where
  // the machine has it (tile_form).
  kMatrixTiles = 4,
};

// The form this process takes (core_simd_math's cap applies).
Form form();

// Fewest rows for which a product takes the matrix tiles: each panel of
// weights they round is then shared by enough rows to repay it.
constexpr int64_t kTileMinRows = 64;

// The form for a product of `rows` rows: kMatrixTiles where
// core_matrix_tiles is available and the rows are at least kTileMinRows,
// else form(). A builder asked for kAuto takes it, except for a weight
// packed at load (Packs), which keeps form() at every count of rows: its
// model packs it for products of a few rows, and keeps its outputs' bits
// however it batches its rows. The
// tiles' sums differ from the 8-bit forms' (their activations are rounded
// to BF16 instead), so a product's bits depend on whether the machine has
// the tiles and, where it has, on whether its rows reach kTileMinRows; an
// output still depends on its own row and column alone within a form.
Form tile_form(int64_t rows);

// The activation a product's tiles apply to product plus bias: none, the
// erf-GELU, ggml's tanh-form GELU read from its table of every
// half-precision input (op_gelu_tanh's values, bit for bit), or SiLU
// (core_simd_math's silu8, x / (1 + e^-x)).
enum class Gelu : int32_t { kNone = 0, kErf = 1, kTanhTable = 2, kSilu = 3 };

// Bytes of one rounded block of activations: its F32 scale, then 32 bytes.
constexpr int64_t kRowBlockBytes = 36;

// The rounded rows of x (contiguous F32 [k, ...], k a multiple of 32) for
// form f: an I8 tensor of kRowBlockBytes * k / 32 bytes per row; the node
// ctx already holds for the same x and f when there is one, so that the
// products of the same rows round them once.
ggml_tensor* quantize_rows(ggml_context* ctx, ggml_tensor* x, Form f);

// The form a node of quantize_rows or of the products below was built for.
Form form_of(const ggml_tensor* node);

// w (Q8_0 [k, n], plain host memory) times x ([k, m, ...] F32, contiguous)
// as [n, m, ...] F32, plus b ([n] F32, contiguous) on every row when given,
// in form f: kAvx2 up to form() (a wider one than the machine has faults),
// or kAuto (tile_form, as in the builders below). The rounded rows of the
// tiles' form are core_matrix_tiles's, not kRowBlockBytes per block.
ggml_tensor* mul_mat(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* b, Form f = Form::kAuto);

// gelu_erf(mul_mat(ctx, w, x, b, f)): the tiles apply the bias and the
// erf-GELU to their rows as core_gemm's F32 tiles do, while the sums are
// still in registers, before the store; or the activation `gelu` names.
ggml_tensor* mul_mat_gelu(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* b, Form f = Form::kAuto,
                          Gelu gelu = Gelu::kErf);

// mul_mat(down, gelu(mul_mat(up, x) + up_b)) + down_b (the biases may be
// null; `gelu` the erf form, ggml's tanh table or SiLU) with the same bits, where
// the hidden rows between the two products never exist as F32 rows: the
// first product's tiles round their outputs as they leave the registers,
// into the rounded blocks the second product reads (up's rows a multiple
// of 32, down's width equal to them). One node and one pass over the
// hidden rows fewer than the two products.
ggml_tensor* feed_forward(ggml_context* ctx, ggml_tensor* up, ggml_tensor* up_b, ggml_tensor* down, ggml_tensor* down_b,
                          ggml_tensor* x, Form f = Form::kAuto, Gelu gelu = Gelu::kErf);

// The gated feed-forward mul_mat(down, silu(mul_mat(gate, x)) x
// mul_mat(up, x)) (no biases) with the bits of mul_mat(down,
// ggml_mul(mul_mat_gelu(gate, x, null, f, kSilu), mul_mat(up, x))), the
// hidden rows never F32 rows: each tile packs the gate's and the up's same
// columns side by side, so that one kernel call sums both, and rounds
// silu(gate) x up as feed_forward rounds its hidden rows. The AVX-512 VNNI
// form and the tiles' only (a call takes both weights' columns): null in
// the others, and where gate and up differ in shape, have packs (the VNNI
// form), or their rows are not a multiple of 32.
ggml_tensor* gated_feed_forward(ggml_context* ctx, ggml_tensor* gate, ggml_tensor* up, ggml_tensor* down,
                                ggml_tensor* x, Form f = Form::kAuto);

// True for the product node `mul_mat` (or `mul_mat_gelu`) builds (src[0] the weight, src[1] the
// F32 activation rows).
bool is_product_node(const ggml_tensor* t);

// Weights packed once. A product node packs the columns of its weight it
// takes into the kernels' layout in every call, which a product of many
// rows repays many times over; for the dozen rows of a text query the
// packing costs more than the products. A model whose calls are that short
// packs its weights once into a Packs at load: while it lives, a product
// node built for a weight with a pack of the node's form reads that pack
// instead (so the Packs must outlive the graphs built while it lived).
// A pack holds the same bytes the node would make, so every result keeps
// its bits; it takes packed_block_bytes / 34 of its weight's memory.
class Packs {
 public:
  Packs() = default;
  Packs(const Packs&) = delete;
  Packs& operator=(const Packs&) = delete;
  ~Packs();
  // Packs w (Q8_0 [k, n], k a multiple of 32, in plain host memory, its
  // values not changed after) for form(); false, and nothing held, where
  // the machine has no 8-bit form or w is not such a weight.
  bool add(const ggml_tensor* w);
  // Packs a convolution kernel (F32, F16 or BF16 [KW, KH, IC, OC], IC a
  // multiple of 32, in plain host memory) for `conv2d`: each output
  // channel's taps reordered to (KH, KW, IC) with the input channels
  // fastest, rounded to Q8_0 (one rounding of the stored values), then
  // packed for form(). False, and nothing held, where it does not apply.
  bool add_conv(const ggml_tensor* kernel);
  // The memory the packs hold.
  size_t bytes() const { return bytes_; }

 private:
  std::vector<const void*> keys_;
  size_t bytes_ = 0;
};

// A convolution on 8-bit products over channel-fastest images: x [IC, W,
// H, N] F32 (contiguous) gives [OC, OW, OH, N], plus bias ([OC] F32) and
// through the erf-GELU when asked, with strides s0, s1 and zero borders p0,
// p1 (time, then bands). Each input position's channels are rounded once
// per block of 32, as a product's rows are; a tile gathers the rounded
// blocks of its positions' taps and runs the product kernels against the
// kernel's pack, writing its positions' channels in place. Every output
// sums its blocks in the same order on any number of threads. Null where
// `kernel` has no pack of this process's form (Packs::add_conv).
ggml_tensor* conv2d(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, ggml_tensor* bias, int s0, int s1, int p0,
                    int p1, bool gelu);

// A 1 x 1 convolution on 8-bit products over images of channel planes: x
// [W, H, IC] F32 (contiguous, each channel a plane of W * H values) gives
// [W, H, OC], plus bias ([OC] F32) and through the ReLU when asked. A tile
// of positions gathers their channels into rows, rounds them once per
// block of 32 as a product's rows are, runs the product kernels against
// the kernel's pack and writes its positions back into the output's
// planes (16 x 16 values at a time through the registers, 8 x 8 in the
// AVX forms), so neither image is ever laid out channels fastest whole. Every output sums its
// blocks in the same order on any number of threads, and every form gives
// the same bits. Null where the machine has no 8-bit form, where `kernel`
// ([1, 1, IC, OC]) has no pack (Packs::add_conv), and where the shapes do
// not fit.
ggml_tensor* pointwise_planes(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, ggml_tensor* bias, bool relu);
// True for the node `pointwise_planes` builds.
bool is_pointwise_node(const ggml_tensor* t);

// True when `kernel` has a convolution pack of this process's form.
bool has_conv_pack(const ggml_tensor* kernel);

// Bytes a pack takes per column and block of 32 values in form f (kAvx2
// up to kAvx512Vnni): 40 in the VNNI forms (the values, the correction of
// their offset rows, the scale), 36 in the AVX2 form, whose rows are not
// offset.
int64_t packed_block_bytes(Form f);

// True when a Packs holds w's pack for form(): the product node then packs
// nothing in its call, and takes a text query's few rows as well.
bool has_pack(const ggml_tensor* w);

}  // namespace orvikasr::core_gemm_q8
