#pragma once
// Reading whole files.

#include <optional>
#include <string>

namespace murla::files {

// Reads the whole file into `out` (close-on-exec, retrying interrupted
// reads). Returns 0, or the errno value of the failure (ENOENT: missing).
int readAll(const std::string& path, std::string& out);

// The file's bytes, or nothing when it cannot be read.
std::optional<std::string> read(const std::string& path);

}  // namespace murla::files
