#pragma once
// The Kokoro voices the program offers, with the names and short
// descriptions shown beside them. Constant data; nothing is read from disk.
// Also what an engine is handed for the shared settings: only a voice of
// this catalog.

#include "speech/speech_engine.h"

#include <string_view>
#include <vector>

namespace murla {
struct ServiceState;
}

namespace murla::speech {

struct VoiceCatalog {
  struct Entry {
    std::string_view id;          // the Kokoro voice id, stored as the user's voice
    std::string_view name;        // display name
    std::string_view descriptor;  // shown beside the name
    bool operator==(const Entry&) const = default;
  };

  // The nineteen voices in display order.
  static const std::vector<Entry>& all();
  // The four offered at first run, in order; ids missing from all() are skipped.
  static const std::vector<Entry>& onboarding();
  // The first entry whose id equals `id` exactly; null otherwise.
  static const Entry* entry(std::string_view id);
  // The catalog's id for the voice a setting names: `id` when the catalog
  // has it, else the default voice, said in the log once per value found (a
  // setting written by hand or by another program is never handed to an
  // engine as it stands). Any thread.
  static std::string_view spokenVoice(std::string_view id);
};

// What an engine is handed for the shared settings: the Kokoro voice of the
// catalog that spokenVoice() gives, the speed and the volume as read.
SpeechConfig speechConfigOf(const ServiceState& state);

}  // namespace murla::speech
