// Configure-time check of a trusted keys file with the updater's own key
// parser: prints the key lines that the build compiles in, one per line, or
// names the first line that is no minisign public key and fails.
#include <fstream>
#include <iostream>
#include <string>

#include "package/Signature.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: check-key-lines KEYS_FILE\n";
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::cerr << argv[1] << ": cannot be read\n";
        return 1;
    }
    std::string line;
    int number = 0;
    int keys = 0;
    while (std::getline(in, line)) {
        ++number;
        const size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos) continue;
        line = line.substr(first, line.find_last_not_of(" \t\r") + 1 - first);
        if (line.rfind("untrusted comment: ", 0) == 0) continue;
        inkflash::PublicKey key;
        std::string why;
        if (!inkflash::ParsePublicKey(line, key, why)) {
            std::cerr << argv[1] << ":" << number << ": \"" << line << "\": " << why << "\n";
            return 1;
        }
        std::cout << line << "\n";
        ++keys;
    }
    if (keys == 0) {
        std::cerr << argv[1] << " holds no minisign public key\n";
        return 1;
    }
    return 0;
}
