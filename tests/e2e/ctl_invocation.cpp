// Prints the runnable form of `tts on --source <agent>` that the settings'
// Agents pane copies: the companion tool as this machine resolves it (node
// and its script, each quoted for the shell), then the subcommand.
//   murla-ctl-invocation <agent>     exit 1 when no node or script is found
#include "core/ctl_locator.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: murla-ctl-invocation <agent>\n");
    return 2;
  }
  const auto resolved = murla::CtlInvocation::resolve();
  if (!resolved) {
    std::fprintf(stderr, "murla-ctl-invocation: no node or companion script found\n");
    return 1;
  }
  std::printf("%s on --source %s\n", resolved->shellCommand().c_str(), argv[1]);
  return 0;
}
