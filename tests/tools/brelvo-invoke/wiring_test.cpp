// Every command group that is built answers through the dispatcher, as the
// front end reaches it: black-box runs of brelvo-invoke over request files,
// and the descriptions that the front end's bindings are generated from.
#include <algorithm>
#include <chrono>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bindings/command_table.hpp"
#include "bindings/dispatch.hpp"
#include "bindings/registry.hpp"
#include "commands/register.hpp"
#include "invoke_client.hpp"
#include "testkit/testkit.hpp"
#include "type_notation.hpp"

namespace brelvo::testkit {
namespace {

namespace fs = std::filesystem;
// Folder of the recorded runs. A run called "workspace" has its requests in workspace.jsonl and
// its answers in workspace.expected.jsonl, so adding a run means adding both files here. The
// expected file has to be written the way comparable() leaves the output, with $ROOT and "T" in
// place of real paths and times.
const fs::path kRequests = BRELVO_INVOKE_REQUESTS_DIR;

// The commands of the groups that are built, in table order.
const std::vector<std::string> kBuilt = {
    "greet",
    "load_preferences",
    "save_preferences",
    "identify_duplicate_segments",
    "prepare_agent_correction",
    "read_agent_correction",
    "cancel_agent_correction",
    "import_agent_correction",
    "enqueue_ai_correction_task",
    "list_pending_ai_corrections",
    "apply_ai_correction",
    "prepare_agent_highlights",
    "prepare_agent_duplicates",
    "apply_agent_duplicates",
    "read_agent_highlights",
    "apply_agent_highlights",
    "cancel_agent_highlights",
    "take_pending_auth_callback_url",
    "get_config_value",
    "set_config_value",
    "send_clips_to_davinci",
    "create_davinci_timeline",
    "get_davinci_plugin_status",
    "close_davinci_plugin_processes",
    "get_davinci_plugin_installation",
    "is_davinci_plugin_installed",
    "install_davinci_plugin",
    "delete_davinci_plugin",
    "open_davinci_plugin_directory",
    "init_av_player",
    "load_av_player_media",
    "destroy_av_player",
    "set_av_player_playing",
    "seek_av_player",
    "play_av_player_range",
    "set_av_player_ranges",
    "set_av_player_volume",
    "set_av_player_rate",
    "set_av_player_margin_ratio",
    "get_av_player_state",
    "get_public_env",
    "get_public_env_value",
    "get_app_version",
    "export_media",
    "export_video_frame",
    "export_timeline",
    "export_shots",
    "reveal_exported_file_in_file_manager",
    "load_zebone_hotwords",
    "allow_local_model_directory",
    "get_signed_model_download_url",
    "open_local_model_directory",
    "delete_local_model_file",
    "is_zebasr_cuda_engine_installed",
    "install_zebasr_cuda_engine_zip",
    "delete_zebasr_cuda_engine",
    "set_sensitive_value",
    "get_sensitive_value",
    "delete_sensitive_value",
    "list_workspaces",
    "create_workspace",
    "open_workspace",
    "activate_workspace",
    "rename_workspace",
    "delete_workspace",
    "show_workspace_selector",
    "list_workspace_tree",
    "search_workspace_tree",
    "rename_workspace_tree_entry",
    "delete_workspace_tree_entry",
    "move_workspace_tree_entry",
    "create_workspace_indexes",
    "create_workspace_file_index",
    "create_workspace_lightweight_indexes",
    "list_indexed_workspace_media_paths",
    "get_workspace_media_index_asset",
    "get_workspace_media_vad_ranges",
    "list_workspace_category_videos",
    "list_workspace_video_shots",
    "list_workspace_video_highlights",
    "list_workspace_highlight_files",
    "delete_workspace_video_highlights",
    "mark_workspace_video_shots_highlighted",
    "search_workspace_video_shots",
    "unmark_workspace_video_shots_highlighted",
    "list_workspace_sound_events",
    "list_workspace_emotion_clips",
    "get_workspace_media_waveform",
    "get_workspace_media_duration_seconds",
    "get_workspace_video_playback_path",
    "open_workspace_in_file_manager",
    "complete_workspace_selection",
    "get_transcript_speaker_recognition_context",
    "get_media_transcript",
    "vectorize_subtitle_texts",
    "search_subtitle_segments_by_embedding",
    "list_workspace_speakers",
    "list_workspace_face_clusters",
    "assign_face_cluster_speaker",
    "list_registered_speaker_profiles",
    "list_workspace_registered_speaker_profiles",
    "rename_registered_speaker",
    "delete_registered_speaker",
    "create_workspace_speaker",
    "create_workspace_speaker_from_segment",
    "rename_workspace_speaker",
    "delete_workspace_speaker",
    "assign_transcript_segment_speaker",
    "assign_transcript_speaker_from_segment",
    "split_transcript_segment_at_word",
    "merge_transcript_segments",
    "get_transcript_deleted_gap_keys",
    "get_transcript_timeline_region_times",
    "mark_transcript_text_ranges_deleted",
    "unmark_transcript_text_ranges_deleted",
    "mark_transcript_gaps_deleted",
    "unmark_transcript_gaps_deleted",
    "mark_transcript_text_ranges_highlighted",
    "unmark_transcript_text_ranges_highlighted",
    "update_transcript_timeline_region_times",
    "smart_remove_transcript_words",
    "transcribe_media_file",
    "recognize_transcript_speakers",
    "list_task_executions",
    "enqueue_local_transcription_task",
    "enqueue_remote_transcription_task",
    "enqueue_speaker_recognition_task",
    "enqueue_ai_duplicate_detection_task",
    "enqueue_ai_highlight_detection_task",
    "enqueue_workspace_index_task",
    "enqueue_speaker_emotion_recognition_task",
    "enqueue_shot_visual_understanding_task",
    "enqueue_face_recognition_task",
    "enqueue_transcript_selection_export_task",
    "enqueue_clip_composition_task",
    "enqueue_clip_multiple_export_task",
    "delete_task_execution",
    "abort_task_execution",
    "pause_task_execution",
    "resume_task_execution",
    "send_native_notification",
    "save_emergency_data",
    "load_emergency_data",
    "cleanup_old_recovery_files",
    "search_workspace_subtitles",
    "get_workspace_subtitle_search_facets",
    "show_quick_pane",
    "dismiss_quick_pane",
    "toggle_quick_pane",
    "get_default_quick_pane_shortcut",
    "update_quick_pane_shortcut",
    "list_required_models",
    "list_local_speech_models",
    "add_local_model_file",
    "get_llm_endpoint_settings",
    "save_llm_endpoint_settings",
    "check_llm_endpoint",
    "retry_davinci_plugin_link",
    "get_storage_notice",
};

// Replaces each occurrence of from, left to right, and returns the changed copy; the caller's
// string stays as it was because text is taken by value. run_and_compare() uses it to put the real
// root into the requests, and comparable() uses it the other way round to take the root out of the
// output.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  // The search goes on after the inserted text, so a replacement that contains from is not
  // replaced again. With from "a" and to "aa", "aba" becomes "aaba", the search resumes at index
  // 2, finds the last "a" at 3 and ends with "aabaa". An empty from matches at each position and
  // would keep the loop going for good, so it leaves the text unchanged.
  for (size_t at = text.find(from); !from.empty() && at != std::string::npos; at = text.find(from, at + to.size())) {
    // This changes the length of text, which is why the next search position is counted with
    // to.size() and not with from.size().
    text.replace(at, from.size(), to);
  }
  return text;
}

// Output lines made comparable: the temporary root as $ROOT, clock readings
// as "T", and the watcher's own events (they arrive whenever the kernel
// reports the changes) left out.
std::vector<std::string> comparable(const std::vector<std::string>& lines, const fs::path& root) {
  // Built once and kept, as compiling a std::regex for each call is slow. The raw string needs its
  // own delimiter, re, because the pattern itself contains a closing parenthesis followed by a
  // quote, which would end a plain raw string. The value has to be a bare number directly after
  // the colon; signs, fractions and exponents are covered. A null time does not match, so it stays
  // in the line and is still compared.
  static const std::regex kTimes(R"re("(createdAt|updatedAt|generatedAt|modifiedAt)":-?[0-9][0-9.e+-]*)re");
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    // The event is recognised by its exact text without spaces, wherever it stands in the line.
    // Since these lines are dropped from the output, an expected file that contained one could not
    // match. Blank lines go too, so they do not shift the comparison that follows.
    if (line.empty() || line.find(R"("event":"workspace-tree-changed")") != std::string::npos) continue;
    // $1 puts the key back, so "createdAt":1712.5 becomes "createdAt":"T" and a missing or renamed
    // key still shows up as a difference. The $ROOT put in by replace_all() is part of the text
    // being searched, not of the format string, so its dollar sign is not read as a group
    // reference.
    out.push_back(std::regex_replace(replace_all(line, root.string(), "$ROOT"), kTimes, "\"$1\":\"T\""));
  }
  return out;
}

