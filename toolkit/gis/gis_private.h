// State shared by the files of the GIS library and nowhere else: the
// verbosity set by the parser and the library's own text domain.
#pragma once

#include <string>
#include <vector>

#include "gis.h"

namespace korvane_gis {

// Verbosity levels: --quiet keeps important messages, warnings and errors;
// --verbose asks for more than the standard amount.
enum verbosity_level { VERBOSITY_QUIET = 1, VERBOSITY_STANDARD = 2, VERBOSITY_VERBOSE = 3 };

void set_verbosity(int level);
int verbosity();

// printf into a new string.
std::string format_text(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Writes one whole line (the newline is added) to standard error with a
// single write, so that lines from several threads never interleave. A line
// that cannot be written (standard error closed, or a pipe whose reader is
// gone) is dropped: messages never stop a run.
void write_line(const std::string &line);

// Hands a message to the caller's sink when this thread holds a
// G_caller_scope (true), else does nothing (false).
bool send_to_caller(int kind, const std::string &text);

// Writes text that the user asked for (help, manual page, version) to
// standard output; a failed write or close ends the process with status 1
// and a message on standard error.
void write_standard_output(const std::string &text);

// Gives each closed standard descriptor (0, 1, 2) a placeholder that fails
// every read or write as a closed one would, so that no file the run opens
// takes its number and receives messages or help meant for the stream.
void hold_standard_streams();

// The module's record, its keywords and its options in definition order.
const GModule &module_record();
const std::vector<std::string> &module_keywords();
const std::vector<Option *> &defined_options();
const std::vector<Flag *> &defined_flags();

// The preset answer of an option as it was before parsing: what the usage
// and the help show as its default.
void remember_defaults();
const char *default_answer(const Option &option);

// Whether --overwrite was given: set by the parser, read by the policy of new
// files (G_check_overwrite).
void set_overwrite(bool allowed);

// The refusal of an output that exists without --overwrite.
std::string already_exists_text(const char *name);

// Installs the handlers of the catchable signals that end the process.
void install_signal_handlers();
// Called by a fatal signal's handler as it begins to end the process
// (removing the run's private directories): a fatal error that another
// thread meets from then on is a consequence, not the cause, and waits for
// the end. Async-signal-safe (messages.cpp).
void begin_ending_by_signal();

// The lines of --version: those added by the layers, then OpenMP's.
std::string version_text();

struct environment_variable {
    const char *name;
    const char *description;
};
const std::vector<environment_variable> &environment_variables();

// One entry of the help's lists of flags, options and environment variables:
// what the user types or sets, and the lines that describe it.
struct help_entry {
    std::string term;
    std::vector<std::string> lines;
};
std::vector<help_entry> flag_entries();
std::vector<help_entry> option_entries();
std::vector<help_entry> environment_entries();
const char *exit_status_text();

// The usage line, the full help text of the module and its manual page
// (roff), built from the same records.
std::string usage_line();
std::string help_text();
std::string manual_page();

// Returns the parser to where it was before the first G_parser call: every
// option's answer back to its preset, no flag given, no command line, the
// standard verbosity. A module parses once; this lets one process parse many
// command lines (the parser's fuzz target).
void reset_parser_state();

} // namespace korvane_gis
