#pragma once
// The Kokoro voices the program offers, with the names and short
// descriptions shown beside them. Constant data; nothing is read from disk.

#include <string_view>
#include <vector>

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
};

}  // namespace murla::speech
