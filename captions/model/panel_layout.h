#pragma once
// The caption panel's geometry as a pure function of its size and the
// measured sizes of its texts: the transport row (previous, play/pause,
// next, live pill with its "+N new" badge, chunk counter, progress bar,
// speed badge), the caption area with the spectrum backdrop along its
// bottom, and the keyboard hint. Coordinates are top-left based, in the
// panel's own pixels. Also the panel's fixed look: sizes, greys, fonts.

#include "captions/model/caption_rect.h"

#include <optional>
#include <string>

namespace murla {

struct TextSize {
  double width = 0;
  double height = 0;
};

// The panel's texts as measured in their fonts.
struct PanelTexts {
  std::optional<TextSize> pillLabel;  // absent: no pill (idle)
  std::optional<TextSize> badge;      // absent: no "+N new" badge
  TextSize counter;                   // may be empty text (width 0)
  TextSize speed;
  TextSize hint;
  double captionLine = 0;             // one line of the karaoke text
};

struct PanelLayout {
  CaptionRect prev;
  CaptionRect playPause;
  CaptionRect next;
  std::optional<CaptionRect> pill;      // the rounded pill behind its label
  std::optional<CaptionRect> badge;     // the badge text
  std::optional<CaptionRect> pillArea;  // pill and badge together: the pressable area in history
  CaptionRect counter;                  // the counter's slot (at least 36 wide)
  CaptionRect progressBar;
  CaptionRect speedBadge;
  CaptionRect captionArea;              // the caption body's frame
  // Where the lines of the karaoke text go: the caption area above the
  // backdrop, or as much more of it as one line needs.
  CaptionRect textArea;
  CaptionRect spectrum;                 // the backdrop, along the bottom of the caption area
  CaptionRect hint;
  CaptionRect closeButton;
};

struct CaptionPanelStyle {
  // Stack and rows.
  static constexpr double marginX = 20;
  static constexpr double marginTop = 14;
  static constexpr double marginBottom = 16;
  static constexpr double rowSpacing = 14;
  static constexpr double transportHeight = 28;
  static constexpr double itemSpacing = 10;
  static constexpr double minCaptionHeight = 84;
  // Transport parts.
  static constexpr double buttonDiameter = 28;
  static constexpr double playDiameter = 30;
  static constexpr double pillLeadingGap = 4;
  static constexpr double pillBadgeGap = 6;
  static constexpr double pillPadX = 8;
  static constexpr double pillPadY = 3;
  static constexpr double badgeCornerRadius = 6;
  static constexpr double counterMinWidth = 36;
  static constexpr double barHeight = 6;
  static constexpr double speedPadX = 9;
  static constexpr double speedPadY = 4;
  static constexpr double closeDiameter = 12;
  static constexpr double closeInset = 6;  // from the right edge
  static constexpr double closeTop = 4;
  static constexpr double playShadowRadius = 8;
  static constexpr double playShadowOpacity = 0.35;
  static constexpr double playSymbolNudge = 1;  // the play symbol sits 1 right of centre
  // Fonts (pixel sizes).
  static constexpr double buttonSymbolSize = 11;
  static constexpr double playSymbolSize = 12;
  static constexpr double pillFontSize = 11;
  static constexpr double badgeFontSize = 10;
  static constexpr double counterFontSize = 12;
  static constexpr double speedFontSize = 11;
  static constexpr double hintFontSize = 11;
  // Greys (sRGB levels) and the badge colour.
  static constexpr double buttonFill = 0.16;
  static constexpr double buttonSymbol = 0.88;
  static constexpr double pillText = 0.92;
  static constexpr double pillFill = 0.16;
  static constexpr double pillStrokeWhite = 0.08;
  static constexpr double counterGrey = 0.62;
  static constexpr double trackGrey = 0.16;
  static constexpr double speedGrey = 0.88;
  static constexpr double speedFill = 0.16;
  static constexpr double speedStrokeWhite = 0.06;
  static constexpr double placeholderGrey = 0.45;
  static constexpr double hintGrey = 0.4;
  static constexpr double badgeRed = 1.0, badgeGreen = 0.62, badgeBlue = 0.2;
  // The system orange of the play button's shadow.
  static constexpr double shadowRed = 1.0, shadowGreen = 0.584, shadowBlue = 0.0;
  // Caption body.
  static constexpr double spinnerSize = 16;
  static constexpr double spinnerScale = 0.8;
  static constexpr double placeholderGap = 10;

  static constexpr const char* keyboardHint = "Space: play \u00b7 J/L: scrub \u00b7 [ ]: chunk";
  static constexpr const char* jumpToLiveHelp = "Jump back to live";

  // "1 / 3": the larger of index and 1, then the total; empty without a total.
  static std::string counterText(long long index, long long total);
  // "1.00x"
  static std::string speedText(double speed);
};

PanelLayout layoutPanel(double width, double height, const PanelTexts& texts);

// The placeholder row at the top of the caption body: the spinner's square
// (when shown) and where the text's line starts.
struct PlaceholderLayout {
  std::optional<CaptionRect> spinner;
  CaptionRect text;
};
PlaceholderLayout layoutPlaceholder(const CaptionRect& body, bool spinner, TextSize text);

}  // namespace murla
