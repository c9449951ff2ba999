// murla-autostart-entry PROGRAM OUTPUT
// Writes the autostart entry that starts PROGRAM to OUTPUT. The install runs
// it, so the installed entry comes from the same template and the same
// function as the one the program writes for itself.
#include "ports/login_item.h"

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: murla-autostart-entry PROGRAM OUTPUT\n");
    return 2;
  }
  const murla::Status written = murla::ports::LoginItem::writeEntry(argv[2], argv[1]);
  if (!written) {
    std::fprintf(stderr, "murla-autostart-entry: %s\n", written.message().c_str());
    return 1;
  }
  return 0;
}
