/*
 * Holds the fixed voice table and turns a stored voice setting into an id from it. The first-run
 * picks and the engine configuration both go through the same exact-match lookup. An unknown id
 * falls back to a default and is logged; the last such id is the only state that changes after
 * set-up, and a mutex guards it.
 */
#include "speech/voice_catalog.h"

#include "core/json.h"
#include "core/log.h"
#include "core/service_state.h"
#include "core/text.h"

#include <array>
#include <mutex>
#include <optional>
#include <string>

namespace murla::speech {

const std::vector<VoiceCatalog::Entry>& VoiceCatalog::all() {
  static const std::vector<Entry> entries = {
      {"af_heart", "Heart", "warm American female"},
      {"af_bella", "Bella", "conversational American female"},
      {"af_nicole", "Nicole", "American female"},
      {"af_sarah", "Sarah", "American female"},
      {"af_jessica", "Jessica", "American female"},
      {"af_sky", "Sky", "American female"},
      {"am_adam", "Adam", "American male"},
      {"am_michael", "Michael", "American male"},
      {"am_puck", "Puck", "American male"},
      {"am_eric", "Eric", "American male"},
      {"am_onyx", "Onyx", "American male"},
      {"bf_emma", "Emma", "expressive British female"},
      {"bf_isabella", "Isabella", "British female"},
      {"bf_alice", "Alice", "British female"},
      {"bf_lily", "Lily", "British female"},
      {"bm_george", "George", "British male"},
      {"bm_lewis", "Lewis", "British male"},
      {"bm_daniel", "Daniel", "British male"},
      {"bm_fable", "Fable", "British male"},
  };
  return entries;
}

const std::vector<VoiceCatalog::Entry>& VoiceCatalog::onboarding() {
  static const std::vector<Entry> picks = [] {
    std::vector<Entry> out;
    for (std::string_view id : std::array<std::string_view, 4>{"af_heart", "bf_emma", "am_adam", "af_bella"})
      if (const Entry* e = entry(id)) out.push_back(*e);
    return out;
  }();
  return picks;
}

const VoiceCatalog::Entry* VoiceCatalog::entry(std::string_view id) {
  for (const Entry& e : all())
    if (e.id == id) return &e;
  return nullptr;
}

std::string_view VoiceCatalog::spokenVoice(std::string_view id) {
  // Returns the table's own view, not the argument: it points at a literal, so it stays valid
  // after the caller's string is gone.
  if (const Entry* e = entry(id)) return e->id;
  // Worked out once, from a default-constructed ServiceState; should its voice be missing from the
  // table, the first entry, af_heart, stands in.
  static const std::string_view used = [] {
    const Entry* e = entry(ServiceState().voice);
    return e ? e->id : all().front().id;
  }();
  static std::mutex mutex;
  static auto* said = new std::optional<std::string>();  // used until exit
  {
    std::lock_guard lock(mutex);
    // Only the latest unknown id is kept, so x, x, y, x logs three times. The optional starts
    // empty and equals no id, so even an empty id is logged at first.
    if (*said == id) return used;
    *said = std::string(id);
  }
  // Logged after the lock is released, so other callers don't wait on the log.
  Log::shared()
      ->child({{"class", "VoiceCatalog"}, {"method", "spokenVoice"}})
      ->warn("voice setting names no voice of the catalog; speaking with the default",
             {{"input", {{"voice", text::graphemePrefix(id, 80)}}}, {"result", {{"used", std::string(used)}}}});
  return used;
}

SpeechConfig speechConfigOf(const ServiceState& state) {
  return SpeechConfig(VoiceID(VoiceID::Namespace::kokoro, std::string(VoiceCatalog::spokenVoice(state.voice))),
                      state.speed, state.volume);
}

}  // namespace murla::speech
