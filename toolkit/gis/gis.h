// Our layer of the Korvane GIS library: start-up, module and option
// definition, the command-line parser, messages, progress, memory and the
// thread count.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

// Version stamp that the module hands to G__gisinit; the library refuses to
// start when it was built with another one.
#define GIS_H_VERSION "korvane-gis-1"
#define G_gisinit(program) G__gisinit(GIS_H_VERSION, (program))

// Text domain of the module's messages.
#define KORVANE_TEXT_DOMAIN "korvanemods"

#define G_malloc(size) G__malloc(__FILE__, __LINE__, (size))
#define G_calloc(count, size) G__calloc(__FILE__, __LINE__, (count), (size))

enum { NO = 0, YES = 1 };

// Option type codes.
enum { TYPE_INTEGER = 1, TYPE_DOUBLE = 2, TYPE_STRING = 3 };

// Standard option identifiers.
enum STD_OPT { G_OPT_R_INPUT = 13, G_OPT_R_OUTPUT = 15, G_OPT_MEMORY = 66, G_OPT_M_NPROCS = 67 };

// The module record; toolkit-owned. What the help and the manual page say
// beyond the options comes from here too.
struct GModule {
    const char *label;
    const char *description;
    const char *output;              // what the output holds; paragraphs separated by "\n\n"
    const char *example;             // one command line, shown as it is
    const char *example_description; // what that command does
};

// One option record; toolkit-owned. Texts are not copied: they must live as
// long as the process.
struct Option {
    const char *key;
    int type;
    int required;
    const char *options; // allowed values, comma-separated, or null
    const char *answer;  // default before parsing, the answer after
    const char *label;
    const char *description;
    const char *descriptions; // "value;description;value;description;..."
    const char *gisprompt;    // "old,raster" for an input raster, "new,raster" for an output
};

// One flag record of the module (a single letter given as -<key>);
// toolkit-owned. The answer is 0 until the parser sees the flag, then 1.
struct Flag {
    char key;
    int answer;
    const char *label;
    const char *description;
};

