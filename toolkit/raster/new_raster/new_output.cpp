// The outputs being written, held by their final names from their creation
// to their commit, and what a fatal error or the end of the process does to
// those still held: their private files are removed, never committed.
#include "new_output.h"

#include "gis.h"

#include <algorithm>
#include <cstdlib>

namespace korvane_raster {
namespace {

// Never destroyed, as the process's exit removes what is left.
std::vector<std::unique_ptr<new_output>> &held() {
    static auto *const outputs = new std::vector<std::unique_ptr<new_output>>;
    return *outputs;
}

auto find_held(const new_output &output) {
    return std::find_if(held().begin(), held().end(),
                        [&](const auto &each) { return each.get() == &output; });
}

// At exit GDAL can no longer be used safely (its per-thread coordinate
// system context is already gone): an output still held is only removed,
// and a warning says so.
void discard_at_exit() {
    for (const std::unique_ptr<new_output> &output : held()) {
        G_warning(output->files().vector
                      ? G_lib_text("Vector dataset <%s> was not stored: the run ended before "
                                   "it was committed")
                      : G_lib_text("Raster <%s> was not stored: the run ended before it was "
                                   "committed"),
                  output->name().c_str());
        discard_work_files(const_cast<output_files &>(output->files()));
    }
}

} // namespace

new_output::new_output(const char *name, bool vector) : files_(output_files_for(name)) {
    files_.vector = vector;
}

new_output &hold_output(std::unique_ptr<new_output> output) {
    if (held_output(output->name().c_str()) != nullptr)
        G_fatal_error(output->files().vector
                          ? G_lib_text("Vector dataset <%s> is already being written")
                          : G_lib_text("Raster <%s> is already being written"),
                      output->name().c_str());
    static const bool exit_discard = std::atexit(discard_at_exit) == 0;
    if (!exit_discard)
        G_fatal_error(G_lib_text("Unable to register the removal of unfinished outputs at exit"));
    new_output &kept = *output;
    held().push_back(std::move(output));
    G_add_error_handler(discard_on_error, &kept);
    return kept;
}

new_output *held_output(const char *name) {
    const auto found = std::find_if(held().begin(), held().end(),
                                    [&](const auto &output) { return output->name() == name; });
    return found == held().end() ? nullptr : found->get();
}

std::unique_ptr<new_output> release_output(const new_output &output) {
    const auto found = find_held(output);
    std::unique_ptr<new_output> released = std::move(*found);
    held().erase(found);
    G_remove_error_handler(discard_on_error, released.get());
    return released;
}

void discard_on_error(void *closure) {
    auto &output = *static_cast<new_output *>(closure);
    output.discard();
    if (const auto found = find_held(output); found != held().end())
        held().erase(found);
}

} // namespace korvane_raster
