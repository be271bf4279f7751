// The GIS library's messages, fatal errors and their handlers, progress and
// memory. Cases that print or end the process run in a forked child; the
// progress line is watched through a pseudo-terminal.
#include <cerrno>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "gis.h"
#include "run_binary.h"

namespace {

// Parses a command line of toolkit flags only, as a module would.
void parse_flags(std::vector<std::string> words) {
    G_gisinit("uflen");
    std::vector<char *> argv = {const_cast<char *>("uflen")};
    for (std::string &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    if (G_parser(static_cast<int>(argv.size()) - 1, argv.data()) != 0)
        std::exit(99);
}

// Runs `body` in a child whose standard error is a raw terminal (no newline
// translation) and returns everything the child wrote to it.
run_result run_on_terminal(const std::function<void()> &body) {
    run_result result;
    termios raw{};
    cfmakeraw(&raw);
    int terminal = -1;
    std::fflush(nullptr);
    const pid_t child = forkpty(&terminal, nullptr, &raw, nullptr);
    if (child < 0) {
        result.err = std::string("forkpty failed: ") + std::strerror(errno);
        return result;
    }
    if (child == 0) {
        body();
        std::fflush(nullptr);
        _exit(EXIT_SUCCESS);
    }
    char buffer[4096];
    while (true) {
        const ssize_t count = read(terminal, buffer, sizeof buffer);
        if (count > 0)
            result.err.append(buffer, static_cast<size_t>(count));
        else if (count < 0 && errno == EINTR)
            continue;
        else
            break; // EIO once the child has closed its side
    }
    close(terminal);
    int wait_status = 0;
    waitpid(child, &wait_status, 0);
    result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    return result;
}

// One pass over `rows` rows, reported as a module's passes report it.
void report_pass(long long rows, int step) {
    for (long long row = 0; row < rows; ++row)
        G_percent(row, rows, step);
    G_percent(1, 1, step);
}

TEST(GisMessages, ChannelsPrefixesAndQuiet) {
    const auto all_channels = [] {
        G_message("plain %d %s %zu %.2f", 1, "two", size_t{3}, 4.0);
        G_important_message("important %s", "x");
        G_warning("careful <%s>", "a.tif");
    };
    struct quiet_case {
        std::vector<std::string> flags;
        const char *expected;
    };
    const quiet_case cases[] = {
        {{}, "plain 1 two 3 4.00\nimportant x\nWARNING: careful <a.tif>\n"},
        {{"--verbose"}, "plain 1 two 3 4.00\nimportant x\nWARNING: careful <a.tif>\n"},
        {{"--quiet"}, "important x\nWARNING: careful <a.tif>\n"},
    };
    for (const quiet_case &c : cases) {
        const run_result run = run_in_child([&] {
            parse_flags(c.flags);
            all_channels();
        });
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, c.expected);
        EXPECT_EQ(run.out, "");
    }
}

// Translation follows the user's locale for messages only: number
// formatting stays in the C locale.
TEST(GisMessages, TranslationSetsOnlyTheMessageLocale) {
    const run_result run = run_in_child([] {
        setenv("LC_ALL", "C.UTF-8", 1);
        G_gisinit("uflen");
        std::printf("%s|", _("Serial computing..."));
        std::printf("%s|%s|%f\n", std::setlocale(LC_MESSAGES, nullptr),
                    std::setlocale(LC_NUMERIC, nullptr), 0.5);
    });
    EXPECT_EQ(run.out, "Serial computing...|C.UTF-8|C|0.500000\n") << run.err;
}

void print_handler(void *closure) {
    std::fprintf(stderr, "handler %s\n", static_cast<char *>(closure));
}

void failing_handler(void *) { G_fatal_error("again from a handler"); }

TEST(GisMessages, FatalErrorRunsHandlersLastFirstAndExitsOne) {
    static char one[] = "1", two[] = "2", three[] = "3";
    const run_result run = run_in_child([] {
        G_add_error_handler(print_handler, one);
        G_add_error_handler(print_handler, two);
        G_add_error_handler(print_handler, three);
        G_remove_error_handler(print_handler, two);
        G_fatal_error("cannot open <%s>", "a.tif");
    });
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "ERROR: cannot open <a.tif>\nhandler 3\nhandler 1\n");
}

TEST(GisMessages, FatalErrorFromAHandlerStillEndsOnce) {
    static char first[] = "registered first";
    const run_result run = run_in_child([] {
        G_add_error_handler(print_handler, first);
        G_add_error_handler(failing_handler, nullptr);
        G_fatal_error("first");
    });
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "ERROR: first\nERROR: again from a handler\nhandler registered first\n");
}

TEST(GisProgress, SilentWhenStandardErrorIsAPipe) {
    const run_result run = run_in_child([] {
        G_gisinit("uflen");
        report_pass(50, 1);
    });
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
}

TEST(GisProgress, OneLineUpdatedInPlaceOnATerminal) {
    struct progress_case {
        long long rows;
        int step;
        std::vector<std::string> flags;
        const char *expected;
    };
    const progress_case cases[] = {
        {4, 1, {}, "\r   0%\r  25%\r  50%\r  75%\r 100%\n"},
        {1, 1, {}, "\r   0%\r 100%\n"},
        {100, 25, {}, "\r   0%\r  25%\r  50%\r  75%\r 100%\n"},
        {3, 1, {}, "\r   0%\r  33%\r  66%\r 100%\n"},
        {4, 1, {"--quiet"}, ""},
    };
    for (const progress_case &c : cases) {
        const run_result run = run_on_terminal([&] {
            parse_flags(c.flags);
            report_pass(c.rows, c.step);
        });
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, c.expected) << "rows " << c.rows << ", step " << c.step;
    }
}

