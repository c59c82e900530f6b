/*
 * Hands the arguments after the program name, the standard streams and whether standard error is a
 * terminal to RunInkpkg, whose result is the exit status.
 */
#include <unistd.h>

#include <iostream>

#include "tools/inkpkg/Cli.h"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    return inkpkg::RunInkpkg(args, std::cout, std::cerr, isatty(STDERR_FILENO) == 1, &std::cin);
}
