// Start-up of the library: the version check, the program name and the
// handlers of the signals that end a run.
#include <cstring>
#include <string>

#include "gis_private.h"

namespace {

// Kept until the process has ended; messages at exit may still show it.
std::string &program_name() {
    static std::string *const name = new std::string("?");
    return *name;
}

} // namespace

void G__gisinit(const char *version, const char *program) {
    if (version == nullptr || std::strcmp(version, GIS_H_VERSION) != 0)
        G_fatal_error(G_lib_text("Module built against library version %s, but this is %s; "
                                 "rebuild the module"),
                      version != nullptr ? version : "?", GIS_H_VERSION);
    if (program != nullptr && *program != '\0') {
        const char *slash = std::strrchr(program, '/');
        program_name() = slash != nullptr ? slash + 1 : program;
    }
    korvane_gis::install_signal_handlers();
}

const char *G_program_name(void) {
    return program_name().c_str();
}
