#pragma once
// Start at login: the XDG autostart entry $XDG_CONFIG_HOME/autostart/
// murla.desktop. Its one source is the template packaging/murla-autostart.
// desktop, built into the program: the install renders it for the installed
// program, and the menu and the settings switch it through setEnabled().
// Exec= holds the program's absolute path and nothing else: no shell, no
// arguments.

#include "core/status.h"

#include <optional>
#include <string>
#include <string_view>

namespace murla::ports {

struct LoginItem {
  // The template as built in; "@MURLA_EXEC@" stands for the program.
  static std::string_view entryTemplate();
  // $XDG_CONFIG_HOME/autostart/murla.desktop; nothing without a
  // configuration folder.
  static std::optional<std::string> entryPath();

  // The entry that starts `program`: its path quoted as desktop entries
  // require where it holds a space or another reserved character. Refuses a
  // path that is not absolute or holds a control character.
  static Result<std::string> renderEntry(std::string_view program);
  // Writes that entry at `path` (replaced as a whole), making its folder.
  static Status writeEntry(const std::string& path, std::string_view program);

  // Whether the entry is there.
  static bool isEnabled();
  // Puts the entry for `program` (by default the running program) in place,
  // or removes it. An entry already there is kept as it is: the user may
  // have edited it.
  static Status setEnabled(bool enabled, std::optional<std::string> program = std::nullopt);
};

}  // namespace murla::ports
