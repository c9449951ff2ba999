#pragma once
// An agent's front end as the desktop sees it: whether the focused program
// is where that agent runs, the input sink that types into it, and a reader
// of its messages by id. The registry holds the known adapters; today one,
// Claude Code in a terminal or editor window. Main queue only.

#include "dictation/model/input_sinks.h"
#include "ports/input_sink.h"
#include "ports/state_model.h"
#include "transcripts/agents.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace murla::dictation {

class HarnessAdapter {
 public:
  virtual ~HarnessAdapter() = default;
  virtual std::string id() const = 0;  // the agent's source id
  virtual std::shared_ptr<InputSink> inputSink() const = 0;
  virtual bool detect(const FocusTarget& target) const = 0;
  virtual std::optional<std::string> readTranscript(const std::string& messageId) const = 0;
};

class ClaudeCodeHarnessAdapter : public HarnessAdapter {
 public:
  using TranscriptReader = std::function<std::optional<std::string>(const std::string& messageId)>;

  // Types through `inputSink` (the terminal sink). `reader` unset: a reader
  // that knows nothing.
  explicit ClaudeCodeHarnessAdapter(std::shared_ptr<InputSink> inputSink, TranscriptReader reader = {});

  std::string id() const override { return std::string(transcripts::kClaudeCodeId); }
  std::shared_ptr<InputSink> inputSink() const override { return inputSink_; }
  // The terminals and editors of the terminal sink.
  bool detect(const FocusTarget& target) const override;
  std::optional<std::string> readTranscript(const std::string& messageId) const override;
  // A copy reading through `reader`, typing through the same sink.
  ClaudeCodeHarnessAdapter withTranscriptReader(TranscriptReader reader) const;

 private:
  std::shared_ptr<InputSink> inputSink_;
  TranscriptReader reader_;
};

class HarnessAdapterRegistry {
 public:
  // The known adapters, typing into terminals through `terminal`.
  explicit HarnessAdapterRegistry(std::shared_ptr<InputSink> terminal);
  const std::vector<std::shared_ptr<HarnessAdapter>>& all() const { return adapters_; }
  // The first adapter that detects `target`; null when none does.
  std::shared_ptr<HarnessAdapter> adapterFor(const FocusTarget& target) const;

 private:
  std::vector<std::shared_ptr<HarnessAdapter>> adapters_;
};

// Text from the control socket: straight to the agent's sink when an adapter
// knows the focused program, else through the standard router. Auto-submit
// follows the settings `state` answers at each submit.
class RemoteInjectTarget : public ports::InjectTarget {
 public:
  explicit RemoteInjectTarget(std::shared_ptr<const ports::StateModel> state);
  void inject(const std::string& text, bool submit) override;

 private:
  SinkRouter router_;
  HarnessAdapterRegistry adapters_;
};

}  // namespace murla::dictation
