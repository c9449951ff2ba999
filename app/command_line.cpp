/*
 * Words what the command line shows and decides which arguments count as options. Nothing here
 * prints or exits: the functions return their text, and linkProblem() and volumeClampNote() return
 * nothing when there is nothing to say. Arguments enter a message through quotedArgument(); the
 * one exception is the file hint in unknownOptionMessage(), which repeats an argument raw once it
 * is known to show unchanged.
 */
#include "app/command_line.h"

#include "app/coordinator/session_rules.h"
#include "core/text.h"
#include "search/desktop_search.h"

#include <array>

namespace murla::app {

std::string quotedArgument(std::string_view arg) { return text::quotedForTerminal(arg, kShownArgumentCharacters); }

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
         "Exit status: 0 done or handed over, 1 not done (the file could not be\n"
         "played, the link names no session, the running service did not\n"
         "answer), 2 a usage error.\n";
}

std::string versionText() { return std::string("murla ") + MURLA_VERSION + "\n"; }

bool isKnownOption(std::string_view arg) {
  // Keep the size equal to the number of entries: a larger one would leave empty strings at the
  // end, and an empty argument would then pass as an option.
  static constexpr std::array<std::string_view, 15> kOptions = {
      "--help",  "-h",        "--version", "--service", "--captions-serve", "--socket",        "--volume",   "--title",
      "--artist", "--snippet", "--captions", "--captions-sock",  "--settings",     "--quit",
      "--speak-selection",
  };
  // The whole argument has to match, so "--volume" is known and "--volume=50" is not.
  for (std::string_view option : kOptions)
    if (arg == option) return true;
  return false;
}

std::string unknownOptionMessage(std::string_view arg) {
  // The way to a file of that name is spelled out only where the argument
  // shows as it is: whole and with nothing escaped.
  const bool asItIs = text::showsUnchanged(arg, kShownArgumentCharacters);
  // For "--foo" the hint ends in "./--foo"; an argument that would be shortened or escaped gets
  // "./NAME", since a changed name would lead to no file.
  return "murla: unknown option " + quotedArgument(arg) +
         " (see murla --help; a file whose name starts with '-' is given as ./" +
         (asItIs ? std::string(arg) : std::string("NAME")) + ")";
}

std::optional<std::string> linkProblem(std::string_view url) {
  const std::string prefix = "murla: cannot open " + quotedArgument(url) + ": ";
  // Two checks in order: the form of the link first, then the id in it. A link can parse and still
  // carry an id that fails the second check, and that message quotes the id by itself.
  const auto parsed = search::DesktopSearchIndexer::parseURL(url);
  if (!parsed)
    return prefix + "a Murla link is tts://session/<session id> or tts://session/<session id>/message/<message id>";
  if (!SessionRules::isSafeSessionId(parsed->sessionId))
    return prefix + quotedArgument(parsed->sessionId) + " is not a session id";
  return std::nullopt;
}

std::optional<std::string> volumeClampNote(std::int64_t requested) {
  // Only words the note; the value is not changed here. 0 and 100 are within range and give none,
  // while 130 gives "is above 100; playing at 100".
  if (requested > 100) return "murla: --volume " + std::to_string(requested) + " is above 100; playing at 100";
  if (requested < 0) return "murla: --volume " + std::to_string(requested) + " is below 0; playing at 0";
  return std::nullopt;
}

}  // namespace murla::app
