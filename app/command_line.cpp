#include "app/command_line.h"

#include "app/coordinator/session_rules.h"
#include "search/desktop_search.h"

#include <array>

namespace murla::app {

namespace {

// Characters that act on a terminal line instead of showing: the controls
// (C0, DEL, C1), line and paragraph separators, the bidirectional marks,
// embeddings, overrides and isolates, and the invisible joiners and marks
// that could hide a difference between two arguments.
bool actsOnTheLine(char32_t c) {
  return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x061c || c == 0x180e || (c >= 0x200b && c <= 0x200f) ||
         (c >= 0x2028 && c <= 0x202e) || (c >= 0x2060 && c <= 0x206f) || c == 0xfeff || (c >= 0xfff9 && c <= 0xfffb) ||
         (c >= 0xe0000 && c <= 0xe007f);
}

// One character of `s` from `at`: its code point and length in bytes; a
// byte that starts no valid UTF-8 sequence is returned alone as length 1
// with `valid` false.
struct Decoded {
  char32_t c;
  std::size_t length;
  bool valid;
};
Decoded decodeAt(std::string_view s, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return {lead, 1, true};
  std::size_t length = 0;
  char32_t c = 0;
  char32_t least = 0;
  if ((lead & 0xe0) == 0xc0) length = 2, c = lead & 0x1f, least = 0x80;
  else if ((lead & 0xf0) == 0xe0) length = 3, c = lead & 0x0f, least = 0x800;
  else if ((lead & 0xf8) == 0xf0) length = 4, c = lead & 0x07, least = 0x10000;
  else return {lead, 1, false};
  if (at + length > s.size()) return {lead, 1, false};
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xc0) != 0x80) return {lead, 1, false};
    c = (c << 6) | (byte(at + i) & 0x3f);
  }
  if (c < least || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return {lead, 1, false};
  return {c, length, true};
}

std::string hex(unsigned value, int digits) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out(static_cast<std::size_t>(digits), '0');
  for (int i = digits - 1; i >= 0; --i, value >>= 4) out[static_cast<std::size_t>(i)] = kDigits[value & 0xf];
  return out;
}

}  // namespace

std::string quotedArgument(std::string_view arg) {
  std::string out = "'";
  std::size_t at = 0;
  for (std::size_t shown = 0; at < arg.size() && shown < kShownArgumentCharacters; ++shown) {
    const Decoded d = decodeAt(arg, at);
    if (!d.valid || d.c < 0x20 || d.c == 0x7f) {
      out += "\\x" + hex(static_cast<unsigned char>(arg[at]), 2);
    } else if (d.c == '\\') {
      out += "\\\\";
    } else if (actsOnTheLine(d.c)) {
      out += d.c > 0xffff ? "\\U" + hex(static_cast<unsigned>(d.c), 8) : "\\u" + hex(static_cast<unsigned>(d.c), 4);
    } else {
      out.append(arg.substr(at, d.length));
    }
    at += d.length;
  }
  if (at == arg.size()) return out + "'";
  return out + "\u2026' (" + std::to_string(arg.size()) + " bytes)";
}

std::string usageText() {
  return "Usage:\n"
         "  murla                    start the narration service; when one already runs,\n"
         "                           hand over to it and exit\n"
         "  murla tts://session/ID[/message/MID]\n"
         "                           narrate that session (handed to the running service,\n"
         "                           or opened by the service this launch becomes)\n"
         "  murla --settings         open the settings window (of the running service, or\n"
         "                           of the service this launch becomes)\n"
         "  murla --quit             end the running service\n"
         "  murla --speak-selection  read the selected text (or the clipboard) aloud in the\n"
         "                           running service: for a desktop shortcut\n"
         "  murla --service --socket PATH\n"
         "                           run the service with its control socket at PATH\n"
         "  murla --captions-serve --socket PATH\n"
         "                           run the legacy caption server on PATH\n"
         "  murla FILE.wav [--volume 0-100] [--title T] [--artist A] [--snippet S]\n"
         "                [--captions] [--captions-sock PATH]\n"
         "                           play one WAV file and exit\n"
         "  murla -h | --help | --version\n"
         "\n"
         "The service listens on ~/.claude/tts/service.sock and logs to\n"
         "$XDG_STATE_HOME/Murla/murla.ndjson (default ~/.local/state/Murla).\n"
         "Exit status: 0 done or handed over, 1 the file could not be played,\n"
         "2 a usage error.\n";
}

std::string versionText() { return std::string("murla ") + MURLA_VERSION + "\n"; }

bool isKnownOption(std::string_view arg) {
  static constexpr std::array<std::string_view, 15> kOptions = {
      "--help",  "-h",        "--version", "--service", "--captions-serve", "--socket",        "--volume",   "--title",
      "--artist", "--snippet", "--captions", "--captions-sock",  "--settings",     "--quit",
      "--speak-selection",
  };
  for (std::string_view option : kOptions)
    if (arg == option) return true;
  return false;
}

std::string unknownOptionMessage(std::string_view arg) {
  const std::string shown = quotedArgument(arg);
  // The way to a file of that name is spelled out only where the argument
  // was shown as it is.
  const bool whole = shown.size() == arg.size() + 2;
  return "murla: unknown option " + shown + " (see murla --help; a file whose name starts with '-' is given as ./" +
         (whole ? std::string(arg) : std::string("NAME")) + ")";
}

std::optional<std::string> linkProblem(std::string_view url) {
  const std::string prefix = "murla: cannot open " + quotedArgument(url) + ": ";
  const auto parsed = search::DesktopSearchIndexer::parseURL(url);
  if (!parsed)
    return prefix + "a Murla link is tts://session/<session id> or tts://session/<session id>/message/<message id>";
  if (!SessionRules::isSafeSessionId(parsed->sessionId))
    return prefix + quotedArgument(parsed->sessionId) + " is not a session id";
  return std::nullopt;
}

std::optional<std::string> volumeClampNote(std::int64_t requested) {
  if (requested > 100) return "murla: --volume " + std::to_string(requested) + " is above 100; playing at 100";
  if (requested < 0) return "murla: --volume " + std::to_string(requested) + " is below 0; playing at 0";
  return std::nullopt;
}

}  // namespace murla::app
