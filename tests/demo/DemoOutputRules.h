// The rules that every successful run of message-passing-demo follows in its
// output, whatever the timing; shared by the tests that run the program.
#pragma once

#include <RunProgram.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace demo_test {

using testing_support::kNewline;

inline const std::vector<std::string> kMessages = {"first", "second", "third", "fourth", "fifth", "sixth", "quit"};

// Lines as the console shows them; only the platform's own newline ends one.
inline std::vector<std::string> splitLines(const std::string& raw) {
    std::vector<std::string> lines;
    const std::string newline = kNewline;
    std::size_t begin = 0;
    for (std::size_t end; (end = raw.find(newline, begin)) != std::string::npos; begin = end + newline.size())
        lines.push_back(raw.substr(begin, end - begin));
    lines.push_back(raw.substr(begin));
    return lines;
}

inline void expectEveryRuleOfTheOutput(const std::string& raw) {
    const std::vector<std::string> lines = splitLines(raw);
    for (const auto& line : lines)
        ASSERT_EQ(line.find_first_of("\r\n"), std::string::npos) << "stray line break in: " << line;

    // Banner, an empty line first and one after the rule.
    ASSERT_GE(lines.size(), 9u);
    EXPECT_EQ(lines[0], "");
    EXPECT_EQ(lines[1], "  Demonstrating Queued Message Passing");
    EXPECT_EQ(lines[2], " " + std::string(38, '='));
    EXPECT_EQ(lines[3], "");
    EXPECT_EQ(lines[4], "  enqueuing msg first");

    // The end, whatever the timing: the last message, both closing lines, and
    // an empty line.
    const std::size_t n = lines.size();
    EXPECT_EQ(lines[n - 5], "    dequeued msg #7 quit");
    EXPECT_EQ(lines[n - 4], "  Child thread quitting");
    EXPECT_EQ(lines[n - 3], "  Application quitting");
    EXPECT_EQ(lines[n - 2], "");
    EXPECT_EQ(lines[n - 1], "");

    // Between them only the fourteen message lines: each kind in the order of
    // the messages, and every message enqueued before it is dequeued.
    const std::vector<std::string> body(lines.begin() + 4, lines.end() - 4);
    std::vector<std::string> enqueued, dequeued;
    std::vector<std::size_t> enqueuedAt, dequeuedAt;
    for (std::size_t at = 0; at < body.size(); ++at) {
        const std::string& line = body[at];
        if (line.rfind("  enqueuing msg ", 0) == 0) {
            enqueued.push_back(line);
            enqueuedAt.push_back(at);
        } else if (line.rfind("    dequeued ", 0) == 0) {
            dequeued.push_back(line);
            dequeuedAt.push_back(at);
        } else {
            ADD_FAILURE() << "unexpected line: '" << line << "'";
        }
    }
    ASSERT_EQ(enqueued.size(), kMessages.size());
    ASSERT_EQ(dequeued.size(), kMessages.size());
    for (std::size_t i = 0; i < kMessages.size(); ++i) {
        EXPECT_EQ(enqueued[i], "  enqueuing msg " + kMessages[i]);
        EXPECT_EQ(dequeued[i], "    dequeued msg #" + std::to_string(i + 1) + " " + kMessages[i]);
        EXPECT_LT(enqueuedAt[i], dequeuedAt[i]) << kMessages[i] << " dequeued before enqueued";
    }
}

}  // namespace demo_test
