// A new raster's life as one object: checked before any work, created in
// its private files, written row by row, closed, given its title and
// history, then committed onto its final name (all or nothing) or
// discarded. The commit is a step of its own, which the module calls at
// its successful end (Rast_commit_new_raster); a raster not committed by
// the end of the process is removed, never committed.
#pragma once

#include "new_output.h"

namespace korvane_raster {

class new_raster final : public new_output {
  public:
    // Check, at parse time: the trials of the output `name` (the parser's
    // hook, G_set_new_raster_check, set by Rast_describe_library). An
    // output that passes is tried again once the region is known.
    static const char *check(const char *name);
    // Check, once the first input sets the region: every output that
    // passed the parser's check, tried on the region's grid; ends the run
    // naming the first that fails.
    static void check_on_region(const region_grid &region, GDALDataset &input);

    // Create: chooses the format, makes the private directory, creates the
    // dataset on the region's grid with its null value; held under its
    // name until the commit. A failure ends the run and leaves no file.
    static new_raster &create(const char *name, RASTER_MAP_TYPE type);
    // The new raster held under that name, or null.
    static new_raster *being_written(const char *name);

    const output_format &format() const { return format_; }
    // The band that rows go to while the raster is open.
    GDALRasterBand &band() { return *dataset_->GetRasterBand(1); }
    // The file that the rows go to: the staging GeoTIFF for a driver that
    // only copies, else the dataset's own file.
    const std::string &written_file() const;

    // Close: the caller has written every row; they are flushed, and the
    // dataset stays open for the title and history.
    void close_rows();
    // The dataset of a closed raster, whose metadata can still change;
    // null while its rows are written.
    GDALDataset *metadata() { return closed_ ? dataset_.get() : nullptr; }

    // Commit: closes the dataset, copies it into the final format for a
    // driver that only copies, reads it back (its title and history, null
    // value, geotransform and coordinate system must be there) and renames
    // its files onto their final names. No longer held from here; a
    // failure ends the run and leaves no file.
    void commit();

  private:
    explicit new_raster(const char *name) : new_output(name, false) {}
    void create_dataset(RASTER_MAP_TYPE type, int rows, int cols);
    void describe_grid(RASTER_MAP_TYPE type);
    std::string complete();
    void discard() override;

    output_format format_;
    dataset_ptr dataset_;
    bool closed_ = false;
};

} // namespace korvane_raster
