#include "transcripts/agents.h"

#include "transcripts/aider.h"
#include "transcripts/claude_code.h"
#include "transcripts/cline.h"
#include "transcripts/codex.h"
#include "transcripts/gemini.h"
#include "transcripts/opencode.h"
#include "transcripts/pi.h"

#include <algorithm>
#include <memory>

namespace murla::transcripts {

namespace {

std::vector<AgentDescriptor> buildTable() {
  using S = HistorySource;
  using P = BackwardPager;
  constexpr TranscriptKind file = TranscriptKind::File;
  // Claude Code wears the brand's own colours.
  const AgentColors brand{murlaAccentColors()[0], murlaAccentColors()[1], murlaBrandGlowColor(), murlaInkOnAccent()};
  // source, id, display name, chip, experimental, reader, pager, transcript
  // kind, locations,
  // colours (accent start, accent end, glow, ink), theme place, reader place.
  return {
      {S::ClaudeCode, kClaudeCodeId, "Claude Code", "CC", false, std::make_shared<const ClaudeCodeReader>(),
       P::JsonLines, file, {".claude/projects"}, brand, 0, 0},
      {S::Codex, "codex", "Codex CLI", "CDX", false, std::make_shared<const CodexReader>(), P::JsonLines, file, {},
       {{0.31, 0.76, 0.97}, {0.36, 0.42, 1.0}, {0.34, 0.55, 0.99}, {0.02, 0.05, 0.12}}, 1, 1},
      {S::Gemini, "gemini", "Gemini CLI", "GEM", false, std::make_shared<const GeminiReader>(), P::JsonLinesOrDocument, file, {},
       {{0.56, 0.49, 1.0}, {0.36, 0.83, 1.0}, {0.5, 0.65, 1.0}, {0.04, 0.04, 0.12}}, 2, 3},
      {S::OpenCode, "opencode", "OpenCode", "OC", true, std::make_shared<const OpenCodeReader>(), P::None, TranscriptKind::Folder, {},
       {{1.0, 0.43, 0.78}, {1.0, 0.56, 0.69}, {1.0, 0.5, 0.74}, {0.1, 0.0, 0.06}}, 5, 5},
      {S::Aider, "aider", "Aider", "AID", false, std::make_shared<const AiderReader>(), P::AiderMarkdown, file, {},
       {{1.0, 0.65, 0.15}, {1.0, 0.44, 0.38}, {1.0, 0.55, 0.27}, {0.1, 0.05, 0.0}}, 3, 2},
      {S::Cline, "cline", "Cline", "CLN", true, std::make_shared<const ClineReader>(), P::None, file, {},
       {{0.31, 0.82, 0.66}, {0.44, 0.89, 0.51}, {0.38, 0.86, 0.58}, {0.0, 0.07, 0.04}}, 4, 4},
      {S::Pi, "pi", "Pi", "PI", false, std::make_shared<const PiReader>(), P::JsonLines, file, {},
       {{0.0, 0.78, 0.74}, {0.44, 0.92, 0.8}, {0.2, 0.85, 0.77}, {0.0, 0.07, 0.06}}, 6, 6},
  };
}

}  // namespace

const std::vector<AgentDescriptor>& agentTable() {
  static const std::vector<AgentDescriptor> table = buildTable();
  return table;
}

const AgentDescriptor& agentDescriptor(HistorySource source) {
  for (const auto& row : agentTable()) {
    if (row.source == source) return row;
  }
  return agentTable().front();
}

const AgentDescriptor* findAgent(std::string_view id) {
  for (const auto& row : agentTable()) {
    if (row.id == id) return &row;
  }
  return nullptr;
}

std::vector<const AgentDescriptor*> agentsOrderedBy(int AgentDescriptor::*position) {
  std::vector<const AgentDescriptor*> rows;
  for (const auto& row : agentTable()) rows.push_back(&row);
  std::stable_sort(rows.begin(), rows.end(),
                   [position](const AgentDescriptor* a, const AgentDescriptor* b) { return a->*position < b->*position; });
  return rows;
}

}  // namespace murla::transcripts
