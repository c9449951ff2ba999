#pragma once

namespace murla::app {

// The program: the self-test chain first, then the normal start.
int runMain(int argc, char** argv);

}  // namespace murla::app
