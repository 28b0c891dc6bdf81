// Signs a home server in where no desktop client runs: the sign-in record the node starts from,
// and a host registry that names this node and the folder where new collections go.
#pragma once

#include <string>

class ServerSignIn {
public:
    struct Request {
        std::string appDir;  // the application folder, ending in "/"
        std::string ccode;   // the account's country calling code, digits
        std::string mobile;  // the account's mobile number, digits
        std::string name;    // the node's name; "" keeps a listed node's, else the host name
        std::string
            collectionsDir;  // absolute; "" keeps the registry's, else defaultCollectionsDir
        std::string defaultCollectionsDir;
    };

    // "" when the value may be used, else why not. Country code and number become the account's
    // folder name and gateway fields, so digits only.
    static std::string CcodeProblem(const std::string& ccode);
    static std::string MobileProblem(const std::string& mobile);
    static std::string NameProblem(const std::string& name);

    // Writes what is missing; true when the computer is signed in for the account. A record of
    // another account, or a file it cannot read, is left as it is (false). report: what was done,
    // or why not, one line each.
    static bool Run(const Request& request, std::string& report);
};
