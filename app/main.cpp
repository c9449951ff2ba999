#include "app/entry.h"

int main(int argc, char** argv) { return murla::app::runMain(argc, argv); }
