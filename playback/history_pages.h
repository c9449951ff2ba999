#pragma once
// What the history queue needs of a session's transcript: its earlier
// assistant messages, newest first, a page at a time. The queue owns the
// question; the reader that answers it (transcripts/) is handed in from above
// (app/coordinator/transcript_pages.h), so playback stays apart from the
// transcript formats. One thread at a time.

#include "transcripts/model.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace murla {

class HistoryPages {
 public:
  virtual ~HistoryPages() = default;
  // Up to `limit` messages older than those already handed out, newest
  // first; empty when nothing older exists.
  virtual std::vector<transcripts::HistoryMessage> loadOlder(int limit) = 0;
  virtual bool isExhausted() const = 0;
  // All messages handed out so far, newest first.
  virtual const std::vector<transcripts::HistoryMessage>& loadedMessages() const = 0;
  // Lets go of those messages; paging goes on where it was.
  virtual void forgetLoaded() = 0;
};

// Opens a transcript's pages from its end; may be called on any queue.
using OpenHistoryPages =
    std::function<std::unique_ptr<HistoryPages>(const std::string& transcript, transcripts::HistorySource source)>;

}  // namespace murla
