#!/usr/bin/env python3
"""Builds the number grammars of the transcript normaliser.

For each language folder (zh, ja, en) it writes a tagger and a verbalizer in
OpenFst's text form, then compiles them with OpenFst's tools:

    fstcompile | fstrmepsilon | fstarcsort  ->  <out>/<lang>/itn/{tagger,verbalizer}.fst

The tagger reads text (bytes) and writes tokens, for example
`char { value: "这" } cardinal { integer: "1200" } `; the verbalizer reads the
tokens (members in the order the normaliser puts them: date year, month,
day; fraction numerator, denominator; time hour, minute, second), joined by
one blank, and writes the written form. A number costs 1 and every byte left
as a plain character costs 1, so the cheapest reading turns every number
the rules know into digits, the longest reading first.

What the rules read (Chinese; Japanese takes the same with its own numerals
and without the Chinese-only phrases; English text passes through):
  cardinals   一千二百 1200, 两万五千 25000, 三万五 35000, 一亿零五 100000005,
              十五 15, 二零二四 2024 (three digits or more read as a digit string);
              a lone digit (一, 三, 两) or a lone unit (十, 百, 万) stays as written
  decimals    三点一四 3.14, 零点五 0.5
  negatives   负五 -5, 负三点五 -3.5
  percentages 百分之五十 50%, 百分之三点五 3.5%
  fractions   三分之一 1/3
  dates       二零二四年三月五日 2024年3月5日, 三月五号 3月5号, 十二月 12月
  times       三点十五分 3:15, 八点半 8:30, 十点零五分 10:05, 三点二十 3:20
  ordinals    第三 第3
  approximate numbers (三十五六, 三四十, 一百二三十) stay as said

  make_grammars.py --fstcompile PATH --fstrmepsilon PATH --fstarcsort PATH OUT [OUT...]

The grammars are written into the first OUT and copied into the others.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fst_text import (accept, byte_set, concat, cross, cross_pairs, delete, insert, optional, plus, star,  # noqa: E402
                      union, weighted)

QUOTE, BACKSLASH = ord('"'), ord("\\")
TOKEN_COST = 1.0
CHAR_COST = 1.0  # per byte

# ---- the tokens the two grammars share ----


def char_tagger():
    """Any byte as a token of its own, '"' and '\\' escaped."""
    plain = byte_set(b for b in range(1, 256) if b not in (QUOTE, BACKSLASH))
    escaped = union(cross('"', '\\"'), cross("\\", "\\\\"))
    return weighted(concat(insert('char { value: "'), union(plain, escaped), insert('" } ')), CHAR_COST)


def value_copy():
    return star(byte_set(b for b in range(1, 256) if b not in (QUOTE, BACKSLASH)))


def member(name):
    """` name: "value"` written as the value alone."""
    return concat(delete(f' {name}: "'), value_copy(), delete('"'))


def verbalizer(extra_tokens):
    plain = byte_set(b for b in range(1, 256) if b not in (QUOTE, BACKSLASH))
    escaped = union(cross('\\"', '"'), cross("\\\\", "\\"))
    char = concat(delete('char { value: "'), union(plain, escaped), delete('" }'))
    token = union(char, *extra_tokens)
    return concat(token, star(concat(delete(" "), token)))


def token(name, *body):
    return weighted(concat(insert(name + " {"), *body, insert(" } ")), TOKEN_COST)


def field(name, value):
    return concat(insert(f' {name}: "'), value, insert('"'))


# ---- numerals ----


class Numerals:
    def __init__(self, digits, zeros, ten, hundred, thousand, wan, yi):
        self.D = cross_pairs(digits)                     # 一 -> 1 (两 -> 2 in Chinese)
        self.string_digit = cross_pairs([p for p in digits if p[0] != "两"] + [(z, "0") for z in zeros])
        self.zero = cross_pairs([(z, "0") for z in zeros])
        self.ZERO = union(*(delete(z) for z in zeros))   # a 零 that only marks a gap
        self.ten, self.hundred, self.thousand, self.wan, self.yi = ten, hundred, thousand, wan, yi

    def rest1(self):  # the units after a ten
        return union(self.D, insert("0"))

    def tens(self):  # 十 15 五十 五十五: exactly two digits
        return union(concat(self.D, delete(self.ten), self.rest1()),
                     concat(delete(self.ten), insert("1"), self.rest1()))

    def rest2(self):  # what follows hundreds: two digits
        return union(self.tens(),
                     concat(self.ZERO, insert("0"), self.D),        # 一百零五
                     concat(self.D, insert("0")),                     # 一百五 (150)
                     insert("00"))

    def rest3(self):  # what follows thousands: three digits
        return union(concat(self.D, delete(self.hundred), self.rest2()),
                     concat(self.ZERO, insert("0"), self.tens()),     # 一千零五十
                     concat(self.ZERO, insert("00"), self.D),         # 一千零五
                     concat(self.D, insert("00")),                    # 一千二 (1200)
                     insert("000"))

    def section(self, lone):
        """1 to 9999; with `lone`, a single digit and a lone ten too."""
        forms = [concat(self.D, delete(self.thousand), self.rest3()),
                 concat(self.D, delete(self.hundred), self.rest2()),
                 concat(self.D, delete(self.ten), self.rest1()),
                 concat(delete(self.ten), insert("1"), self.D)]
        if lone:
            forms += [self.D, cross(self.ten, "10")]
        return union(*forms)

    def four(self, abbreviated):
        """Exactly four digits after a 万 (or before the 万 of a 亿 number)."""
        forms = [concat(self.D, delete(self.thousand), self.rest3()),
                 concat(optional(self.ZERO), insert("0"), self.D, delete(self.hundred), self.rest2()),
                 concat(self.ZERO, insert("00"), self.tens()),
                 concat(self.ZERO, insert("000"), self.D)]
        if abbreviated:
            forms += [concat(self.D, insert("000")),                 # 三万五 (35000)
                      insert("0000")]
        else:
            forms += [concat(insert("00"), self.tens()), concat(insert("000"), self.D)]
        return union(*forms)

    def large(self):
        wan = concat(self.section(True), delete(self.wan), self.four(True))
        yi = concat(self.section(True), delete(self.yi),
                    union(concat(self.four(False), delete(self.wan), self.four(True)),
                          concat(insert("0000"), self.four(True))))
        return union(wan, yi)

    def digit_string(self, least):
        return concat(*([self.string_digit] * least), star(self.string_digit))

    def cardinal(self, lone):
        """A whole number; without `lone` at least two characters and more than a digit or a unit."""
        return union(self.section(lone), self.large(), self.digit_string(3))

    def integer(self):  # the integer part of a decimal
        return union(self.section(True), self.large(), self.zero)

    def fractional(self):
        return plus(self.string_digit)

    def upto(self, top, padded=False):
        """1..top (top < 100), through the tens forms; two digits when `padded`."""
        pairs = []
        names = {1: "一", 2: "二", 3: "三", 4: "四", 5: "五", 6: "六", 7: "七", 8: "八", 9: "九"}
        for n in range(1, top + 1):
            t, u = divmod(n, 10)
            spoken = ("" if t == 0 else (self.ten if t == 1 else names[t] + self.ten)) + (names[u] if u else "")
            pairs.append((spoken, f"{n:02d}" if padded else str(n)))
        return cross_pairs(pairs)


def number_tokens(n, chinese, date_day_suffixes, time_words):
    tokens = []
    tokens.append(token("cardinal", field("integer", n.cardinal(False))))
    decimal_value = lambda sign: concat(field("integer", concat(sign, n.integer())), delete("点"),
                                        field("fractional", n.fractional()))
    tokens.append(token("decimal", decimal_value(insert(""))))
    if chinese:
        for minus in ("负", "負"):
            tokens.append(token("cardinal", field("integer", concat(cross(minus, "-"), n.cardinal(True)))))
            tokens.append(token("decimal", decimal_value(cross(minus, "-"))))
        amount = union(n.cardinal(True), concat(n.integer(), cross("点", "."), n.fractional()))
        tokens.append(token("percent", delete("百分之"), field("value", amount)))
        tokens.append(token("fraction", field("denominator", n.cardinal(True)), delete("分之"),
                            field("numerator", n.cardinal(True))))
    tokens.append(token("ordinal", field("value", concat(accept("第"), n.cardinal(True)))))
    # Approximate numbers (三十五六, 三四十, 一百二三十, 三四万) are kept as said
    # rather than read half as a number.
    pair = concat(n.D, n.D)
    tokens.append(token("verbatim", field("value", project_input(union(
        concat(n.D, delete(n.ten), pair),
        concat(pair, union(delete(n.ten), delete(n.hundred), delete(n.thousand), delete(n.wan))),
        concat(n.D, delete(n.hundred), pair, delete(n.ten)))))))

    year = field("year", concat(n.string_digit, n.string_digit, optional(n.string_digit), optional(n.string_digit),
                                accept("年")))
    month = field("month", concat(n.upto(12), accept("月")))
    day = field("day", concat(n.upto(31), union(*(accept(s) for s in date_day_suffixes))))
    tokens.append(token("date", union(concat(year, month, day), concat(year, month), concat(month, day), year,
                                      month)))

    hour_word, minute_word, second_word, half = time_words
    hour = field("hour", union(n.upto(24), n.zero))
    minute = union(n.upto(59, padded=True), concat(n.ZERO, insert("0"), n.D))
    second = field("second", concat(union(n.upto(59, padded=True), concat(n.ZERO, insert("0"), n.D)),
                                    delete(second_word)))
    with_unit = concat(hour, delete(hour_word), field("minute", concat(minute, delete(minute_word))),
                       optional(second))
    half_hour = concat(hour, delete(hour_word), field("minute", cross(half, "30")))
    tens_minutes = concat(hour, delete(hour_word), field("minute", cross_pairs(
        [(spoken, str(v)) for spoken, v in minute_tens_words(n)])))
    tokens.append(token("time", union(with_unit, half_hour, tens_minutes)))
    return tokens


def project_input(part):
    """The part's input copied to its output."""
    return type(part)(part.states, [(s, t, i, i, w) for (s, t, i, o, w) in part.arcs], dict(part.finals))


