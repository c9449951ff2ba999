#pragma once
// One playable piece of synthesised audio, carried from synthesis to the
// history and the player.

#include <string>

namespace murla {

struct AudioChunk {
  std::string url;        // path of the WAV file
  std::string text;       // caption text of this piece
  std::string title;      // now-playing title
  std::string artist;     // now-playing artist
  std::string albumLine;  // now-playing album line
  std::string sessionId;
  std::string messageId;
  bool ephemeral = false;  // the file is temporary and is deleted once played

  bool operator==(const AudioChunk&) const = default;
};

}  // namespace murla