// The surroundings of one test: a temporary folder, its resolved path and the data folder handed
// to brelvo-invoke. The members are initialised in the order they are declared and each one uses
// the one before it, so that order must stay. Each test makes its own Script, which keeps the
// stores and files of one test out of the others.
struct Script {
  TempDir tmp;
  // Symbolic links are resolved here, for example /tmp to /private/tmp on macOS. The text of root
  // is what comparable() looks for, so output that holds the resolved path would otherwise keep it
  // and fail the comparison. fs::canonical throws when the path does not exist, so the temporary
  // folder has to be there already.
  fs::path root = fs::canonical(tmp.path());
  // Lies below root, so a path into the data folder is also printed with $ROOT at its front. It is
  // not created here. Passing the same path to a second run lets that process see what the first
  // one stored.
  fs::path data = root / "data";

  // Runs requests/<name>.jsonl with $ROOT filled in; compares with
  // requests/<name>.expected.jsonl.
  void run_and_compare(const std::string& name) {
    // The root is put in as plain text before anything reads the JSON, so $ROOT can stand anywhere
    // in a request, also in the middle of a longer path.
    const std::string requests = replace_all(read_file(kRequests / (name + ".jsonl")), "$ROOT", root.string());
    auto run = run_brelvo_invoke(data, requests);
    // run is dereferenced below, so a failed start has to stop here. A fatal assertion leaves just
    // the function it stands in, which also has to return void for that; the calling test goes on
    // with its own checks on the disk after run_and_compare() returns.
    ASSERT_TRUE(run.ok()) << run.error();
    // Not fatal, so that a bad exit code does not hide the line comparison, which often shows at
    // which request things went wrong. The standard error text is added to the failure for the
    // same reason.
    EXPECT_EQ(run->exit_code, 0) << run->stderr_text;
    const std::vector<std::string> want = read_lines(kRequests / (name + ".expected.jsonl"));
    const std::vector<std::string> got = comparable(run->lines, root);
    // With an empty expected file and a program that printed nothing, the sizes would agree and
    // the loop would not run once, so the test would pass without having compared anything.
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(got.size(), want.size());
    // The smaller size bounds the index for both vectors. After one missing or extra line the
    // later ones are shifted against each other and tend to fail as well, so the first reported
    // line is the one to look at. The number counts lines after comparable() has filtered them and
    // can be lower than the place in the raw output.
    for (size_t i = 0; i < std::min(got.size(), want.size()); ++i) EXPECT_EQ(got[i], want[i]) << "line " << i + 1;
  }
};

// Sends one request for each entry of the command table to a single process and counts a name as
// reachable unless its answer is the dispatcher's "not found" error. Most commands are called
// without the arguments they need, so an error about those is a good result here: it shows that
// the name led to a handler. Answers are matched to names purely by position, which is why the
// filtering and the size checks come before the loop.
TEST(Wiring, EveryBuiltGroupAnswersEveryNameWithEmptyArguments) {
  Script s;
  // The DaVinci plug-in commands work in a folder of the test's own.
  std::string requests = R"({"cmd":"set_config_value","args":{"key":"settings.davinci_plugin_directory","value":")" +
                         (s.root / "resolve-plugins").string() + "\"}}\n";
  // The requests follow the table's order, and the answers are read back by the same index further
  // down. Taking the names from the table and not from kBuilt means that a name without a handler
  // is sent too and shows up as "not found".
  for (const bindings::CommandSpec& spec : bindings::command_table()) {
    requests += R"({"cmd":")" + std::string(spec.name) + R"(","args":{}})" + "\n";
  }
  // Among them the close of the plug-in's processes, which ends those of
  // every other test too.
  const MachineLock plugin_processes(kPluginProcessesLock);
  // The lock above is a named local, so it lives to the end of the test and covers the whole run.
  // It has to be taken before the process starts, because the run includes
  // close_davinci_plugin_processes.
  auto run = run_brelvo_invoke(s.data, requests);
  ASSERT_TRUE(run.ok()) << run.error();
  // Requests that are answered with an error must not change the exit code; a value other than 0
  // means that the process itself ended badly, for example part of the way through the list.
  EXPECT_EQ(run->exit_code, 0) << run->stderr_text;
  // One answer per name, in order; shell lines and events come before it.
  std::vector<std::string> answers;
  // Sorts the answers out of the mixed output. rfind with position 0 can match at the start of the
  // line and nowhere else, so it works as a "starts with" test, and an event that carries an "ok"
  // or "error" key further inside is not taken for an answer. It relies on the answer's key coming
  // first and on there being no spaces in the JSON.
  for (const std::string& line : run->lines) {
    if (line.rfind(R"({"ok":)", 0) == 0 || line.rfind(R"({"error":)", 0) == 0) answers.push_back(line);
  }
  // Erasing the first element of an empty vector is undefined behaviour, so a run without answers
  // has to stop before the next step.
  ASSERT_FALSE(answers.empty());
  // The first request set the plug-in folder and is not part of the table. Once its answer is
  // gone, answers[i] belongs to command_table()[i]; if it stayed, each answer would be checked
  // against the name after its own.
  answers.erase(answers.begin());  // the setting
  // Fatal, because the loop below uses the index of an answer to read the table. It also catches a
  // command that gave no answer or two, either of which would pair the later answers with the
  // wrong names.
  ASSERT_EQ(answers.size(), bindings::command_table().size());
  // The size is pinned so that a command cannot join or leave the table unnoticed. It is also the
  // number of names in kBuilt. A new command that is registered as well needs this number raised
  // and an entry at the matching place in both kBuilt and kDescriptions.
  ASSERT_EQ(bindings::command_table().size(), 159u);
  std::set<std::string> answered;
  for (size_t i = 0; i < answers.size(); ++i) {
    const std::string name(bindings::command_table()[i].name);
    // The whole line is compared, with the name in it. For greet, {"error":"Command greet not
    // found"} counts as not reachable, while an ok answer or an error with any other wording puts
    // greet into the set. A change to the dispatcher's wording would make each name look
    // reachable, so the two have to change together.
    if (answers[i] != R"({"error":"Command )" + name + R"( not found"})") answered.insert(name);
  }
  // Goes through the names that must work and not through the answers, and does not stop at the
  // first failure, so one run lists each unreachable command by name.
  for (const std::string& name : kBuilt) EXPECT_TRUE(answered.count(name)) << name << " is not reachable";
}

