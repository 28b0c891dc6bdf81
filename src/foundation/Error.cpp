#include "foundation/Error.h"

#include <cerrno>
#include <cstring>

std::string Error::message() const {
    std::string text = what.empty() ? std::string("failed") : what;
    if (!subject.empty()) text += " [" + subject + "]";
    if (code != 0) {
        char buf[128];
        // The GNU form: it returns the text, which need not be in buf.
        text += std::string(": ") + strerror_r(code, buf, sizeof buf);
    }
    if (!detail.empty()) text += ": " + detail;
    return text;
}

bool SetError(Error* error, std::string what, std::string subject, int code, std::string detail) {
    if (error != nullptr) {
        error->what = std::move(what);
        error->subject = std::move(subject);
        error->code = code;
        error->detail = std::move(detail);
    }
    return false;
}

bool SetErrno(Error* error, std::string what, std::string subject) {
    const int code = errno;
    return SetError(error, std::move(what), std::move(subject), code);
}
