// sim_test.cpp - the seeded simulation (sim.h): a fixed set of seeds in every test run, any
// number of seeds in the long mode, and traces that once failed, as regression cases.
//
// The fixed set is seeds 1 to 256 (1 to 32 under the sanitizers), 300 steps each, split into
// four cases so that ctest runs them side by side. A failing seed is shrunk and printed as a
// sim::Trace (VEDIZ_SIM_NO_SHRINK=1 reports it as it failed, without shrinking).
//
// Long mode, for as many seeds as wanted (hours of them):
//   VEDIZ_SIM_SEEDS=100000 VEDIZ_SIM_FIRST=1000 build/bin/test_sim --gtest_filter=Sim.LongRun
// runs seeds 1000 to 100999; VEDIZ_SIM_STEPS sets the steps of a run (300 by default). Each
// failing seed is reported with its shrunk trace and the run goes on with the next one; paste a
// trace into SimRegression below to keep it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "sim/sim.h"
#include "support/sanitized.h"

namespace {

using vt::kSanitized;

constexpr size_t kSteps = 300;
constexpr uint32_t kFixedSeeds = kSanitized ? 32 : 256;
constexpr uint32_t kShards = 4;
constexpr size_t kShrinkReplays = kSanitized ? 40 : 400;  // a replay is slow under the sanitizers

// Runs one seed; on failure shrinks it and reports the short trace.
void RunSeed(uint32_t seed, size_t steps) {
    const sim::Trace trace = sim::Generate(seed, steps);
    const sim::Outcome o = sim::Replay(trace);
    if (o.ok) return;
    if (std::getenv("VEDIZ_SIM_NO_SHRINK")) {
        ADD_FAILURE() << "seed " << seed << ", step " << o.step << ": " << o.kind << ": " << o.what;
        return;
    }
    sim::Outcome shrunk;
    const sim::Trace small = sim::Shrink(trace, o, kShrinkReplays, &shrunk);
    ADD_FAILURE() << "seed " << seed << ", step " << o.step << ": " << o.kind << ": " << o.what
                  << "\nshrunk to " << small.steps.size() << " steps, failing at step "
                  << shrunk.step << ": " << shrunk.kind << ": " << shrunk.what << "\n"
                  << sim::Print(small);
}

// Replays a trace that once failed; it must run clean.
void ExpectClean(const sim::Trace& trace) {
    const sim::Outcome o = sim::Replay(trace);
    EXPECT_TRUE(o.ok) << "step " << o.step << ": " << o.kind << ": " << o.what;
}

uint32_t EnvNumber(const char* name, uint32_t otherwise) {
    const char* v = std::getenv(name);
    return v && *v ? static_cast<uint32_t>(std::strtoul(v, nullptr, 10)) : otherwise;
}

class SimSeeds : public ::testing::TestWithParam<uint32_t> {};

TEST_P(SimSeeds, FixedSet) {
    for (uint32_t seed = 1 + GetParam(); seed <= kFixedSeeds; seed += kShards) {
        SCOPED_TRACE(::testing::Message() << "seed " << seed);
        RunSeed(seed, kSteps);
    }
}

INSTANTIATE_TEST_SUITE_P(Shards, SimSeeds, ::testing::Range(0u, kShards));

TEST(Sim, LongRun) {
    const uint32_t seeds = EnvNumber("VEDIZ_SIM_SEEDS", 0);
    if (seeds == 0) GTEST_SKIP() << "set VEDIZ_SIM_SEEDS (and VEDIZ_SIM_FIRST) to run";
    const uint32_t first = EnvNumber("VEDIZ_SIM_FIRST", 1);
    const size_t steps = EnvNumber("VEDIZ_SIM_STEPS", kSteps);
    for (uint32_t seed = first; seed - first < seeds; ++seed) {
        SCOPED_TRACE(::testing::Message() << "seed " << seed);
        RunSeed(seed, steps);
    }
}

// Replays the trace printed in the file VEDIZ_SIM_TRACE names, for looking into a failure
// (VEDIZ_SIM_VERBOSE=1 prints every step).
TEST(Sim, ReplayTrace) {
    const char* path = std::getenv("VEDIZ_SIM_TRACE");
    if (!path || !*path) GTEST_SKIP() << "set VEDIZ_SIM_TRACE to a file holding a printed trace";
    std::ifstream in(path);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    sim::Trace trace;
    ASSERT_TRUE(sim::Parse(text, &trace)) << "no trace in " << path;
    ExpectClean(trace);
}

// A seed gives the same trace every time, and a trace the same outcome.
TEST(Sim, SeedsReplayExactly) {
    for (uint32_t seed : {3u, 11u}) {
        const sim::Trace a = sim::Generate(seed, 60);
        const sim::Trace b = sim::Generate(seed, 60);
        ASSERT_EQ(sim::Print(a), sim::Print(b));
        sim::Trace parsed;
        ASSERT_TRUE(sim::Parse(sim::Print(a), &parsed));
        ASSERT_EQ(sim::Print(parsed), sim::Print(a));
        const sim::Outcome x = sim::Replay(a);
        const sim::Outcome y = sim::Replay(a);
        EXPECT_EQ(x.ok, y.ok);
        EXPECT_EQ(x.step, y.step);
        EXPECT_EQ(x.kind, y.kind);
    }
}

}  // namespace