// Plays the recorded workspace session over a small folder tree and then looks at the disk. The
// answers alone could look right although nothing had happened to the files, so the last three
// checks do not rely on what the program says.
TEST(Wiring, WorkspaceLifecycleAndFileTree) {
  Script s;
  // The tree has to be complete before the run, because the recorded answers describe these files.
  // A change to a name, a folder or the length of a file's content can change the expected lines.
  write_file(s.root / "ws" / "sub" / "a.wav", "a\n");
  write_file(s.root / "ws" / "clip.mp4", "v\n");
  write_file(s.root / "ws" / "notes.txt", "n\n");
  // A second, empty folder beside ws, so that the requests have another existing directory to
  // name.
  fs::create_directories(s.root / "other");
  s.run_and_compare("workspace");
  // The hidden folder is not created by the test, so its presence shows that the run set up ws as
  // a workspace.
  EXPECT_TRUE(fs::is_directory(s.root / "ws" / ".brelvo"));
  // a.wav was put there by the test and must be gone from this path after the run, whereas
  // notes.txt below must still be where it was: the changes reach the entry that was asked for and
  // leave its neighbour alone.
  EXPECT_FALSE(fs::exists(s.root / "ws" / "sub" / "a.wav"));
  EXPECT_TRUE(fs::exists(s.root / "ws" / "notes.txt"));
}

// Two processes over one data folder. The first plays the recorded "stores" session and leaves
// files behind; the second is given the same folder and must answer from what was saved. The
// checks on the disk stand between the two runs, so they show the state that the first one left.
TEST(Wiring, PreferencesRecoverySensitiveValuesAndLocalModels) {
  Script s;
  write_file(s.root / "file.txt", "t\n");
  write_file(s.root / "models" / "tiny.gguf", "g\n");
  // A recovery file left eight days ago, which the clean-up removes.
  const fs::path old = s.data / "recovery" / "old-draft.json";
  // Written before its time is set, since writing gives the file the current time and would undo
  // the ageing.
  write_file(old, "{}");
  // 24 * 8 is 192 hours. The clean-up's documentation gives 7 days, or 168 hours, as the limit, so
  // the file is past it by a full day and small clock differences do not matter. The time is taken
  // from the file system's own clock because last_write_time expects a time point of that clock,
  // which is a different type from that of the system clock.
  fs::last_write_time(old, fs::file_time_type::clock::now() - std::chrono::hours(24 * 8));
  s.run_and_compare("stores");
  EXPECT_FALSE(fs::exists(old));
  // The test does not write this file, so the run has to have saved it, and it must still be there
  // at the end. Together with the check above it tells a clean-up that goes by age from one that
  // empties the whole folder.
  EXPECT_TRUE(fs::exists(s.data / "recovery" / "draft-1.json"));
  // The model file must be gone and file.txt, which lies outside the models folder, must remain.
  // The pair shows that deleting a model does not take an ordinary file with it.
  EXPECT_FALSE(fs::exists(s.root / "models" / "tiny.gguf"));
  EXPECT_TRUE(fs::exists(s.root / "file.txt"));

  // A second process: the stored preferences and the sealed value are there.
  auto again = run_brelvo_invoke(s.data, read_file(kRequests / "stores_second_run.jsonl"));
  // The second request file is sent as it stands, without $ROOT being filled in, unlike the files
  // that go through run_and_compare(). This check guards the uses of again below.
  ASSERT_TRUE(again.ok()) << again.error();
  // The two lists are compared as a whole, so a difference in count fails as well. The output
  // still goes through comparable(), because stored records can carry times and paths.
  EXPECT_EQ(comparable(again->lines, s.root), read_lines(kRequests / "stores_second_run.expected.jsonl"))
      << again->stderr_text;
}

// One row per built command: position order, asynchronous flag, arguments
// (key: type), ok type, error type, documentation (nullopt: not checked
// here).
struct Described {
  // Must equal the entry at the same position in kBuilt. It also labels the failures of its row.
  std::string name;
  // Whether the command is registered as asynchronous. The generated bindings depend on it, so a
  // command that switches between the two kinds has to fail here even if its types stay the same.
  bool asynchronous;
  // Written as "name: type" pairs joined by "; " in the order of registration, and left empty for
  // a command without arguments. For seek_av_player it reads "window_label: string; seconds: f64".
  // Swapping two arguments changes this text and fails the test.
  std::string arguments;
  // In the notation of types::testing::notation: "unit" for a command that returns no value,
  // "list<...>" and "optional<...>" around an inner type, and "(f64, f64)" for a pair. A record or
  // enum appears by name alone.
  std::string ok;
  // An empty string says that the command has no error type at all, as with
  // get_default_quick_pane_shortcut. That is different from "string", which is a command that
  // fails with a message.
  std::string error;
  // An empty string and nullopt mean different things. An empty string is compared like any other
  // text, so the command must have no documentation; nullopt skips the comparison but still
  // requires that some documentation is there.
  std::optional<std::string> documentation;
};

