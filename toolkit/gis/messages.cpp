// Messages, warnings, fatal errors with their error handlers (a caller's
// scope takes the messages and has the fatal errors thrown; a signal that
// is ending the process has them wait for its end), formatting into new
// text, and the translation of texts through the C library's message
// catalogues.
#include <atomic>
#include <cerrno>
#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <libintl.h>
#include <unistd.h>

#include "gis_private.h"

namespace korvane_gis {

namespace {

std::atomic<int> current_verbosity{VERBOSITY_STANDARD};

std::string vformat(const char *format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (length <= 0)
        return {};
    std::string text(static_cast<size_t>(length) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<size_t>(length));
    return text;
}

struct error_handler {
    void (*handler)(void *);
    void *closure;
};

std::mutex handlers_mutex;
// Never destroyed, so a fatal error during the process's exit finds it.
std::vector<error_handler> &handlers = *new std::vector<error_handler>;

// The thread that is ending the process, so that a fatal error raised from
// an error handler does not start the shutdown over again.
std::mutex fatal_mutex;
std::atomic<std::thread::id> fatal_thread{};

// Set once a fatal signal's handler begins to end the process; lock-free,
// so that the handler may set it.
std::atomic<bool> ending_by_signal{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// The innermost caller scope of this thread, or null.
thread_local G_caller_scope *current_caller = nullptr;

// Removes and returns the most recently registered handler, if any, as long
// as more than `keep` remain.
bool pop_handler(error_handler &out, size_t keep = 0) {
    std::lock_guard lock(handlers_mutex);
    if (handlers.size() <= keep)
        return false;
    out = handlers.back();
    handlers.pop_back();
    return true;
}

} // namespace

bool send_to_caller(int kind, const std::string &text) {
    if (current_caller == nullptr)
        return false;
    current_caller->sink(kind, text.c_str(), current_caller->closure);
    return true;
}

std::string format_text(const char *format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = vformat(format, args);
    va_end(args);
    return text;
}

void set_verbosity(int level) { current_verbosity = level; }

void begin_ending_by_signal() { ending_by_signal.store(true); }

int verbosity() { return current_verbosity; }

void write_line(const std::string &line) {
    std::string text = line;
    text.push_back('\n');
    const char *data = text.data();
    size_t left = text.size();
    while (left > 0) {
        const ssize_t written = ::write(STDERR_FILENO, data, left);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        data += written;
        left -= static_cast<size_t>(written);
    }
}

void write_standard_output(const std::string &text) {
    const char *data = text.data();
    size_t left = text.size();
    int error = 0;
    while (left > 0 && error == 0) {
        const ssize_t written = ::write(STDOUT_FILENO, data, left);
        if (written < 0 && errno != EINTR)
            error = errno;
        if (written > 0) {
            data += written;
            left -= static_cast<size_t>(written);
        }
    }
    // A file system may report a failed write only when the file is closed.
    if (error == 0 && close(STDOUT_FILENO) != 0 && errno != EINTR)
        error = errno;
    if (error == 0)
        return;
    write_line(G_lib_text("ERROR: ") + format_text(G_lib_text("Unable to write to standard "
                                                              "output: %s"),
                                                   std::strerror(error)));
    std::exit(EXIT_FAILURE);
}

void hold_standard_streams() {
    for (const int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (fcntl(stream, F_GETFD) >= 0 || errno != EBADF)
            continue;
        // Open for the other direction: standard input then fails to read,
        // the output streams fail to write, each with EBADF.
        const int placeholder =
            open("/dev/null", (stream == STDIN_FILENO ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
        if (placeholder >= 0 && placeholder != stream) {
            dup2(placeholder, stream);
            close(placeholder);
        }
    }
}

} // namespace korvane_gis

using namespace korvane_gis;

const char *G_gettext(const char *domain, const char *text) {
    // Only the message category follows the user's locale; numbers are
    // always formatted in the C locale.
    static std::once_flag locale_once;
    std::call_once(locale_once, [] { std::setlocale(LC_MESSAGES, ""); });

    // Each domain is bound to the installed catalogues once; the set is
    // never destroyed, as messages may still be shown during exit.
    static std::mutex bound_mutex;
    static std::set<std::string> *const bound_domains = new std::set<std::string>;
    {
        std::lock_guard lock(bound_mutex);
        if (bound_domains->insert(domain).second) {
            bindtextdomain(domain, KORVANE_LOCALEDIR);
            bind_textdomain_codeset(domain, "UTF-8");
        }
    }
    return dgettext(domain, text);
}

std::string G_format_text(const char *format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = vformat(format, args);
    va_end(args);
    return text;
}

int G_asprintf(char **out, const char *format, ...) {
    va_list args;
    va_start(args, format);
    const std::string text = vformat(format, args);
    va_end(args);
    // Not G_malloc: the memory routines report through this file.
    char *copy = static_cast<char *>(std::malloc(text.size() + 1));
    if (copy == nullptr)
        G_fatal_error(G_lib_text("G_asprintf: unable to allocate %zu bytes"), text.size() + 1);
    std::memcpy(copy, text.c_str(), text.size() + 1);
    *out = copy;
    return static_cast<int>(text.size());
}

namespace {

// An informational message: to the caller's scope where there is one, else
// to standard error.
void show_info(const std::string &text) {
    if (!send_to_caller(G_MESSAGE_INFO, text))
        write_line(text);
}

} // namespace

void G_message(const char *format, ...) {
    if (verbosity() < VERBOSITY_STANDARD)
        return;
    va_list args;
    va_start(args, format);
    show_info(vformat(format, args));
    va_end(args);
}

void G_verbose_message(const char *format, ...) {
    if (verbosity() < VERBOSITY_VERBOSE)
        return;
    va_list args;
    va_start(args, format);
    show_info(vformat(format, args));
    va_end(args);
}

void G_important_message(const char *format, ...) {
    if (verbosity() < VERBOSITY_QUIET)
        return;
    va_list args;
    va_start(args, format);
    show_info(vformat(format, args));
    va_end(args);
}

void G_warning(const char *format, ...) {
    va_list args;
    va_start(args, format);
    const std::string text = vformat(format, args);
    va_end(args);
    if (!send_to_caller(G_MESSAGE_WARNING, text))
        write_line(G_lib_text("WARNING: ") + text);
}

void G_silence_messages(void) { set_verbosity(VERBOSITY_QUIET - 1); }

void G_add_error_handler(void (*handler)(void *), void *closure) {
    std::lock_guard lock(handlers_mutex);
    handlers.push_back({handler, closure});
}

void G_remove_error_handler(void (*handler)(void *), void *closure) {
    std::lock_guard lock(handlers_mutex);
    for (auto it = handlers.rbegin(); it != handlers.rend(); ++it) {
        if (it->handler == handler && it->closure == closure) {
            handlers.erase(std::next(it).base());
            return;
        }
    }
}

G_caller_scope::G_caller_scope(G_message_sink message_sink, void *sink_closure)
    : sink(message_sink), closure(sink_closure), outer(current_caller) {
    std::lock_guard lock(handlers_mutex);
    first_handler = handlers.size();
    current_caller = this;
}

G_caller_scope::~G_caller_scope() { current_caller = outer; }

void G_fatal_error(const char *format, ...) {
    va_list args;
    va_start(args, format);
    const std::string text = vformat(format, args);
    va_end(args);

    // Inside a caller's scope the error is the caller's to handle: the
    // handlers of the scope run, and nothing ends.
    if (current_caller != nullptr) {
        error_handler next{};
        while (pop_handler(next, current_caller->first_handler))
            next.handler(next.closure);
        throw G_fatal_exception(text);
    }
    // A signal is ending the run and removing its files: what fails now
    // fails because of that, and the signal decides the exit status.
    if (korvane_gis::ending_by_signal)
        for (;;)
            pause();
    write_line(G_lib_text("ERROR: ") + text);

    // One thread ends the process. A fatal error from an error handler on
    // that thread carries on with the handlers not yet run; one from any
    // other thread waits for the process to end.
    const std::thread::id self = std::this_thread::get_id();
    if (fatal_thread != self) {
        fatal_mutex.lock(); // never unlocked: the process ends
        fatal_thread = self;
    }

    // Each handler is removed before it runs, so none runs twice.
    error_handler next{};
    while (pop_handler(next))
        next.handler(next.closure);
    std::exit(EXIT_FAILURE);
}
