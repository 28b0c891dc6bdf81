// Names for the cases of parameterised tests, so that a test's name says its case
// ("Offers/OfferTest.AnswerMatchesTheOffer/ChromiumAudioVideoCrlf"). Give each case struct a
// PrintTo beside it as well, for ctest's listing and failure messages: without one, gtest prints a
// case as its raw bytes.
#pragma once

#include <string>

namespace qmtest {

// text as a test name: gtest takes letters, digits and '_' only, so anything else becomes '_'.
inline std::string TestName(std::string text) {
    for (char& c : text) {
        const bool plain =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!plain) c = '_';
    }
    return text;
}

// The name generator of INSTANTIATE_TEST_SUITE_P for cases with a name field. gtest refuses a
// suite whose cases share a name, so the names must differ.
struct CaseName {
    template <typename Info>
    std::string operator()(const Info& info) const {
        return TestName(info.param.name);
    }
};

}  // namespace qmtest
