// A new output, raster or vector, from its private files to their commit
// onto the final name: the part of the life that both kinds share, and the
// outputs being written, held by their final names until each is committed
// or discarded. A fatal error discards every output still held.
#pragma once

#include "raster_private.h"

#include <memory>
#include <string>
#include <vector>

namespace korvane_raster {

class new_output {
  public:
    virtual ~new_output() = default;
    new_output(const new_output &) = delete;
    new_output &operator=(const new_output &) = delete;

    const output_files &files() const { return files_; }
    const std::string &name() const { return files_.final_name; }

  protected:
    // The files of the output `name`, before its private directory exists.
    new_output(const char *name, bool vector);
    // Makes the private directory (make_work_files), removed from then on by
    // a discard.
    void make_files() { make_work_files(files_); }
    // Renames the declared files onto their final names (commit_work_files);
    // returns why it failed, or "" (either way the private directory is gone).
    std::string commit_files(const std::vector<std::string> &declared,
                             const beside_check &beside = {}, bool hold_signals_after = false) {
        return commit_work_files(files_, declared, beside, hold_signals_after);
    }
    // Removes what the output has written: the private directory with its
    // files, and what a kind holds beyond them (its open dataset). Reports
    // nothing: it also runs on the way out of a failed run.
    virtual void discard() { discard_work_files(files_); }

    output_files files_;

    friend new_output &hold_output(std::unique_ptr<new_output> output);
    friend std::unique_ptr<new_output> release_output(const new_output &output);
    friend void discard_on_error(void *closure);
};

// Holds an output from its creation until its commit, by its final name,
// discarded by a fatal error meanwhile; ends the run where an output of that
// name is held already.
new_output &hold_output(std::unique_ptr<new_output> output);
// The output held under that final name, or null.
new_output *held_output(const char *name);
// Takes a held output back for its commit: no longer held, nor discarded by
// a fatal error.
std::unique_ptr<new_output> release_output(const new_output &output);
// Error handler: discards one held output and forgets it.
void discard_on_error(void *closure);

} // namespace korvane_raster
