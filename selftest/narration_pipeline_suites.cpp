// Suites of the road from a transcript line to the audio queue: the pump's
// rules, and whole narration sessions end to end, with synthesis replaced by
// doubles that write no audio or header-only WAVs.
#include "core/check_recorder.h"
#include "core/ids.h"
#include "core/json.h"
#include "narration/native_narration.h"
#include "platform/dispatch.h"
#include "platform/paths.h"
#include "playback/audio_chunk.h"
#include "search/jsonl_tail.h"
#include "selftest/playback_suites_fixtures.h"
#include "selftest/transcript_suites_fixtures.h"
#include "transcripts/claude_code.h"
#include "transcripts/gemini.h"
#include "transcripts/opencode.h"
#include "transcripts/session_history.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace murla::selftest {

namespace {

using transcripts::TailOffset;
using SynthCall = std::tuple<std::string, std::string, std::string>;  // text, session id, message id
using Chunks = std::vector<AudioChunk>;

// At 30 characters it clears the pump's 10-character minimum. It is also plain text that cleaning
// leaves as it is, which the albumLine check relies on.
const std::string kLong = "This is a long enough message.";

// Joins without a separator, so it relies on tempDir() ending in one.
std::string tempPath(const std::string& name) { return platform::tempDir() + name; }

// Holds a reference to the vector, which must therefore outlive the pump or session that receives
// the sink.
NarrationPump::ChunkSink collector(Chunks& into) {
  return [&into](const AudioChunk& chunk) { into.push_back(chunk); };
}

// Captures the flags by reference, so a test can flip one and the next call sees it. For the same
// reason callers pass named variables: a literal would leave a dangling reference.
NarrationPump::Settings fixedSettings(const bool& muted, const bool& paused) {
  return [&muted, &paused] { return NarrationPump::Switches{muted, paused}; };
}

// Reports the pieces (text, file name in the temporary folder) in order;
// `write` writes a header-only WAV for each first.
NarrationPump::Synth piecesSynth(std::vector<SynthCall>* calls,
                                 std::function<std::vector<std::pair<std::string, std::string>>(const std::string&)> pieces,
                                 bool write) {
  return [calls, pieces, write](const std::string& text, const std::string& sid, const std::string& mid,
                                const NarrationPump::PieceCallback& onPiece) {
    // The call is recorded before any piece is delivered, so it counts even when the list of
    // pieces is empty. Callers that do not care about calls pass null.
    if (calls) calls->emplace_back(text, sid, mid);
    const auto list = pieces(mid);
    // The files are all written before the first piece is reported, so a receiver finds its file
    // in place. With write off, the paths are mere names and nothing exists on disk.
    if (write) {
      for (const auto& [caption, name] : list) playback_fixtures::writeHeaderOnlyWav(tempPath(name));
    }
    for (const auto& [caption, name] : list) onPiece(caption, tempPath(name));
  };
}

// Six characters of a fresh uuid, enough to keep file names of separate calls apart in the shared
// temporary folder.
std::string uuid6() { return ids::uuid().substr(0, 6); }

// Builds one transcript line. The values go in without JSON escaping, so they must contain no
// quotes, backslashes or line breaks. The final newline makes it a complete line. The uuid and the
// inner message id are separate values, and the checks expect chunks to carry the uuid.
std::string assistantLine(const std::string& uuid, const std::string& timestamp, const std::string& id,
                          const std::string& text) {
  return R"({"type":"assistant","uuid":")" + uuid + R"(","timestamp":")" + timestamp + R"(","message":{"id":")" + id +
         R"(","content":[{"type":"text","text":")" + text + R"("}]}})" + "\n";
}

// Fills in what the session tests have in common. The caller still has to set recordLive, enqueue
// and settings before makeSession. A start of nullopt means that there is no stored offset, so
// what is already in the transcript is not narrated.
NativeNarration::SessionParts sessionParts(const std::string& sid, transcripts::LiveTailReaderPtr reader,
                                           std::optional<TailOffset> start, const TranscriptFile& file,
                                           NarrationPump::Synth synth) {
  NativeNarration::SessionParts parts;
  parts.readPool = transcripts::SessionTailer::makeReadPool();
  parts.sessionId = sid;
  parts.reader = std::move(reader);
  parts.startOffset = start;
  parts.pathProvider = file.urlProvider();
  parts.synth = std::move(synth);
  // By default offsets are dropped. A test that wants to see them replaces this before building
  // the session.
  parts.offsetPersist = [](const std::string&, const TailOffset&) {};
  // Delivery then happens without a hop through the main loop, so the checks can read the results
  // right after tickNow().
  parts.dispatchToMain = false;
  return parts;
}

