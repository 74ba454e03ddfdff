// The family list and its descriptors: every line has a descriptor of its
// own name, names and architectures lead to one family only, and the
// central session files name no family, and no engine source reads the
// environment but the switch reader.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "families/family.h"
#include "orvikasr.h"

namespace {

using orvikasr::family::descriptor;
using orvikasr::family::kSlotCount;
using orvikasr::family::Slot;

TEST(FamilyList, EveryLineHasItsDescriptor) {
  for (int32_t i = 0; i < kSlotCount; ++i) {
    const auto& d = descriptor(static_cast<Slot>(i));
    EXPECT_STREQ(d.name, orvikasr::family::slot_name(static_cast<Slot>(i)));
    // Speaker-embedding families open through entry points of their own, and
    // punctuation restorers are handed to a session.
    if (!d.speaker_embedder && d.punctuation_rank == 0) {
      EXPECT_FALSE(d.backends.empty()) << d.name;
    }
    if (d.ops_from != nullptr) {
      EXPECT_NE(orvikasr::family::slot_of(d.ops_from), Slot::kCount) << d.name;
    }
  }
}

TEST(FamilyList, NamesAndArchitecturesBelongToOneFamily) {
  std::map<std::string, std::string> names, architectures, listed;
  for (int32_t i = 0; i < kSlotCount; ++i) {
    const auto& d = descriptor(static_cast<Slot>(i));
    for (const auto& b : d.backends) {
      for (std::string_view n : b.names) {
        EXPECT_TRUE(names.emplace(std::string(n), d.name).second)
            << n << " in " << d.name << " and " << names[std::string(n)];
      }
    }
    for (const auto& row : d.detections) {
      for (const char* a : row.architectures) EXPECT_TRUE(architectures.emplace(a, d.name).second) << a;
    }
    for (const auto& l : d.listed) {
      if (l.position != orvikasr::family::kInListOrder) {
        EXPECT_TRUE(listed.emplace(std::to_string(l.position), l.name).second) << l.name;
      }
    }
  }
}

struct ListingCase {
  const char* what;
  std::vector<std::vector<orvikasr::family::ListedName>> per_slot;
  std::vector<std::string> expected;
};

class Listing : public ::testing::TestWithParam<ListingCase> {};

TEST_P(Listing, PlacedNamesByPositionThenTheRestInListOrder) {
  const ListingCase& c = GetParam();
  std::vector<std::string> got;
  for (const char* n : orvikasr::family::listing_order(c.per_slot)) got.emplace_back(n);
  EXPECT_EQ(got, c.expected) << c.what;
}

constexpr int32_t kInList = orvikasr::family::kInListOrder;

INSTANTIATE_TEST_SUITE_P(
    Table, Listing,
    ::testing::Values(
        ListingCase{"nothing listed", {{}, {}}, {}},
        ListingCase{"positions across slots", {{{2, "b"}, {0, "a"}}, {{1, "c"}}}, {"a", "c", "b"}},
        ListingCase{"a family in list order after the placed ones",
                    {{{kInList, "new"}}, {{1, "b"}}, {{0, "a"}}},
                    {"a", "b", "new"}},
        ListingCase{"several in list order keep slot and descriptor order",
                    {{{kInList, "x1"}, {kInList, "x2"}}, {}, {{kInList, "y"}}, {{0, "a"}}},
                    {"a", "x1", "x2", "y"}},
        ListingCase{"only in list order", {{{kInList, "p"}}, {{kInList, "q"}}}, {"p", "q"}}));

// The list the engine reports is the one the descriptors give in that order.
TEST(Listing, TheEngineListsEveryDescriptorsNames) {
  std::vector<std::vector<orvikasr::family::ListedName>> per_slot;
  for (int32_t i = 0; i < kSlotCount; ++i) per_slot.push_back(descriptor(static_cast<Slot>(i)).listed);
  std::string joined;
  for (const char* n : orvikasr::family::listing_order(per_slot)) joined += (joined.empty() ? "" : ",") + std::string(n);
  std::string out(joined.size() + 1, '\0');
  ASSERT_EQ(orvikasr_session_available_backends(out.data(), static_cast<int32_t>(out.size())),
            static_cast<int32_t>(joined.size()));
  EXPECT_EQ(out.c_str(), joined);
  EXPECT_TRUE(joined.starts_with("whisper,parakeet,reazonspeech,")) << joined;
  EXPECT_TRUE(joined.ends_with(",mega-asr,funasr,paraformer,sensevoice")) << joined;
}

std::string read_file(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

bool contains_word(const std::string& text, const std::string& word) {
  std::string lower = text;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (size_t at = lower.find(word); at != std::string::npos; at = lower.find(word, at + 1)) {
    const auto part = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
    const bool left = at == 0 || !part(lower[at - 1]);
    const bool right = at + word.size() >= lower.size() || !part(lower[at + word.size()]);
    if (left && right) return true;
  }
  return false;
}

TEST(FamilyList, CentralSessionFilesNameNoFamily) {
  const char* const files[] = {
      "session_open.cpp",          "dispatcher.cpp", "session_transcribe.cpp", "session_api.cpp",
      "session_side_channels.cpp", "session.h",      "family_registry.h",      "family_registry.cpp"};
  for (const char* f : files) {
    const std::string text = read_file(std::string(ENGINE_SOURCE_DIR) + "/" + f);
    ASSERT_FALSE(text.empty()) << f;
    for (int32_t i = 0; i < kSlotCount; ++i) {
      const auto& d = descriptor(static_cast<Slot>(i));
      EXPECT_FALSE(contains_word(text, d.name)) << f << " names " << d.name;
      for (const auto& b : d.backends) {
        if (b.canonical != nullptr) {
          EXPECT_FALSE(contains_word(text, b.canonical)) << f << " names " << b.canonical;
        }
        const std::string first(b.names.front());
        EXPECT_FALSE(contains_word(text, first)) << f << " names " << first;
      }
    }
  }
}

// Calls `visit(relative path, text)` for every source file of the engine
// (src, orvik_audio, graph-ops); gives how many it read.
template <typename Visit>
size_t for_each_engine_source(Visit visit) {
  namespace fs = std::filesystem;
  const fs::path src(ENGINE_SOURCE_DIR);
  size_t scanned = 0;
  for (const fs::path& root : {src, src.parent_path() / "orvik_audio", src.parent_path() / "graph-ops"}) {
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      const fs::path& p = e.path();
      if (!e.is_regular_file() || (p.extension() != ".cpp" && p.extension() != ".h")) continue;
      ++scanned;
      visit(fs::relative(p, src.parent_path()).generic_string(), read_file(p.string()));
    }
  }
  return scanned;
}

// Every switch goes through orvikasr_env, so that its reading rules (and the
// legacy names) live in one place.
TEST(EngineHygiene, OnlyTheSwitchReaderCallsGetenv) {
  const size_t scanned = for_each_engine_source([](const std::string& rel, const std::string& text) {
    if (rel.rfind("src/core/runtime/env.", 0) == 0) return;
    EXPECT_EQ(text.find("getenv("), std::string::npos) << rel;
  });
  EXPECT_GT(scanned, 100u);
}

// ggml objects are held by ggml's smart pointers, so that no early return
// forgets one. The loader keeps the one hand-written release: the deleter of
// its chained weight buffers.
TEST(EngineHygiene, NoGgmlObjectIsFreedByHand) {
  const char* const frees[] = {
      "ggml_free(", "ggml_backend_free(", "ggml_backend_buffer_free(", "ggml_backend_sched_free(",
      "gguf_free(", "ggml_gallocr_free("};
  const size_t scanned = for_each_engine_source([&](const std::string& rel, const std::string& text) {
    for (const char* f : frees) {
      size_t n = 0;
      for (size_t at = text.find(f); at != std::string::npos; at = text.find(f, at + 1)) ++n;
      const bool deleter =
          rel == "src/core/files/gguf_loader.cpp" && std::string_view(f) == "ggml_backend_buffer_free(";
      EXPECT_EQ(n, deleter ? 1u : 0u) << rel << " calls " << f;
    }
  });
  EXPECT_GT(scanned, 100u);
}

// What would make an answer depend on the thread count goes through one
// place of the core: ggml's fused attention kernel (a single query's keys
// are cut per thread there) through core_attention::flash_attn, and every
// OpenBLAS product keeps OpenBLAS on the calling thread first.
TEST(EngineThreads, FusedAttentionAndOpenBlasProductsGoThroughTheCore) {
  auto count = [](const std::string& text, const char* what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  const size_t scanned = for_each_engine_source([&](const std::string& rel, const std::string& text) {
    if (rel.rfind("src/core/kernels/attention.", 0) != 0) {
      EXPECT_EQ(count(text, "ggml_flash_attn_ext("), 0u) << rel << " calls ggml's fused attention itself";
      EXPECT_EQ(count(text, "ggml_flash_attn_ext_set_prec("), 0u) << rel;
    }
    if (rel != "src/core/kernels/gemm.cpp" && rel != "src/core/kernels/gemm.h") {
      EXPECT_EQ(count(text, "openblas_set_num_threads("), 0u) << rel;
    }
    const size_t products = count(text, "cblas_sgemm(") + count(text, "cblas_sgemv(") + count(text, "cblas_dgemm(");
    if (products > 0) {
      EXPECT_GT(count(text, "blas_on_calling_thread()"), 0u) << rel << " hands products to OpenBLAS";
    }
  });
  EXPECT_GT(scanned, 100u);
}

}  // namespace
