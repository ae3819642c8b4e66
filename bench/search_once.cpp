// The folder search as a process of its own, start-up included, the way
// `find` is measured: search_once QUERY ROOT... prints how many folders match.
#include <cstdio>
#include <string>
#include <vector>

#include "library.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: search_once QUERY ROOT...\n");
        return 2;
    }
    const std::vector<std::string> roots(argv + 2, argv + argc);
    std::printf("%zu\n", library::find_folders(roots, argv[1]).size());
    return 0;
}
