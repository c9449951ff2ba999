#include "dictation/model/harness_adapters.h"

namespace murla::dictation {

ClaudeCodeHarnessAdapter::ClaudeCodeHarnessAdapter(std::shared_ptr<InputSink> inputSink, TranscriptReader reader)
    : inputSink_(inputSink ? std::move(inputSink) : std::make_shared<TerminalAgentSink>()),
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

const std::vector<std::shared_ptr<HarnessAdapter>>& HarnessAdapterRegistry::all() {
  static const std::vector<std::shared_ptr<HarnessAdapter>> adapters = {
      std::make_shared<ClaudeCodeHarnessAdapter>()};
  return adapters;
}

std::shared_ptr<HarnessAdapter> HarnessAdapterRegistry::adapterFor(const FocusTarget& target) {
  for (const auto& adapter : all())
    if (adapter->detect(target)) return adapter;
  return nullptr;
}

void RemoteInjectTarget::inject(const std::string& text, bool submit) {
  const FocusTarget target = FocusTarget::snapshotFrontmost();
  if (auto adapter = HarnessAdapterRegistry::adapterFor(target))
    adapter->inputSink()->inject(text, submit);
  else
    SinkRouter::defaultRouter().inject(text, submit, target);
}

}  // namespace murla::dictation
