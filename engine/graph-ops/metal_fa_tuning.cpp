/*
 * Turns a GPU name into a device id and uses that id, with the attention's sizes, to pick a kernel
 * variant and build its pipeline name. Sizes are first reduced to small buckets, which are matched
 * against a short table of measured rows; whatever finds no row runs the baseline. The one piece
 * of mutable state is an atomic override, which the pick consults before anything else. The same
 * override and bucket functions can also be reached by string name through a procedure lookup.
 */
#include "graph-ops/metal_fa_tuning.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "ggml.h"

namespace orvikasr {

namespace {

// One known GPU: display is compared with the device name after its "Apple " prefix, token is the
// identifier's spelling. Entry 0 has a null display, so name searches must start at 1.
struct DeviceName {
  const char* display;
  const char* token;
};

// Indexed by device id.
constexpr DeviceName kDevices[] = {
    {nullptr, "GGML_METAL_DEVICE_GENERIC"},
    {"M1", "GGML_METAL_DEVICE_M1"},
    {"M1 Pro", "GGML_METAL_DEVICE_M1_PRO"},
    {"M1 Max", "GGML_METAL_DEVICE_M1_MAX"},
    {"M1 Ultra", "GGML_METAL_DEVICE_M1_ULTRA"},
    {"M2", "GGML_METAL_DEVICE_M2"},
    {"M2 Pro", "GGML_METAL_DEVICE_M2_PRO"},
    {"M2 Max", "GGML_METAL_DEVICE_M2_MAX"},
    {"M2 Ultra", "GGML_METAL_DEVICE_M2_ULTRA"},
    {"M3", "GGML_METAL_DEVICE_M3"},
    {"M3 Pro", "GGML_METAL_DEVICE_M3_PRO"},
    {"M3 Max", "GGML_METAL_DEVICE_M3_MAX"},
    {"M3 Ultra", "GGML_METAL_DEVICE_M3_ULTRA"},
    {"M4", "GGML_METAL_DEVICE_M4"},
    {"M4 Pro", "GGML_METAL_DEVICE_M4_PRO"},
    {"M4 Max", "GGML_METAL_DEVICE_M4_MAX"},
    {"M5", "GGML_METAL_DEVICE_M5"},
    {"M5 Pro", "GGML_METAL_DEVICE_M5_PRO"},
    {"M5 Max", "GGML_METAL_DEVICE_M5_MAX"},
    {"M5 Ultra", "GGML_METAL_DEVICE_M5_ULTRA"},
    {"A18 Pro", "GGML_METAL_DEVICE_A18_PRO"},
};
// Follows the table's length; a new device needs its enum value and its row at the same index,
// since the index is cast to the id.
constexpr int kDeviceCount = static_cast<int>(sizeof(kDevices) / sizeof(kDevices[0]));

}  // namespace

metal_device_id metal_device_id_from_name(const char* gpu_name) {
  static constexpr char kPrefix[] = "Apple ";
  if (gpu_name == nullptr || std::strncmp(gpu_name, kPrefix, sizeof(kPrefix) - 1) != 0) {
    return GGML_METAL_DEVICE_GENERIC;
  }
  // The whole remainder must match: "Apple M1 Pro" leaves "M1 Pro", which does not equal "M1".
  const char* model = gpu_name + sizeof(kPrefix) - 1;
  for (int id = 1; id < kDeviceCount; ++id) {
    if (std::strcmp(model, kDevices[id].display) == 0) return static_cast<metal_device_id>(id);
  }
  return GGML_METAL_DEVICE_GENERIC;
}

const char* metal_device_id_token(int id) {
  if (id < 1 || id >= kDeviceCount) return kDevices[0].token;
  return kDevices[id].token;
}

namespace metal_tuning {
namespace {

// Lies outside the KV buckets 0 to 3, so an exact-bucket search cannot hit an any-length row by
// accident.
constexpr uint8_t kAnyLength = 255;
// The generic stand-in for GPU family 9 devices without entries of their own.
constexpr metal_device_id kFamily9Proxy = GGML_METAL_DEVICE_M4_MAX;
// Equals the lower bound of KV bucket 1, so a pick never searches the table with bucket 0.
constexpr int kMinTunedKv = 1024;

// One measured case: all fields before cfg form the key and must match together.
struct Entry {
  uint8_t device;
  uint8_t k_type;
  uint16_t dk;
  uint16_t dv;
  uint8_t ne11_bucket;  // or kAnyLength
  uint8_t ne01_bucket;  // with kAnyLength: 0 single query, 1 several
  fa_vec_cfg_t cfg;
};

// Measured rows; every key absent here runs the baseline.
constexpr Entry kTable[] = {
    {GGML_METAL_DEVICE_M1, GGML_TYPE_F16, 128, 128, 1, 1, {1, 1}},
    {GGML_METAL_DEVICE_M1, GGML_TYPE_F16, 128, 128, 1, 2, {1, 1}},
    {GGML_METAL_DEVICE_M1, GGML_TYPE_F16, 128, 128, 1, 3, {1, 1}},
    {GGML_METAL_DEVICE_M1, GGML_TYPE_F16, 128, 128, 1, 4, {1, 1}},
    {GGML_METAL_DEVICE_M1, GGML_TYPE_F16, 128, 128, 2, 0, {1, 4}},
    {GGML_METAL_DEVICE_M1, GGML_TYPE_F16, 32, 32, 2, 3, {2, 4}},
    {GGML_METAL_DEVICE_M4_MAX, GGML_TYPE_F16, 128, 128, kAnyLength, 1, {2, 2}},
    {GGML_METAL_DEVICE_A18_PRO, GGML_TYPE_Q8_0, 576, 512, 1, 1, {1, 2}},
};

// Low 16 bits: the configuration; bit 16: active.
std::atomic<uint32_t> g_override{0};
// Kept apart from the two configuration bytes so that even an override of {0, 0} differs from no
// override. For example {2, 4} is stored as 0x10402.
constexpr uint32_t kOverrideActive = 1u << 16;

// The first matching row wins, and out is left untouched when none matches.
bool find(int device, int k_type, int dk, int dv, int ne11_bucket, int ne01_bucket, fa_vec_cfg_t* out) {
  for (const Entry& e : kTable) {
    if (e.device == device && e.k_type == k_type && e.dk == dk && e.dv == dv && e.ne11_bucket == ne11_bucket &&
        e.ne01_bucket == ne01_bucket) {
      *out = e.cfg;
      return true;
    }
  }
  return false;
}

// An exact length row takes precedence over an any-length one, for which the query bucket folds to
// 0 or 1. With the M4 Max, F16 and 128/128 heads, three queries give bucket 2: no exact row
// exists, so the fold to 1 finds {2, 2}.
bool lookup(int device, int k_type, int dk, int dv, int ne11_bucket, int ne01_bucket, fa_vec_cfg_t* out) {
  return find(device, k_type, dk, dv, ne11_bucket, ne01_bucket, out) ||
         find(device, k_type, dk, dv, kAnyLength, ne01_bucket != 0 ? 1 : 0, out);
}

// These wrappers take and return plain scalars, so a caller holding only a looked-up address needs
// no definition of fa_vec_cfg_t.
void c_set_override(uint8_t nqptg, uint8_t ne) { fa_vec_set_override(fa_vec_cfg_t{nqptg, ne}); }
void c_clear_override() { fa_vec_clear_override(); }
int c_ne11_bucket(int64_t ne11) { return fa_vec_ne11_bucket(ne11); }
int c_ne01_bucket(int64_t ne01) { return fa_vec_ne01_bucket(ne01); }
int c_baseline_ne(int dk, int dv) { return fa_vec_baseline_ne(dk, dv); }

}  // namespace

int fa_vec_ne11_bucket(int64_t ne11) {
  if (ne11 < 1024) return 0;
  if (ne11 < 4096) return 1;
  if (ne11 < 16384) return 2;
  return 3;
}

int fa_vec_ne01_bucket(int64_t ne01) {
  if (ne01 < 2) return 0;
  if (ne01 >= 5) return 4;
  return static_cast<int>(ne01) - 1;
}

// Both the fallback choice and the kernel name's suffix depend on these values, so changing one
// also changes which variant goes without a suffix.
int fa_vec_baseline_ne(int dk, int dv) {
  if (dk == 32 && dv == 32) return 4;
  if (dk == 64 && dv == 64) return 2;
  if (dk == 96 && dv == 96) return 4;
  if (dk == 128 && dv == 128) return 1;
  if (dk == 192 && (dv == 128 || dv == 192)) return 2;
  if (dk == 256 && dv == 256) return 1;
  if (dk == 320 && dv == 256) return 2;
  if (dk == 512 && dv == 512) return 1;
  if (dk == 576 && dv == 512) return 2;
  return 4;
}

fa_vec_cfg_t fa_vec_baseline_cfg(int dk, int dv) {
  return fa_vec_cfg_t{1, static_cast<uint8_t>(fa_vec_baseline_ne(dk, dv))};
}

void fa_vec_set_override(fa_vec_cfg_t cfg) {
  // Both bytes and the flag go out in one store, so a concurrent pick sees either the old pair or
  // the new one, never a mixture. Relaxed order is enough because no other data is published with
  // it.
  g_override.store(kOverrideActive | (static_cast<uint32_t>(cfg.ne) << 8) | cfg.nqptg, std::memory_order_relaxed);
}

void fa_vec_clear_override() { g_override.store(0, std::memory_order_relaxed); }

fa_vec_cfg_t fa_vec_pick(metal_device_id id, int apple_family, int k_type, int dk, int dv, int64_t ne11, int64_t ne01) {
  const uint32_t ov = g_override.load(std::memory_order_relaxed);
  if ((ov & kOverrideActive) != 0) {
    return fa_vec_cfg_t{static_cast<uint8_t>(ov & 0xff), static_cast<uint8_t>((ov >> 8) & 0xff)};
  }
  const fa_vec_cfg_t base = fa_vec_baseline_cfg(dk, dv);
  if (ne11 < kMinTunedKv) return base;
  // On an M1 with F16 and 128/128 heads, 5000 KV rows and one query give buckets 2 and 0, hence
  // {1, 4}; 2000 rows give 1 and 0, which have no row, hence the baseline {1, 1}.
  const int b11 = fa_vec_ne11_bucket(ne11);
  const int b01 = fa_vec_ne01_bucket(ne01);
  fa_vec_cfg_t cfg{};
  if (lookup(id, k_type, dk, dv, b11, b01, &cfg)) return cfg;
  // Comes after the device's own rows, so a family 9 device with a measured entry keeps it.
  if (apple_family == 9 && lookup(kFamily9Proxy, k_type, dk, dv, b11, b01, &cfg)) return cfg;
  return base;
}

std::string fa_vec_kernel_name(const char* k_type_name, int dk, int dv, fa_vec_cfg_t cfg) {
  char suffix[32] = "";
  // For 128/128 heads {1, 1} gets no suffix, while {2, 2} gets "_q2_ne2".
  if (!(cfg.nqptg == 1 && cfg.ne == fa_vec_baseline_ne(dk, dv))) {
    std::snprintf(suffix, sizeof(suffix), "_q%d_ne%d", cfg.nqptg, cfg.ne);
  }
  char name[256];
  std::snprintf(name, sizeof(name), "kernel_%s_%s_dk%d_dv%d%s", "flash_attn_ext_vec", k_type_name ? k_type_name : "",
                dk, dv, suffix);
  return name;
}

void* get_proc_address(const char* name) {
  if (name == nullptr) return nullptr;
  struct Proc {
    const char* name;
    void* fn;
  };
  // Callers must cast the result back to the wrapper's exact signature, as void* carries no type;
  // the strings and signatures therefore have to stay in step with them.
  const Proc procs[] = {
      {"ggml_backend_metal_tuning_set_fa_vec_override", reinterpret_cast<void*>(&c_set_override)},
      {"ggml_backend_metal_tuning_clear_fa_vec_override", reinterpret_cast<void*>(&c_clear_override)},
      {"ggml_backend_metal_tuning_fa_vec_ne11_bucket", reinterpret_cast<void*>(&c_ne11_bucket)},
      {"ggml_backend_metal_tuning_fa_vec_ne01_bucket", reinterpret_cast<void*>(&c_ne01_bucket)},
      {"ggml_backend_metal_tuning_fa_vec_baseline_ne", reinterpret_cast<void*>(&c_baseline_ne)},
  };
  for (const Proc& p : procs) {
    if (std::strcmp(name, p.name) == 0) return p.fn;
  }
  return nullptr;
}

}  // namespace metal_tuning

}  // namespace orvikasr
