// parallel-wc beside the machine's wc: each case runs both with the same
// arguments, in the C locale and in C.UTF-8, and parallel-wc with one worker,
// four and the default, in whole chunks and in chunks of a few bytes that cut
// characters; standard output, standard error (with wc's name for
// parallel-wc's) and the exit status must be the same.
//
// Skipped where there is no wc, or no C.UTF-8 locale for the UTF-8 half
// (Windows under Wine has neither).
#include "RunCommand.h"
#include "TestTexts.h"

#include <gtest/gtest.h>

#include <clocale>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const std::string kProgram = PARALLEL_WC_FILE_NAME;
const std::string kFolder = "parallel-wc-vs-wc-files";

struct WcCase {
    const char* label;
    // Shell words after the program's name, $F naming the folder of test
    // files; standard input is /dev/null unless they redirect it.
    std::string args;
    std::string before = "";  // a pipeline into the program, or variables for it
    bool large = false;       // too large for chunks of a few bytes
};

// By name: GoogleTest would otherwise print the bytes of the case, padding
// included, which valgrind rightly calls uninitialised.
void PrintTo(const WcCase& c, std::ostream* out) { *out << c.label; }

std::vector<WcCase> cases() {
    std::vector<WcCase> list = {
        // Every text at once, with every choice of counts.
        {"AllTexts", "$F/t-*"},
        {"AllTextsLines", "-l $F/t-*"},
        {"AllTextsWords", "-w $F/t-*"},
        {"AllTextsBytes", "-c $F/t-*"},
        {"AllTextsChars", "-m $F/t-*"},
        {"AllTextsWidest", "-L $F/t-*"},
        {"AllTextsLwc", "-lwc $F/t-*"},
        {"AllTextsEverything", "-lwmcL $F/t-*"},
        {"AllTextsLongOptions", "--lines --words --chars --bytes --max-line-length $F/t-*"},
        {"AllTextsShortenedOptions", "--li --max $F/t-*"},
        {"AllTextsCountsInWcsOrder", "-cl -Lm $F/t-*"},
        {"AllTextsOptionsLast", "$F/t-* -w -l"},
        // One file, one count: no padding; one file, several: padded.
        {"OneFileOneCount", "-m $F/t-10"},
        {"OneFileWidest", "-L $F/t-19"},
        {"OneFileDefault", "$F/t-12"},
        {"OneEmptyFile", "$F/t-0"},
        {"Mixed", "-lwmcL $F/mixed"},
        {"MixedDefault", "$F/mixed"},
        {"LongLine", "$F/long-line", "", true},
        {"LongLineWidest", "-L -m $F/long-line", "", true},
        {"ManyFiles", "$F/many/*"},
        // Names: quoted in messages when they need it, in lines only for a
        // newline.
        {"MissingNameWithSpace", "$F/t-1 '$F/no such' $F/t-2"},
        {"MissingNameWithNewline", "'$F/no\nsuch'"},
        {"MissingNonAsciiName", "\"$F/\"$'caf\\303\\251 x' \"$F/\"$'caf\\303\\251'"},
        {"MissingNamesWithQuotes", "\"$F/it's\" \"$F/it's \\$x\" \"$F/\"$'it\\'s\\n' \"$F/\"$'a\\'\\001'"},
        {"OddNamesThatExist", "$F/names/*"},
        {"EmptyName", "''"},
        {"EmptyNameAmongOthers", "$F/t-3 '' $F/t-4"},
        {"Directory", "$F/dir"},
        {"DirectoryOneCount", "-l $F/dir"},
        {"DirectoryAmongFiles", "$F/t-3 $F/dir $F/t-4"},
        {"MissingFirst", "$F/missing $F/t-3"},
        // Standard input.
        {"StandardInputFromAFile", "< $F/t-10"},
        {"StandardInputFromAPipe", "-lwmcL", "cat $F/mixed |"},
        {"StandardInputAsDash", "$F/t-3 - $F/t-4 < $F/t-10"},
        {"StandardInputTwice", "- $F/t-1 - < $F/t-3"},
        {"StandardInputClosed", "<&-"},
        {"StandardInputClosedAsDash", "- <&-"},
        {"StandardInputClosedOneCount", "-l <&-"},
        {"StandardInputClosedAmongFiles", "$F/t-3 - <&-"},
        {"StandardInputIsADirectory", "< $F/dir"},
        {"StandardInputIsADirectoryAsDash", "- < $F/dir"},
        // Names from a file.
        {"Files0FromAFile", "--files0-from=$F/list"},
        {"Files0FromAFileOneName", "-l --files0-from=$F/list-one"},
        {"Files0FromAFileWithAnEmptyName", "--files0-from=$F/list-empty-name"},
        {"Files0FromAFileWithDashMissingAndDirectory", "--files0-from=$F/list-odd < $F/t-3"},
        {"Files0FromAFileWithoutFinalNul", "--files0-from=$F/list-no-final-nul"},
        {"Files0FromAnEmptyFile", "--files0-from=$F/t-0"},
        {"Files0FromStandardInputFile", "--files0-from=- < $F/list"},
        {"Files0FromAPipe", "--files0-from=-", "printf '%s\\0' $F/t-1 $F/t-2 $F/dir $F/missing |"},
        {"Files0FromAPipeWithDashAndEmpty", "-w --files0-from=-", "printf '%s\\0' $F/t-1 - '' |"},
        {"Files0FromMissing", "--files0-from=$F/missing"},
        {"Files0FromAMissingNameToQuote", "--files0-from=\"$F/it's\""},
        {"Files0FromADirectory", "--files0-from=$F/dir"},
        {"Files0FromClosedStandardInput", "--files0-from=- <&-"},
        {"Files0FromWithAnOperand", "--files0-from=$F/list $F/t-1"},
        {"Files0FromTwice", "--files0-from=$F/missing --files0-from=$F/list"},
        // The command line.
        {"UnknownShortOption", "-x $F/t-1"},
        {"UnknownOptionAmongKnown", "-lxw $F/t-1"},
        {"UnknownLongOption", "--bogus=3"},
        {"OptionWithoutItsValue", "--files0-from"},
        {"ValueForAnOptionWithout", "--lines=3 $F/t-1"},
        {"DoubleDash", "-- -l"},
        {"PosixlyCorrectOptionAfterOperand", "$F/t-3 -l", "POSIXLY_CORRECT=1"},
        {"PosixlyCorrectNoBreakSpaces", "$F/t-*", "POSIXLY_CORRECT=1"},
        // Output that cannot be written.
        {"FullOutput", "$F/t-3 >/dev/full"},
        {"FullOutputManyLines", "$F/many/* >/dev/full"},
    };
    return list;
}

