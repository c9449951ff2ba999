/*
 * Pins down how the self-test switches are chosen from environment variables: which values make a
 * switch fire, what shape the table must have, and which row wins when several are set. The firing
 * rules are checked on hand-made rows, while the other tests read the live table through
 * switchTable(). The selection test also changes the process environment, so it sets and clears
 * its variables around the calls to firstFiringSwitch().
 */
#include "selftest/switch_table.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

using namespace murla::selftest;

TEST(SwitchTable, FiringRules) {
  // The two rows differ only in name and firing rule, so a differing result for the same value
  // comes from the rule. The last field can be null because this test only calls switchFires and
  // runs no row.
  SwitchRow flag{"X", "", Fires::OnOne, AppKind::Core, nullptr};
  SwitchRow value{"Y", "", Fires::WhenPresent, AppKind::Core, nullptr};
  for (const char* v : {"1"}) EXPECT_TRUE(switchFires(flag, v));
  // OnOne needs the exact text "1". A numeric parse would also accept "01" and "1 ", so these
  // values catch a switch from text comparison to parsing.
  for (const char* v : {"", "0", "01", "1 ", "true", "yes"}) EXPECT_FALSE(switchFires(flag, v)) << v;
  // A null value stands for an unset variable, as getenv reports it, and fires neither kind of
  // row.
  EXPECT_FALSE(switchFires(flag, nullptr));
  // An empty string still counts as present: WhenPresent tests for existence, not content, whereas
  // the OnOne row above rejects the same value.
  EXPECT_TRUE(switchFires(value, ""));
  EXPECT_TRUE(switchFires(value, "anything"));
  EXPECT_FALSE(switchFires(value, nullptr));
}

TEST(SwitchTable, RowsAreUniqueAndTheLogHookComesFirst) {
  const auto& rows = switchTable();
  // This must be an ASSERT, which ends the test on failure, because calling front() on an empty
  // container is undefined.
  ASSERT_FALSE(rows.empty());
  EXPECT_STREQ(rows.front().variable, "TTS_LOG_SELFTEST");
  std::set<std::string> names;
  for (const auto& r : rows) {
    // insert() returns false in second when the name is already in the set, so a repeated variable
    // fails here and is named in the message.
    EXPECT_TRUE(names.insert(r.variable).second) << r.variable;
    EXPECT_NE(r.run, nullptr);
  }
}

TEST(SwitchTable, FirstFiringSwitchFollowsChainOrder) {
  const auto& rows = switchTable();
  // Both rows[0] and rows[1] are indexed below, so a shorter table skips the test instead of
  // reading past its end.
  if (rows.size() < 2) GTEST_SKIP() << "needs two rows";
  ::setenv(rows[1].variable, "1", 1);
  ::setenv(rows[0].variable, "1", 1);
  // The later row was set first, so this result shows that table position decides, not the order
  // of the setenv calls. The value "1" satisfies both firing rules, whichever kind the rows are.
  // Comparing addresses also requires firstFiringSwitch() to return a pointer into the same table
  // that switchTable() exposes. EXPECT lets the test continue to the unsetenv calls after a
  // mismatch.
  EXPECT_EQ(firstFiringSwitch(), &rows[0]);
  ::unsetenv(rows[0].variable);
  // With the first row cleared, selection must fall through to the next one that is set.
  EXPECT_EQ(firstFiringSwitch(), &rows[1]);
  ::unsetenv(rows[1].variable);
}

