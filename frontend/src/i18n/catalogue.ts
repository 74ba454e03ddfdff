// The native side's message catalogue (lib/locales/messages), used to show a
// command's error in the user's language: an error that is a catalogue key,
// or an English catalogue text with its placeholders filled in, is shown as
// the same message of the user's language with the same values.
import en from "../../../lib/locales/messages/en.json";
import zh from "../../../lib/locales/messages/zh.json";

export type Language = "en" | "zh";
type Catalogue = Record<string, string>;

const catalogues: Record<Language, Catalogue> = { en, zh };

export function normalizeLanguage(tag: string | null | undefined): Language {
  return tag && tag.toLowerCase().startsWith("zh") ? "zh" : "en";
}

export function fill(template: string, values: Record<string, string>): string {
  return template.replace(/\{\{\s*([A-Za-z0-9_]+)\s*\}\}/g, (m, name: string) => values[name] ?? m);
}

interface Pattern {
  key: string;
  names: string[];
  re: RegExp;
}

const patterns: Partial<Record<Language, Pattern[]>> = {};

// The messages of one language as patterns that give back the key and the
// values of a filled-in text.
function patternsOf(lang: Language): Pattern[] {
  const cached = patterns[lang];
  if (cached) return cached;
  const list: Pattern[] = [];
  for (const [key, text] of Object.entries(catalogues[lang])) {
    const names: string[] = [];
    let source = "";
    let last = 0;
    for (const m of text.matchAll(/\{\{\s*([A-Za-z0-9_]+)\s*\}\}/g)) {
      source += escape(text.slice(last, m.index));
      source += "([\\s\\S]*?)";
      names.push(m[1]);
      last = m.index! + m[0].length;
    }
    source += escape(text.slice(last));
    list.push({ key, names, re: new RegExp(`^${source}$`) });
  }
  // Longer fixed text first, so "X failed: {{e}}" wins over "{{e}}".
  list.sort((a, b) => fixedLength(b) - fixedLength(a));
  patterns[lang] = list;
  return list;
}

function fixedLength(p: Pattern): number {
  return p.re.source.replace(/\(\[\\s\\S\]\*\?\)/g, "").length;
}

function escape(s: string): string {
  return s.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
}

// The catalogue message `key` in `lang` with its values; the key itself when
// the catalogue has no such message.
export function message(key: string, lang: Language, values: Record<string, string> = {}): string {
  const text = catalogues[lang][key] ?? catalogues.en[key];
  return text === undefined ? key : fill(text, values);
}

// The error text in `lang`: a catalogue key, or a catalogue message of any
// language (a worker started in another locale answers in that one), is
// shown as the message of `lang` with the same values; a value that is
// itself a catalogue message is translated too. Any other text is shown as
// it came.
export function localizeError(text: string, lang: Language, depth = 0): string {
  if (Object.prototype.hasOwnProperty.call(catalogues.en, text)) return message(text, lang);
  const others = (Object.keys(catalogues) as Language[]).filter((l) => l !== lang);
  for (const source of others) {
    for (const p of patternsOf(source)) {
      if (fixedLength(p) === 0 || catalogues[lang][p.key] === undefined) continue;
      const m = p.re.exec(text);
      if (!m) continue;
      const values: Record<string, string> = {};
      p.names.forEach((n, i) => (values[n] = depth < 2 ? localizeError(m[i + 1], lang, depth + 1) : m[i + 1]));
      return message(p.key, lang, values);
    }
  }
  return text;
}

// Whether `text` is the catalogue message `key` (any language, any values),
// or the key itself.
export function isCatalogueMessage(text: string, key: string): boolean {
  if (text === key) return true;
  return (Object.keys(catalogues) as Language[]).some((lang) => patternsOf(lang).some((p) => p.key === key && p.re.test(text)));
}

// Whether `text` is a catalogue message of either language (or a key).
export function isCatalogueText(text: string): boolean {
  if (Object.prototype.hasOwnProperty.call(catalogues.en, text)) return true;
  return (Object.keys(catalogues) as Language[]).some((lang) => patternsOf(lang).some((p) => fixedLength(p) > 0 && p.re.test(text)));
}
