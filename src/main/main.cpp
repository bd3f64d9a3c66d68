// The process entry: hands the command line to the command front end.
#include "cli/commands.h"

int main(int argc, char** argv) { return liftpass::cli::RunCommandLine(argc, argv); }
