#pragma once
// What the command line tells a person: the usage and version texts, which
// leading arguments are options at all, and why a tts:// link cannot be
// opened. Mode selection (launch_mode.h) asks these before it hands anything
// to a running service or takes an argument for a file name.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace murla::app {

// The text of `murla --help`, ending in a line feed.
std::string usageText();

// The text of `murla --version`: "murla <version>" and a line feed.
std::string versionText();

// An argument as a message on standard error shows it: quoted and escaped
// by text::quotedForTerminal(), its first kShownArgumentCharacters
// characters only, so that a crafted argument can neither flood the
// terminal nor reorder or recolour what it prints.
inline constexpr std::size_t kShownArgumentCharacters = 120;
std::string quotedArgument(std::string_view arg);

// Whether `arg` is one of the options this program reads in some mode.
bool isKnownOption(std::string_view arg);

// The line for a leading argument that looks like an option and is none:
// it names the argument and the way to a file whose name starts with "-".
std::string unknownOptionMessage(std::string_view arg);

// Why `url` (a tts:// argument) cannot be opened, as one line for standard
// error; nothing when it names a session that could be attached.
std::optional<std::string> linkProblem(std::string_view url);

// The note for a --volume value outside 0-100 and the value it became;
// nothing when the value was within range.
std::optional<std::string> volumeClampNote(std::int64_t requested);

}  // namespace murla::app
