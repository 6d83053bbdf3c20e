// Runs parallel-wc on generated files and checks its counts, its output and
// its exit status: against counts this test computes itself, everywhere, and
// byte for byte against `wc -l -w -c` in the C locale where wc is there.
//
// Tiny chunk sizes (--chunk-size) make chunk boundaries fall on every kind of
// byte. Prints each failed check and exits 1 if there was one.
#include "RunCommand.h"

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

const std::string kProgram = PARALLEL_WC_FILE_NAME;
const std::string kFolder = "parallel-wc-test-files";

int failures = 0;

void fail(const std::string& label, const std::string& what) {
    ++failures;
    std::printf("FAILED %s: %s\n", label.c_str(), what.c_str());
}

struct Counts {
    std::uint64_t lines = 0, words = 0, bytes = 0;
    bool operator==(const Counts& o) const {
        return lines == o.lines && words == o.words && bytes == o.bytes;
    }
};

std::string describe(const Counts& c) {
    return std::to_string(c.lines) + " " + std::to_string(c.words) + " " + std::to_string(c.bytes);
}

// wc in the C locale: printable non-space bytes make words; the six space
// bytes end them; any other byte changes nothing.
Counts countBytes(const std::string& bytes) {
    Counts counts;
    bool inWord = false;
    for (unsigned char c : bytes) {
        ++counts.bytes;
        if (c == '\n') ++counts.lines;
        if (c == ' ' || (c >= '\t' && c <= '\r')) {
            inWord = false;
        } else if (c > ' ' && c < 0x7F) {
            if (!inWord) ++counts.words;
            inWord = true;
        }
    }
    return counts;
}

std::map<std::string, std::string> contentsOf;  // of each file made

std::string makeFile(const std::string& name, const std::string& bytes) {
    const std::string path = kFolder + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    contentsOf[path] = bytes;
    return path;
}

// A small deterministic generator, so that a failure can be run again.
class Random {
public:
    explicit Random(std::uint64_t seed) : state_(seed) {}
    std::uint32_t next() {
        state_ = state_ * 6364136223846793005u + 1442695040888963407u;
        return static_cast<std::uint32_t>(state_ >> 33);
    }
    std::uint32_t below(std::uint32_t n) { return next() % n; }

private:
    std::uint64_t state_;
};

