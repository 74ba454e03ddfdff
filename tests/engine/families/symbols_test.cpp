// What the engine library defines for its linker: the C interface
// (`orvikasr_*`), the families' own C entry points, and C++ inside the
// `orvikasr` namespace. Anything else would clash with the application or
// with another library the day a name coincides, so the check reads the
// archive's symbol table with nm and lists every stray symbol.
//
// The rule, per defined global symbol (nm kinds T D B R G S C V W u; local
// lowercase kinds are the object's own and never clash):
// - a C name (not mangled) must start with an allowed C prefix, and never
//   with "ggml_" or "gguf_": the engine's extra graph operations carry its
//   own prefix;
// - a C++ name (mangled "_Z...", special names such as vtables, typeinfo,
//   guard variables and thunks reduced to the entity they belong to) must
//   have `orvikasr` as its outermost scope, or be a member of a C handle type
//   whose name carries an allowed C prefix (the structs behind the opaque
//   handles of the C headers are global by necessity);
// - weak symbols (W V u) of std:: or of ggml's own inline helpers (the
//   deleters of ggml-cpp.h, outermost name "ggml_..." or "gguf_...") are the
//   instantiations of other libraries' templates and inline code: ignored;
// - weak symbols of `cpu_load` are the inline code of the one header the
//   engine shares with the application's libraries (cpu_load/cpu_load.h);
//   a strong one would be a definition of its own, and stray;
// - a strong symbol whose outermost name starts with "ggml_" or "gguf_" is
//   always stray.
// Compiler-made "DW.ref.*" personality references are ignored; a sanitized
// build's "__odr_asan.*" indicators are judged as the globals they stand for.
#include <gtest/gtest.h>

#include <cctype>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/process.hpp"
#include "families/list.h"