def minute_tens_words(n):
    """十 … 五十九 said after the hour without 分 (三点十五): 10 to 59 with a ten in them."""
    names = {1: "一", 2: "二", 3: "三", 4: "四", 5: "五", 6: "六", 7: "七", 8: "八", 9: "九"}
    out = []
    for v in range(10, 60):
        t, u = divmod(v, 10)
        out.append((("" if t == 1 else names[t]) + n.ten + (names[u] if u else ""), v))
    return out


def verbal_tokens():
    def tok(name, *body):
        return concat(delete(name + " {"), *body, delete(" }"))

    return [
        tok("cardinal", member("integer")),
        tok("decimal", member("integer"), insert("."), member("fractional")),
        tok("percent", member("value"), insert("%")),
        tok("fraction", member("numerator"), insert("/"), member("denominator")),
        tok("ordinal", member("value")),
        tok("verbatim", member("value")),
        tok("date", optional(member("year")), optional(member("month")), optional(member("day"))),
        tok("time", member("hour"), insert(":"), member("minute"), optional(concat(insert(":"), member("second")))),
    ]


DIGITS = [("一", "1"), ("二", "2"), ("三", "3"), ("四", "4"), ("五", "5"), ("六", "6"), ("七", "7"), ("八", "8"),
          ("九", "9")]


