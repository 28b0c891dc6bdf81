// The core's error record. A core call reports bool (or an enum class where the caller must
// choose between outcomes) and, through an optional Error* (nullptr when the caller only wants
// the bool), what failed: the operation, the path or peer it was done on, the errno where the
// system gave one, and a text for the caller's log line.
#pragma once

#include <string>

struct Error {
    std::string what;     // the operation: "write", "rename", "create folder"
    std::string subject;  // the path or peer it was done on
    int code = 0;         // errno; 0 where the failure has no system error
    std::string detail;   // the reason where there is no errno, or what adds to it

    // "write [/x/host.json]: Permission denied"
    std::string message() const;
};

// Fills *error when error is not null. Returns false, so a failing path can return it.
bool SetError(Error* error, std::string what, std::string subject, int code,
              std::string detail = {});
// The same with the calling thread's errno.
bool SetErrno(Error* error, std::string what, std::string subject);
