// Standard output and standard error that fail: a write error on standard
// output ends help, manual page and version with status 1 and a message; a
// closed standard error, or one whose reader is gone, never costs a run its
// output or its status.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fault_files.h"
#include "grid_files.h"
#include "run_binary.h"

namespace {

namespace fs = std::filesystem;

// What a standard stream of the child is.
enum class stream { captured, full_device, closed, reader_gone };

const char *name_of(stream state) {
    return state == stream::captured      ? "captured"
           : state == stream::full_device ? "full"
           : state == stream::closed      ? "closed"
                                          : "reader_gone";
}

void PrintTo(stream state, std::ostream *out) { *out << name_of(state); }

struct streams_result {
    int status = -1;
    std::string out;
    std::string err;
};

// Gives the child's descriptor `number` the state asked for; `pipe_ends`
// are the captured stream's pipe.
void set_up_stream(int number, stream state, const int pipe_ends[2]) {
    if (state == stream::closed) {
        close(number);
        return;
    }
    if (state == stream::full_device) {
        const int full = open("/dev/full", O_WRONLY);
        dup2(full, number);
        close(full);
        return;
    }
    dup2(pipe_ends[1], number);
}

std::string read_all(int fd) {
    std::string text;
    char buffer[65536];
    ssize_t got = 0;
    while ((got = read(fd, buffer, sizeof buffer)) != 0) {
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
}

// Runs the binary with its standard output and standard error as asked. A
// stream whose reader is gone is a pipe of which no process holds the
// reading end: every write to it fails with EPIPE (and raises SIGPIPE).
streams_result run_with_streams(const std::vector<std::string> &arguments,
                                const std::string &directory, stream out, stream err) {
    int out_pipe[2];
    int err_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0)
        return {};
    std::vector<std::string> words = {UFLEN_BINARY};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char *> argv;
    argv.reserve(words.size() + 1);
    for (std::string &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        if (!directory.empty() && chdir(directory.c_str()) != 0)
            _exit(127);
        set_up_stream(STDOUT_FILENO, out, out_pipe);
        set_up_stream(STDERR_FILENO, err, err_pipe);
        for (const int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
            close(fd);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (out == stream::reader_gone)
        close(out_pipe[0]);
    if (err == stream::reader_gone)
        close(err_pipe[0]);
    streams_result result;
    // Standard output carries little (help, a manual page): read it first.
    if (out != stream::reader_gone) {
        result.out = read_all(out_pipe[0]);
        close(out_pipe[0]);
    }
    if (err != stream::reader_gone) {
        result.err = read_all(err_pipe[0]);
        close(err_pipe[0]);
    }
    int wait_status = 0;
    while (waitpid(child, &wait_status, 0) < 0 && errno == EINTR) {
    }
    result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    return result;
}

struct output_case {
    const char *flag;
    stream out;
};

void PrintTo(const output_case &c, std::ostream *out) { *out << c.flag; }

class FailingStandardOutput : public testing::TestWithParam<output_case> {};

TEST_P(FailingStandardOutput, EndsWithStatusOneAndSaysWhy) {
    const streams_result run =
        run_with_streams({GetParam().flag}, "", GetParam().out, stream::captured);
    EXPECT_EQ(run.status, 1) << run.err;
    const char *expected =
        GetParam().out == stream::full_device
            ? "ERROR: Unable to write to standard output: No space left on device"
            : "ERROR: Unable to write to standard output: Bad file descriptor";
    EXPECT_NE(run.err.find(expected), std::string::npos) << run.err;
}

INSTANTIATE_TEST_SUITE_P(Flags, FailingStandardOutput,
                         testing::Values(output_case{"--help", stream::full_device},
                                         output_case{"--man-page", stream::full_device},
                                         output_case{"--version", stream::full_device},
                                         output_case{"--help", stream::closed},
                                         output_case{"--man-page", stream::closed},
                                         output_case{"--version", stream::closed}),
                         [](const testing::TestParamInfo<output_case> &param) {
                             std::string name =
                                 std::string(param.param.flag + 2) +
                                 (param.param.out == stream::closed ? "_closed" : "_full");
                             std::erase(name, '-');
                             return name;
                         });

// Standard output that works: the whole text, status 0, nothing on
// standard error.
TEST(WorkingStandardOutput, HelpIsWrittenWhole) {
    const streams_result run =
        run_with_streams({"--man-page"}, "", stream::captured, stream::captured);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_NE(run.out.find(".SH EXAMPLES"), std::string::npos); // the last section
}

class FailingStandardError : public testing::TestWithParam<stream> {};

// The run completes: the same cells as a run whose messages are read, and
// status 0. Before, a reader that had gone ended the run with SIGPIPE and
// no output; a closed descriptor 2 could be taken by a file the run opened.
TEST_P(FailingStandardError, NeverCostsTheRunItsOutput) {
    scratch_directory dir;
    fs::copy_file(UFLEN_EXAMPLES "/mega_divide_d8_power2.tif", dir.file("in.tif"));
    const streams_result reference = run_with_streams(
        {"input=in.tif", "output=reference.tif"}, dir.file(""), stream::captured, stream::captured);
    ASSERT_EQ(reference.status, 0) << reference.err;
    const tree_snapshot before = snapshot(dir.file(""));
    const streams_result run = run_with_streams({"input=in.tif", "output=out.tif"}, dir.file(""),
                                                stream::captured, GetParam());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    expect_only_outputs_changed(before, snapshot(dir.file("")), {"out.tif"});
    const float_raster written = read_float_raster(dir.file("out.tif"));
    expect_identical_cells({read_float_raster(dir.file("reference.tif")), written});
    EXPECT_EQ(written.metadata.at("TITLE"), "Upstream flow length");
}

INSTANTIATE_TEST_SUITE_P(States, FailingStandardError,
                         testing::Values(stream::closed, stream::reader_gone, stream::full_device),
                         [](const testing::TestParamInfo<stream> &param) {
                             return std::string(name_of(param.param));
                         });

} // namespace