// Gives any armed watch or poll timer the chance to fire.
void runLoopBriefly() { platform::runMainLoopFor(0.4); }

}  // namespace

// The first and last parts drive the pump directly, the second goes through a full session, and
// the third reads the history without any narration. Each part has its own pump or session, so ids
// seen in one do not affect another.
int runNarrationPumpSelfTest(const std::string&) {
  static const char* const tag = "[pump]";
  Counts counts;
  const Recorder check = Recorder::passFail(counts, tag);

  // 1. The pump's rules.
  {
    std::vector<SynthCall> calls;
    Chunks recorded, enqueued;
    // Not const, unlike the pause flag, because the mute rule further down flips it while the pump
    // is running.
    bool muted = false;
    const bool notPaused = false;
    auto twoChunks = [](const std::string& mid) {
      return std::vector<std::pair<std::string, std::string>>{{"chunk one", "pump-" + mid + "-0.wav"},
                                                              {"chunk two", "pump-" + mid + "-1.wav"}};
    };
    // The first sink records, the second enqueues. No audio files are written, since these checks
    // look at the chunks and not at what their paths point to.
    NarrationPump pump(piecesSynth(&calls, twoChunks, false), collector(recorded), collector(enqueued),
                       fixedSettings(muted, notPaused));
    pump.ingest("s", "m1", kLong);
    check("valid msg \u2192 2 enqueued", enqueued.size() == 2);
    check("valid msg \u2192 2 recorded", recorded.size() == 2);
    // Both sinks must get the pieces in the order in which the synthesiser reported them.
    check("recordLive/enqueue chunk order (0)",
          !recorded.empty() && !enqueued.empty() && recorded.front().text == "chunk one" &&
              enqueued.front().text == "chunk one");
    check("recordLive/enqueue chunk order (1)",
          !recorded.empty() && !enqueued.empty() && recorded.back().text == "chunk two" &&
              enqueued.back().text == "chunk two");
    // With nothing enqueued, an empty chunk stands in, so the field checks can still run instead
    // of reading from an empty vector.
    const AudioChunk first = enqueued.empty() ? AudioChunk{} : enqueued.front();
    check("chunk sessionId set", first.sessionId == "s");
    check("chunk messageId set", first.messageId == "m1");
    check("chunk text is per-chunk caption text", first.text == "chunk one");
    check("chunk title Claude", first.title == "Claude");
    check("chunk artist TTS", first.artist == "TTS");
    check("chunk ephemeral == true (live IPC invariant)", !enqueued.empty() && first.ephemeral);
    // The album line is the cleaned message as a whole, while the text field holds just the
    // caption of one piece.
    check("chunk albumLine is the cleaned snippet", first.albumLine == kLong);

    std::size_t before = enqueued.size();
    const std::size_t callsBefore = calls.size();
    // The id has been seen, so the message must stop before synthesis. The count of synthesiser
    // calls shows this, where the queue size alone could not.
    pump.ingest("s", "m1", kLong);
    check("dedup: no new enqueues", enqueued.size() == before);
    check("dedup: synth not re-invoked", calls.size() == callsBefore);

    // "short" has 5 characters, below the limit of 10. The id is still remembered, so the long
    // text sent under the same id on the next call is dropped as well.
    pump.ingest("s", "m2", "short");
    check("sub-10-char cleaned dropped", enqueued.size() == before);
    pump.ingest("s", "m2", kLong);
    check("too-short id stays deduped on re-send", enqueued.size() == before);

    // A new id is used from here on, because m1 and m2 would be dropped as already seen and would
    // say nothing about muting.
    muted = true;
    const std::size_t recordedBefore = recorded.size();
    pump.ingest("s", "m3", kLong);
    check("muted \u2192 0 enqueues (CPU skip)", enqueued.size() == before);
    check("muted \u2192 0 recordLive (cold-only, not hot)", recorded.size() == recordedBefore);
    muted = false;
    // The id was noted while muted, so unmuting does not bring the message back. Otherwise a user
    // who unmutes would hear old messages again.
    pump.ingest("s", "m3", kLong);
    check("muted id stays deduped after unmute (history, not re-narrate)", enqueued.size() == before);
  }

  // 2. Pausing playback leaves synthesis running; the chunk waits in the audio queue.
  {
    TranscriptFile file(tempPath("ttsPumpPause-" + ids::uuid() + ".jsonl"));
    file.writeWhole("");
    Chunks enqueued;
    // A named variable because the settings callback keeps a reference to it.
    const bool notMuted = false;
    bool paused = true;
    auto pausedChunk = [](const std::string& mid) {
      return std::vector<std::pair<std::string, std::string>>{{"paused chunk", "pump-pause-" + mid + "-" + uuid6() + ".wav"}};
    };
    // Reading starts at byte 0 of an empty file, so the line appended later is the first thing the
    // session finds.
    auto parts = sessionParts("pause-sess", std::make_shared<transcripts::ClaudeCodeReader>(), TailOffset::byte(0),
                              file, piecesSynth(nullptr, pausedChunk, true));
    parts.recordLive = [](const AudioChunk&) {};
    parts.enqueue = collector(enqueued);
    parts.settings = fixedSettings(notMuted, paused);
    auto session = NativeNarration::makeSession(std::move(parts));
    session->start();
    // Appended after start, as a running agent would do. tickNow() then reads it at once, without
    // waiting for a file watch or a timer.
    file.append(assistantLine("u-pause", "2026-06-04T10:00:00.000Z", "mp",
                              "This message arrived while the player was paused."));
    session->tailer().tickNow();
    check("paused message is enqueued, not dropped (held by AudioQueue)", enqueued.size() == 1);
    paused = false;
    // The first tick has consumed the line, so this one finds nothing new. Delivery must not
    // depend on the pause flag, or the count would go to 2 here.
    session->tailer().tickNow();
    check("resume re-tick \u2192 no re-delivery (message was consumed once)", enqueued.size() == 1);
    // Stopped before the file is removed, so that no live session is left following a file that
    // has gone.
    session->stop();
    file.remove();
  }

  // 3. A muted message is still there in the session's history.
  {
    TranscriptFile file(tempPath("ttsPumpMuteHist-" + ids::uuid() + ".jsonl"));
    file.writeWhole(assistantLine("u-muted", "2026-06-04T11:00:00.000Z", "mm",
                                  "A muted message that must remain reachable in history."));
    // History reads the transcript file itself, not what the pump has recorded, so no session or
    // pump is needed here.
    transcripts::SessionHistory history(file.path(), transcripts::HistorySource::ClaudeCode, search::JsonlTail::tailBytes);
    const std::vector<transcripts::HistoryMessage> messages = history.loadOlder(10);
    // The history identifies a message by the uuid of its line ("u-muted"), not by the inner id
    // "mm".
    auto isMuted = [](const transcripts::HistoryMessage& m) { return m.messageId == "u-muted"; };
    const auto found = std::find_if(messages.begin(), messages.end(), isMuted);
    check("muted message is reachable in SessionHistory (cold ref)", found != messages.end());
    // The text is read only after the search is known to have succeeded, since the end iterator
    // must not be dereferenced.
    check("muted message text is intact in history",
          found != messages.end() && found->text == "A muted message that must remain reachable in history.");
    file.remove();
  }

  // 4. Each chunk is enqueued before the next one is synthesised.
  {
    Chunks enqueued;
    // -1 means that the synthesiser never got that far, which keeps it apart from 0, a pump that
    // holds pieces back.
    int probe = -1;
    const NarrationPump::Synth streaming = [&](const std::string&, const std::string&, const std::string& mid,
                                               const NarrationPump::PieceCallback& onPiece) {
      onPiece("s0", tempPath("stream-" + mid + "-0.wav"));
      // Looks into the queue between two pieces. A pump that passes pieces on at once gives 1, and
      // one that waits for the synthesiser to return gives 0. The queue size at the end would be 2
      // in both cases.
      probe = static_cast<int>(enqueued.size());
      onPiece("s1", tempPath("stream-" + mid + "-1.wav"));
    };
    NarrationPump pump(streaming, [](const AudioChunk&) {}, collector(enqueued),
                       [] { return NarrationPump::Switches{false, false}; });
    pump.ingest("stream", "ms1", kLong);
    check("streaming: chunk0 enqueued before chunk1 synthesized", probe == 1);
    check("streaming: both chunks enqueued", enqueued.size() == 2);
  }

  return finish(tag, counts);
}

