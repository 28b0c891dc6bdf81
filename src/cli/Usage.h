// The command line's one description. --help prints it as text; the build renders the same
// tables as the manual page quillmere-node(1) and the bash completion, so the three cannot
// drift apart. The parser in main.cpp accepts what they list (the package tests try each).
#pragma once

#include <string>

namespace Usage {

// The text of --help, lines of at most 79 columns.
std::string HelpText();

// The manual page quillmere-node(1) in man(7) macros, for the given package version.
std::string ManPage(const std::string& version);

// A bash completion script for quillmere-node.
std::string BashCompletion();

}  // namespace Usage
