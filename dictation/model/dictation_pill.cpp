/*
 * Holds what the dictation pill shows, keeps its chosen position in the defaults store and works
 * out where it goes on screen. The setters store a value and then call onChange, even when the
 * value is unchanged. Placement is plain arithmetic on pixel rectangles, either near an anchor
 * point or in a bottom corner.
 */
#include "dictation/model/dictation_pill.h"

#include "platform/dispatch.h"

#include <algorithm>

namespace murla::dictation {

void DictationPillModel::setPhase(PillPhase phase) {
  MURLA_ASSERT_MAIN_THREAD();
  phase_ = std::move(phase);
  if (onChange) onChange();
}
void DictationPillModel::setHotkeyHint(std::string hint) {
  MURLA_ASSERT_MAIN_THREAD();
  hotkeyHint_ = std::move(hint);
  if (onChange) onChange();
}
void DictationPillModel::setTheme(HarnessTheme theme) {
  MURLA_ASSERT_MAIN_THREAD();
  theme_ = std::move(theme);
  if (onChange) onChange();
}

PillContent pillContent(const PillPhase& phase) {
  switch (phase.kind) {
    case PillPhase::Kind::recording: return {"mic", "Listening\u2026", true};
    case PillPhase::Kind::transcribing: return {"waveform", "Transcribing", true};
    case PillPhase::Kind::error: return {"warning", phase.message, false};
    case PillPhase::Kind::idle: break;
  }
  return {"mic", "Ready", true};
}

namespace {
// These strings are what the store holds, so renaming one makes positions saved under it read as
// nearCursor.
constexpr std::pair<OverlayPosition, std::string_view> kRaw[] = {
    {OverlayPosition::nearCursor, "nearCursor"},
    {OverlayPosition::bottomLeft, "bottomLeft"},
    {OverlayPosition::bottomRight, "bottomRight"},
    {OverlayPosition::hidden, "hidden"},
};
}  // namespace

OverlayPosition overlayPosition(const ports::DefaultsStore& store) {
  if (auto stored = store.string(ports::kOverlayPositionKey))
    for (const auto& [position, raw] : kRaw)
      if (raw == *stored) return position;
  return OverlayPosition::nearCursor;
}

void setOverlayPosition(ports::DefaultsStore& store, OverlayPosition position) {
  for (const auto& [p, raw] : kRaw)
    if (p == position) store.setString(ports::kOverlayPositionKey, raw);
}

std::pair<int, int> OverlayGeometry::nearAnchor(int anchorX, int anchorY, const std::vector<PixelRect>& screens,
                                                const std::vector<PixelRect>& available) {
  const int x = anchorX - kWidth / 2;
  const int y = anchorY + kCaretGap;
  // Without one available area per screen the point is returned unclamped.
  if (screens.empty() || available.size() != screens.size()) return {x, y};
  // An anchor outside all the screens uses the first one; where screens overlap, the first match
  // wins.
  std::size_t index = 0;
  for (std::size_t i = 0; i < screens.size(); ++i)
    if (screens[i].contains(anchorX, anchorY)) {
      index = i;
      break;
    }
  const PixelRect& a = available[index];
  const int minX = a.x + kScreenMargin, maxX = a.x + a.width - kWidth - kScreenMargin;
  const int minY = a.y + kScreenMargin, maxY = a.y + a.height - kHeight - kScreenMargin;
  // The lower bound is applied last, so in an area too small for the pill its left and top edges
  // win. With minX 10 and maxX -20, x becomes 10.
  return {std::max(minX, std::min(maxX, x)), std::max(minY, std::min(maxY, y))};
}

std::optional<std::pair<int, int>> OverlayGeometry::corner(OverlayPosition position, const PixelRect& a) {
  const int y = a.y + a.height - kCornerMargin - kHeight;
  if (position == OverlayPosition::bottomLeft) return std::pair{a.x + kCornerMargin, y};
  if (position == OverlayPosition::bottomRight) return std::pair{a.x + a.width - kWidth - kCornerMargin, y};
  // nearCursor and hidden have no corner.
  return std::nullopt;
}

}  // namespace murla::dictation