// Commands go through sh, which Windows lacks.
testing_support::ProgramRun shell(const std::string& commandLine) {
#ifdef _WIN32
    (void)commandLine;
    return {};
#else
    return testing_support::runProgram(commandLine);
#endif
}

bool haveWc() {
    static const bool have = shell("command -v wc >/dev/null").exitCode == 0;
    return have;
}

bool haveUtf8Locale() {
    static const bool have = [] {
        const bool there = std::setlocale(LC_ALL, "C.UTF-8") != nullptr;
        std::setlocale(LC_ALL, "C");
        return there;
    }();
    return have;
}

// wc's messages as parallel-wc words them: its name at the start of a line,
// and in the hint.
std::string asParallelWc(const std::string& err) {
    std::string out;
    std::size_t at = 0;
    while (at < err.size()) {
        std::size_t end = err.find('\n', at);
        end = end == std::string::npos ? err.size() : end + 1;
        std::string line = err.substr(at, end - at);
        if (line.compare(0, 4, "wc: ") == 0) line = "parallel-wc: " + line.substr(4);
        const std::string hint = "Try 'wc --help'";
        if (line.compare(0, hint.size(), hint) == 0) line = "Try 'parallel-wc --help'" + line.substr(hint.size());
        out += line;
        at = end;
    }
    return out;
}

void makeFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