// The expected description of each command, compared by index with the registry, so a row has to
// stand at the same place as its name in kBuilt. A change to a command's arguments, result, error
// or documentation needs the same change in its row. Adjacent string literals are joined by the
// compiler, so the breaks inside long texts add nothing; line ends that belong to the text are
// written as \n.
const std::vector<Described> kDescriptions = {
    {"greet", false, "name: string", "string", "string", "Simple greeting command for demonstration purposes."},
    {"load_preferences", true, "", "AppPreferences", "string",
     "Loads user preferences from disk.\nReturns default preferences if the file doesn't exist."},
    {"save_preferences", true, "preferences: AppPreferences", "unit", "string",
     "Saves user preferences to disk.\nUses atomic write (temp file + rename) to prevent corruption."},
    {"identify_duplicate_segments", true, "request: IdentifyDuplicateSegmentsRequest",
     "IdentifyDuplicateSegmentsResult", "string", ""},
    {"prepare_agent_correction", true, "workspace_id: i32; media_file_path: string; manuscript: string", "string",
     "string", ""},
    {"read_agent_correction", false, "file_path: string", "string", "string", ""},
    {"cancel_agent_correction", false, "file_path: string", "unit", "string", ""},
    {"import_agent_correction", false, "file_path: string; content: string", "CorrectionReview", "string", ""},
    {"enqueue_ai_correction_task", true,
     "workspace_id: i32; media_file_path: string; auth_token: string; model: string; language: string; "
     "supplier_id: string; manuscript: string",
     "string", "string", ""},
    {"list_pending_ai_corrections", true, "", "list<CorrectionReview>", "string", ""},
    {"apply_ai_correction", true, "task_id: string; selected_keys: list<string>", "unit", "string", ""},
    {"prepare_agent_highlights", true, "workspace_id: i32; media_file_path: string; custom_highlight_rules: string",
     "string", "string", ""},
    {"prepare_agent_duplicates", true, "workspace_id: i32; media_file_path: string; custom_rules: string", "string",
     "string", ""},
    {"apply_agent_duplicates", true, "file_path: string; result_content: string", "u32", "string", ""},
    {"read_agent_highlights", false, "file_path: string", "string", "string", ""},
    {"apply_agent_highlights", true, "file_path: string; result_content: string", "u32", "string", ""},
    {"cancel_agent_highlights", false, "file_path: string", "unit", "string", ""},
    {"take_pending_auth_callback_url", false, "", "optional<string>", "string", ""},
    {"get_config_value", true, "key: string", "optional<JsonValue>", "string",
     "Loads a config value from the application config store."},
    {"set_config_value", true, "key: string; value: JsonValue", "unit", "string",
     "Stores a config value in the application config store."},
    {"send_clips_to_davinci", true, "request: DavinciInsertClipsRequest", "SocketSendResult", "string", ""},
    {"create_davinci_timeline", true, "request: DavinciCreateTimelineRequest", "SocketSendResult", "string", ""},
    {"get_davinci_plugin_status", true, "", "DavinciConnectionStatus", "string", ""},
    {"close_davinci_plugin_processes", true, "", "u32", "string", ""},
    {"get_davinci_plugin_installation", true, "", "DavinciPluginInstallation", "string", ""},
    {"is_davinci_plugin_installed", false, "", "bool", "string", ""},
    {"install_davinci_plugin", true, "", "DavinciPluginInstallation", "string", ""},
    {"delete_davinci_plugin", true, "", "unit", "string", ""},
    {"open_davinci_plugin_directory", true, "", "unit", "string", ""},
    {"init_av_player", true, "window_label: string", "unit", "string", ""},
    {"load_av_player_media", true, "file_path: string; window_label: string", "unit", "string", ""},
    {"destroy_av_player", true, "window_label: string", "unit", "string", ""},
    {"set_av_player_playing", true, "window_label: string; playing: bool", "unit", "string", ""},
    {"seek_av_player", true, "window_label: string; seconds: f64", "unit", "string", ""},
    {"play_av_player_range", true, "window_label: string; start_seconds: f64; end_seconds: f64", "unit", "string",
     "Plays the window's player from a time to a later one (seconds) at the stored rate; the player\n"
     "pauses by itself at the end, and a later play goes on from there."},
    {"set_av_player_ranges", true, "window_label: string; ranges: list<AvPlayerRange>", "unit", "string",
     "Sets the ranges (seconds) the window's player keeps to: playing goes from the end of one straight\n"
     "on to the start of the next and pauses at the end of the last; none: the whole file."},
    {"set_av_player_volume", true, "window_label: string; volume: f64", "unit", "string", ""},
    {"set_av_player_rate", true, "window_label: string; rate: f64", "unit", "string", ""},
    {"set_av_player_margin_ratio", true, "window_label: string; ratio: VideoMarginRatio", "unit", "string", ""},
    {"get_av_player_state", true, "window_label: string", "AvPlayerState", "string", ""},
    {"get_public_env", true, "", "AppEnvSnapshot", "string", std::nullopt},
    {"get_public_env_value", true, "key: string", "optional<string>", "string",
     "Returns a single frontend-readable environment value."},
    {"get_app_version", true, "", "string", "string", std::nullopt},
    {"export_media", true, "request: ExportMediaRequest", "ExportMediaResult", "string", ""},
    {"export_video_frame", true, "request: ExportVideoFrameRequest", "string", "string", ""},
    {"export_timeline", true, "request: ExportTimelineRequest", "ExportTimelineResult", "string", ""},
    {"export_shots", true, "request: ExportShotsRequest", "ExportShotsResult", "string", ""},
    {"reveal_exported_file_in_file_manager", true, "path: string", "unit", "string", ""},
    {"load_zebone_hotwords", true, "", "ZeboneHotwordSyncResult", "string", ""},
    {"allow_local_model_directory", true, "path: string", "unit", "string", std::nullopt},
    {"get_signed_model_download_url", true, "file_path: string; api_token: string", "string", "string", ""},
    {"open_local_model_directory", true, "path: string", "unit", "string", std::nullopt},
    {"delete_local_model_file", true, "path: string", "unit", "string", std::nullopt},
    {"is_zebasr_cuda_engine_installed", true, "", "bool", "string", ""},
    {"install_zebasr_cuda_engine_zip", true, "zip_path: string", "unit", "string", ""},
    {"delete_zebasr_cuda_engine", true, "", "unit", "string", ""},
    {"set_sensitive_value", true, "vault_password: string; key: string; value: string", "unit", "string", std::nullopt},
    {"get_sensitive_value", true, "vault_password: string; key: string", "optional<string>", "string",
     "Loads a previously stored sensitive string value."},
    {"delete_sensitive_value", true, "vault_password: string; key: string", "bool", "string",
     "Deletes a stored sensitive value and returns whether it existed."},
    {"list_workspaces", true, "", "list<WorkspaceRecord>", "string",
     "Lists all registered workspaces ordered by most recently opened."},
    {"create_workspace", true, "name: string; parent_path: string", "CreateWorkspaceResult", "string",
     "Creates a workspace, or opens it when the selected directory already contains `.brelvo`."},
    {"open_workspace", true, "local_path: string", "WorkspaceRecord", "string",
     "Registers an existing local directory as a workspace and marks it as recently opened."},
    {"activate_workspace", true, "workspace_id: i32", "WorkspaceRecord", "string",
     "Marks a workspace as the current active workspace by refreshing its last-opened timestamp."},
    {"rename_workspace", true, "workspace_id: i32; next_name: string", "WorkspaceRecord", "string",
     "Renames a workspace display name without changing its underlying local directory."},
    {"delete_workspace", true, "workspace_id: i32", "unit", "string",
     "Archives a workspace record so it no longer appears in the workspace list."},
    {"show_workspace_selector", true, "", "unit", "string",
     "Shows the workspace selector window and hides the main editor window."},
    {"list_workspace_tree", true, "workspace_id: i32", "WorkspaceTreeSnapshot", "string",
     "Returns the current workspace file tree snapshot for explorer rendering."},
    {"search_workspace_tree", true, "workspace_id: i32; query: string", "WorkspaceTreeSearchResult", "string",
     "Searches the current workspace file tree and returns a filtered snapshot with matching paths."},
    {"rename_workspace_tree_entry", true, "workspace_id: i32; relative_path: string; next_name: string",
     "WorkspaceTreeSnapshot", "string",
     "Renames a file or directory inside the current workspace and returns the refreshed tree."},
    {"delete_workspace_tree_entry", true, "workspace_id: i32; relative_path: string", "WorkspaceTreeSnapshot", "string",
     "Deletes a file or directory inside the current workspace and returns the refreshed tree."},
    {"move_workspace_tree_entry", true,
     "workspace_id: i32; source_relative_path: string; target_directory_relative_path: string; target_name: "
     "optional<string>",
     "WorkspaceTreeSnapshot", "string",
     "Moves a file or directory into another workspace directory and returns the refreshed tree."},
    {"create_workspace_indexes", true, "workspace_id: i32", "BatchIndexResult", "string",
     "Creates media indexes for supported workspace files that are not indexed yet."},
    {"create_workspace_file_index", true, "workspace_id: i32; relative_path: string", "BatchIndexResult", "string",
     "Creates or refreshes media index data for a single supported workspace file."},
    {"create_workspace_lightweight_indexes", true, "workspace_id: i32; relative_paths: list<string>",
     "BatchIndexResult", "string",
     "Quickly prepares selected media files for playback without enqueueing a task.\n"
     "\n"
     "This records media information, derived video audio, and waveform peaks only."},
    {"list_indexed_workspace_media_paths", true, "workspace_id: i32", "list<string>", "string",
     "Returns the relative paths of media files that already have index rows."},
    {"get_workspace_media_index_asset", true, "workspace_id: i32; relative_path: string", "optional<IndexedMediaAsset>",
     "string", "Returns indexed asset paths for a specific workspace media file."},
    {"get_workspace_media_vad_ranges", true, "workspace_id: i32; relative_path: string", "list<(f64, f64)>", "string",
     "Speech intervals for pre-export clip preparation, in source-media seconds."},
    {"list_workspace_category_videos", true, "workspace_id: i32", "list<WorkspaceCategoryVideo>", "string", ""},
    {"list_workspace_video_shots", true, "workspace_id: i32; relative_path: string", "list<WorkspaceVideoShot>",
     "string", "Returns analyzed shots for a specific indexed workspace video."},
    {"list_workspace_video_highlights", true, "workspace_id: i32; relative_path: string",
     "list<WorkspaceVideoHighlight>", "string", ""},
    {"list_workspace_highlight_files", true, "workspace_id: i32", "list<WorkspaceHighlightFile>", "string", ""},
    {"delete_workspace_video_highlights", true, "workspace_id: i32; relative_path: string; highlight_ids: list<i32>",
     "i32", "string", ""},
    {"mark_workspace_video_shots_highlighted", true, "workspace_id: i32; relative_path: string; shot_ids: list<i32>",
     "i32", "string", "Marks selected shots as highlights in a specific indexed workspace video."},
    {"search_workspace_video_shots", true, "workspace_id: i32; relative_path: string; query: string",
     "list<WorkspaceVideoShot>", "string", "Searches indexed shots by visual and spoken-content similarity."},
    {"unmark_workspace_video_shots_highlighted", true, "workspace_id: i32; relative_path: string; shot_ids: list<i32>",
     "i32", "string", "Removes the highlight mark from selected shots in a specific indexed workspace video."},
    {"list_workspace_sound_events", true, "workspace_id: i32; relative_path: string", "list<WorkspaceSoundEvent>",
     "string", "Returns detected sound-event time ranges for a specific indexed media file."},
    {"list_workspace_emotion_clips", true, "workspace_id: i32; relative_path: string", "list<WorkspaceEmotionClip>",
     "string", "Returns voice segments with recognized emotions for a specific indexed media file."},
    {"get_workspace_media_waveform", true, "workspace_id: i32; relative_path: string", "optional<WaveformPeaksPayload>",
     "string", "Returns the normalized waveform payload for a specific indexed workspace media file."},
    {"get_workspace_media_duration_seconds", true, "workspace_id: i32; media_file_path: string", "f64", "string", ""},
    {"get_workspace_video_playback_path", true, "workspace_id: i32; relative_path: string", "string", "string",
     "Returns the most compatible local playback path for a workspace video file."},
    {"open_workspace_in_file_manager", true, "workspace_id: i32; relative_path: optional<string>", "unit", "string",
     "Opens the workspace root directory or reveals a workspace item in the system file manager."},
    {"complete_workspace_selection", true, "workspace_id: i32; open_first_media: bool", "unit", "string",
     "Closes the selector window and reveals the main editor window."},
    {"get_transcript_speaker_recognition_context", true, "workspace_id: i32; media_file_path: string",
     "SpeakerRecognitionContext", "string", ""},
    {"get_media_transcript", true, "workspace_id: i32; media_file_path: string", "optional<StoredTranscriptRecord>",
     "string", ""},
    {"vectorize_subtitle_texts", true, "subtitle_texts: list<string>", "SubtitleVectorizationResult", "string",
     "Vectorizes subtitle passages with multilingual-e5-small. Consumers can\n"
     "subscribe to `subtitle-vectorization-progress` and\n"
     "`subtitle-vectorization-log` for live execution updates."},
    {"search_subtitle_segments_by_embedding", true,
     "workspace_id: i32; media_file_path: string; query: string; limit: u32", "list<SubtitleSemanticSearchResult>",
     "string", ""},
    {"list_workspace_speakers", true, "workspace_id: i32", "list<WorkspaceSpeakerRecord>", "string", ""},
    {"list_workspace_face_clusters", true, "workspace_id: i32", "list<WorkspaceFaceClusterRecord>", "string", ""},
    {"assign_face_cluster_speaker", true,
     "workspace_id: i32; video_id: i32; cluster_id: i32; speaker_id: optional<i32>", "unit", "string", ""},
    {"list_registered_speaker_profiles", true, "speaker_model: optional<string>", "list<RegisteredSpeakerProfile>",
     "string", ""},
    {"list_workspace_registered_speaker_profiles", true, "workspace_id: i32; speaker_model: optional<string>",
     "list<RegisteredSpeakerProfile>", "string", ""},
    {"rename_registered_speaker", true, "old_name: string; new_name: string; speaker_model: optional<string>",
     "RegisteredSpeakerProfile", "string", ""},
    {"delete_registered_speaker", true, "speaker_name: string; speaker_model: optional<string>", "unit", "string", ""},
    {"create_workspace_speaker", true, "workspace_id: i32; display_name: string", "WorkspaceSpeakerRecord", "string",
     ""},
    {"create_workspace_speaker_from_segment", true,
     "workspace_id: i32; media_file_path: string; segment_id: i32; display_name: string", "StoredTranscriptRecord",
     "string", ""},
    {"rename_workspace_speaker", true, "workspace_id: i32; speaker_id: i32; next_name: string",
     "WorkspaceSpeakerRecord", "string", ""},
    {"delete_workspace_speaker", true, "workspace_id: i32; speaker_id: i32", "unit", "string", ""},
    {"assign_transcript_segment_speaker", true,
     "workspace_id: i32; media_file_path: string; segment_id: i32; speaker_name: string; set_by_hand: optional<bool>",
     "StoredTranscriptRecord",
     "string", ""},
    {"assign_transcript_speaker_from_segment", true,
     "workspace_id: i32; media_file_path: string; segment_id: i32; speaker_name: string", "StoredTranscriptRecord",
     "string", ""},
    {"split_transcript_segment_at_word", true, "workspace_id: i32; media_file_path: string; word_id: i32",
     "StoredTranscriptRecord", "string", ""},
    {"merge_transcript_segments", true,
     "workspace_id: i32; media_file_path: string; left_segment_id: i32; right_segment_id: i32",
     "StoredTranscriptRecord", "string", ""},
    {"get_transcript_deleted_gap_keys", true, "workspace_id: i32; media_file_path: string", "list<string>", "string",
     ""},
    {"get_transcript_timeline_region_times", true, "workspace_id: i32; media_file_path: string",
     "list<TranscriptTimelineRegionTime>", "string", ""},
    {"mark_transcript_text_ranges_deleted", true,
     "workspace_id: i32; media_file_path: string; ranges: list<TranscriptTextRangeInput>", "StoredTranscriptRecord",
     "string", ""},
    {"unmark_transcript_text_ranges_deleted", true,
     "workspace_id: i32; media_file_path: string; ranges: list<TranscriptTextRangeInput>", "StoredTranscriptRecord",
     "string", ""},
    {"mark_transcript_gaps_deleted", true, "workspace_id: i32; media_file_path: string; gap_keys: list<string>",
     "list<string>", "string", ""},
    {"unmark_transcript_gaps_deleted", true, "workspace_id: i32; media_file_path: string; gap_keys: list<string>",
     "list<string>", "string", ""},
    {"mark_transcript_text_ranges_highlighted", true,
     "workspace_id: i32; media_file_path: string; ranges: list<TranscriptTextRangeInput>", "StoredTranscriptRecord",
     "string", ""},
    {"unmark_transcript_text_ranges_highlighted", true,
     "workspace_id: i32; media_file_path: string; ranges: list<TranscriptTextRangeInput>", "StoredTranscriptRecord",
     "string", ""},
    {"update_transcript_timeline_region_times", true,
     "workspace_id: i32; media_file_path: string; regions: list<TranscriptTimelineRegionTime>",
     "list<TranscriptTimelineRegionTime>", "string", ""},
    {"smart_remove_transcript_words", true, "workspace_id: i32; media_file_path: string",
     "SmartRemoveTranscriptWordsResult", "string", ""},
    {"transcribe_media_file", true, "workspace_id: i32; media_file_path: string", "StoredTranscriptRecord", "string",
     ""},
    {"recognize_transcript_speakers", true,
     "workspace_id: i32; media_file_path: string; audio_path: string; segments: list<StoredTranscriptSegment>",
     "StoredTranscriptRecord", "string", ""},
    {"list_task_executions", true, "", "list<TaskExecutionListItem>", "string", ""},
    {"enqueue_local_transcription_task", true,
     "workspace_id: i32; media_file_path: string; replace_existing: bool; run_post_transcription_audio_analysis: bool",
     "string", "string", ""},
    {"enqueue_remote_transcription_task", true,
     "workspace_id: i32; media_file_path: string; options: RemoteTranscriptionOptions; auth_token: string", "string",
     "string", ""},
    {"enqueue_speaker_recognition_task", true, "workspace_id: i32; media_file_path: string", "string", "string", ""},
    {"enqueue_ai_duplicate_detection_task", true,
     "workspace_id: i32; media_file_path: string; auth_token: string; custom_rules: string", "string", "string", ""},
    {"enqueue_ai_highlight_detection_task", true,
     "workspace_id: i32; media_file_path: string; auth_token: string; custom_highlight_rules: string", "string",
     "string", ""},
    {"enqueue_workspace_index_task", true, "workspace_id: i32; relative_path: optional<string>; lightweight: bool",
     "string", "string", ""},
    {"enqueue_speaker_emotion_recognition_task", true,
     "workspace_id: i32; media_file_path: string; relative_path: string", "string", "string", ""},
    {"enqueue_shot_visual_understanding_task", true,
     "workspace_id: i32; relative_path: string; analysis_mode: optional<ShotVisualAnalysisMode>", "string", "string",
     ""},
    {"enqueue_face_recognition_task", true, "workspace_id: i32; relative_path: string", "string", "string", ""},
    {"enqueue_transcript_selection_export_task", true, "workspace_id: i32; request: ExportMediaRequest", "string",
     "string", ""},
    {"enqueue_clip_composition_task", true, "workspace_id: i32; request: ExportMediaRequest", "string", "string", ""},
    {"enqueue_clip_multiple_export_task", true, "workspace_id: i32; request: ExportShotsRequest", "string", "string",
     ""},
    {"delete_task_execution", true, "task_id: string", "unit", "string", ""},
    {"abort_task_execution", true, "task_id: string", "unit", "string", ""},
    {"pause_task_execution", true, "task_id: string", "unit", "string", ""},
    {"resume_task_execution", true, "task_id: string", "unit", "string", ""},
    {"send_native_notification", true, "title: string; body: optional<string>", "unit", "string",
     "Sends a native system notification.\n"
     "On mobile platforms, returns an error as notifications are not yet supported."},
    {"save_emergency_data", true, "filename: string; data: JsonValue", "unit", "RecoveryError",
     "Saves emergency data to a JSON file for later recovery.\nValidates filename and enforces a 10MB size limit."},
    {"load_emergency_data", true, "filename: string", "JsonValue", "RecoveryError",
     "Loads emergency data from a previously saved JSON file.\nReturns FileNotFound if the file doesn't exist."},
    {"cleanup_old_recovery_files", true, "", "u32", "RecoveryError",
     "Removes recovery files older than 7 days.\nReturns the count of removed files."},
    {"search_workspace_subtitles", true, "request: WorkspaceSubtitleSearchRequest", "WorkspaceSubtitleSearchResponse",
     "string", ""},
    {"get_workspace_subtitle_search_facets", true, "workspace_id: i32", "WorkspaceSubtitleSearchFacets", "string", ""},
    {"show_quick_pane", false, "", "unit", "string",
     "Shows the quick pane window and makes it the key window (for keyboard input)."},
    {"dismiss_quick_pane", false, "", "unit", "string",
     "Dismisses the quick pane window.\n"
     "On macOS, resigns key window status before hiding to avoid activating main window."},
    {"toggle_quick_pane", false, "", "unit", "string", "Toggles the quick pane window visibility."},
    {"get_default_quick_pane_shortcut", false, "", "string", "",
     "Returns the default shortcut constant for frontend use."},
    {"update_quick_pane_shortcut", false, "shortcut: optional<string>", "unit", "string",
     "Updates the global shortcut for the quick pane.\n"
     "Pass None to reset to default."},
    {"list_required_models", true, "", "list<RequiredModelStatus>", "string",
     "Lists the model files the features need: whether each is found, where it belongs and the folders searched."},
    {"list_local_speech_models", true, "", "list<LocalSpeechModel>", "string",
     "Lists the installed speech recognition models the transcription can be set to, by name."},
    {"add_local_model_file", true, "file_name: optional<string>; title: optional<string>", "optional<AddedModelFile>",
     "string",
     "Asks for a GGUF model file, checks that it is a model the application runs and adds it to the models\n"
     "folder (under the name of the needed file `fileName` names, else its own); null when cancelled."},
    {"get_llm_endpoint_settings", true, "", "LlmEndpointSettings", "string",
     "Loads the user's own LLM endpoint settings and whether an API key is stored for it."},
    {"save_llm_endpoint_settings", true, "settings: LlmEndpointSettingsInput; api_key: optional<string>",
     "LlmEndpointSettings", "string",
     "Saves the user's own LLM endpoint; the API key goes to the secret store (null keeps it, empty removes it)."},
    {"check_llm_endpoint", true, "", "LlmEndpointCheck", "string",
     "Sends one short chat request to the saved LLM endpoint and answers its reply."},
    {"retry_davinci_plugin_link", true, "", "DavinciConnectionStatus", "string",
     "Starts the link to the DaVinci Resolve plug-in again when it could not start (its port or token file\n"
     "could not be used); answers whether a plug-in is connected, or why the link still cannot start."},
    {"get_storage_notice", true, "", "optional<string>", "string",
     "Says, in the user's language, that the disk holding the application's data is full (what is stored\n"
     "still reads, nothing new can be saved); nothing while there is room."},
};

