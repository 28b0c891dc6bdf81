// Build tool: writes the manual page or the bash completion of quillmere-node, rendered from the
// same description as its --help text.
#include <cstdio>
#include <fstream>
#include <string>

#include "cli/Usage.h"

int main(int argc, char** argv) {
    const std::string what = argc > 1 ? argv[1] : "";
    std::string text;
    if (what == "man" && argc == 4) {
        text = Usage::ManPage(argv[3]);
    } else if (what == "bash" && argc == 3) {
        text = Usage::BashCompletion();
    } else {
        std::fputs("usage: quillmere-node-docs man OUT VERSION | bash OUT\n", stderr);
        return 64;
    }
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) {
        std::fprintf(stderr, "quillmere-node-docs: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
