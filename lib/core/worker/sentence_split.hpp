// Cuts aligned segments after sentence-final punctuation (. ! ? 。！？, but
// not a "." between two ASCII digits), with the pieces' times interpolated
// by character position inside the word that holds the mark. A segment is
// replaced only when it yields more than one segment and the new texts,
// white space removed, spell exactly the old one.
#pragma once

#include <optional>
#include <vector>

#include "models/transcripts/transcript.hpp"

namespace brelvo::worker {

struct SentencePiece {
  transcript::WordTimestamp word;
  bool ends_sentence = false;
};

bool is_sentence_end(char32_t c);
std::vector<SentencePiece> split_word_at_sentence_ends(const transcript::WordTimestamp& word,
                                                       std::optional<char32_t> previous, std::optional<char32_t> next);
std::optional<transcript::Segment> segment_from_pieces(const transcript::Segment& source,
                                                       const std::vector<SentencePiece>& pieces);
// Every word split with the last character of the nearest earlier non-empty
// word and the first of the nearest later one as its neighbours.
std::vector<SentencePiece> split_words_with_context(const std::vector<transcript::WordTimestamp>& words);
std::vector<transcript::Segment> split_segments_at_sentence_ends(const std::vector<transcript::Segment>& segments);

}  // namespace brelvo::worker