namespace {

// Every family's C entry points carry its line's name (families/list.h) as
// their prefix, so a family added there needs nothing here.
#define ORVIKASR_FAMILY_PREFIX(family) #family "_",
constexpr std::string_view kFamilyPrefixes[] = {ORVIKASR_FAMILY_LIST(ORVIKASR_FAMILY_PREFIX)};
#undef ORVIKASR_FAMILY_PREFIX

// The C names that are no line of the list: the session interface, the
// shared audio tower, the speaker store, the voice detector, and the parts
// of a family's model that carry their own name (its codec decoder, text
// encoder or audio tokeniser).
constexpr std::string_view kSharedPrefixes[] = {
    "orvikasr_",     "orvik_audio_",  "speaker_db_",     "firered_vad_",
    "snac_decoder_", "wavtok_decoder_", "bert_encoder_", "mimo_tokenizer_",
};

bool has_c_prefix(std::string_view name) {
  for (std::string_view p : kFamilyPrefixes) {
    if (name.substr(0, p.size()) == p) return true;
  }
  for (std::string_view p : kSharedPrefixes) {
    if (name.substr(0, p.size()) == p) return true;
  }
  return false;
}

// Each line of the list is an allowed prefix on its own, so a family's
// entry points need no row here.
TEST(EngineSymbols, EveryLineOfTheListIsAnAllowedCPrefix) {
#define ORVIKASR_FAMILY_ENTRY(family) EXPECT_TRUE(has_c_prefix(#family "_init_from_file")) << #family;
  ORVIKASR_FAMILY_LIST(ORVIKASR_FAMILY_ENTRY)
#undef ORVIKASR_FAMILY_ENTRY
  EXPECT_FALSE(has_c_prefix("stray_entry"));
  EXPECT_FALSE(has_c_prefix("ggml_custom_op"));
}

bool is_ggml_name(std::string_view name) { return name.rfind("ggml_", 0) == 0 || name.rfind("gguf_", 0) == 0; }

struct Outer {
  bool std_scope = false;  // std:: (St, Sa, Sb, Ss, Si, So, Sd) or __gnu_cxx
  std::string name;        // outermost source name otherwise
};

// The outermost scope of a mangled C++ name ("_Z" already checked).
Outer outermost(std::string_view m) {
  m.remove_prefix(2);
  // Special names: vtable, VTT, typeinfo and its name, guard variable,
  // reference temporary, TLS init/wrapper: two letters, then the encoding.
  for (std::string_view p : {"TV", "TT", "TI", "TS", "GV", "GR", "TH", "TW"}) {
    if (m.substr(0, 2) == p) {
      m.remove_prefix(2);
      break;
    }
  }
  // Thunks: Th<offset>_ or Tv<offset>_<offset>_, then the encoding.
  if (m.substr(0, 2) == "Th" || m.substr(0, 2) == "Tv") {
    const int parts = m[1] == 'h' ? 1 : 2;
    m.remove_prefix(2);
    for (int i = 0; i < parts; ++i) {
      const size_t u = m.find('_');
      if (u == std::string_view::npos) return {};
      m.remove_prefix(u + 1);
    }
  }
  // Construction vtable: TC<type><offset>_<base>: the derived type counts.
  if (m.substr(0, 2) == "TC") m.remove_prefix(2);
  if (!m.empty() && m[0] == 'Z') m.remove_prefix(1);  // local entity of a function
  if (!m.empty() && m[0] == 'N') {
    m.remove_prefix(1);
    while (!m.empty() && (m[0] == 'r' || m[0] == 'V' || m[0] == 'K' || m[0] == 'R' || m[0] == 'O')) m.remove_prefix(1);
  }
  Outer o;
  if (!m.empty() && m[0] == 'S') {
    o.std_scope = true;
    return o;
  }
  size_t len = 0, i = 0;
  while (i < m.size() && std::isdigit(static_cast<unsigned char>(m[i])))
    len = len * 10 + static_cast<size_t>(m[i++] - '0');
  if (len == 0 || i + len > m.size()) return o;
  o.name = std::string(m.substr(i, len));
  o.std_scope = o.name == "__gnu_cxx";
  return o;
}

// Why a defined symbol is stray, or empty when it is allowed.
std::string stray_reason(char kind, std::string_view mangled) {
  const bool weak = kind == 'W' || kind == 'V' || kind == 'u' || kind == 'w' || kind == 'v';
  if (mangled.rfind("DW.ref.", 0) == 0) return {};
  // AddressSanitizer's one-definition indicator of a global is judged as the
  // global it stands for.
  constexpr std::string_view kOdrIndicator = "__odr_asan.";
  if (mangled.rfind(kOdrIndicator, 0) == 0) return stray_reason(kind, mangled.substr(kOdrIndicator.size()));
  if (mangled.rfind("_Z", 0) != 0) {
    if (is_ggml_name(mangled)) return "C name with ggml's prefix";
    return has_c_prefix(mangled) ? std::string() : "C name outside the allowed prefixes";
  }
  const Outer o = outermost(mangled);
  if (o.std_scope) return weak ? std::string() : "strong definition in std";
  if (o.name == "orvikasr") return {};
  if (is_ggml_name(o.name)) return weak ? std::string() : "C++ name with ggml's prefix";
  if (o.name == "cpu_load") return weak ? std::string() : "strong definition in the shared cpu_load header's namespace";
  if (has_c_prefix(o.name)) return {};  // a member of a C handle type
  return "C++ name outside namespace orvikasr";
}

struct Symbol {
  char kind = 0;
  std::string name;
};

// The defined global symbols of the archive, one per line of nm's output.
std::vector<Symbol> read_symbols(bool demangle) {
  std::vector<std::string> argv{"nm", "--defined-only"};
  if (demangle) argv.push_back("-C");
  argv.push_back(ENGINE_LIBRARY_PATH);
  auto out = brelvo::process::run_capture(argv);
  EXPECT_TRUE(out) << "nm could not run";
  if (!out) return {};
  EXPECT_TRUE(out->status.success()) << out->stderr_text;
  std::vector<Symbol> symbols;
  std::istringstream lines(out->stdout_text);
  std::string line;
  while (std::getline(lines, line)) {
    // "<address> <kind> <name>"; archive member headers and blank lines
    // carry no kind.
    if (line.size() < 20 || line[16] != ' ' || line[18] != ' ') continue;
    symbols.push_back({line[17], line.substr(19)});
  }
  return symbols;
}

bool global_kind(char k) { return std::string_view("TDBRGSCVWuvw").find(k) != std::string_view::npos; }

TEST(EngineSymbols, OnlyTheCInterfaceAndTheNamespaceAreDefined) {
  const std::vector<Symbol> mangled = read_symbols(false);
  const std::vector<Symbol> readable = read_symbols(true);
  ASSERT_EQ(mangled.size(), readable.size());
  ASSERT_GT(mangled.size(), 500u) << "nm listed too little of " << ENGINE_LIBRARY_PATH;
  size_t interface_names = 0;
  std::string report;
  for (size_t i = 0; i < mangled.size(); ++i) {
    if (!global_kind(mangled[i].kind)) continue;
    if (mangled[i].name.rfind("orvikasr_session_open", 0) == 0) ++interface_names;
    const std::string why = stray_reason(mangled[i].kind, mangled[i].name);
    if (!why.empty()) report += "  " + std::string(1, mangled[i].kind) + " " + readable[i].name + " (" + why + ")\n";
  }
  EXPECT_GT(interface_names, 0u) << "the C interface is missing from the archive";
  EXPECT_TRUE(report.empty()) << "stray symbols in the engine library:\n" << report;
}

// The classification itself, on names of each shape.
TEST(EngineSymbols, TheRuleSeesEveryShapeOfName) {
  struct Case {
    char kind;
    const char* name;
    bool stray;
  };
  const Case cases[] = {
      {'T', "orvikasr_session_open", false},
      {'T', "whisper_lang_id", false},
      {'T', "alts_of", true},           // C helper leaking from an extern "C" block
      {'B', "g_counter", true},         // global C++ variable (not mangled)
      {'T', "ggml_norm_affine", true},  // an extra op with ggml's prefix
      {'T', "_ZN8orvikasr9core_gguf4loadEv", false},
      {'T', "_ZNK8orvikasr7session4sizeEv", false},
      {'T', "_Z16ggml_norm_affineP12ggml_contextP11ggml_tensor", true},
      {'T', "_ZN9core_gguf4loadEv", true},
      {'T', "_Z3fooIiEvT_", true},  // global template instantiation
      {'W', "_ZN8orvikasr3fooIiEEvT_", false},
      {'V', "_ZTVN8orvikasr4BaseE", false},  // vtable
      {'V', "_ZTV4Base", true},
      {'V', "_ZGVZN8orvikasr3fooEvE1x", false},      // guard variable of a local static
      {'T', "_ZThn8_N8orvikasr4Impl3runEv", false},  // thunk
      {'T', "_ZThn8_N4Impl3runEv", true},
      {'W', "_ZNSt6vectorIiSaIiEE9push_backEOi", false},
      {'T', "_ZNSt4hashIiEclEi", true},  // a strong definition in std
      {'W', "_ZN19ggml_context_deleterclEP12ggml_context", false},
      {'T', "_ZN19ggml_context_deleterclEP12ggml_context", true},
      {'W', "_ZN13whisper_stateD2Ev", false},  // member of a C handle type
      {'W', "_ZN8cpu_load13affinity_cpusEv", false},  // the shared header's inline code
      {'T', "_ZN8cpu_load13affinity_cpusEv", true},
      {'V', "DW.ref.__gxx_personality_v0", false},
      {'B', "__odr_asan._ZN8orvikasr6kokoro9kRequiredE", false},  // a sanitized build's indicator
      {'B', "__odr_asan._ZN6kokoro9kRequiredE", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(!stray_reason(c.kind, c.name).empty(), c.stray) << c.kind << " " << c.name;
  }
}

}  // namespace