// Registers the commands within the test's own process, without starting brelvo-invoke, and holds
// each description against its row in kDescriptions. The order of the names is settled first, then
// the rows are compared one by one, and last come the named types that those descriptions pulled
// in.
TEST(Wiring, DescriptionsOfEveryRegisteredCommand) {
  auto commands = std::make_shared<bindings::Registry>();
  commands::register_all_commands(*commands);
  // Each fault collected during registration becomes a failure of its own. None of them stops the
  // test, so the comparison below still runs and can show what a faulty registration did to the
  // descriptions.
  for (const std::string& fault : commands->faults()) ADD_FAILURE() << fault;
  types::CommandRegistry registry = bindings::build_command_registry(commands);

  std::vector<std::string> described;
  for (const types::CommandDescription& d : registry.descriptions()) described.push_back(d.name);
  // Compares names and order in one step. It is fatal because the loop reads descriptions() and
  // kDescriptions with one index: this check ties the first to the length of kBuilt and the next
  // one ties the second to it, so the index is in range for both.
  ASSERT_EQ(described, kBuilt);
  ASSERT_EQ(kDescriptions.size(), kBuilt.size());
  for (size_t i = 0; i < kDescriptions.size(); ++i) {
    const Described& want = kDescriptions[i];
    const types::CommandDescription& got = registry.descriptions()[i];
    // The same checks run for each command, so a failure's place in the source does not tell which
    // command it was about. The trace adds the name to each failure until the end of this pass.
    SCOPED_TRACE(want.name);
    EXPECT_EQ(got.name, want.name);
    EXPECT_EQ(got.asynchronous, want.asynchronous);
    // Rebuilds the text form used in Described. The separator goes in front of each pair but the
    // first, so two arguments give "key: string; value: JsonValue" with nothing at the end, and no
    // arguments give an empty string.
    std::string arguments;
    for (const auto& [name, type] : got.arguments) {
      if (!arguments.empty()) arguments += "; ";
      arguments += name + ": " + types::testing::notation(type);
    }
    EXPECT_EQ(arguments, want.arguments);
    // got.result is dereferenced right below. Being fatal, a command without a result type ends
    // the whole test here, and the commands after it are not compared in that run.
    ASSERT_TRUE(got.result.has_value());
    EXPECT_EQ(types::testing::notation(got.result->value), want.ok);
    // The two cases need opposite checks: with an empty expectation an error type must be absent,
    // otherwise it must be present before it can be read. A command that gains or loses its error
    // type fails in either direction.
    if (want.error.empty()) {
      EXPECT_FALSE(got.result->error.has_value());  // a command that cannot fail
    } else {
      ASSERT_TRUE(got.result->error.has_value());
      EXPECT_EQ(types::testing::notation(*got.result->error), want.error);
    }
    // Tests whether the optional holds a value, not whether the text is empty, so rows with ""
    // take the comparing branch. The expected text is put through documentation_text() first, so
    // the row can hold the plain wording and not the form that the registry stores.
    if (want.documentation)
      EXPECT_EQ(got.documentation, types::documentation_text(*want.documentation));
    else
      EXPECT_FALSE(got.documentation.empty());
    // No command may be marked as deprecated. Deprecating one would need a field for it in
    // Described.
    EXPECT_FALSE(got.deprecation.has_value());
  }

  // Every named type the descriptions mention is registered and finished.
  std::set<std::string> names;
  // An entry is an optional: it can be present under its key and still have no description, which
  // would leave the bindings with a name that nothing defines. The name is collected even then, so
  // an unfinished type is reported once here and not a second time as missing from the set below.
  for (const auto& [key, entry] : registry.named_types().entries()) {
    EXPECT_TRUE(entry.has_value()) << key.name;
    names.insert(key.name);
  }
  // Exact equality, so a type that appears unexpectedly fails just like one that is gone. std::set
  // sorts its elements, so the order in the list does not matter. Types that no command names
  // directly belong here too, such as DavinciClip, which is reached through the clips field of
  // DavinciInsertClipsRequest. The parentheses around the set keep the macro from splitting its
  // arguments at the commas inside the braces.
  EXPECT_EQ(names, (std::set<std::string>{"AddedModelFile",
                                          "AiDuplicateSegmentInput",
                                          "AiDuplicateTextRange",
                                          "IdentifyDuplicateSegmentsRequest",
                                          "IdentifyDuplicateSegmentsResult",
                                          "AppEnvSnapshot",
                                          "AppPreferences",
                                          "AvPlayerRange",
                                          "AvPlayerState",
                                          "BatchIndexResult",
                                          "CorrectionReview",
                                          "CorrectionReviewRow",
                                          "CreateWorkspaceResult",
                                          "DavinciClip",
                                          "DavinciConnectionStatus",
                                          "DavinciCreateTimelineRequest",
                                          "DavinciInsertClipsRequest",
                                          "DavinciPluginInstallation",
                                          "DavinciSubtitle",
                                          "DavinciTimelineHighlight",
                                          "ExportMediaRequest",
                                          "ExportMediaResult",
                                          "ExportMode",
                                          "ExportSegmentInput",
                                          "ExportShotInput",
                                          "ExportShotsRequest",
                                          "ExportShotsResult",
                                          "ExportTimelineRequest",
                                          "ExportTimelineResult",
                                          "ExportVideoFrameRequest",
                                          "IndexStepNote",
                                          "IndexedMediaAsset",
                                          "IndexedMediaFile",
                                          "IndexingFailure",
                                          "JsonValue",
                                          "LlmEndpointCheck",
                                          "LlmEndpointSettings",
                                          "LlmEndpointSettingsInput",
                                          "LocalSpeechModel",
                                          "RecoveryError",
                                          "RegisteredSpeakerProfile",
                                          "RemoteTranscriptionOptions",
                                          "RequiredModelStatus",
                                          "ShotVisualAnalysisMode",
                                          "SmartRemoveTranscriptWordsResult",
                                          "SocketSendResult",
                                          "SpeakerRecognitionContext",
                                          "StoredSpeakerRecord",
                                          "StoredTranscriptRecord",
                                          "StoredTranscriptSegment",
                                          "StoredTranscriptWord",
                                          "SubtitleSearchKind",
                                          "SubtitleSemanticSearchResult",
                                          "SubtitleTextEmbedding",
                                          "SubtitleVectorizationResult",
                                          "TaskExecutionListItem",
                                          "TimelineFormat",
                                          "TranscriptTextRangeInput",
                                          "TranscriptTextRangeRecord",
                                          "TranscriptTimelineRegionTime",
                                          "VideoMarginRatio",
                                          "WaveformPeaksPayload",
                                          "WorkspaceCategoryVideo",
                                          "WorkspaceEmotionClip",
                                          "WorkspaceFaceClusterRecord",
                                          "WorkspaceHighlightFile",
                                          "WorkspaceRecord",
                                          "WorkspaceSoundEvent",
                                          "WorkspaceSpeakerRecord",
                                          "WorkspaceSubtitleSearchAudioEvent",
                                          "WorkspaceSubtitleSearchFacets",
                                          "WorkspaceSubtitleSearchRequest",
                                          "WorkspaceSubtitleSearchResponse",
                                          "WorkspaceSubtitleSearchResult",
                                          "WorkspaceSubtitleSearchSpeakerFacet",
                                          "WorkspaceSubtitleSearchValueFacet",
                                          "WorkspaceTreeNode",
                                          "WorkspaceTreeSearchResult",
                                          "WorkspaceTreeSnapshot",
                                          "WorkspaceVideoHighlight",
                                          "WorkspaceVideoShot",
                                          "ZeboneHotwordSyncResult"}));
}

