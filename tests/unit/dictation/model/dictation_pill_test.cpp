// The pill's logic: what each phase shows, the stored place, and where the
// overlay goes near an anchor or in a corner.
#include "dictation/model/dictation_pill.h"
#include "tests/unit/memory_defaults_store.h"

#include <gtest/gtest.h>

namespace murla::dictation {
namespace {

using G = OverlayGeometry;

TEST(DictationPill, PhasesShowTheirIconTitleAndBadge) {
  struct Row {
    PillPhase phase;
    const char* icon;
    const char* title;
    bool badge;
  };
  // Only the error phase hides the badge, and its title is the text it was built with rather than
  // a fixed one.
  const Row rows[] = {
      {PillPhase::idle(), "mic", "Ready", true},
      {PillPhase::recording(), "mic", "Listening\u2026", true},
      {PillPhase::transcribing(), "waveform", "Transcribing", true},
      {PillPhase::error("Dictation engine needs setup", "Tap to open Settings"), "warning",
       "Dictation engine needs setup", false},
  };
  for (const Row& r : rows) {
    const PillContent c = pillContent(r.phase);
    EXPECT_EQ(c.icon, r.icon);
    EXPECT_EQ(c.title, r.title);
    EXPECT_EQ(c.showsBadge, r.badge);
  }
  int changes = 0;
  DictationPillModel model;
  model.onChange = [&] { ++changes; };
  model.setPhase(PillPhase::recording());
  model.setHotkeyHint("F13");
  // One notice for the phase and one for the hint.
  EXPECT_EQ(changes, 2);
}

TEST(DictationPill, StoredPlaceReadsUnknownAsNearCursor) {
  const std::shared_ptr<ports::DefaultsStore> defaults = test_support::memoryDefaults();
  ports::DefaultsStore& store = *defaults;
  // Names are matched exactly: a capitalised "BottomLeft" is as unknown as "somewhere".
  for (const char* stored : {"", "BottomLeft", "somewhere"}) {
    store.setString(ports::kOverlayPositionKey, stored);
    EXPECT_EQ(overlayPosition(store), OverlayPosition::nearCursor) << stored;
  }
  store.remove(ports::kOverlayPositionKey);
  EXPECT_EQ(overlayPosition(store), OverlayPosition::nearCursor);
  // nearCursor comes last, when `hidden` is stored, so reading it back shows that setting the
  // default replaces the old value.
  for (auto p : {OverlayPosition::bottomLeft, OverlayPosition::bottomRight, OverlayPosition::hidden,
                 OverlayPosition::nearCursor}) {
    setOverlayPosition(store, p);
    EXPECT_EQ(overlayPosition(store), p);
  }
}

TEST(DictationPill, PlacementNearAnAnchorStaysOnItsScreen) {
  // Two screens side by side; the second has a 30 px panel at its top.
  const std::vector<PixelRect> screens = {{0, 0, 1440, 900}, {1440, 0, 1920, 1080}};
  // The first screen loses 40 px at its bottom, so its usable area ends at 860. The second starts
  // at y 30 and ends at 1080.
  const std::vector<PixelRect> available = {{0, 0, 1440, 860}, {1440, 30, 1920, 1050}};
  struct Row {
    int ax, ay, x, y;
    const char* what;
  };
  // The overlay is 232 by 52, so centring takes 116 off the anchor's x. For (700, 830) the top
  // would be 838 and the bottom 890, past 860, so it moves up to 800. For (3350, 40) x would be
  // 3234 and is held to 3120, while y 48 already clears the panel.
  const Row rows[] = {
      {700, 400, 700 - 116, 408, "well inside: centred under the anchor, 8 below"},
      {700, 830, 700 - 116, 860 - 52 - 8, "30 above the bottom: lifted to 8 above it"},
      {50, 400, 8, 408, "50 from the left: 8 from the edge"},
      {3350, 40, 3360 - 232 - 8, 48, "second screen's right edge"},
      {5000, 5000, 1440 - 232 - 8, 860 - 52 - 8, "off every screen: the first one clamps"},
  };
  for (const Row& r : rows) {
    const auto [x, y] = G::nearAnchor(r.ax, r.ay, screens, available);
    EXPECT_EQ(x, r.x) << r.what;
    EXPECT_EQ(y, r.y) << r.what;
  }
  // With no screens there is nothing to clamp to, so x may be negative: -106 here.
  EXPECT_EQ(G::nearAnchor(10, 10, {}, {}), std::make_pair(10 - 116, 18));
}

TEST(DictationPill, CornersSitTwentyFromTheEdges) {
  const PixelRect a{0, 30, 1440, 870};
  // The area starts at y 30 and is 870 high, so its bottom is 900 and the overlay's top is 900 -
  // 20 - 52 = 828.
  EXPECT_EQ(G::corner(OverlayPosition::bottomLeft, a), std::make_pair(20, 900 - 20 - 52));
  EXPECT_EQ(G::corner(OverlayPosition::bottomRight, a), std::make_pair(1440 - 232 - 20, 900 - 20 - 52));
  // Near the cursor is not a corner, so the answer is empty and the caller has to place the
  // overlay by an anchor.
  EXPECT_EQ(G::corner(OverlayPosition::nearCursor, a), std::nullopt);
}

}  // namespace
}  // namespace murla::dictation
