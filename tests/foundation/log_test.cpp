#include "foundation/Log.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "foundation/LogOutput.h"

using Log::Level;

// An output takes its level and the more severe ones; nothing is composed for the others.
TEST(Log, OutputTakesItsLevelAndAbove) {
    std::vector<std::pair<Level, std::string>> got;
    Log::SetOutput([&](Level level, std::string_view line) { got.emplace_back(level, line); },
                   Level::Warning);
    EXPECT_TRUE(Log::Enabled(Level::Error));
    EXPECT_TRUE(Log::Enabled(Level::Warning));
    EXPECT_FALSE(Log::Enabled(Level::Notice));
    bool composed = false;
    Log::With(Level::Debug, "T::", [&] {
        composed = true;
        return std::string("costly");
    });
    Log::Error("T::", "disk %s", "full");
    Log::Warning("T::", "peer %d refused", 7);
    Log::Info("T::", "ordinary");
    Log::Print(Level::Warning, "T::", "%s", nullptr);  // a fault of the format is told as well
    Log::SetOutput({}, Level::Debug);
    EXPECT_FALSE(Log::Enabled(Level::Error));
    EXPECT_FALSE(composed);
    const std::vector<std::pair<Level, std::string>> want = {
        {Level::Error, "T::disk full"},
        {Level::Warning, "T::peer 7 refused"},
        {Level::Warning, "T::"},
        {Level::Warning, "StringUtil::Format: null text in [%s]"},
    };
    EXPECT_EQ(got, want);
}

TEST(LogOutput, ConsoleLevelByPlace) {
    struct Case {
        bool journal, verbose;
        Level level;
    } cases[] = {
        {false, false, Level::Warning},  // a terminal: what went wrong
        {true, false, Level::Notice},    // the journal: changes of state too
        {false, true, Level::Debug},
        {true, true, Level::Debug},
    };
    for (const auto& c : cases) {
        Log::Options options;
        options.journal = c.journal;
        options.verbose = c.verbose;
        EXPECT_EQ(Log::ConsoleLevel(options), c.level) << c.journal << c.verbose;
    }
}

// The log file takes every level, masked, one line each with the level's mark; a file that
// cannot be opened installs nothing.
TEST(LogOutput, FileTakesEveryLevel) {
    char tmpl[] = "/tmp/qm-log-XXXXXX";
    const std::filesystem::path dir = mkdtemp(tmpl);
    Log::Options options;
    options.file = (dir / "node.log").string();
    {
        Log::Outputs outputs;
        std::string error;
        ASSERT_TRUE(outputs.Open(options, error)) << error;
        // Out of a terminal's view, but the file has them.
        Log::Debug("T::", "entry\n");
        Log::Info("T::", R"({"password":"hunter2"})");
        Log::Notice("T::", "signed in");
    }
    EXPECT_FALSE(Log::Enabled(Level::Error)) << "the outputs leave with their owner";
    std::ifstream in(options.file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line.substr(line.find(' ', 11) + 1));
    EXPECT_EQ(lines, (std::vector<std::string>{"D T::entry", R"(I T::{"password":"***"})",
                                               "N T::signed in"}));

    Log::Outputs refused;
    std::string error;
    options.file = (dir / "no-such-folder" / "node.log").string();
    EXPECT_FALSE(refused.Open(options, error));
    EXPECT_NE(error.find("no-such-folder"), std::string::npos);
    EXPECT_FALSE(Log::Enabled(Level::Error));
    std::filesystem::remove_all(dir);
}

// A burst is shown whole, then the steady rate; the first line shown after a gap says how many
// were left out.
TEST(LogOutput, ConsoleShowsABurstThenItsRate) {
    Log::ConsoleBudget budget;
    uint64_t held = 0;
    int shown = 0;
    for (int i = 0; i < Log::ConsoleBudget::kBurst + 30; ++i) shown += budget.Take(0, held);
    EXPECT_EQ(shown, Log::ConsoleBudget::kBurst);
    EXPECT_EQ(held, 0u);
    struct Step {
        int64_t atMs;
        bool shown;
        uint64_t held;  // when shown
    } steps[] = {
        {10, false, 0},  // half a line earned: still held
        {20, true, 31},  // one line earned: shown, after the 31 held
        {20, false, 0},
        {1000, true, 1},
    };
    for (const auto& s : steps) {
        held = 99;
        EXPECT_EQ(budget.Take(s.atMs, held), s.shown) << s.atMs;
        if (s.shown) {
            EXPECT_EQ(held, s.held) << s.atMs;
        }
    }
    // A second earns its rate, no more than the burst after a long quiet.
    shown = 0;
    for (int i = 0; i < 1000; ++i) shown += budget.Take(1000000, held);
    EXPECT_EQ(shown, Log::ConsoleBudget::kBurst);
}
