// Catchable signals that end the process (SIGINT, SIGTERM, SIGHUP, SIGPIPE
// sent by another process, SIGQUIT, SIGXCPU):
// the registered temporary directories are removed with their files, then the
// signal ends the process as it would have (status 128 + the signal number in
// a shell). The handler makes only async-signal-safe calls, and reaches the
// directories only through the descriptors held open for them.
#include <atomic>
#include <csignal>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "gis_private.h"

namespace {

constexpr int max_directories = 16;
constexpr std::size_t max_name = 256;

struct cleanup_slot {
    std::atomic<bool> used{false};
    int parent = -1;    // the directory that holds it
    int directory = -1; // the directory itself
    char name[max_name] = {};
};

cleanup_slot slots[max_directories];

// While held, a fatal signal on any thread is only noted; releasing the hold
// acts on it. Files being renamed into place are then either all the earlier
// ones or all the new ones.
std::atomic<int> holds{0}; // holds may nest
std::atomic<int> pending{0};
// The first fatal signal whose handler has begun, held or not.
std::atomic<int> arrived{0};
// The fatal signals whose handlers are ours, but SIGPIPE (one that the
// process sends itself is ignored): while one waits for a thread to take it,
// it is bound to end the process.
sigset_t caught;

// The signals that end a run from outside (a user, a terminal, a pipe, a
// CPU-time limit) and can be caught. Timer and user signals are left alone:
// programs and harnesses that run the toolkit use them for their own ends.
const int fatal_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT, SIGXCPU};

// Unlinks every entry of a held directory, emptying and removing the
// directories in it a few levels deep (opened without following links, so
// that nothing but a directory is ever opened). Entries are read again after
// each round of unlinking, as a directory stream may skip entries while it
// changes.
void empty_directory(int directory, int depth) {
    alignas(struct dirent64) char buffer[4096];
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
                if (unlinkat(directory, name, 0) == 0) {
                    removed = true;
                    continue;
                }
                if (errno != EISDIR || depth >= 4)
                    continue;
                const int inner = openat(
                    directory, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
                if (inner < 0)
                    continue;
                empty_directory(inner, depth + 1);
                close(inner);
                if (unlinkat(directory, name, AT_REMOVEDIR) == 0)
                    removed = true;
            }
        }
        if (!removed)
            break;
    }
}

bool is_entry_of(int parent, const char *name, const struct stat &held) {
    struct stat found {};
    return fstatat(parent, name, &found, AT_SYMLINK_NOFOLLOW) == 0 && found.st_dev == held.st_dev &&
           found.st_ino == held.st_ino;
}

// Removes the (empty) directory from the parent under whatever name it has
// there now, found by its identity; false if none.
bool remove_renamed(int parent, const struct stat &held) {
    const int scan = openat(parent, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (scan < 0)
        return false;
    alignas(struct dirent64) char buffer[4096];
    bool removed = false;
    ssize_t got = 0;
    while (!removed && (got = getdents64(scan, buffer, sizeof buffer)) > 0)
        for (ssize_t at = 0; !removed && at < got;) {
            const auto *entry = reinterpret_cast<const struct dirent64 *>(buffer + at);
            at += entry->d_reclen;
            removed = (entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN) &&
                      is_entry_of(parent, entry->d_name, held) &&
                      unlinkat(parent, entry->d_name, AT_REMOVEDIR) == 0;
        }
    close(scan);
    return removed;
}

// Removes the (empty) directory from its parent: under its name, or, if
// another user renamed it (also while it is being removed), under the name
// it has now. It cannot have left its parent: moving a directory elsewhere
// takes write access to it, which only its owner has.
void remove_entry(int parent, const char *name, const struct stat &held) {
    for (int round = 0; round < 4; ++round) {
        if (is_entry_of(parent, name, held) && unlinkat(parent, name, AT_REMOVEDIR) == 0)
            return;
        if (remove_renamed(parent, held))
            return;
    }
}

void end_by_signal(int number) {
    korvane_gis::begin_ending_by_signal();
    for (cleanup_slot &slot : slots)
        if (slot.used.load(std::memory_order_acquire))
            G_remove_held_directory(slot.parent, slot.name, slot.directory);
    signal(number, SIG_DFL);
    raise(number); // delivered when the handler returns, or at once outside one
}

void on_fatal_signal(int number) {
    int first = 0;
    arrived.compare_exchange_strong(first, number);
    if (holds.load() > 0) {
        int none = 0;
        pending.compare_exchange_strong(none, number);
        return;
    }
    end_by_signal(number);
}

// The SIGPIPE of a write to a pipe whose reader is gone comes from the
// process itself (sent as by kill, from its own id): it is ignored, and the
// write fails with EPIPE, which the writer handles (a message is dropped).
// A SIGPIPE that another process sends ends the run like SIGTERM.
void on_pipe_signal(int number, siginfo_t *info, void *) {
    if (info != nullptr && info->si_code == SI_USER && info->si_pid == getpid())
        return;
    on_fatal_signal(number);
}

} // namespace

void korvane_gis::install_signal_handlers() {
    struct sigaction action {};
    action.sa_handler = on_fatal_signal;
    sigfillset(&action.sa_mask);
    sigemptyset(&caught);
    for (const int number : fatal_signals) {
        struct sigaction previous {};
        // Only signals left to their default action: one that the parent had
        // ignored (nohup, a background job) stays ignored, and one that a
        // harness already handles (a fuzzer's alarm) stays its.
        if (sigaction(number, nullptr, &previous) != 0 || (previous.sa_flags & SA_SIGINFO) != 0 ||
            previous.sa_handler != SIG_DFL)
            continue;
        if (number != SIGPIPE) {
            if (sigaction(number, &action, nullptr) == 0)
                sigaddset(&caught, number);
            continue;
        }
        struct sigaction pipe_action = action;
        pipe_action.sa_flags = SA_SIGINFO;
        pipe_action.sa_sigaction = on_pipe_signal;
        sigaction(number, &pipe_action, nullptr);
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

int G_fatal_signal_arrived(void) {
    if (arrived.load() != 0)
        return 1;
    sigset_t waiting;
    if (sigpending(&waiting) != 0)
        return 0;
    for (const int number : fatal_signals)
        if (sigismember(&caught, number) == 1 && sigismember(&waiting, number) == 1)
            return 1;
    return 0;
}

void G_wait_for_fatal_signal(void) {
    if (holds.load() > 0)
        return;
    for (;;)
        pause();
}

void G_remove_held_directory(int parent, const char *name, int directory) {
    struct stat held {};
    if (fstat(directory, &held) != 0 || !S_ISDIR(held.st_mode))
        return;
    empty_directory(directory, 0);
    remove_entry(parent, name, held);
}

void G_add_signal_cleanup(int parent, const char *name, int directory) {
    const std::size_t length = std::strlen(name);
    if (length >= max_name)
        G_fatal_error(G_lib_text("Name of the temporary directory <%s> is too long"), name);
    // Registration happens on the thread that uses the layers; the handler
    // reads a slot only once the slot is marked used.
    for (cleanup_slot &slot : slots) {
        if (slot.used.load())
            continue;
        slot.parent = parent;
        slot.directory = directory;
        std::memcpy(slot.name, name, length + 1);
        slot.used.store(true, std::memory_order_release);
        return;
    }
    G_fatal_error(G_lib_text("Too many temporary directories at once (at most %d)"),
                  max_directories);
}

void G_remove_signal_cleanup(int directory) {
    for (cleanup_slot &slot : slots)
        if (slot.used.load() && slot.directory == directory) {
            slot.used.store(false, std::memory_order_release);
            return;
        }
}
