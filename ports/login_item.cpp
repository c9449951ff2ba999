#include "ports/login_item.h"

#include "core/files.h"
#include "core/text.h"
#include "platform/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace murla::ports {

namespace {

constexpr std::string_view kPlaceholder = "@MURLA_EXEC@";
// What makes an Exec argument need quotes.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";

// One Exec argument: quoted when it holds a reserved character, with a
// backslash before each double quote, backquote, dollar and backslash inside
// the quotes (all four are reserved, so they only ever stand there); "%"
// doubled so it is no field code; then every backslash doubled again, as any
// value of a desktop entry reads a doubled backslash as one.
std::string execArgument(std::string_view arg) {
  const bool quote = arg.find_first_of(kReserved) != std::string_view::npos;
  std::string out;
  if (quote) out += '"';
  for (char c : arg) {
    if (c == '%') {
      out += "%%";
    } else if (c == '"' || c == '`' || c == '$') {
      out += "\\\\";
      out += c;
    } else if (c == '\\') {
      out += "\\\\\\\\";
    } else {
      out += c;
    }
  }
  if (quote) out += '"';
  return out;
}

}  // namespace

std::optional<std::string> LoginItem::entryPath() {
  auto config = platform::xdgConfigHome();
  if (!config) return std::nullopt;
  return *config + "/autostart/murla.desktop";
}

Result<std::string> LoginItem::renderEntry(std::string_view program) {
  if (program.empty() || program.front() != '/')
    return Status::failure(EINVAL, "autostart entry: the program path must be absolute: " + std::string(program));
  if (text::hasAsciiControl(program))
    return Status::failure(EINVAL, "autostart entry: the program path holds a control character");
  std::string entry(entryTemplate());
  const auto at = entry.find(kPlaceholder);
  if (at == std::string::npos)
    return Status::failure(EINVAL, "autostart entry: the template has no " + std::string(kPlaceholder));
  entry.replace(at, kPlaceholder.size(), execArgument(program));
  return entry;
}

Status LoginItem::writeEntry(const std::string& path, std::string_view program) {
  auto entry = renderEntry(program);
  if (!entry) return entry.status();
  if (Status made = files::makeParentFolders(path); !made) return made;
  // A desktop entry like those the desktop itself writes: anyone may read it,
  // only this user may change it.
  return files::writeAtomically(path, *entry, {0644, files::Sync::File});
}

bool LoginItem::isEnabled() {
  auto path = entryPath();
  struct stat st {};
  return path && ::stat(path->c_str(), &st) == 0;
}

Status LoginItem::setEnabled(bool enabled, std::optional<std::string> program) {
  auto path = entryPath();
  if (!path) return Status::failure(ENOENT, "autostart entry: no configuration folder");
  if (!enabled) {
    if (::unlink(path->c_str()) != 0 && errno != ENOENT) return Status::fromErrno(errno, "remove", *path);
    return {};
  }
  if (isEnabled()) return {};
  return writeEntry(*path, program ? *program : platform::executablePath());
}

}  // namespace murla::ports
