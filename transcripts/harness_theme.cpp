/*
 * Builds one colour theme per agent from the agent table and answers lookups by id. The list in
 * all() is made on the first call and then shared; themeOf() and current() search it and hand out
 * references into it. Display name, experimental flag and badge text are not kept in a theme: each
 * call looks the id up in the table again.
 */
#include "transcripts/harness_theme.h"

#include "core/text.h"
#include "transcripts/agents.h"

namespace murla {

using transcripts::AgentDescriptor;
using transcripts::HistorySource;

namespace {

// Falls back to the front theme when none has the source's id. front() needs a list that is not
// empty, so the table must name at least one agent.
const HarnessTheme& themeOf(HistorySource source) {
  const std::string_view id = transcripts::historySourceId(source);
  for (const auto& theme : HarnessTheme::all()) {
    if (theme.id == id) return theme;
  }
  return HarnessTheme::all().front();
}

}  // namespace

LinearGradient HarnessTheme::accentGradient() const {
  return LinearGradient{{accentStart, accentEnd}, LinearGradient::Direction::LeadingToTrailing};
}

LinearGradient HarnessTheme::accentGradientVertical() const {
  return LinearGradient{{accentStart, accentEnd}, LinearGradient::Direction::TopToBottom};
}

std::string HarnessTheme::displayName() const {
  const AgentDescriptor* agent = transcripts::findAgent(id);
  return agent ? std::string(agent->displayName) : id;
}

bool HarnessTheme::isExperimental() const {
  const AgentDescriptor* agent = transcripts::findAgent(id);
  return agent != nullptr && agent->experimental;
}

std::string HarnessTheme::chipLabel() const {
  const AgentDescriptor* agent = transcripts::findAgent(id);
  return agent ? std::string(agent->chipLabel) : text::uppercased(text::graphemePrefix(id, 3));
}

Rgb HarnessTheme::chipColor() const { return accentStart; }

const HarnessTheme& HarnessTheme::claude() { return themeOf(HistorySource::ClaudeCode); }
const HarnessTheme& HarnessTheme::codex() { return themeOf(HistorySource::Codex); }
const HarnessTheme& HarnessTheme::gemini() { return themeOf(HistorySource::Gemini); }
const HarnessTheme& HarnessTheme::aider() { return themeOf(HistorySource::Aider); }
const HarnessTheme& HarnessTheme::cline() { return themeOf(HistorySource::Cline); }
const HarnessTheme& HarnessTheme::opencode() { return themeOf(HistorySource::OpenCode); }
const HarnessTheme& HarnessTheme::pi() { return themeOf(HistorySource::Pi); }

const std::vector<HarnessTheme>& HarnessTheme::all() {
  // A function-local static is built once, even when threads race for the first call, and is const
  // afterwards, so references into it stay valid until the program exits.
  static const std::vector<HarnessTheme> themes = [] {
    std::vector<HarnessTheme> list;
    for (const AgentDescriptor* agent : transcripts::agentsOrderedBy(&AgentDescriptor::themePosition)) {
      const auto& c = agent->colors;
      list.push_back(HarnessTheme{std::string(agent->id), c.accentStart, c.accentEnd, c.glow, c.inkOnAccent});
    }
    return list;
  }();
  return themes;
}

const HarnessTheme& HarnessTheme::current(const std::string& source) {
  for (const auto& t : all()) {
    if (t.id == source) return t;
  }
  return claude();
}

}  // namespace murla
