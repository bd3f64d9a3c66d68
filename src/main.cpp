/*
 * Hands the process arguments to RunCommandLine and exits with its result.
 */
#include "cli/commands.h"

int main(int argc, char** argv) { return liftpass::RunCommandLine(argc, argv); }
