/*
 * Passes the arguments after the program name to RunInksim and exits with its result.
 */
#include <string>
#include <vector>

#include "tools/inksim/Cli.h"

int main(int argc, char** argv) {
    return inksim::RunInksim(std::vector<std::string>(argv + 1, argv + argc));
}