namespace {

// A session over a transcript that already holds one message and started
// with no offset: only what is added afterwards is narrated.
void runForwardOnly(const Recorder& check, const std::string& label, transcripts::LiveTailReaderPtr reader,
                    const TranscriptFile& where, const std::function<void()>& seedExisting,
                    const std::function<void()>& addNew) {
  Chunks enqueued;
  // Must come before the session is built, so that the message is already there at the moment of
  // attaching.
  seedExisting();
  auto oneChunk = [](const std::string& mid) {
    return std::vector<std::pair<std::string, std::string>>{{"c", "e2e-fwd-" + mid + "-" + uuid6() + ".wav"}};
  };
  auto parts = sessionParts(label + "-sess", std::move(reader), std::nullopt, where, piecesSynth(nullptr, oneChunk, true));
  parts.recordLive = [](const AudioChunk&) {};
  parts.enqueue = collector(enqueued);
  parts.settings = [] { return NarrationPump::Switches{false, false}; };
  auto session = NativeNarration::makeSession(std::move(parts));
  session->start();
  // Ticked before anything is added, so a repeat of the old message would show up here by itself
  // and could not be mistaken for the new one.
  session->tailer().tickNow();
  check(label + ": pre-existing message does NOT re-narrate on attach", enqueued.empty());
  addNew();
  session->tailer().tickNow();
  // Exactly one: 0 would mean that the new message was missed, and 2 that the old one was
  // delivered with it.
  check(label + ": new message after attach DOES narrate", enqueued.size() == 1);
  session->stop();
}

}  // namespace

