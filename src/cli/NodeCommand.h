// quillmere-node status | dnd on|off | stop | log: commands to the node that runs in this
// session, over its D-Bus interface (NodeInterface), with human output.
#pragma once

#include <string>
#include <vector>

namespace NodeCommand {

// Exit codes of the commands (--help and the manual page list them).
enum ExitCode {
    kOk = 0,
    kFailed = 1,   // the node answered with an error; its text is printed
    kUsage = 64,   // bad arguments
    kNoNode = 69,  // no node (with the interface) runs on the session bus, or there is no bus
    kNotNow = 75,  // the node is stopped or not online, or the gateway did not answer in time
};

// Whether word names one of the commands.
bool IsCommand(const std::string& word);

// args: the command and its words ("dnd", "on"). out and err receive the lines to print.
// Returns the exit code.
int Run(const std::vector<std::string>& args, std::string& out, std::string& err);

}  // namespace NodeCommand
