// The kit's GGUF writer against ggml's own: every file it writes reads back
// in ggml's reader and, written again by ggml's writer, gives the same bytes,
// whatever the tensors' types, dimensions and sizes (padding included) and
// the keys' kinds; the values read back are the model's; and the copies of a
// model, which share the bytes made for its tensors, keep their edits apart.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/kit/gguf_model.hpp"
#include "ggml.h"
#include "gguf.h"
#include "testkit/testkit.hpp"

namespace model_writer_tests {

namespace fs = std::filesystem;
using orvikasr_testkit::GgufModel;

// The file read by ggml and written again by ggml's writer.
std::string rewritten_by_ggml(const fs::path& file, const fs::path& again) {
  ggml_context* data = nullptr;
  gguf_init_params p{};
  p.no_alloc = false;
  p.ctx = &data;
  gguf_context* g = gguf_init_from_file(file.string().c_str(), p);
  if (g == nullptr) return "(unreadable)";
  gguf_context* out = gguf_init_empty();
  gguf_set_kv(out, g);
  for (int64_t i = 0; i < gguf_get_n_tensors(g); ++i) {
    // The tensors the reader made carry the data the file holds.
    ggml_tensor* t = ggml_get_tensor(data, gguf_get_tensor_name(g, i));
    EXPECT_NE(t, nullptr) << gguf_get_tensor_name(g, i);
    if (t != nullptr) gguf_add_tensor(out, t);
  }
  const bool ok = gguf_write_to_file(out, again.string().c_str(), false);
  gguf_free(out);
  gguf_free(g);
  ggml_free(data);
  return ok ? brelvo::testkit::read_file(again) : "(not written)";
}

std::vector<float> read_f32(const fs::path& file, const std::string& name) {
  ggml_context* data = nullptr;
  gguf_init_params p{};
  p.no_alloc = false;
  p.ctx = &data;
  gguf_context* g = gguf_init_from_file(file.string().c_str(), p);
  std::vector<float> out;
  if (g == nullptr) return out;
  if (ggml_tensor* t = ggml_get_tensor(data, name.c_str()); t != nullptr && t->type == GGML_TYPE_F32) {
    out.resize(static_cast<size_t>(ggml_nelements(t)));
    std::memcpy(out.data(), t->data, ggml_nbytes(t));
  }
  gguf_free(g);
  ggml_free(data);
  return out;
}

struct Shape {
  const char* name;
  std::vector<int64_t> dims;
  ggml_type type;
};

TEST(ModelWriter, WritesTheBytesGgmlsOwnWriterWrites) {
  const std::vector<Shape> shapes = {
      {"f32_vector", {7}, GGML_TYPE_F32},         {"f32_matrix", {33, 5}, GGML_TYPE_F32},
      {"f16_odd", {3, 3}, GGML_TYPE_F16},         {"f16_cube", {8, 4, 2}, GGML_TYPE_F16},
      {"q8_rows", {64, 3}, GGML_TYPE_Q8_0},       {"q4_rows", {32, 5}, GGML_TYPE_Q4_0},
      {"q4k_block", {256, 2}, GGML_TYPE_Q4_K},    {"i32_ids", {9}, GGML_TYPE_I32},
      {"four_dims", {4, 3, 2, 2}, GGML_TYPE_F32}, {"one_value", {1}, GGML_TYPE_F32},
  };
  brelvo::testkit::TempDir dir;
  GgufModel m("writer-test", 77);
  m.set_u32("writer.count", 3).set_i64("writer.big", -5).set_f32("writer.eps", 1e-5f).set_bool("writer.flag", true);
  m.set_str("writer.name", "a name").set_str_array("tokenizer.tokens", {"a", "bb", "", "ccc"});
  m.set_f32_array("writer.scales", {0.5f, -1.0f, 2.0f}).set_i32_array("writer.ids", {1, -2, 3});
  for (const Shape& s : shapes) m.add_tensor(s.name, s.dims, s.type, 0.5f);
  m.add_tensor("set_values", {5, 2}, GGML_TYPE_F32, std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10});

  // One tensor at a time too, so that every size ends a file (and its padding).
  std::vector<GgufModel> files = {m};
  for (const Shape& s : shapes) {
    GgufModel one("writer-test", 5);
    one.add_tensor(s.name, s.dims, s.type);
    files.push_back(one);
  }
  files.push_back(GgufModel("writer-test"));  // keys and no tensor
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(i);
    const fs::path file = dir / ("m" + std::to_string(i) + ".gguf");
    ASSERT_TRUE(files[i].write(file));
    const std::string ours = brelvo::testkit::read_file(file);
    EXPECT_EQ(ours, rewritten_by_ggml(file, dir / ("again" + std::to_string(i) + ".gguf")));
  }
  EXPECT_EQ(read_f32(dir / "m0.gguf", "f32_matrix"), m.values("f32_matrix"));
  EXPECT_EQ(read_f32(dir / "m0.gguf", "set_values"), m.values("set_values"));
}

TEST(ModelWriter, ACopysEditsNeverReachTheModelItCameFrom) {
  brelvo::testkit::TempDir dir;
  GgufModel base("writer-test", 9);
  base.add_tensor("w", {6, 4}, GGML_TYPE_F32).add_tensor("v", {8}, GGML_TYPE_F16);
  base.add_tensor("s", {4, 2}, GGML_TYPE_F16, std::vector<float>{1, 2, 3, 0, 5, 6, 7, 8});
  ASSERT_TRUE(base.write(dir / "base.gguf"));
  const std::string before = brelvo::testkit::read_file(dir / "base.gguf");

  struct Edit {
    const char* what;
    void (*edit)(GgufModel&);
  };
  for (const Edit& e : {Edit{"reshaped", [](GgufModel& c) { c.reshape_tensor("w", {4, 6}); }},
                        Edit{"retyped", [](GgufModel& c) { c.retype_tensor("w", GGML_TYPE_F16); }},
                        Edit{"dropped", [](GgufModel& c) { c.drop_tensor("v"); }},
                        Edit{"values set", [](GgufModel& c) { c.tensor("w")->values = std::vector<float>(24, 1.5f); }},
                        Edit{"one value changed", [](GgufModel& c) { c.tensor("s")->values[3] = -0.0f; }},
                        Edit{"scaled", [](GgufModel& c) { c.tensor("w")->scale = 0.001f; }}}) {
    SCOPED_TRACE(e.what);
    GgufModel copy = base;
    e.edit(copy);
    const fs::path file = dir / "copy.gguf";
    ASSERT_TRUE(copy.write(file));
    EXPECT_EQ(brelvo::testkit::read_file(file), rewritten_by_ggml(file, dir / "again.gguf"));
    if (copy.tensor("w") != nullptr && copy.tensor("w")->type == GGML_TYPE_F32) {
      EXPECT_EQ(read_f32(file, "w"), copy.values("w"));
    }
    // A copy written once more, after the model it came from, still holds its edit.
    ASSERT_TRUE(copy.write(dir / "copy2.gguf"));
    EXPECT_EQ(brelvo::testkit::read_file(dir / "copy2.gguf"), brelvo::testkit::read_file(file));
    EXPECT_NE(brelvo::testkit::read_file(file), before);
    ASSERT_TRUE(base.write(dir / "base.gguf"));
    EXPECT_EQ(brelvo::testkit::read_file(dir / "base.gguf"), before);
  }
}

}  // namespace model_writer_tests
