// Runs parallel-wc on generated files and checks its counts, its output and
// its exit status against counts this test computes itself (wc's rules in
// the C locale), everywhere, Windows under Wine included; where wc is there,
// the plain runs are also compared with `wc` byte for byte in the C locale
// (SideBySideTest.cpp compares far more).
//
// Tiny chunk sizes (--chunk-size) make chunk boundaries fall on every kind of
// byte.
#include "RunCommand.h"
#include "TestTexts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

using testing_support::ProgramRun;
using testing_support::runProgram;
using testing_support::Stdout;

const std::string kProgram = PARALLEL_WC_FILE_NAME;
const std::string kFolder = "parallel-wc-test-files";

// Runs parallel-wc from the current folder. Empty stdinFile: the test's own
// standard input on POSIX systems, none on Windows, where the arguments must
// not need quoting.
ProgramRun runParallelWc(const std::vector<std::string>& args, const std::string& stdinFile = "") {
#ifdef _WIN32
    std::string commandLine = kProgram;
    for (const std::string& arg : args) commandLine += " " + arg;
    return runProgram(commandLine, Stdout::captured, stdinFile.empty() ? "NUL" : stdinFile);
#else
    // In the C locale, whatever the test's own environment chose.
    std::string commandLine = "LC_ALL=C " + testing_support::inCurrentFolder(kProgram);
    for (const std::string& arg : args) commandLine += " " + testing_support::shellQuoted(arg);
    return runProgram(commandLine, Stdout::captured, stdinFile);
#endif
}

struct Counts {
    std::uint64_t lines = 0, words = 0, bytes = 0, maxLine = 0;
};

// wc in the C locale: printable non-space bytes make words; the six space
// bytes end them; any other byte changes nothing. The widest line in
// columns: printable bytes are one wide, tabs go to the next multiple of 8,
// '\n', '\r' and '\f' end a line.
Counts countBytes(const std::string& bytes) {
    Counts counts;
    bool inWord = false;
    std::uint64_t column = 0;
    for (unsigned char c : bytes) {
        ++counts.bytes;
        if (c == '\n') ++counts.lines;
        if (c == ' ' || (c >= '\t' && c <= '\r')) {
            inWord = false;
        } else if (c > ' ' && c < 0x7F) {
            if (!inWord) ++counts.words;
            inWord = true;
        }
        if (c == '\n' || c == '\r' || c == '\f') {
            counts.maxLine = std::max(counts.maxLine, column);
            column = 0;
        } else if (c == '\t') {
            column = (column / 8 + 1) * 8;
        } else if (c >= ' ' && c < 0x7F) {
            ++column;
        }
    }
    counts.maxLine = std::max(counts.maxLine, column);
    return counts;
}

// The numbers that the options (letters of -lwmcL, in wc's order) ask for;
// in the C locale characters are bytes.
std::vector<std::uint64_t> fields(const Counts& c, const std::string& letters) {
    std::vector<std::uint64_t> numbers;
    for (char letter : std::string("lwmcL"))
        if (letters.find(letter) != std::string::npos)
            numbers.push_back(letter == 'l'   ? c.lines
                              : letter == 'w' ? c.words
                              : letter == 'L' ? c.maxLine
                                              : c.bytes);
    return numbers;
}

std::map<std::string, std::string> contentsOf;  // of each file made

std::string makeFile(const std::string& name, const std::string& bytes) {
    const std::string path = kFolder + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    contentsOf[path] = bytes;
    return path;
}

// Words and spaces as in text, quick to make in tens of megabytes.
std::string largeText(std::size_t size) {
    std::string line = "the quick brown fox\tjumps over \x80\xff the lazy dog  \r\n";
    std::string text;
    text.reserve(size);
    pwc_test::Random random(7);
    while (text.size() < size) {
        text.append(line, 0, 1 + random.below(static_cast<std::uint32_t>(line.size())));
        text += random.below(3) == 0 ? '\n' : ' ';
    }
    text.resize(size);
    return text;
}

