/*
 * Adapts one transcript's session history to the interface the history queue pages through,
 * forwarding each call to a single history object that holds what was loaded.
 */
#pragma once
// The history queue's pages (playback/history_pages.h) read from the
// transcript itself (transcripts/session_history.h).

#include "playback/history_pages.h"
#include "transcripts/session_history.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace murla::app {

class TranscriptPages : public HistoryPages {
 public:
  TranscriptPages(std::string transcript, transcripts::HistorySource source)
      : history_(std::move(transcript), source, transcripts::SessionHistory::defaultChunkBytes) {}

  static std::unique_ptr<HistoryPages> open(const std::string& transcript, transcripts::HistorySource source) {
    return std::make_unique<TranscriptPages>(transcript, source);
  }

  std::vector<transcripts::HistoryMessage> loadOlder(int limit) override { return history_.loadOlder(limit); }
  bool isExhausted() const override { return history_.isExhausted(); }
  // Handed out by reference: a caller that needs the messages after a later loadOlder() or
  // forgetLoaded() takes its own copy first.
  const std::vector<transcripts::HistoryMessage>& loadedMessages() const override { return history_.loadedMessages(); }
  void forgetLoaded() override { history_.forgetLoaded(); }

 private:
  transcripts::SessionHistory history_;
};

}  // namespace murla::app
