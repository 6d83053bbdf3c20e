// Sends everything written to std::cout, and so through syncOut, into a
// string for as long as it lives. Create it before the threads that print
// start and destroy it after they have ended.
#pragma once

#include <iostream>
#include <sstream>
#include <string>

namespace testing_support {

class CoutCapture {
public:
    CoutCapture() : previous_(std::cout.rdbuf(captured_.rdbuf())) {}
    ~CoutCapture() { std::cout.rdbuf(previous_); }
    CoutCapture(const CoutCapture&) = delete;
    CoutCapture& operator=(const CoutCapture&) = delete;

    std::string text() const { return captured_.str(); }

private:
    std::ostringstream captured_;
    std::streambuf* previous_;
};

}  // namespace testing_support