// Runs of words, spaces, tabs, newlines, other space bytes, control bytes and
// bytes above 127, of random lengths.
std::string mixedText(std::size_t size, std::uint64_t seed) {
    static const std::string runKinds[] = {"abcxyz019", " ", "\t", "\n", "\v\f\r", "\x01\x1b\x7f",
                                           "\x80\xa0\xc3\xff", "a\x80"};
    Random random(seed);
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

// Words and spaces as in text, quick to make in tens of megabytes.
std::string largeText(std::size_t size) {
    std::string line = "the quick brown fox\tjumps over \x80\xff the lazy dog  \r\n";
    std::string text;
    text.reserve(size);
    Random random(7);
    while (text.size() < size) {
        text.append(line, 0, 1 + random.below(static_cast<std::uint32_t>(line.size())));
        text += random.below(3) == 0 ? '\n' : ' ';
    }
    text.resize(size);
    return text;
}

std::vector<std::string> outputLines(std::string out) {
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

bool haveWc() {
#ifdef _WIN32
    return false;
#else
    static const bool have = pwc_test::runShell("command -v wc >/dev/null").exitCode == 0;
    return have;
#endif
}

struct Expect {
    std::set<std::string> unreadable;  // files among the arguments that cannot be read
    std::string stdinFile;             // standard input, when counted
};

// Runs parallel-wc with options and files; checks every count line and the
// total against this test's own counts, the error lines and the exit status,
// and, where wc is there, the whole output against wc's.
void check(const std::string& label, const std::vector<std::string>& options,
           const std::vector<std::string>& files, const Expect& expect = {}) {
    std::vector<std::string> args = options;
    args.insert(args.end(), files.begin(), files.end());
    const pwc_test::Run run = pwc_test::runProgram(kProgram, args, expect.stdinFile);

    std::vector<std::string> expected;
    Counts total;
    const auto line = [](const Counts& c, const std::string& name) {
        return describe(c) + (name.empty() ? "" : " " + name);
    };
    const auto countsOf = [&](const std::string& file) {
        return countBytes(contentsOf.at(file == "-" || file.empty() ? expect.stdinFile : file));
    };
    for (const std::string& file : files) {
        if (expect.unreadable.count(file)) continue;
        const Counts c = countsOf(file);
        total.lines += c.lines;
        total.words += c.words;
        total.bytes += c.bytes;
        expected.push_back(line(c, file));
    }
    if (files.empty()) expected.push_back(line(countsOf(""), ""));
    if (files.size() > 1) expected.push_back(line(total, "total"));

    std::vector<std::string> got;
    for (const std::string& text : outputLines(run.out)) {
        std::istringstream fields(text);
        Counts c;
        std::string name;
        fields >> c.lines >> c.words >> c.bytes;
        std::getline(fields >> std::ws, name);
        got.push_back(line(c, name));
    }
    if (got != expected) {
        std::string what = "expected\n";
        for (const auto& l : expected) what += "  " + l + "\n";
        what += "got\n" + run.out;
        fail(label, what);
    }

    const int status = expect.unreadable.empty() ? 0 : 1;
    if (run.exitCode != status)
        fail(label, "exit status " + std::to_string(run.exitCode) + ", expected " +
                        std::to_string(status) + "; stderr: " + run.err);
    const std::vector<std::string> errors = outputLines(run.err);
    if (errors.size() != expect.unreadable.size()) fail(label, "stderr: " + run.err);
    for (const std::string& file : expect.unreadable)
        if (run.err.find("parallel-wc: " + file + ": ") == std::string::npos)
            fail(label, "no error line names " + file + "; stderr: " + run.err);

#ifndef _WIN32
    if (!haveWc()) return;
    std::string command = "LC_ALL=C wc -l -w -c";
    for (const std::string& file : files) command += " " + pwc_test::shellQuoted(file);
    if (!expect.stdinFile.empty()) command += " <" + pwc_test::shellQuoted(expect.stdinFile);
    const pwc_test::Run wc = pwc_test::runShell(command);
    // wc also prints a line of zeros for a folder it cannot read.
    std::string wcOut;
    for (const std::string& l : outputLines(wc.out)) {
        bool unreadable = false;
        for (const std::string& file : expect.unreadable)
            unreadable = unreadable || (l.size() > file.size() &&
                                        l.compare(l.size() - file.size() - 1, std::string::npos,
                                                  " " + file) == 0);
        if (!unreadable) wcOut += l + "\n";
    }
    if (run.out != wcOut) fail(label, "wc printed\n" + wcOut + "parallel-wc printed\n" + run.out);
    if (run.exitCode != wc.exitCode)
        fail(label, "wc exits with " + std::to_string(wc.exitCode) + ", parallel-wc with " +
                        std::to_string(run.exitCode));
#endif
}

#ifndef _WIN32
bool runningAsRoot() { return pwc_test::runShell("test \"$(id -u)\" = 0").exitCode == 0; }
#endif

}  // namespace

int main() {
    fs::remove_all(kFolder);
    fs::create_directory(kFolder);

    std::string allBytes;
    for (int round = 0; round < 3; ++round)
        for (int c = 0; c < 256; ++c) allBytes += static_cast<char>(c);

    // Small files whose every byte may fall on a chunk boundary.
    const std::vector<std::string> edges = {
        makeFile("empty", ""),
        makeFile("one-byte", "x"),
        makeFile("one-newline", "\n"),
        makeFile("no-final-newline", "two words\nand three more"),
        makeFile("only-whitespace", " \t\n\v\f\r  \n\n\t\t   \r\n"),
        makeFile("every-byte", allBytes),
        makeFile("no-printable", "\x01\x02\x80\xff\x7f\n\x1b"),
        makeFile("inside-words", "a\x01" "b \x80 c\x7f\x80 d\xff\xfe" "e\t\x01\x02 f"),
        makeFile("high-bytes", "caf\xc3\xa9 na\xc3\xafve \xe2\x80\x94 \xff\xfe\n\xc3\xa9t\xc3\xa9\n"),
    };
    // Each on its own line, all in one run, so that the one-byte chunks of one
    // file follow the last of the one before.
    for (const char* chunk : {"", "--chunk-size=1", "--chunk-size=2", "--chunk-size=3"})
        for (const char* jobs : {"-j1", "-j4"}) {
            std::vector<std::string> options = {jobs};
            if (*chunk) options.push_back(chunk);
            check(std::string("small files ") + jobs + " " + chunk, options, edges);
        }
    check("one byte alone", {"--chunk-size=1"}, {edges[1]});
    check("empty alone", {}, {edges[0]});

    // Runs of every kind of byte across boundaries, in every chunk size.
    const std::string mixed = makeFile("mixed", mixedText(20000, 1));
    for (const char* chunk : {"1", "2", "3", "5", "8", "64", "4096"})
        for (const char* jobs : {"1", "2", "7"})
            check(std::string("mixed, chunk ") + chunk + ", -j " + jobs,
                  {"-j", jobs, std::string("--chunk-size=") + chunk}, {mixed});

    // Tens of megabytes, in the default chunks and in small ones.
    const std::string large = makeFile("large", largeText(24u << 20));
    check("large, default workers", {}, {large});
    check("large, -j 4", {"-j", "4"}, {large});
    check("large, -j 8, small chunks", {"-j8", "--chunk-size=65536"}, {large});

    std::vector<std::string> many;
    for (int i = 0; i < 300; ++i)
        many.push_back(makeFile("small-" + std::to_string(i),
                                mixedText(static_cast<std::size_t>(i * 7 % 200), 100u + i)));
    check("300 small files", {"-j3", "--chunk-size=16"}, many);

    // Standard input: alone, and as "-" among files.
    check("standard input", {"--chunk-size=5"}, {}, Expect{{}, mixed});
    check("standard input as -", {"-j2"}, {edges[3], "-", edges[5]}, Expect{{}, mixed});
#ifndef _WIN32
    {
        // Through a pipe: not a regular file, so wc's numbers are wider.
        const pwc_test::Run piped =
            pwc_test::runShell("cat " + mixed + " | ./" + kProgram + " --chunk-size=7");
        const pwc_test::Run wcPiped = pwc_test::runShell("cat " + mixed + " | LC_ALL=C wc -l -w -c");
        if (haveWc() && (piped.out != wcPiped.out || piped.exitCode != 0))
            fail("standard input through a pipe", "wc printed\n" + wcPiped.out +
                                                       "parallel-wc printed\n" + piped.out);
    }
#endif

#ifndef _WIN32
    if (haveWc()) {
        // wc quotes a name that holds a newline, so that its line stays one.
        // (Names that hold a single quote as well it quotes in ways of its
        // own, which parallel-wc does not follow.)
        std::string command;
        for (const char* name : {"odd\nname", "\t\x01\n\xc3\xa9 x\n", "a\n\n\\b", "plain name"})
            command += " " + pwc_test::shellQuoted(makeFile(name, "a b\n"));
        const pwc_test::Run ours = pwc_test::runShell("./" + kProgram + command);
        const pwc_test::Run wc = pwc_test::runShell("LC_ALL=C wc -l -w -c" + command);
        if (ours.out != wc.out || ours.exitCode != 0)
            fail("names with newlines", "wc printed\n" + wc.out + "parallel-wc printed\n" + ours.out);
    }
#endif

    // Unreadable inputs among good ones: a missing file, and a folder, which
    // nobody can read as a file, root included (CI runs as root, for whom a
    // file without permissions is still readable).
    const std::string missing = kFolder + "/missing";
    const std::string folder = kFolder + "/a-folder";
    fs::create_directory(folder);
    check("missing and unreadable among good ones", {"--chunk-size=4"},
          {edges[3], missing, mixed, folder, edges[7]}, Expect{{missing, folder}, ""});
    check("missing first", {}, {missing, edges[3], mixed}, Expect{{missing}, ""});
    check("only a folder", {}, {folder}, Expect{{folder}, ""});
#ifndef _WIN32
    if (runningAsRoot()) {
        std::printf("note: running as root, so a file without read permission is readable; "
                    "the folder stands for the unreadable file\n");
    } else {
        const std::string locked = makeFile("no-permission", "secret words\n");
        fs::permissions(locked, fs::perms::none);
        check("file without read permission", {}, {edges[1], locked}, Expect{{locked}, ""});
        fs::permissions(locked, fs::perms::owner_all);
    }
#endif

    // Bad command lines: a usage line on standard error, nothing counted.
    const std::vector<std::vector<std::string>> badCommandLines = {
        {"-x"}, {"--bogus", edges[1]}, {"-j"}, {"-j", "0"}, {"-j", "abc"}, {"-j300"},
        {"-j", "-1"}, {"--chunk-size=0"}, {"--chunk-size=", edges[1]}, {"-l"},
    };
    for (const auto& args : badCommandLines) {
        std::string label = "bad command line:";
        for (const auto& arg : args) label += " " + arg;
        const pwc_test::Run run = pwc_test::runProgram(kProgram, args);
        if (run.exitCode != 2 || !run.out.empty() ||
            run.err.find("usage: parallel-wc [-j N] [FILE]...") == std::string::npos)
            fail(label, "exit status " + std::to_string(run.exitCode) + ", stdout '" + run.out +
                            "', stderr '" + run.err + "'");
    }

    if (!haveWc()) std::printf("note: no wc here; compared with this test's own counts only\n");
    fs::remove_all(kFolder);
    std::printf(failures ? "%d checks failed\n" : "all checks passed\n", failures);
    return failures ? 1 : 0;
}
