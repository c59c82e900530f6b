/*
 * Passes the arguments, without the program name, to RunInksim and returns its result.
 */
#include <string>
#include <vector>

#include "Cli.h"

int main(int argc, char** argv) {
    return inksim::RunInksim(std::vector<std::string>(argv + 1, argv + argc));
}
