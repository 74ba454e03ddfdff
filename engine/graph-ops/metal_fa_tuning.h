// Variant choice for the Metal flash-attention "vector" kernel, the path of
// single-query and small-batch attention on Apple GPUs.
//
// A variant is how many queries one threadgroup handles (nqptg) and how many
// elements each thread processes (ne). `fa_vec_pick` looks the variant up in a
// table keyed by GPU model, K-cache element type, head sizes and problem size,
// and falls back to a fixed per-head-size baseline; a process-wide override
// forces one variant for measurements. The GPU model comes from the Metal
// device's name ("Apple " followed by a known display name exactly).
//
// Plain logic with no Metal dependency. The override is an atomic value: set
// and cleared from any thread, read by every pick without a lock.
#pragma once

#include <cstdint>
#include <string>

namespace orvikasr {

enum metal_device_id : int {
  GGML_METAL_DEVICE_GENERIC = 0,
  GGML_METAL_DEVICE_M1 = 1,
  GGML_METAL_DEVICE_M1_PRO = 2,
  GGML_METAL_DEVICE_M1_MAX = 3,
  GGML_METAL_DEVICE_M1_ULTRA = 4,
  GGML_METAL_DEVICE_M2 = 5,
  GGML_METAL_DEVICE_M2_PRO = 6,
  GGML_METAL_DEVICE_M2_MAX = 7,
  GGML_METAL_DEVICE_M2_ULTRA = 8,
  GGML_METAL_DEVICE_M3 = 9,
  GGML_METAL_DEVICE_M3_PRO = 10,
  GGML_METAL_DEVICE_M3_MAX = 11,
  GGML_METAL_DEVICE_M3_ULTRA = 12,
  GGML_METAL_DEVICE_M4 = 13,
  GGML_METAL_DEVICE_M4_PRO = 14,
  GGML_METAL_DEVICE_M4_MAX = 15,
  GGML_METAL_DEVICE_M5 = 16,
  GGML_METAL_DEVICE_M5_PRO = 17,
  GGML_METAL_DEVICE_M5_MAX = 18,
  GGML_METAL_DEVICE_M5_ULTRA = 19,
  GGML_METAL_DEVICE_A18_PRO = 20,
};

// The id of a GPU named `gpu_name` (as the Metal device reports it); the
// generic id for null, names without the "Apple " prefix and unknown models.
metal_device_id metal_device_id_from_name(const char* gpu_name);

// "GGML_METAL_DEVICE_M1" ... for ids 1 to 20, "GGML_METAL_DEVICE_GENERIC"
// for any other value.
const char* metal_device_id_token(int id);

namespace metal_tuning {

// Two bytes: nqptg (1, 2 or 4) in the low byte, ne (1, 2 or 4) in the high.
struct fa_vec_cfg_t {
  uint8_t nqptg;
  uint8_t ne;
};
static_assert(sizeof(fa_vec_cfg_t) == 2);

inline bool operator==(fa_vec_cfg_t a, fa_vec_cfg_t b) { return a.nqptg == b.nqptg && a.ne == b.ne; }

// KV length: 0 below 1024, 1 below 4096, 2 below 16384, 3 above.
int fa_vec_ne11_bucket(int64_t ne11);
// Query count: 0 for fewer than 2, 1, 2, 3 for 2, 3, 4, and 4 for 5 or more.
int fa_vec_ne01_bucket(int64_t ne01);

int fa_vec_baseline_ne(int dk, int dv);
fa_vec_cfg_t fa_vec_baseline_cfg(int dk, int dv);  // nqptg 1 with the baseline ne

void fa_vec_set_override(fa_vec_cfg_t cfg);
void fa_vec_clear_override();

// The override when one is set; the baseline below 1024 KV rows; otherwise
// the table's entry for the exact size buckets, then its any-length entry,
// then (GPU family 9 only) the same two lookups with the M4 Max's entries,
// and finally the baseline. `k_type` is ggml's type number of the K cache.
fa_vec_cfg_t fa_vec_pick(metal_device_id id, int apple_family, int k_type, int dk, int dv, int64_t ne11, int64_t ne01);

// The vector kernel's pipeline name for K type `k_type_name` ("f16", "q8_0"
// ...): "kernel_flash_attn_ext_vec_<type>_dk<dk>_dv<dv>", with the suffix
// "_q<nqptg>_ne<ne>" unless cfg is the baseline.
std::string fa_vec_kernel_name(const char* k_type_name, int dk, int dv, fa_vec_cfg_t cfg);

// What the Metal backend registry's procedure-address lookup answers for the
// tuning entry points ("ggml_backend_metal_tuning_set_fa_vec_override",
// "..._clear_fa_vec_override", "..._fa_vec_ne11_bucket",
// "..._fa_vec_ne01_bucket", "..._fa_vec_baseline_ne"); null for other names.
void* get_proc_address(const char* name);

}  // namespace metal_tuning

}  // namespace orvikasr