TEST(GisProgress, EveryPassEndsWithItsOwnLine) {
    const run_result run = run_on_terminal([] {
        G_gisinit("uflen");
        report_pass(2, 1);
        G_message("between passes");
        report_pass(2, 1);
    });
    EXPECT_EQ(run.err, "\r   0%\r  50%\r 100%\nbetween passes\n\r   0%\r  50%\r 100%\n");
}

TEST(GisMemory, BlocksAreUsableAndCallocZeroes) {
    auto *zeros = static_cast<unsigned char *>(G_calloc(1000, 4));
    ASSERT_NE(zeros, nullptr);
    for (size_t i = 0; i < 4000; ++i)
        ASSERT_EQ(zeros[i], 0u) << i;
    auto *bytes = static_cast<unsigned char *>(G_malloc(64));
    ASSERT_NE(bytes, nullptr);
    std::memset(bytes, 0xab, 64);
    void *empty_block = G_malloc(0);
    EXPECT_NE(empty_block, nullptr);
    G_free(zeros);
    G_free(bytes);
    G_free(empty_block);
    G_free(nullptr);
}

TEST(GisMemory, AsprintfFormatsIntoNewText) {
    char *text = nullptr;
    EXPECT_EQ(G_asprintf(&text, "auto;%s;degree;%s", "first", "second"), 24);
    EXPECT_STREQ(text, "auto;first;degree;second");
    G_free(text);
}

// An impossible request ends the process through the fatal error with the
// size, the calling file and line. The child is a fresh run of this test
// program so that a sanitizer's allocator returns null instead of aborting.
class GisMemoryDeathTest : public testing::Test {
  protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        const char *current = std::getenv("ASAN_OPTIONS");
        std::string options = current != nullptr ? current : "";
        options += (options.empty() ? "" : ":");
        options += "allocator_may_return_null=1";
        setenv("ASAN_OPTIONS", options.c_str(), 1);
    }
};

// What follows the place of a request that exceeds the memory available.
const std::string beyond_available = ": only [0-9]+ bytes of memory are available";

std::string malloc_message(size_t size, int line, const std::string &reason = "") {
    return "ERROR: G__malloc: unable to allocate " + std::to_string(size) +
           " bytes at test_gis_messages.cpp:" + std::to_string(line) + reason + "\n";
}

std::string calloc_message(size_t count, size_t size, int line, const std::string &reason = "") {
    return "ERROR: G__calloc: unable to allocate " + std::to_string(count) + " \\* " +
           std::to_string(size) + " bytes at test_gis_messages.cpp:" + std::to_string(line) +
           reason + "\n";
}

TEST_F(GisMemoryDeathTest, ImpossibleAllocationIsFatalWithSizeFileAndLine) {
    const size_t huge = SIZE_MAX / 2;
    // Each statement and its expected line sit on one source line.
    EXPECT_EXIT(G_malloc(huge), testing::ExitedWithCode(1),
                malloc_message(huge, __LINE__ - 1, beyond_available));
    // count * size overflows:
    EXPECT_EXIT(G_calloc(huge, 4), testing::ExitedWithCode(1), calloc_message(huge, 4, __LINE__));
    // no overflow, but far more than any machine has:
    EXPECT_EXIT(G_calloc(huge / 8, 4), testing::ExitedWithCode(1),
                calloc_message(huge / 8, 4, __LINE__ - 1, beyond_available));
}

TEST(GisMemory, AvailableMemoryIsKnownAndBounded) {
    const size_t available = G_available_memory();
    EXPECT_GT(available, size_t{0});
    // On Linux the kernel tells, so it is a number of bytes, not "unknown".
    EXPECT_LT(available, SIZE_MAX);
}

// A request a quarter above what is available is refused by the check
// itself, before the allocator could grant it under overcommit; one that
// fits is served. (The child of a death test computes its own amount.)
TEST_F(GisMemoryDeathTest, RequestAboveTheAvailableMemoryIsRefusedBeforeAllocating) {
    ASSERT_LT(G_available_memory(), SIZE_MAX / 2);
    const auto above = [] { return G_available_memory() / 4 * 5 + 1; };
    const std::string where = " bytes at test_gis_messages.cpp:";
    EXPECT_EXIT(G_malloc(above()), testing::ExitedWithCode(1),
                "ERROR: G__malloc: unable to allocate [0-9]+" + where +
                    std::to_string(__LINE__ - 2) + beyond_available + "\n");
    EXPECT_EXIT(G_calloc(above(), 1), testing::ExitedWithCode(1),
                "ERROR: G__calloc: unable to allocate [0-9]+ \\* 1" + where +
                    std::to_string(__LINE__ - 2) + beyond_available + "\n");
    void *block = G_malloc(1 << 20);
    EXPECT_NE(block, nullptr);
    G_free(block);
}

} // namespace

// For a program that runs the module: one line per shown value, without a
// terminal, and none with --quiet.
TEST(GisProgress, LinesForAProgramWithoutATerminal) {
    struct lines_case {
        std::vector<std::string> flags;
        const char *expected;
    };
    const lines_case cases[] = {
        {{}, "PROGRESS 0\nPROGRESS 25\nPROGRESS 50\nPROGRESS 75\nPROGRESS 100\n"},
        {{"--quiet"}, ""},
    };
    for (const lines_case &c : cases) {
        const run_result run = run_in_child([&] {
            setenv("KORVANE_PROGRESS", "lines", 1);
            parse_flags(c.flags);
            report_pass(4, 1);
        });
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, c.expected);
    }
}