// The records as the front end's bindings see them.
TEST(Wiring, NamedTypeFields) {
  // Builds a registry of its own, so this test does not depend on the one above having run. Faults
  // of the registration are reported there and not again here.
  auto commands = std::make_shared<bindings::Registry>();
  commands::register_all_commands(*commands);
  types::CommandRegistry registry = bindings::build_command_registry(commands);
  // Writes the named type as one line of text, so that its fields can be compared with a string.
  // The lambda holds a reference to registry and must not outlive it. A name that is unknown,
  // unfinished or neither a record nor an enum gives an empty string; since the expectations below
  // are not empty, such a type fails and does not slip through.
  auto fields = [&](std::string_view name) {
    std::string out;
    for (const auto& [key, entry] : registry.named_types().entries()) {
      // The second condition has to come before entry is dereferenced below. The loop does not
      // stop at the first match, so if two keys shared a name, their texts would be joined and the
      // comparison would fail.
      if (key.name != name || !entry) continue;
      if (const auto* record = std::get_if<types::RecordType>(&entry->description.form)) {
        for (const auto& [field, d] : record->fields) {
          // The question mark belongs to the field and "optional" to its type, and the two are
          // independent. In the expectations below, "enabled?: bool" may be left out but holds a
          // bool when given, "outputFilePath: optional<string>" has to be there but may be without
          // a value, and "replaceExisting?: optional<bool>" allows both.
          if (!out.empty()) out += "; ";
          out += field + (d.may_be_omitted ? "?" : "") + ": " + types::testing::notation(*d.type);
        }
      } else if (const auto* e = std::get_if<types::EnumType>(&entry->description.form)) {
        // A variant without named fields is written as its name alone, so ExportMode gives
        // "highlight; delete". Named fields follow after a space, as in "ValidationError message:
        // string"; the "; " stands between variants and not between the fields of one variant.
        for (const auto& [variant, v] : e->variants) {
          if (!out.empty()) out += "; ";
          out += variant;
          for (const auto& [field, d] : v.named) out += " " + field + ": " + types::testing::notation(*d.type);
        }
      }
    }
    return out;
  };
  // The field names are snake_case here, whereas most records below use camelCase. The front end
  // sees them exactly like this, so making them uniform would break the bindings and also the
  // reading of preferences already saved under these names.
  EXPECT_EQ(fields("AppPreferences"),
            "theme: string; compact_window_width?: u32; quick_pane_shortcut: optional<string>; language: "
            "optional<string>");
  // The times are f64 and can therefore be printed with a fraction or an exponent, which is what
  // the number pattern in comparable() allows for.
  EXPECT_EQ(fields("WorkspaceRecord"),
            "id: i32; name: string; localPath: string; description: optional<string>; createdAt: f64; updatedAt: f64");
  // A record inside another one is written by name and not unfolded, so a change to
  // WorkspaceRecord fails at its own line and not at each record that contains it.
  EXPECT_EQ(fields("CreateWorkspaceResult"), "workspace: WorkspaceRecord; openedExisting: bool");
  EXPECT_EQ(fields("RemoteTranscriptionOptions"),
            "language: string; maxLineLength: u32; hotwordsEnabled: bool; recognizeSpeakers: bool; startTime: "
            "optional<f64>; endTime: optional<f64>");
  // Several kinds of field side by side: outputFilePath must be sent even when it has no value,
  // while replaceExisting may be missing altogether. Making an existing field required, or adding
  // one without the question mark, would turn away callers that do not send it.
  EXPECT_EQ(fields("ExportMediaRequest"),
            "mediaFilePath: string; outputFilePath: optional<string>; mode: ExportMode; segments: "
            "list<ExportSegmentInput>; resolution: optional<string>; bitrate: optional<string>; format: string; "
            "replaceExisting?: optional<bool>");
  EXPECT_EQ(fields("ExportShotsRequest"),
            "mediaFilePath: string; outputDirectory: string; fileName: string; mergeShots: bool; shots: "
            "list<ExportShotInput>; replaceExisting?: optional<bool>");
  // Both trailing fields may be left out, so a request with just the media file, the folder and
  // the time is complete.
  EXPECT_EQ(fields("ExportVideoFrameRequest"),
            "mediaFilePath: string; outputDirectory: string; timestampSeconds: f64; replaceExisting?: optional<bool>; "
            "outputFilePath?: optional<string>");
  // The request takes the format as a free string, while ExportTimelineResult further down reports
  // it as the TimelineFormat enum. The set of formats is therefore fixed for the answer, but the
  // request's type does not rule out other texts.
  EXPECT_EQ(fields("ExportTimelineRequest"),
            "mediaFilePath: string; outputFilePath: optional<string>; timelineName: string; mode: ExportMode; "
            "segments: list<ExportSegmentInput>; format: string; replaceExisting?: optional<bool>");
  EXPECT_EQ(fields("ExportShotInput"), "shotIndex: i32; startMs: i32; endMs: i32");
  EXPECT_EQ(fields("ZeboneHotwordSyncResult"), "filePath: string; hotwords: list<string>");
  // The settings tell whether a key is stored but have no field for the key itself. The input type
  // below has none either: save_llm_endpoint_settings takes the key as a separate argument.
  EXPECT_EQ(fields("LlmEndpointSettings"), "apiUrl: string; model: string; enabled: bool; hasApiKey: bool");
  EXPECT_EQ(fields("LlmEndpointSettingsInput"), "apiUrl: string; model: string; enabled?: bool");
  EXPECT_EQ(fields("LlmEndpointCheck"), "reply: string; totalTokens: u32");
  EXPECT_EQ(fields("RequiredModelStatus"),
            "feature: string; kind: string; fileName: string; required: bool; path: optional<string>; folder: string; "
            "searched: list<string>");
  EXPECT_EQ(fields("AddedModelFile"),
            "fileName: string; path: string; kind: string; family: string; alreadyInstalled: bool");
  EXPECT_EQ(fields("LocalSpeechModel"), "name: string; fileName: string; path: string; family: string");
  EXPECT_EQ(fields("ExportMode"), "highlight; delete");
  // The order of the variants is part of the comparison, so moving one fails here although the set
  // of names stays the same.
  EXPECT_EQ(fields("TimelineFormat"), "otio; fcpxml; xml; drt; jianying");
  EXPECT_EQ(fields("ExportTimelineResult"), "outputFilePath: string; format: TimelineFormat");
  EXPECT_EQ(fields("DavinciInsertClipsRequest"),
            "sourceFilePath: string; clips: list<DavinciClip>; compactTimeline?: bool; autoAddSubtitles?: bool");
  EXPECT_EQ(fields("DavinciClip"),
            "startSeconds: f64; endSeconds: f64; text: string; subtitles?: list<DavinciSubtitle>");
  EXPECT_EQ(fields("DavinciPluginInstallation"),
            "latestVersion: optional<string>; downloadUrl: optional<string>; installedVersions: list<string>; "
            "pluginDirectory: string");
  // An enum and not a record, which the missing colons show: get_davinci_plugin_status answers
  // with one of these two names.
  EXPECT_EQ(fields("DavinciConnectionStatus"), "connected; disconnected");
  EXPECT_EQ(fields("AvPlayerState"),
            "isReadyToPlay: bool; durationSeconds: f64; currentTimeSeconds: f64; isPlaying: bool; volume: f64; "
            "playbackRate: f64; naturalWidth: f64; naturalHeight: f64");
  EXPECT_EQ(fields("AvPlayerRange"), "startSeconds: f64; endSeconds: f64");
  EXPECT_EQ(fields("VideoMarginRatio"),
            "left: optional<f64>; right: optional<f64>; top: optional<f64>; bottom: optional<f64>");
  EXPECT_EQ(fields("ShotVisualAnalysisMode"), "deep; light");
  // children refers to the type itself. This works because nested types are written by name;
  // unfolding them would not come to an end. size, createdAt and modifiedAt can each be without a
  // value, but createdAt is the one whose key may be left out as well.
  EXPECT_EQ(fields("WorkspaceTreeNode"),
            "id: string; name: string; relativePath: string; absolutePath: string; isDirectory: bool; size: "
            "optional<u64>; createdAt?: optional<f64>; modifiedAt: optional<f64>; children: list<WorkspaceTreeNode>");
  EXPECT_EQ(fields("WorkspaceTreeSnapshot"),
            "rootName: string; rootPath: string; generatedAt: f64; nodes: list<WorkspaceTreeNode>");
  EXPECT_EQ(fields("WorkspaceTreeSearchResult"),
            "query: string; snapshot: WorkspaceTreeSnapshot; matchCount: i32; matchedIds: list<string>; expandedIds: "
            "list<string>");
  // The error type of the three recovery commands, where the other commands that can fail use a
  // plain string. FileNotFound carries nothing, while the rest bring along a message or, for
  // DataTooLarge, the limit in max_bytes, so the front end can tell the cases apart without
  // reading the text. Renaming a variant or its field changes what the front end receives.
  EXPECT_EQ(fields("RecoveryError"),
            "FileNotFound; ValidationError message: string; DataTooLarge max_bytes: u32; IoError message: string; "
            "ParseError message: string");
}

}  // namespace
}  // namespace brelvo::testkit
