// The pipeline in this test's own process, where ThreadSanitizer and the
// platform's test seams reach it: each input's counts, in input order, for
// every number of workers and chunk sizes that cut characters, against the
// same bytes counted in one piece; inputs that fail among good ones; the
// counts when threads cannot be created, down to none at all; and a failure
// that ends the count, passed on through the queues.
#include "Pipeline.h"
#include "TestTexts.h"

#if PARALLEL_WC_TEST_SEAMS
#include <mpd/platform/TestSeams.h>
#endif

#include <gtest/gtest.h>

#include <exception>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const std::string kFolder = "parallel-wc-pipeline-files";

struct Result {
    std::size_t index;
    pwc::FileResult result;
};

std::string describe(const pwc::Counts& c) {
    return std::to_string(c.lines) + " " + std::to_string(c.words) + " " + std::to_string(c.chars) + " " +
           std::to_string(c.bytes) + " " + std::to_string(c.maxLine);
}

class Pipeline : public testing::Test {
protected:
    static void SetUpTestSuite() {
        fs::remove_all(kFolder);
        fs::create_directory(kFolder);
        contents_ = new std::vector<std::string>;
        for (const pwc_test::NamedText& text : pwc_test::edgeTexts()) contents_->push_back(text.bytes);
        contents_->push_back(pwc_test::mixedText(8000, 11));
        contents_->push_back(pwc_test::mixedText(3000, 12));
        for (std::size_t i = 0; i < contents_->size(); ++i)
            std::ofstream(path(i), std::ios::binary) << (*contents_)[i];
    }
    static void TearDownTestSuite() {
        fs::remove_all(kFolder);
        delete contents_;
    }

    static std::string path(std::size_t i) { return kFolder + "/text-" + std::to_string(i); }

    // The inputs: every text, with a missing file and one given an error.
    static std::vector<pwc::Input> inputs() {
        std::vector<pwc::Input> list;
        for (std::size_t i = 0; i < contents_->size(); ++i) {
            list.push_back(pwc::Input{path(i), false, {}, false});
            if (i == 2) list.push_back(pwc::Input{kFolder + "/missing", false, {}, false});
            if (i == 4) list.push_back(pwc::Input{"", false, "given error", true});
        }
        return list;
    }

    // Counts the inputs; checks every result against the text counted whole.
    static pwc::Started countAndCheck(const pwc::TextRules& rules, unsigned workers, std::size_t chunkSize) {
        const pwc::Counter counter(rules, true);
        const std::vector<pwc::Input> list = inputs();
        std::vector<Result> results;
        pwc::Started started;
        bool startedOnce = false;
        pwc::countInputs(
            list, counter, pwc::Options{workers, chunkSize},
            [&](const pwc::Started& s) {
                EXPECT_FALSE(startedOnce);
                startedOnce = true;
                started = s;
            },
            [&](std::size_t index, const pwc::FileResult& result) {
                results.push_back({index, result});
            });
        EXPECT_TRUE(startedOnce);
        EXPECT_EQ(results.size(), list.size());
        std::size_t text = 0;
        for (std::size_t i = 0; i < results.size() && i < list.size(); ++i) {
            SCOPED_TRACE(list[i].name);
            EXPECT_EQ(results[i].index, i);
            const pwc::FileResult& result = results[i].result;
            if (list[i].name.find("missing") != std::string::npos) {
                EXPECT_FALSE(result.error.empty());
                EXPECT_FALSE(result.showCounts);
            } else if (!list[i].error.empty()) {
                EXPECT_EQ(result.error, "given error");
                EXPECT_TRUE(result.showCounts);
                EXPECT_EQ(describe(result.counts), describe(pwc::Counts{}));
            } else {
                const std::string& bytes = (*contents_)[text++];
                EXPECT_EQ(result.error, "");
                EXPECT_TRUE(result.showCounts);
                EXPECT_EQ(describe(result.counts),
                          describe(counter.countAll(reinterpret_cast<const unsigned char*>(bytes.data()),
                                                    bytes.size())));
            }
        }
        return started;
    }

    static std::vector<std::string>* contents_;
};

std::vector<std::string>* Pipeline::contents_ = nullptr;

