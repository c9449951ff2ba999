/*
 * Types text from outside the desktop into the focused program, preferring the sink of an agent
 * known to run there. Each call takes one focus snapshot, asks the registry for an adapter, and
 * hands the same snapshot to the router when none answers. The adapter shares the router's first
 * sink, so both follow one auto-submit setting.
 */
#include "dictation/model/harness_adapters.h"

#include "platform/dispatch.h"

namespace murla::dictation {

ClaudeCodeHarnessAdapter::ClaudeCodeHarnessAdapter(std::shared_ptr<InputSink> inputSink, TranscriptReader reader)
    : inputSink_(std::move(inputSink)),
      reader_(reader ? std::move(reader) : [](const std::string&) { return std::optional<std::string>(); }) {}

bool ClaudeCodeHarnessAdapter::detect(const FocusTarget& target) const {
  return target.bundleId && TerminalAgentSink::terminalBundleIds().count(*target.bundleId) > 0;
}

std::optional<std::string> ClaudeCodeHarnessAdapter::readTranscript(const std::string& messageId) const {
  return reader_(messageId);
}

ClaudeCodeHarnessAdapter ClaudeCodeHarnessAdapter::withTranscriptReader(TranscriptReader reader) const {
  return ClaudeCodeHarnessAdapter(inputSink_, std::move(reader));
}

HarnessAdapterRegistry::HarnessAdapterRegistry(std::shared_ptr<InputSink> terminal)
    : adapters_{std::make_shared<ClaudeCodeHarnessAdapter>(std::move(terminal))} {}

std::shared_ptr<HarnessAdapter> HarnessAdapterRegistry::adapterFor(const FocusTarget& target) const {
  for (const auto& adapter : adapters_)
    if (adapter->detect(target)) return adapter;
  return nullptr;
}

// The adapter is built around the router's front sink, so router_ must stay declared before
// adapters_, and SinkRouter::standard must keep the terminal sink first.
RemoteInjectTarget::RemoteInjectTarget(std::shared_ptr<const ports::StateModel> state)
    : router_(SinkRouter::standard(TerminalAgentSink::autoSubmitSetting(std::move(state)))),
      adapters_(router_.sinks().front()) {
  MURLA_ASSERT_MAIN_THREAD();
}

void RemoteInjectTarget::inject(const std::string& text, bool submit) {
  MURLA_ASSERT_MAIN_THREAD();
  const FocusTarget target = FocusTarget::snapshotFrontmost();
  if (auto adapter = adapters_.adapterFor(target))
    adapter->inputSink()->inject(text, submit);
  else
    router_.inject(text, submit, target);
}

}  // namespace murla::dictation
