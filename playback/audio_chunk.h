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
  // The file is the queue's to delete once the chunk is played, dropped or
  // fails to open. Chunks are temporary unless made otherwise (durable copies
  // such as the history ring's set this to false).
  bool ephemeral = true;

  bool operator==(const AudioChunk&) const = default;
};

}  // namespace murla