TEST_F(Pipeline, CountsEveryInputInOrderWithAnyWorkersAndChunks) {
    pwc_test::Utf8Locale utf8;
    std::vector<pwc::TextRules> rulesList = {pwc::TextRules::cLocale()};
    if (utf8.there()) rulesList.push_back(pwc::TextRules::current());
    for (const pwc::TextRules& rules : rulesList)
        for (unsigned workers : {1u, 2u, 4u, 7u})
            for (std::size_t chunkSize : {std::size_t{1}, std::size_t{3}, std::size_t{64}, std::size_t{1} << 20}) {
                SCOPED_TRACE((rules.encoding() == pwc::TextRules::Encoding::utf8 ? "UTF-8, " : "C, ") +
                             std::to_string(workers) + " workers, chunks of " + std::to_string(chunkSize));
                const pwc::Started started = countAndCheck(rules, workers, chunkSize);
                EXPECT_TRUE(started.readerThread);
                EXPECT_EQ(started.workers, workers);
            }
}

TEST_F(Pipeline, NoInputs) {
    const pwc::TextRules rules = pwc::TextRules::cLocale();
    const pwc::Counter counter(rules, false);
    int files = 0;
    pwc::countInputs(
        std::vector<pwc::Input>{}, counter, pwc::Options{3, 16}, [](const pwc::Started&) {},
        [&](std::size_t, const pwc::FileResult&) { ++files; });
    EXPECT_EQ(files, 0);
}

#if PARALLEL_WC_TEST_SEAMS
using mpd::platform::seams::Call;
using mpd::platform::seams::failNext;

struct ThreadFailure {
    const char* label;
    int succeeding;           // thread creations that succeed before the first failure
    int failures;             // creations that fail after them
    unsigned workers;         // asked for
    bool readerThread;        // expected
    unsigned startedWorkers;  // expected
};

// By name: GoogleTest would otherwise print the bytes of the case, padding
// included, which valgrind rightly calls uninitialised.
void PrintTo(const ThreadFailure& f, std::ostream* out) { *out << f.label; }

class ThreadCreation : public Pipeline, public testing::WithParamInterface<ThreadFailure> {};

// Each case arms exactly the failures that the pipeline's attempts use up:
// it creates the reader first, then workers until one cannot be created.
TEST_P(ThreadCreation, CountsWithTheThreadsThatCouldBeCreated) {
    const ThreadFailure& c = GetParam();
    failNext(Call::beginThread, c.succeeding);
    for (int i = 1; i < c.failures; ++i) failNext(Call::beginThread);
    const pwc::Started started = countAndCheck(pwc::TextRules::cLocale(), c.workers, 5);
    EXPECT_EQ(started.readerThread, c.readerThread);
    EXPECT_EQ(started.workers, c.startedWorkers);
}

INSTANTIATE_TEST_SUITE_P(Failures, ThreadCreation,
                         testing::Values(ThreadFailure{"ThreeOfEightWorkers", 4, 1, 8, true, 3},
                                         ThreadFailure{"OneOfTwoWorkers", 2, 1, 2, true, 1},
                                         ThreadFailure{"NoWorkerTheReaderCounts", 1, 1, 4, true, 0},
                                         ThreadFailure{"NoReaderTheCallerReads", 0, 1, 3, false, 3},
                                         ThreadFailure{"NoThreadAtAll", 0, 2, 3, false, 0}),
                         [](const testing::TestParamInfo<ThreadFailure>& info) {
                             return std::string(info.param.label);
                         });

TEST(ThreadSeam, MakesTheThreadConstructorThrow) {
    failNext(Call::beginThread);
    bool ran = false;
    EXPECT_THROW(mpd::Thread([&] { ran = true; }), std::runtime_error);
    EXPECT_FALSE(ran);
}
#endif

// What ends the reader (or a worker) reaches the workers, which end, and the
// joining thread, once it has taken the reports made before the failure.
TEST(PipelineFailure, AReasonThatEndsTheCountReachesEveryThreadThroughTheQueues) {
    const pwc::TextRules rules = pwc::TextRules::cLocale();
    const pwc::Counter counter(rules, false);
    const std::vector<pwc::Input> none;
    pwc::detail::Shared shared(none, counter, 16);
    std::vector<std::unique_ptr<mpd::Thread>> workers;
    for (int w = 0; w < 3; ++w) {
        workers.push_back(std::make_unique<mpd::Thread>([&shared] { shared.work(); }));
        workers.back()->start();
    }
    shared.reports().enqueue(pwc::detail::InputDone{0, 0, {}, true});
    shared.fail(std::make_exception_ptr(std::runtime_error("read failed")));
    for (auto& worker : workers) EXPECT_TRUE(worker->waitFor(std::chrono::minutes(1))) << "a worker stayed";
    EXPECT_TRUE(std::holds_alternative<pwc::detail::InputDone>(shared.reports().dequeue()))
        << "the report made before the failure comes first";
    try {
        (void)shared.reports().dequeue();
        FAIL() << "no failure after the last report";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "read failed");
    }
    for (auto& worker : workers) worker->wait();
}

}  // namespace