def grammars():
    zh = Numerals(DIGITS + [("两", "2")], ["零", "〇"], "十", "百", "千", "万", "亿")
    ja = Numerals(DIGITS, ["〇", "零"], "十", "百", "千", "万", "億")
    zh_tagger = star(union(char_tagger(), *number_tokens(zh, True, ["日", "号"], ("点", "分", "秒", "半"))))
    ja_tagger = star(union(char_tagger(), *number_tokens(ja, False, ["日"], ("時", "分", "秒", "半"))))
    en_tagger = star(char_tagger())
    numbers = verbalizer(verbal_tokens())
    return {"zh": (zh_tagger, numbers), "ja": (ja_tagger, numbers), "en": (en_tagger, verbalizer([]))}


def compile_fst(tools, source_text, target):
    with tempfile.TemporaryDirectory() as work:
        src = os.path.join(work, "grammar.txt")
        with open(src, "w") as f:
            f.write(source_text)
        compiled, shrunk = os.path.join(work, "compiled.fst"), os.path.join(work, "shrunk.fst")
        subprocess.run([tools.fstcompile, src, compiled], check=True)
        subprocess.run([tools.fstrmepsilon, compiled, shrunk], check=True)
        subprocess.run([tools.fstarcsort, "--sort_type=ilabel", shrunk, target + ".tmp"], check=True)
        os.replace(target + ".tmp", target)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--fstcompile", required=True)
    parser.add_argument("--fstrmepsilon", required=True)
    parser.add_argument("--fstarcsort", required=True)
    parser.add_argument("out", nargs="+")
    tools = parser.parse_args()
    first = tools.out[0]
    for lang, (tagger, verbal) in grammars().items():
        folder = os.path.join(first, lang, "itn")
        os.makedirs(folder, exist_ok=True)
        compile_fst(tools, tagger.text(), os.path.join(folder, "tagger.fst"))
        compile_fst(tools, verbal.text(), os.path.join(folder, "verbalizer.fst"))
    for other in tools.out[1:]:
        for lang in ("zh", "ja", "en"):
            folder = os.path.join(other, lang, "itn")
            os.makedirs(folder, exist_ok=True)
            for name in ("tagger.fst", "verbalizer.fst"):
                shutil.copyfile(os.path.join(first, lang, "itn", name), os.path.join(folder, name + ".tmp"))
                os.replace(os.path.join(folder, name + ".tmp"), os.path.join(folder, name))


if __name__ == "__main__":
    main()
