#pragma once
// The program's own loadable modules: pieces whose libraries a start need
// not load (the sound server's client, the secret store's), kept in
// lib/murla beside the installed program's bin folder, or in the build's
// modules folder. Each offers one C entry point that returns its table of
// calls.

#include <string>
#include <string_view>

namespace murla::platform {

struct LoadedModule {
  const void* calls = nullptr;  // what the entry point returned; null when nothing was loaded
  std::string why;              // when nothing was loaded
};

// Loads `fileName` from the first folder that holds it and calls `entry`.
// Never unloaded.
LoadedModule loadModule(std::string_view fileName, const char* entry);

}  // namespace murla::platform
