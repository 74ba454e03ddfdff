// Names that have broken paths, child processes and document writers before:
// accents, CJK, emoji, spaces, quotes, a leading dash, XML metacharacters and
// the control characters XML 1.0 does not allow. Suites that pass outside
// names through probes, exports and writers run every row of these tables.
#pragma once

#include <string_view>

namespace testkit {

struct HostileName {
  std::string_view label;  // for the test's message
  std::string_view stem;   // a file name without its extension
};

// Stems that are valid file names on Linux: each must reach ffmpeg, SQLite,
// the engine and every writer intact, byte for byte.
inline constexpr HostileName kHostileFileStems[] = {
    {"accents", "R\xc3\xa9union d'\xc3\xa9quipe"},
    {"cjk", "\xe4\xbc\x9a\xe8\xae\xae\xe8\xae\xb0\xe5\xbd\x95"},
    {"emoji", "clip \xf0\x9f\x8e\xac take 2"},
    {"spaces", "  two  spaces  "},
    {"quotes", "say \"hello\" 'world'"},
    {"leading dash", "-i input"},
    {"xml metacharacters", "a<b>&c\"d'e"},
    {"shell metacharacters", "$(echo x); `y` | z"},
    {"percent and braces", "%s %n {0} ${x}"},
    {"backslash", "back\\slash"},
};

// Texts (media names, timeline names, transcript words) that a document
// writer must escape or replace: controls XML 1.0 does not allow, a lone
// carriage return, markup, a CDATA end and non-characters.
inline constexpr HostileName kHostileTexts[] = {
    {"control 01", "a\x01" "b"},
    {"bell", "ring\x07" "bell"},
    {"escape", "esc\x1b[31mred"},
    {"carriage return", "line\rreturn"},
    {"tab and newline", "tab\there\nnext"},
    {"markup", "<b>bold</b> & \"q\" 'a'"},
    {"cdata end", "x]]>y"},
    {"non-character", "nc\xef\xbf\xbe" "end"},
    {"cjk", "\xe4\xbd\xa0\xe5\xa5\xbd"},
    {"emoji", "\xf0\x9f\x8e\xac"},
};

}  // namespace testkit