// Harnesses that set several switches rely on which one runs: the chain
// order is part of the interface, not an accident of the table file.
TEST(SwitchTable, ChainOrderIsTheDocumentedOne) {
  // Adding, removing or moving a table row means making the same change at the same position here.
  const std::vector<std::string> expected{
      "TTS_LOG_SELFTEST",
      "TTS_CTL_PATH_RESOLVER_SELFTEST",
      "TTS_CTL_INVOCATION_SELFTEST",
      "TTS_SCORER_SELFTEST",
      "TTS_INDEX_FILE_SELFTEST",
      "TTS_SUMMARIZER_SELFTEST",
      "TTS_INDEX_STORE_SELFTEST",
      "TTS_NEW_INDEX_SELFTEST",
      "TTS_SEARCHER_SELFTEST",
      "TTS_SEARCH_PANEL_KEY_SELFTEST",
      "TTS_HISTORY_QUEUE_SELFTEST",
      "TTS_TIMELINE_INDEX_SELFTEST",
      "TTS_CHUNK_PROVIDER_SELFTEST",
      "TTS_RESYNTH_SELFTEST",
      "TTS_SMART_SKIP_SELFTEST",
      "TTS_CAPTION_HISTORY_BADGE_SELFTEST",
      "TTS_NARRATION_STATUS_SELFTEST",
      "TTS_NOWPLAYING_CURSOR_SELFTEST",
      "TTS_NOWPLAYING_LOCK_SELFTEST",
      "TTS_VOICE_PREVIEW_SELFTEST",
      "TTS_SETTINGS_WINDOW_SELFTEST",
      "TTS_SETTINGS_POLICY_SELFTEST",
      "TTS_QUIT_TEARDOWN_SELFTEST",
      "TTS_WELCOME_SELFTEST",
      "TTS_WELCOME_HOTKEY_COPY_SELFTEST",
      "TTS_UI_SHOWCASE",
      "TTS_KARAOKE_TOKENIZE_SELFTEST",
      "TTS_KARAOKE_ROLE_SELFTEST",
      "TTS_SPECTRUM_SELFTEST",
      "TTS_DICTATION_PILL_MODEL_SELFTEST",
      "TTS_DICTATION_OVERLAY_SELFTEST",
      "TTS_MENUBAR_SELFTEST",
      "TTS_CAPTION_FLOW_SELFTEST",
      "TTS_HARNESS_REGISTRY_SELFTEST",
      "TTS_HARNESS_THEME_SELFTEST",
      "TTS_HARNESS_BADGE_SELFTEST",
      "TTS_BRAND_PALETTE_SELFTEST",
      "TTS_CONNECT_SHEET_SELFTEST",
      "TTS_TERMINAL_SKILL_CARD_SELFTEST",
      "TTS_PAIR_IPHONE_SHEET_SELFTEST",
      "TTS_GEMINI_KEY_SHEET_SELFTEST",
      "TTS_MODEL_DOWNLOAD_CANCEL_SELFTEST",
      "TTS_FN_MONITOR_SELFTEST",
      "TTS_HOTKEY_PERMISSION_SELFTEST",
      "TTS_MIC_CAPTURE_SELFTEST",
      "TTS_PASTER_SELFTEST",
      "TTS_EXPORT_DIAG_PIPE_SELFTEST",
      "TTS_DICTATION_SELFTEST",
      "TTS_NARRATION_DUCKER_SELFTEST",
      "TTS_SERVICE_LOCK_SELFTEST",
      "TTS_IPC_SERVER_SELFTEST",
      "TTS_STATE_LOCK_SELFTEST",
      "TTS_STATE_LOCK_INTEROP",
      "TTS_VOICE_COMMAND_DISPATCH_SELFTEST",
      "TTS_VOICE_COMMANDS_SELFTEST",
      "TTS_INPUT_SINK_SELFTEST",
      "TTS_HARNESS_ADAPTER_SELFTEST",
      "TTS_REMOTE_INJECT_SELFTEST",
      "TTS_REMOTE_SCRUB_SELFTEST",
      "TTS_SANITIZE_CWD_PROBE",
      "TTS_ATTACH_LOCAL_SELFTEST",
      "TTS_SERVICE_STATE_SELFTEST",
      "TTS_LEXICON_SELFTEST",
      "TTS_NOWPLAYING_THROTTLE_SELFTEST",
      "TTS_AUDIO_QUEUE_PAUSE_GATING_SELFTEST",
      "TTS_KOKORO_ENGINE_SELFTEST",
      "TTS_KOKORO_PROCESS_ENGINE_SELFTEST",
      "TTS_GEMINI_ENGINE_SELFTEST",
      "TTS_KOKORO_MANIFEST_GUARD_SELFTEST",
      "TTS_SCRIPT_RESOLVER_SELFTEST",
      "TTS_AUDIO_QUEUE_DRAIN_STOPPED_SELFTEST",
      "TTS_AUDIOQUEUE_EPHEMERAL_SELFTEST",
      "TTS_HISTORY_RING_FILE_SELFTEST",
      "TTS_RING_REPLAY_E2E_SELFTEST",
      "TTS_REMOTE_COMMAND_CENTER_SELFTEST",
      "TTS_STT_WAV_HEADER_SELFTEST",
      "TTS_STT_TRANSCRIBE_PCM_SELFTEST",
      "TTS_STT_SELFTEST",
      "TTS_TAILOFFSET_SELFTEST",
      "TTS_HARNESSPARSER_SELFTEST",
      "TTS_TEXTCLEANER_SELFTEST",
      "TTS_CHUNKER_SELFTEST",
      "TTS_LIVETAILREADER_SELFTEST",
      "TTS_CODEX_LIVETAIL_SELFTEST",
      "TTS_PI_LIVETAIL_SELFTEST",
      "TTS_AIDER_LIVETAIL_SELFTEST",
      "TTS_GEMINI_LIVETAIL_SELFTEST",
      "TTS_CLINE_LIVETAIL_SELFTEST",
      "TTS_OPENCODE_LIVETAIL_SELFTEST",
      "TTS_NARRATIONPUMP_SELFTEST",
      "TTS_ATTACH_NARRATE_PREV_SELFTEST",
      "TTS_PREWARM_LAUNCH_SELFTEST",
      "TTS_SESSIONTAILER_SELFTEST",
      "TTS_NATIVE_NARRATION_E2E_SELFTEST",
      "TTS_KOKORO_WORKER_ENGINE_SELFTEST",
  };
  // Names are copied into std::string so that the comparison looks at text, not at char pointers.
  std::vector<std::string> actual;
  for (const auto& r : switchTable()) actual.emplace_back(r.variable);
  // Vector equality checks length and every position, so two swapped rows fail even though the set
  // of names is unchanged.
  EXPECT_EQ(actual, expected);
}
