// Runs message-passing-demo as a user would and checks its output against
// the rules that hold in every run, whatever the timing.
#include "DemoOutputRules.h"

#include <RunProgram.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

using demo_test::expectEveryRuleOfTheOutput;
using testing_support::inCurrentFolder;
using testing_support::ProgramRun;
using testing_support::runProgram;
using testing_support::Stdout;

namespace {

const std::string kDemo = inCurrentFolder(MPD_DEMO_FILE_NAME);

class DemoRunTest : public ::testing::TestWithParam<std::string> {};

TEST_P(DemoRunTest, FollowsEveryRuleOfItsOutputAndExitsZero) {
    const ProgramRun run = runProgram(kDemo + GetParam());
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.err, "");
    expectEveryRuleOfTheOutput(run.out);
}

INSTANTIATE_TEST_SUITE_P(CommandLines, DemoRunTest, ::testing::Values("", " first --help \"quit\" 42"));

// Standard output that cannot be written: the run ends with status 1 and one
// line on standard error.
struct UnwritableOutput {
    const char* name;
    Stdout mode;
    const char* redirection;  // for the shell, where there is one
};

std::ostream& operator<<(std::ostream& out, const UnwritableOutput& output) { return out << output.name; }

std::vector<UnwritableOutput> unwritableOutputs() {
    std::vector<UnwritableOutput> outputs = {{"a file opened for reading", Stdout::readOnlyFile, ""}};
#ifndef _WIN32
    outputs.push_back({"a full device", Stdout::captured, " >/dev/full"});
    outputs.push_back({"a closed descriptor", Stdout::captured, " >&-"});
#endif
    return outputs;
}

class DemoOutputFailureTest : public ::testing::TestWithParam<UnwritableOutput> {};

TEST_P(DemoOutputFailureTest, ExitsOneWithALineOnStandardError) {
    const ProgramRun run = runProgram(kDemo + GetParam().redirection, GetParam().mode);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("standard output"), std::string::npos) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
}

INSTANTIATE_TEST_SUITE_P(Targets, DemoOutputFailureTest, ::testing::ValuesIn(unwritableOutputs()));

}  // namespace
