// Runs a program as a child process and captures its exit status, standard
// output and standard error, for tests of the built binary.
#pragma once

#include <functional>
#include <string>
#include <vector>

struct run_result {
    int status = -1; // exit status, or 128 + the signal number when a signal ended it
    std::string out; // everything written to standard output
    std::string err; // everything written to standard error
};

struct run_options {
    std::vector<std::string> environment; // NAME=VALUE entries added to (or replacing) ours
    std::string directory;                // working directory of the child; empty: ours
};

// Runs command[0] (a path) with the rest as its arguments, standard input
// from /dev/null. No shell is involved, so arguments need no quoting.
run_result run_command(const std::vector<std::string> &command, const run_options &options = {});

// The lines of a program's output, without their line breaks.
std::vector<std::string> lines_of(const std::string &text);

// Runs the module's binary with these arguments (the program name comes
// first automatically).
run_result run_binary(const std::vector<std::string> &arguments, const run_options &options = {});

// Runs `body` in a forked copy of this process, with standard output and
// standard error captured, and ends the copy with exit status 0 when `body`
// returns. Each call starts from this process's state, so code that keeps
// global state or ends the process can be run case by case. `body` reports
// through what it prints; assertions inside it do not reach the test.
run_result run_in_child(const std::function<void()> &body);
