// What the board does when the power comes back: `power-model lose FOLDER`
// puts back every write that no flush made durable and prints how many.
#include <cstdio>
#include <cstring>

#include "fault/PowerModel.h"

int main(int argc, char** argv) {
    if (argc != 3 || std::strcmp(argv[1], "lose") != 0) {
        std::fprintf(stderr, "usage: power-model lose FOLDER\n");
        return 2;
    }
    inkflash::fault::power::Model model(argv[2]);
    std::printf("%lld\n", static_cast<long long>(model.LoseCache()));
    return 0;
}
