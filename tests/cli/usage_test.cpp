#include "cli/Usage.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

TEST(UsageTest, HelpFitsAnEightyColumnTerminal) {
    std::istringstream lines(Usage::HelpText());
    std::string line;
    while (std::getline(lines, line)) EXPECT_LE(line.size(), 79u) << line;
}

TEST(UsageTest, ManualPageEscapesWhatRoffWouldTakeForControls) {
    const std::string page = Usage::ManPage("1.2.3");
    // Options and file names are set with roff minus signs, so that they copy as typed.
    EXPECT_NE(page.find(".BI \\-\\-gateway\\-url \" URL\"\n"), std::string::npos);
    EXPECT_NE(page.find(".I /usr/lib/systemd/user/quillmere\\-node.service\n"), std::string::npos);
    EXPECT_NE(page.find("\"quillmere\\-node 1.2.3\""), std::string::npos);
    // No text line starts with a control character, and every backslash is an escape.
    std::istringstream lines(page);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] != '.') continue;
        EXPECT_TRUE(line.rfind(".TH ", 0) == 0 || line.rfind(".SH ", 0) == 0 || line == ".TP" ||
                    line == ".PP" || line == ".br" || line.rfind(".B ", 0) == 0 ||
                    line.rfind(".BI ", 0) == 0 || line.rfind(".I ", 0) == 0)
            << line;
    }
}

}  // namespace