// Byte-oriented runs as the C locale sees them.
std::string byteText(std::size_t size, std::uint64_t seed) {
    static const std::string runKinds[] = {"abcxyz019",        " ",    "\t", "\n", "\v\f\r", "\x01\x1b\x7f",
                                           "\x80\xa0\xc3\xff", "a\x80"};
    pwc_test::Random random(seed);
    std::string text;
    text.reserve(size);
    while (text.size() < size) {
        const std::string& kind = runKinds[random.below(8)];
        for (std::uint32_t n = 1 + random.below(random.below(4) == 0 ? 40 : 6); n > 0; --n)
            text += kind[random.below(static_cast<std::uint32_t>(kind.size()))];
    }
    text.resize(size);
    return text;
}

std::vector<std::string> outputLines(const std::string& out) {
    std::vector<std::string> lines;
    std::string line;
    for (char c : out) {
        if (c == '\r') continue;  // Windows console text mode
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    if (!line.empty()) lines.push_back(line + " (no newline)");
    return lines;
}

#ifndef _WIN32
bool haveWc() {
    static const bool have = runProgram("command -v wc >/dev/null").exitCode == 0;
    return have;
}

bool runningAsRoot() { return runProgram("test \"$(id -u)\" = 0").exitCode == 0; }
#endif

// A folder opens on POSIX systems, and reading it fails, after which wc
// prints its zeros; on Windows it does not even open.
#ifdef _WIN32
constexpr bool kFolderGetsZeros = false;
#else
constexpr bool kFolderGetsZeros = true;
#endif

struct Expect {
    std::set<std::string> unreadable;  // files among the arguments that cannot be read
    std::set<std::string> zeros;       // of those, the ones with a line of zeros
    std::string stdinFile;             // standard input, when counted
    std::string letters = "lwc";       // the counts asked for
};

// Runs parallel-wc with options and files; checks every count line and the
// total against this test's own counts, the error lines and the exit status,
// and, where wc is there, the whole output against wc's in the C locale.
void check(const std::vector<std::string>& options, const std::vector<std::string>& files,
           const Expect& expect = {}) {
    std::vector<std::string> args = options;
    args.insert(args.end(), files.begin(), files.end());
    const ProgramRun run = runParallelWc(args, expect.stdinFile);

    std::vector<std::string> expected;
    Counts total;
    const auto line = [&](const Counts& c, const std::string& name) {
        std::string text;
        for (std::uint64_t n : fields(c, expect.letters)) text += std::to_string(n) + " ";
        return text + name;
    };
    const auto countsOf = [&](const std::string& file) {
        return countBytes(contentsOf.at(file == "-" || file.empty() ? expect.stdinFile : file));
    };
    for (const std::string& file : files) {
        if (expect.unreadable.count(file)) {
            if (expect.zeros.count(file)) expected.push_back(line(Counts{}, file));
            continue;
        }
        const Counts c = countsOf(file);
        total.lines += c.lines;
        total.words += c.words;
        total.bytes += c.bytes;
        total.maxLine = std::max(total.maxLine, c.maxLine);
        expected.push_back(line(c, file));
    }
    if (files.empty()) expected.push_back(line(countsOf(""), ""));
    if (files.size() > 1) expected.push_back(line(total, "total"));

    std::vector<std::string> got;
    const std::size_t numbers = fields(Counts{}, expect.letters).size();
    for (const std::string& text : outputLines(run.out)) {
        std::istringstream in(text);
        std::string shown;
        for (std::size_t i = 0; i < numbers; ++i) {
            std::uint64_t n = 0;
            in >> n;
            shown += std::to_string(n) + " ";
        }
        std::string name;
        std::getline(in >> std::ws, name);
        got.push_back(shown + name);
    }
    EXPECT_EQ(got, expected) << "printed:\n" << run.out;

    EXPECT_EQ(run.exitCode, expect.unreadable.empty() ? 0 : 1) << "stderr: " << run.err << run.startError;
    EXPECT_EQ(outputLines(run.err).size(), expect.unreadable.size()) << "stderr: " << run.err;
    for (const std::string& file : expect.unreadable)
        EXPECT_NE(run.err.find("parallel-wc: " + file + ": "), std::string::npos)
            << "no error line names " << file << "; stderr: " << run.err;

#ifndef _WIN32
    if (!haveWc()) return;
    std::string command = "LC_ALL=C wc";
    for (const std::string& option : options)
        if (option.compare(0, 2, "-j") != 0 && option.compare(0, 13, "--chunk-size=") != 0 &&
            option.find_first_not_of("0123456789") != std::string::npos)
            command += " " + option;
    for (const std::string& file : files) command += " " + testing_support::shellQuoted(file);
    if (!expect.stdinFile.empty()) command += " <" + testing_support::shellQuoted(expect.stdinFile);
    const ProgramRun wc = runProgram(command);
    EXPECT_EQ(run.out, wc.out) << "beside " << command;
    EXPECT_EQ(run.exitCode, wc.exitCode) << "beside " << command;
#endif
}

class ParallelWc : public testing::Test {
protected:
    static void SetUpTestSuite() {
        fs::remove_all(kFolder);
        fs::create_directory(kFolder);
        edges_ = {
            makeFile("empty", ""),
            makeFile("one-byte", "x"),
            makeFile("one-newline", "\n"),
            makeFile("no-final-newline", "two words\nand three more"),
            makeFile("only-whitespace", " \t\n\v\f\r  \n\n\t\t   \r\n"),
            makeFile("every-byte", pwc_test::allBytes(3)),
            makeFile("no-printable", "\x01\x02\x80\xff\x7f\n\x1b"),
            makeFile("inside-words",
                     "a\x01"
                     "b \x80 c\x7f\x80 d\xff\xfe"
                     "e\t\x01\x02 f"),
            makeFile("high-bytes", "caf\xc3\xa9 na\xc3\xafve \xe2\x80\x94 \xff\xfe\n\xc3\xa9t\xc3\xa9\n"),
            makeFile("tabs-and-returns", "ab\tc\rabcdefgh\tc\n\tx\fabcde\vxyz\n"),
        };
        mixed_ = makeFile("mixed", byteText(20000, 1));
    }
    static void TearDownTestSuite() { fs::remove_all(kFolder); }

    static std::vector<std::string> edges_;
    static std::string mixed_;
};

std::vector<std::string> ParallelWc::edges_;
std::string ParallelWc::mixed_;

// Each small file on its own line, all in one run, so that the one-byte
// chunks of one file follow the last of the one before.
class SmallFiles : public ParallelWc,
                   public testing::WithParamInterface<std::tuple<const char*, const char*, const char*>> {};

TEST_P(SmallFiles, CountedAsWcCountsThem) {
    const auto& [jobs, chunk, letters] = GetParam();
    std::vector<std::string> options = {jobs};
    if (*chunk) options.push_back(chunk);
    if (std::string(letters) != "lwc") options.push_back(std::string("-") + letters);
    Expect expect;
    expect.letters = letters;
    check(options, edges_, expect);
}

INSTANTIATE_TEST_SUITE_P(ChunksAndWorkers, SmallFiles,
                         testing::Combine(testing::Values("-j1", "-j4"),
                                          testing::Values("", "--chunk-size=1", "--chunk-size=2",
                                                          "--chunk-size=3"),
                                          testing::Values("lwc", "l", "L", "wL", "lwmcL")));

TEST_F(ParallelWc, OneFileAlone) {
    check({"--chunk-size=1"}, {edges_[1]});
    check({}, {edges_[0]});
    Expect lines;
    lines.letters = "l";
    check({"-l"}, {edges_[3]}, lines);  // one count of one file: no padding
}

// Runs of every kind of byte across boundaries, in every chunk size.
class Mixed : public ParallelWc, public testing::WithParamInterface<std::tuple<const char*, const char*>> {};

TEST_P(Mixed, CountedAsWcCountsThem) {
    const auto& [chunk, jobs] = GetParam();
    check({"-j", jobs, std::string("--chunk-size=") + chunk}, {mixed_});
}

INSTANTIATE_TEST_SUITE_P(ChunksAndWorkers, Mixed,
                         testing::Combine(testing::Values("1", "2", "3", "5", "8", "64", "4096"),
                                          testing::Values("1", "2", "7")));

// Tens of megabytes, in the default chunks and in small ones.
TEST_F(ParallelWc, LargeFile) {
    const std::string large = makeFile("large", largeText(24u << 20));
    check({}, {large});
    check({"-j", "4"}, {large});
    check({"-j8", "--chunk-size=65536"}, {large});
    Expect widest;
    widest.letters = "L";
    check({"-j3", "-L"}, {large}, widest);
}

TEST_F(ParallelWc, ManySmallFiles) {
    std::vector<std::string> many;
    for (int i = 0; i < 300; ++i)
        many.push_back(
            makeFile("small-" + std::to_string(i), byteText(static_cast<std::size_t>(i * 7 % 200), 100u + i)));
    check({"-j3", "--chunk-size=16"}, many);
}

// Standard input: alone, and as "-" among files.
TEST_F(ParallelWc, StandardInput) {
    check({"--chunk-size=5"}, {}, Expect{{}, {}, mixed_});
    check({"-j2"}, {edges_[3], "-", edges_[5]}, Expect{{}, {}, mixed_});
#ifndef _WIN32
    // Through a pipe: not a regular file, so wc's numbers are wider.
    const ProgramRun piped = runProgram("cat " + mixed_ + " | LC_ALL=C ./" + kProgram + " --chunk-size=7");
    EXPECT_EQ(piped.exitCode, 0);
    if (haveWc()) {
        const ProgramRun wcPiped = runProgram("cat " + mixed_ + " | LC_ALL=C wc");
        EXPECT_EQ(piped.out, wcPiped.out);
    }
#endif
}

// Unreadable inputs among good ones: a missing file, and a folder, which
// nobody can read as a file, root included (CI runs as root, for whom a file
// without permissions is still readable).
TEST_F(ParallelWc, UnreadableAmongGoodOnes) {
    const std::string missing = kFolder + "/missing";
    const std::string folder = kFolder + "/a-folder";
    fs::create_directory(folder);
    std::set<std::string> zeros;
    if (kFolderGetsZeros) zeros.insert(folder);
    check({"--chunk-size=4"}, {edges_[3], missing, mixed_, folder, edges_[7]},
          Expect{{missing, folder}, zeros, ""});
    check({}, {missing, edges_[3], mixed_}, Expect{{missing}, {}, ""});
    check({}, {folder}, Expect{{folder}, zeros, ""});
#ifndef _WIN32
    if (runningAsRoot()) {
        std::printf(
            "note: running as root, so a file without read permission is readable; "
            "the folder stands for the unreadable file\n");
    } else {
        const std::string locked = makeFile("no-permission", "secret words\n");
        fs::permissions(locked, fs::perms::none);
        check({}, {edges_[1], locked}, Expect{{locked}, {}, ""});
        fs::permissions(locked, fs::perms::owner_all);
    }
#endif
}

// Bad command lines: a problem and a hint on standard error, nothing counted.
TEST_F(ParallelWc, BadCommandLines) {
    // clang-format off: a table, laid out by hand
    const std::vector<std::vector<std::string>> badCommandLines = {
        {"-x"},        {"--bogus", edges_[1]}, {"-j"},
        {"-j", "0"},   {"-j", "abc"},          {"-j300"},
        {"-j", "-1"},  {"--chunk-size=0"},     {"--chunk-size=", edges_[1]},
        {"--lines=2"}, {"--files0-from"},      {"--ch"},
    };
    // clang-format on
    for (const auto& args : badCommandLines) {
        std::string label = "bad command line:";
        for (const auto& arg : args) label += " " + arg;
        const ProgramRun run = runParallelWc(args);
        EXPECT_EQ(run.exitCode, 1) << label;
        EXPECT_EQ(run.out, "") << label;
        const std::vector<std::string> lines = outputLines(run.err);
        ASSERT_EQ(lines.size(), 2u) << label << ": " << run.err;
        EXPECT_EQ(lines[0].compare(0, 13, "parallel-wc: "), 0) << label << ": " << run.err;
        EXPECT_EQ(lines[1], "Try 'parallel-wc --help' for more information.") << label;
    }
}

TEST_F(ParallelWc, HelpAndVersion) {
    const ProgramRun help = runParallelWc({"--help", "-x"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_EQ(help.out.compare(0, 40, "Usage: parallel-wc [OPTION]... [FILE]..."), 0) << help.out;
    EXPECT_EQ(help.err, "");
    const ProgramRun version = runParallelWc({"--version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.out.compare(0, 12, "parallel-wc "), 0) << version.out;
#ifndef _WIN32
    for (const char* option : {"--help", "--version"}) {
        const ProgramRun full = runProgram("LC_ALL=C ./" + kProgram + " " + option + " >/dev/full");
        EXPECT_EQ(full.exitCode, 1) << option;
        EXPECT_EQ(full.err, "parallel-wc: write error\n") << option;
    }
#endif
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PWC_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define PWC_SANITIZED 1
#endif
#endif

// With too little address space for all its threads' stacks, the program
// counts with the threads it could start, says so on one line, and succeeds.
TEST_F(ParallelWc, CountsWithTheThreadsThatFitInTheAddressSpace) {
#if defined(_WIN32)
    GTEST_SKIP() << "no address-space limit for a child process here";
#elif defined(PWC_SANITIZED)
    GTEST_SKIP() << "the sanitizer's runtime needs more address space than the limits allow";
#else
    const std::string text = makeFile("for-limits", largeText(3u << 20));
    const Counts c = countBytes(contentsOf.at(text));
    const std::string expected = std::to_string(c.lines) + " " + std::to_string(c.words) + " " +
                                 std::to_string(c.bytes) + " " + text + "\n";
    // Each thread's stack takes the shell's stack limit, 8 MiB by default;
    // it is set here so that the limits below run out of address space.
    for (const char* limits : {"ulimit -s 8192; ulimit -v 200000", "ulimit -s 8192; ulimit -v 100000",
                               "ulimit -s 8192; ulimit -v 40000"})
        for (const char* jobs : {"", "-j64", "-j256"}) {
            SCOPED_TRACE(std::string(limits) + ", " + jobs);
            const ProgramRun run = runProgram("(" + std::string(limits) + "; LC_ALL=C ./" + kProgram + " " + jobs +
                                              " -l -w -c " + text + ")");
            EXPECT_EQ(run.exitCode, 0) << run.err;
            std::istringstream out(run.out);
            std::string shown;
            Counts got;
            out >> got.lines >> got.words >> got.bytes >> shown;
            EXPECT_EQ(std::to_string(got.lines) + " " + std::to_string(got.words) + " " +
                          std::to_string(got.bytes) + " " + shown + "\n",
                      expected);
            const std::vector<std::string> errors = outputLines(run.err);
            EXPECT_LE(errors.size(), 1u) << run.err;
            if (!errors.empty()) {
                EXPECT_EQ(errors[0].compare(0, 22, "parallel-wc: warning: "), 0) << run.err;
            }
            if (std::string(jobs) == "-j256") {
                EXPECT_EQ(errors.size(), 1u) << "256 stacks cannot fit";
            }
        }
#endif
}

}  // namespace
