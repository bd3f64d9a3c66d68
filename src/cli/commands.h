// The command front end: the command word and the four commands.
#pragma once

namespace liftpass::cli {

// The program: reads the command word in argv[1] and runs start, updatedb,
// democonfig or version; anything else prints the usage text. Returns the exit
// status when the command ends normally; fatal paths end the process themselves.
int RunCommandLine(int argc, char** argv);

}  // namespace liftpass::cli
