// Start-up of the library: the version check, the program name and the
// handlers of the signals that end a run.
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "gis_private.h"

namespace {

// Kept until the process has ended; messages at exit may still show it.
std::string &program_name() {
    static std::string *const name = new std::string("?");
    return *name;
}

// An exception that nothing caught (memory that C++ code could not get,
// above all) ends the run through the fatal-error path, so that its message
// has the usual form and a half-written output is removed.
[[noreturn]] void on_uncaught_exception() {
    try {
        const std::exception_ptr thrown = std::current_exception();
        if (thrown)
            std::rethrow_exception(thrown);
    } catch (const std::bad_alloc &) {
        G_fatal_error(G_lib_text("Out of memory: a request for memory could not be met"));
    } catch (const std::exception &error) {
        G_fatal_error(G_lib_text("Unexpected failure: %s"), error.what());
    } catch (...) {
    }
    G_fatal_error(G_lib_text("Unexpected failure"));
}

} // namespace

void G__gisinit(const char *version, const char *program) {
    korvane_gis::hold_standard_streams();
    if (version == nullptr || std::strcmp(version, GIS_H_VERSION) != 0)
        G_fatal_error(G_lib_text("Module built against library version %s, but this is %s; "
                                 "rebuild the module"),
                      version != nullptr ? version : "?", GIS_H_VERSION);
    if (program != nullptr && *program != '\0') {
        const char *slash = std::strrchr(program, '/');
        program_name() = slash != nullptr ? slash + 1 : program;
    }
    korvane_gis::install_signal_handlers();
    std::set_terminate(on_uncaught_exception);
    // Kept once however often the library starts in a process.
    static const bool described =
        (G_add_environment_variable("KORVANE_PROGRESS",
                                    G_lib_text("\"lines\": the progress of each pass as lines "
                                               "\"PROGRESS n\" (n from 0 to 100) on standard "
                                               "error, for a program that runs the module; "
                                               "otherwise progress is shown only on a "
                                               "terminal.")),
         true);
    (void)described;
}

const char *G_program_name(void) { return program_name().c_str(); }
