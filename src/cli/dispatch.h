// The process entry point: takes the command word, runs the command, prints
// the usage text, the version line and the final error, and gives the exit
// code.
#pragma once

namespace corvane::cli {

int Main(int argc, char** argv);

}  // namespace corvane::cli
