// Progress of a pass over rows, as one line updated in place on a terminal,
// as "PROGRESS n" lines for a program that runs the module
// (KORVANE_PROGRESS=lines), or handed to a caller's sink.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include <unistd.h>

#include "gis_private.h"

namespace {

std::mutex progress_mutex;
int last_percent = -1; // the last value shown, -1 before the first

// Whether the environment asks for progress lines that a program reads.
bool progress_lines() {
    static const bool lines = [] {
        const char *mode = std::getenv("KORVANE_PROGRESS");
        return mode != nullptr && std::strcmp(mode, "lines") == 0;
    }();
    return lines;
}

} // namespace

void G_percent(long long done, long long total, int step) {
    if (korvane_gis::verbosity() < korvane_gis::VERBOSITY_STANDARD)
        return;
    if (step < 1)
        step = 1;
    const int percent = (total <= 0 || done >= total) ? 100
                        : done <= 0                   ? 0
                                                      : static_cast<int>(done * 100 / total);

    std::lock_guard lock(progress_mutex);
    // A smaller value than the last one shown starts a new pass; 100 is
    // shown once at the end of a pass.
    const bool due = last_percent < 0 || percent < last_percent || percent >= last_percent + step;
    if (!due)
        return;
    last_percent = percent;
    if (korvane_gis::send_to_caller(G_MESSAGE_PROGRESS, std::to_string(percent)))
        return;

    // Logs stay clean: nothing is shown unless standard error is a terminal
    // or a program asked for the lines.
    if (progress_lines()) {
        korvane_gis::write_line("PROGRESS " + std::to_string(percent));
        return;
    }
    if (isatty(STDERR_FILENO) == 0)
        return;
    char text[16];
    std::snprintf(text, sizeof text, "\r%4d%%%s", percent, percent == 100 ? "\n" : "");
    const std::string line(text);
    for (size_t offset = 0; offset < line.size();) {
        const ssize_t written = ::write(STDERR_FILENO, line.data() + offset, line.size() - offset);
        if (written <= 0)
            return;
        offset += static_cast<size_t>(written);
    }
}
