/*
 * Turns on verbose rtc logging for the whole test run when RTC_DEBUG is set.
 */
#include <gtest/gtest.h>

#include "rtc/rtc.hpp"
struct Env : ::testing::Environment {
    void SetUp() override {
        if (getenv("RTC_DEBUG")) rtc::InitLogger(rtc::LogLevel::Verbose);
    }
};
static auto* env = ::testing::AddGlobalTestEnvironment(new Env);
