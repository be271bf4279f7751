// Catchable signals that end the process (SIGINT, SIGTERM, SIGHUP, SIGPIPE,
// SIGQUIT, SIGXCPU):
// the registered temporary directories are removed with their files, then the
// signal ends the process as it would have (status 128 + the signal number in
// a shell). The handler makes only async-signal-safe calls.
#include <atomic>
#include <csignal>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "gis_private.h"

namespace {

constexpr int max_directories = 16;
constexpr std::size_t max_path = 4096;

struct cleanup_slot {
    std::atomic<bool> used{false};
    char path[max_path] = {};
};

cleanup_slot slots[max_directories];

// While held, a fatal signal on any thread is only noted; releasing the hold
// acts on it. Files being renamed into place are then either all the earlier
// ones or all the new ones.
std::atomic<int> holds{0}; // holds may nest
std::atomic<int> pending{0};

// The signals that end a run from outside (a user, a terminal, a pipe, a
// CPU-time limit) and can be caught. Timer and user signals are left alone:
// programs and harnesses that run the toolkit use them for their own ends.
const int fatal_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT, SIGXCPU};

// Unlinks every entry of a directory of plain files, then the directory.
// Entries are read again after each round of unlinking, as a directory
// stream may skip entries while it changes.
void remove_directory_now(const char *path) {
    const int directory = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (directory < 0)
        return;
    alignas(struct dirent64) char buffer[8192];
    for (int round = 0; round < 64; ++round) {
        bool removed = false;
        lseek(directory, 0, SEEK_SET);
        ssize_t got = 0;
        while ((got = getdents64(directory, buffer, sizeof buffer)) > 0) {
            for (ssize_t at = 0; at < got;) {
                const auto *entry = reinterpret_cast<const struct dirent64 *>(buffer + at);
                at += entry->d_reclen;
                const char *name = entry->d_name;
                if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
                    continue;
                if (unlinkat(directory, name, 0) == 0)
                    removed = true;
            }
        }
        if (!removed)
            break;
    }
    close(directory);
    rmdir(path);
}

void end_by_signal(int number) {
    for (cleanup_slot &slot : slots)
        if (slot.used.load(std::memory_order_acquire))
            remove_directory_now(slot.path);
    signal(number, SIG_DFL);
    raise(number); // delivered when the handler returns, or at once outside one
}

void on_fatal_signal(int number) {
    if (holds.load() > 0) {
        int none = 0;
        pending.compare_exchange_strong(none, number);
        return;
    }
    end_by_signal(number);
}

} // namespace

void korvane_gis::install_signal_handlers() {
    struct sigaction action {};
    action.sa_handler = on_fatal_signal;
    sigfillset(&action.sa_mask);
    for (const int number : fatal_signals) {
        struct sigaction previous {};
        // Only signals left to their default action: one that the parent had
        // ignored (nohup, a background job) stays ignored, and one that a
        // harness already handles (a fuzzer's alarm) stays its.
        if (sigaction(number, nullptr, &previous) != 0 || (previous.sa_flags & SA_SIGINFO) != 0 ||
            previous.sa_handler != SIG_DFL)
            continue;
        sigaction(number, &action, nullptr);
    }
    // Past a file-size limit a write then fails with EFBIG, reported like a
    // full disk, instead of killing the run without its clean-up.
    signal(SIGXFSZ, SIG_IGN);
}

void G_hold_fatal_signals(void) { holds.fetch_add(1); }

void G_release_fatal_signals(void) {
    if (holds.fetch_sub(1) != 1)
        return;
    if (const int number = pending.exchange(0); number != 0)
        end_by_signal(number);
}

void G_add_signal_cleanup(const char *directory) {
    const std::size_t length = std::strlen(directory);
    if (length >= max_path)
        G_fatal_error(G_lib_text("Path of the temporary directory <%s> is too long"), directory);
    // Registration happens on the thread that uses the layers; the handler
    // reads a slot's path only once the slot is marked used.
    for (cleanup_slot &slot : slots) {
        if (slot.used.load())
            continue;
        std::memcpy(slot.path, directory, length + 1);
        slot.used.store(true, std::memory_order_release);
        return;
    }
    G_fatal_error(G_lib_text("Too many temporary directories at once (at most %d)"),
                  max_directories);
}

void G_remove_signal_cleanup(const char *directory) {
    for (cleanup_slot &slot : slots)
        if (slot.used.load() && std::strcmp(slot.path, directory) == 0) {
            slot.used.store(false, std::memory_order_release);
            return;
        }
}