class SideBySide : public testing::TestWithParam<std::tuple<WcCase, const char*>> {
protected:
    static void SetUpTestSuite() {
        fs::remove_all(kFolder);
        fs::create_directories(kFolder + "/many");
        fs::create_directories(kFolder + "/names");
        fs::create_directories(kFolder + "/dir");
        const std::vector<pwc_test::NamedText> texts = pwc_test::edgeTexts();
        for (std::size_t i = 0; i < texts.size(); ++i)
            makeFile(kFolder + "/t-" + std::to_string(i), texts[i].bytes);
        makeFile(kFolder + "/mixed", pwc_test::mixedText(30000, 3));
        std::string longLine;
        for (int i = 0; longLine.size() < (3u << 20); ++i)
            longLine += i % 5 == 0 ? "\xe6\x97\xa5\xe6\x9c\xac " : i % 7 == 0 ? "\t" : "word ";
        makeFile(kFolder + "/long-line", longLine + "\nend\n");
        for (int i = 0; i < 200; ++i)
            makeFile(kFolder + "/many/m-" + std::to_string(1000 + i),
                     pwc_test::mixedText(static_cast<std::size_t>(i * 13 % 300), 200u + i));
        for (const char* name : {"odd\nname", "\t\x01\n\xc3\xa9 x\n", "a\n\n\\b", "plain name", "it's",
                                 "caf\xc3\xa9", "x\ny's", "it's\n"})
            makeFile(kFolder + "/names/" + name, "a b\n");
        const std::string f = kFolder + "/";
        makeFile(f + "list", f + "t-3" + '\0' + f + "t-10" + '\0');
        makeFile(f + "list-one", f + "t-3" + '\0');
        makeFile(f + "list-empty-name", f + "t-3" + '\0' + '\0' + f + "t-4" + '\0');
        makeFile(f + "list-odd", f + "t-3" + '\0' + "-" + '\0' + f + "missing" + '\0' + f + "dir" + '\0');
        makeFile(f + "list-no-final-nul", f + "t-3" + '\0' + f + "t-4");
    }
    static void TearDownTestSuite() { fs::remove_all(kFolder); }
};

TEST_P(SideBySide, SameOutputErrorsAndStatusAsWc) {
    // Named references, not structured bindings: a lambda below captures them.
    const auto& c = std::get<0>(GetParam());
    const auto& locale = std::get<1>(GetParam());
    if (!haveWc()) GTEST_SKIP() << "no wc on this machine to compare with";
    if (std::string(locale) == "C.UTF-8" && !haveUtf8Locale()) GTEST_SKIP() << "no C.UTF-8 locale on this machine";
    const std::string redirect = c.args.find('<') == std::string::npos ? " </dev/null" : "";
    const auto commandLine = [&](const std::string& program) {
        return "F=" + kFolder + "; " + c.before + " LC_ALL=" + locale + " " + program + " " + c.args + redirect;
    };
    const testing_support::ProgramRun wc = shell(commandLine("wc"));
    const std::string wcErr = asParallelWc(wc.err);
    struct Variant {
        const char* jobs;
        const char* chunk;
    };
    std::vector<Variant> variants = {{"-j1", ""}, {"-j4", ""}, {"", ""}};
    if (c.large)
        variants.push_back({"-j4", "--chunk-size=4093"});
    else
        variants.insert(variants.end(),
                        {{"-j1", "--chunk-size=1"}, {"-j4", "--chunk-size=3"}, {"", "--chunk-size=5"}});
    for (const Variant& v : variants) {
        const std::string ours = commandLine("./" + kProgram + " " + v.jobs + " " + v.chunk);
        SCOPED_TRACE(ours);
        const testing_support::ProgramRun run = shell(ours);
        EXPECT_EQ(run.out, wc.out);
        EXPECT_EQ(run.err, wcErr);
        EXPECT_EQ(run.exitCode, wc.exitCode);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SideBySide,
                         testing::Combine(testing::ValuesIn(cases()), testing::Values("C", "C.UTF-8")),
                         [](const testing::TestParamInfo<std::tuple<WcCase, const char*>>& info) {
                             std::string locale = std::get<1>(info.param);
                             return std::string(std::get<0>(info.param).label) + "_" +
                                    (locale == "C" ? "C" : "Utf8");
                         });

}  // namespace
