#include "speech/voice_catalog.h"

#include <array>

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

}  // namespace murla::speech
