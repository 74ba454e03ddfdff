// The text and time stages of speaker identification: transcript segments
// cut into clauses at punctuation, speaker turns (one per embedded clause),
// naming clusters after registered speakers, merging turns, labelling
// clauses from the turns they overlap, joining labelled clauses back into
// sentences, and the rebuilt speaker list with its colours.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "models/transcripts/transcript.hpp"

namespace brelvo::speakers {

struct SpeakerTurn {
  std::optional<std::string> label;  // a registered speaker's display name
  std::optional<float> confidence;
  double start = 0.0;
  double end = 0.0;
  std::int32_t cluster = -1;
};

struct SpeakerMatch {
  std::optional<std::pair<std::string, float>> match;  // display name, score
};

bool is_clause_terminator(char32_t c);
bool is_clause_boundary_char(char32_t c, std::optional<char32_t> prev, std::optional<char32_t> next);

std::vector<transcript::Segment> split_segment_into_speaker_clauses(const transcript::Segment& segment);
void push_word_clause(const std::optional<std::string>& speaker, std::vector<transcript::WordTimestamp>& words,
                      std::vector<transcript::Segment>& clauses);

std::map<std::int32_t, std::pair<std::string, float>> speaker_ids_by_cluster(const std::vector<SpeakerTurn>& turns,
                                                                             const std::vector<SpeakerMatch>& matches);
std::vector<SpeakerTurn> merge_speaker_turns(const std::vector<SpeakerTurn>& turns, double max_gap_s,
                                             double min_duration_s);
std::vector<transcript::Segment> assign_speaker_ids_to_segments(std::vector<transcript::Segment> clauses,
                                                                const std::vector<SpeakerTurn>& turns);
std::vector<transcript::Segment> merge_speaker_labeled_sentence_clauses(
    const std::vector<transcript::Segment>& clauses);
std::vector<transcript::Speaker> speaker_profiles_from_segments(const std::vector<transcript::Segment>& segments);

}  // namespace brelvo::speakers
