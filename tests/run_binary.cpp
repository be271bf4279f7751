// Child processes for tests: fork, exec without a shell, and read both
// output pipes until they close.
#include "run_binary.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

// Starts a child by fork with its output streams on two pipes, collects both in the parent until
// end of file, and then reads the exit status. The two entry points share the pipe set-up, the
// redirection and the collecting; they differ in whether the child executes a program or calls a
// function. The order matters: argument and environment arrays are built before fork, and the
// parent closes its write ends before reading and waits only after reading.
extern char **environ;

namespace {

// The environment of the child: ours with the given entries added or
// replaced, prepared before fork so the child only calls exec.
std::vector<std::string> child_environment(const std::vector<std::string> &extra) {
    std::vector<std::string> entries;
    for (char **entry = environ; *entry != nullptr; ++entry)
        entries.emplace_back(*entry);
    for (const std::string &added : extra) {
        // The name keeps its '=', so adding PATH=x replaces PATH=... but not PATHEXT=... If a name
        // is given twice, the later entry wins.
        const std::string name = added.substr(0, added.find('=') + 1);
        std::erase_if(entries, [&](const std::string &e) { return e.starts_with(name); });
        entries.push_back(added);
    }
    return entries;
}

// The result points into texts, which must stay alive and unchanged while it is used. The closing
// null is the end marker that execve expects.
std::vector<char *> pointers(std::vector<std::string> &texts) {
    std::vector<char *> result;
    result.reserve(texts.size() + 1);
    for (std::string &text : texts)
        result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

// Reads both pipes at once, so a child that fills one cannot block.
void drain_pipes(int out_fd, int err_fd, std::string &out, std::string &err) {
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string *targets[2] = {&out, &err};
    int open_count = 2;
    char buffer[65536];
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A finished pipe has descriptor -1, which poll ignores.
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            // A hang-up also sets revents, so this read then returns the remaining bytes or 0 for
            // end of file.
            const ssize_t count = read(fds[i].fd, buffer, sizeof buffer);
            if (count > 0) {
                targets[i]->append(buffer, static_cast<size_t>(count));
            } else if (count == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
}

bool open_pipes(int out_pipe[2], int err_pipe[2]) {
    // Close-on-exec keeps the original descriptors out of the executed program; the copies that
    // dup2 makes do not inherit the flag.
    if (pipe2(out_pipe, O_CLOEXEC) != 0)
        return false;
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        close(out_pipe[0]);
        close(out_pipe[1]);
        return false;
    }
    return true;
}

// Reads the child's output, then waits for it and decodes its status.
void finish_child(pid_t child, int out_pipe[2], int err_pipe[2], run_result &result) {
    // While the parent held a write end, the pipe would never report end of file and the reading
    // would not finish.
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (child < 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        result.err = std::string("fork failed: ") + std::strerror(errno);
        return;
    }
    // Reading comes before waiting, because a child blocked on a full pipe would never exit.
    drain_pipes(out_pipe[0], err_pipe[0], result.out, result.err);
    int wait_status = 0;
    while (waitpid(child, &wait_status, 0) < 0 && errno == EINTR) {
    }
    // Exit code 3 gives 3, and death by SIGKILL (9) gives 137. Otherwise the status stays -1.
    if (WIFEXITED(wait_status))
        result.status = WEXITSTATUS(wait_status);
    else if (WIFSIGNALED(wait_status))
        result.status = 128 + WTERMSIG(wait_status);
}

// In a forked child: standard input from /dev/null, standard output and
// standard error into the pipes.
void redirect_child_streams(const int out_pipe[2], const int err_pipe[2]) {
    const int null_input = open("/dev/null", O_RDONLY);
    dup2(null_input, STDIN_FILENO);
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
}

} // namespace

run_result run_command(const std::vector<std::string> &command, const run_options &options) {
    run_result result;
    if (command.empty()) {
        result.err = "run_command: empty command";
        return result;
    }
    // A writable copy, since argv needs pointers to non-const characters.
    std::vector<std::string> words = command;
    std::vector<char *> argv = pointers(words);
    std::vector<std::string> environment = child_environment(options.environment);
    std::vector<char *> envp = pointers(environment);

    int out_pipe[2];
    int err_pipe[2];
    if (!open_pipes(out_pipe, err_pipe))
        return result;

    const pid_t child = fork();
    if (child == 0) {
        redirect_child_streams(out_pipe, err_pipe);
        // The directory changes before execve, so a relative program path is resolved from the new
        // directory. Status 126 means the change failed, 127 that the program could not be
        // executed.
        if (!options.directory.empty() && chdir(options.directory.c_str()) != 0)
            _exit(126);
        // Returns only on failure, and does not search PATH.
        execve(argv[0], argv.data(), envp.data());
        static const char failed[] = "run_command: cannot execute the program\n";
        (void)!write(STDERR_FILENO, failed, sizeof failed - 1);
        // _exit skips the exit handlers and stdio buffers inherited from the parent.
        _exit(127);
    }
    finish_child(child, out_pipe, err_pipe, result);
    return result;
}

run_result run_in_child(const std::function<void()> &body) {
    run_result result;
    int out_pipe[2];
    int err_pipe[2];
    if (!open_pipes(out_pipe, err_pipe))
        return result;
    std::fflush(nullptr); // nothing buffered here is written twice
    const pid_t child = fork();
    if (child == 0) {
        redirect_child_streams(out_pipe, err_pipe);
        body();
        // _exit does not flush stdio, so what the body printed must be pushed into the pipes here.
        std::fflush(nullptr);
        _exit(EXIT_SUCCESS);
    }
    finish_child(child, out_pipe, err_pipe, result);
    return result;
}

run_result run_binary(const std::vector<std::string> &arguments, const run_options &options) {
    std::vector<std::string> command = {UFLEN_BINARY};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return run_command(command, options);
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    // A final line break adds no empty line: "a\n" gives one line and empty text none, but blank
    // lines in between are kept.
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line);
    return lines;
}