void G__gisinit(const char *version, const char *program);
struct GModule *G_define_module(void);
void G_add_keyword(const char *keyword);
struct Option *G_define_standard_option(int id);
struct Option *G_define_option(void);
struct Flag *G_define_flag(void);
// A line of --version, in the order added, before the library's own line
// for OpenMP: the program's version, or that of a library a layer above this
// one runs with. The text must live as long as the process.
void G_add_version_text(const char *text);
// An environment variable that some layer reads, with what it does, for the
// help and the manual page. The texts must live as long as the process.
void G_add_environment_variable(const char *name, const char *description);
int G_asprintf(char **out, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Formats as printf into a string, for messages built before they are shown.
std::string G_format_text(const char *format, ...) __attribute__((format(printf, 1, 2)));
int G_parser(int argc, char **argv);

const char *G_gettext(const char *domain, const char *text) __attribute__((format_arg(2)));
#define _(text) G_gettext(KORVANE_TEXT_DOMAIN, (text))

// Text domain of the toolkit libraries' own messages (the GIS and the raster
// library), apart from the module's.
#define KORVANE_LIB_TEXT_DOMAIN "korvanelibs"
#define G_lib_text(text) G_gettext(KORVANE_LIB_TEXT_DOMAIN, (text))

void G_message(const char *format, ...) __attribute__((format(printf, 1, 2)));
void G_important_message(const char *format, ...) __attribute__((format(printf, 1, 2)));
void G_verbose_message(const char *format, ...) __attribute__((format(printf, 1, 2)));
void G_warning(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Silences every message but warnings and fatal errors from here on (for the
// processes of a parallel run that leave the messages to one of them).
void G_silence_messages(void);
[[noreturn]] void G_fatal_error(const char *format, ...) __attribute__((format(printf, 1, 2)));
void G_percent(long long done, long long total, int step);

void *G__malloc(const char *file, int line, size_t size);
void *G__calloc(const char *file, int line, size_t count, size_t size);
void G_free(void *block);
// Bytes of memory that a new block can get now: the kernel's available
// memory plus free swap, or the physical memory where the kernel does not
// say; SIZE_MAX when neither can be read. G__malloc and G__calloc refuse
// larger requests, so an impossible block ends the run with a message
// instead of an out-of-memory kill under overcommit.
size_t G_available_memory(void);

int G_set_omp_num_threads(struct Option *nprocs);
// Lowers the thread count of later OpenMP loops to what a grid of rows by
// cols cells keeps busy (a share of rows and of cells for each thread; a
// small grid gets one), with a message when it does; returns the count.
int G_fit_omp_num_threads(long long rows, long long cols);
// The threads, of those of later OpenMP loops, that a grid of rows by cols
// cells keeps busy (at least one); changes nothing and says nothing.
int G_busy_omp_threads(long long rows, long long cols);

// What the raster library needs from the parser and the message layer.
const char *G_program_name(void);
const char *G_recreate_command(void); // the module's command line, as given
int G_check_overwrite(void);          // nonzero when --overwrite was given
// Why a new file cannot be created at this path, or an empty text when it
// can: its directory missing, not a directory or not writable; a file name
// too long for it; something standing at the name that is not a regular file
// (or a link to one), which is never replaced; or a file there without
// --overwrite.
const char *G_new_file_problem(const char *name);
// The same for a new vector dataset, in its words ("Vector dataset <NAME>
// already exists").
const char *G_new_vector_problem(const char *name);
// The raster library's own check of a new raster (its format, creation
// options, whether the driver can store its cells and nulls), installed by
// that library; the parser runs it on every output after G_new_file_problem.
void G_set_new_raster_check(const char *(*check)(const char *name));
const char *G_new_raster_problem(const char *name);
// Directories of temporary files that a catchable signal ending the process
// (SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT, SIGXCPU) removes, with their files, before the
// process dies of it; at most 16 at a time. Each is held open (`directory`)
// and named `name` in the directory held open as `parent`: the removal goes
// through the descriptors, never through a path.
void G_add_signal_cleanup(int parent, const char *name, int directory);
void G_remove_signal_cleanup(int directory);
// Removes a held directory as the signal handler does: its entries through
// its descriptor, then the directory from `parent`, found by its identity
// (under `name`, else wherever in `parent` it was renamed to).
// Async-signal-safe.
void G_remove_held_directory(int parent, const char *name, int directory);
// Between these, such a signal on any thread is noted and acted on only when
// the last hold is released (holds may nest), so that a step such as
// creating and registering a temporary directory, or renaming a set of files,
// is never cut short.
void G_hold_fatal_signals(void);
void G_release_fatal_signals(void);
// Nonzero once such a signal has reached the process: its handler has
// begun, or it waits for a thread to take it. A step that must not begin
// once the run is being ended (the renames of a commit) asks under a hold.
int G_fatal_signal_arrived(void);
// After a step that stopped because such a signal arrived, and its hold is
// released: waits for that signal to end the process. Returns at once
// while another hold remains.
void G_wait_for_fatal_signal(void);
// Called, last registered first, by G_fatal_error before the process ends,
// for example to remove a half-written output.
void G_add_error_handler(void (*handler)(void *), void *closure);
void G_remove_error_handler(void (*handler)(void *), void *closure);

// A caller that runs the module's stages inside its own process (the Python
// module) and must not be ended by them. While a thread holds a
// G_caller_scope, G_fatal_error on that thread throws G_fatal_exception with
// the message instead of ending the process (the error handlers registered
// during the scope run first), and the messages, warnings and progress of
// that thread go to the scope's sink instead of standard error. Scopes nest;
// the innermost one of the thread is in force. No fatal error may be raised
// inside a parallel region while a scope is held.
enum G_message_kind { G_MESSAGE_INFO = 0, G_MESSAGE_WARNING = 1, G_MESSAGE_PROGRESS = 2 };
typedef void (*G_message_sink)(int kind, const char *text, void *closure);
class G_fatal_exception : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};
class G_caller_scope {
  public:
    G_caller_scope(G_message_sink sink, void *closure);
    ~G_caller_scope();
    G_caller_scope(const G_caller_scope &) = delete;
    G_caller_scope &operator=(const G_caller_scope &) = delete;

    G_message_sink sink;
    void *closure;
    size_t first_handler; // error handlers registered before the scope
    G_caller_scope *outer;
};