// The first part follows one appended line through tailer, pump and both sinks, then checks the
// stored offset and the detach. The other two repeat the attach rule for agents whose transcripts
// are not line files.
int runNativeNarrationE2eSelfTest(const std::string&) {
  static const char* const tag = "[e2e]";
  Counts counts;
  const Recorder check = Recorder::passFail(counts, tag);

  {
    TranscriptFile file(tempPath("ttsE2E-" + ids::uuid() + ".jsonl"));
    file.writeWhole("");
    std::vector<SynthCall> calls;
    Chunks recorded, enqueued;
    std::vector<std::pair<std::string, TailOffset>> offsets;
    auto twoChunks = [](const std::string& mid) {
      return std::vector<std::pair<std::string, std::string>>{{"stub chunk one", "e2e-" + mid + "-0.wav"},
                                                              {"stub chunk two", "e2e-" + mid + "-1.wav"}};
    };
    auto parts = sessionParts("e2e-sess", std::make_shared<transcripts::ClaudeCodeReader>(), TailOffset::byte(0), file,
                              piecesSynth(&calls, twoChunks, true));
    parts.recordLive = collector(recorded);
    parts.enqueue = collector(enqueued);
    // Replaces the default that drops offsets. It has to be set before makeSession, which takes
    // the parts over.
    parts.offsetPersist = [&offsets](const std::string& sid, const TailOffset& at) { offsets.emplace_back(sid, at); };
    parts.settings = [] { return NarrationPump::Switches{false, false}; };
    auto session = NativeNarration::makeSession(std::move(parts));
    session->start();
    file.append(assistantLine("u-e2e-1", "2026-06-04T10:00:00.000Z", "m-1",
                              "This is a native narration end to end test message."));
    session->tailer().tickNow();

    const AudioChunk first = enqueued.empty() ? AudioChunk{} : enqueued.front();
    check("2 chunks enqueued end-to-end", enqueued.size() == 2);
    check("2 chunks recorded (hot ring)", recorded.size() == 2);
    check("chunk[0] text is per-chunk caption", first.text == "stub chunk one");
    check("chunk[1] text is per-chunk caption", !enqueued.empty() && enqueued.back().text == "stub chunk two");
    check("recordLive ran for chunk[0] too", !recorded.empty() && recorded.front().text == "stub chunk one");
    check("enqueued chunk sessionId is the attached session", first.sessionId == "e2e-sess");
    check("enqueued chunk messageId is the transcript uuid", first.messageId == "u-e2e-1");
    check("enqueued chunk is ephemeral (AudioQueue cleans it up)", !enqueued.empty() && first.ephemeral);
    check("synth invoked once for the message", calls.size() == 1);
    // Elements 1 and 2 of the recorded call are the session id and the message id. The message id
    // must be the uuid of the line, not "m-1".
    check("synth received the message text + ids", !calls.empty() && std::get<1>(calls[0]) == "e2e-sess" &&
                                                       std::get<2>(calls[0]) == "u-e2e-1");
    check("offset persisted", !offsets.empty());
    // The file holds one complete line, so the offset after reading equals the file size. An
    // offset short of that would make a later session read the message again.
    check("persisted offset advanced to EOF",
          !offsets.empty() && offsets.back().second == TailOffset::byte(file.fileSize()));
    check("persisted offset is for the attached session", !offsets.empty() && offsets.back().first == "e2e-sess");

    std::size_t before = enqueued.size();
    // Nothing has been appended since, so a second delivery could only come from reading the same
    // bytes again.
    session->tailer().tickNow();
    check("idle re-tick \u2192 no duplicate enqueue", enqueued.size() == before);

    session->stop();
    before = enqueued.size();
    file.append(assistantLine("u-e2e-2", "2026-06-04T10:01:00.000Z", "m-2",
                              "This message must not narrate after detach stop."));
    // No tickNow() here, because the check concerns what the session does by itself: a watch or
    // timer that survived stop() would get its chance to deliver in this time.
    runLoopBriefly();
    check("detach (stop) halts watcher-driven delivery", enqueued.size() == before);
  }

  {
    const Json older = {{"type", "gemini"}, {"id", "g-old"}, {"content", "An older gemini reply present before attach."}};
    const Json newer = {{"type", "gemini"}, {"id", "g-new"}, {"content", "A fresh gemini reply that must narrate."}};
    const TranscriptFile doc(tempPath("ttsE2EGemini-" + ids::uuid() + ".json"));
    // A Gemini transcript is one document that is rewritten as a whole. The second write contains
    // the old message as well as the new one, so the session must narrate the new one without
    // repeating its neighbour.
    runForwardOnly(
        check, "gemini", std::make_shared<transcripts::GeminiReader>(), doc,
        [&] { writeDoc({older}, doc.path()); }, [&] { writeDoc({older, newer}, doc.path()); });
  }
  {
    const std::string folder = tempPath("ttsE2EOpencode-" + ids::uuid());
    std::error_code ignored;
    // The overload with an error code does not throw. If the folder cannot be made, the checks for
    // the new message are left to show it.
    std::filesystem::create_directories(folder, ignored);
    // The two files are dated 60 seconds before and after this moment, so their order does not
    // hang on how finely the file system stores times.
    const clock::TimePoint base = std::chrono::system_clock::now();
    const Json older = {{"role", "assistant"}, {"id", "oc-old"}, {"content", "An older opencode reply present before attach."}};
    const Json newer = {{"role", "assistant"}, {"id", "oc-new"}, {"content", "A fresh opencode reply that must narrate."}};
    // Each message is a file of its own in the folder, so the folder takes the place of the
    // transcript path. The temporary TranscriptFile lives until the call returns, and the session
    // is stopped before then.
    runForwardOnly(
        check, "opencode", std::make_shared<transcripts::OpenCodeReader>(), TranscriptFile(folder),
        [&] { writeOpencode(folder, "001.json", older, base - std::chrono::seconds(60)); },
        [&] { writeOpencode(folder, "002.json", newer, base + std::chrono::seconds(60)); });
  }

  return finish(tag, counts);
}

}  // namespace murla::selftest
