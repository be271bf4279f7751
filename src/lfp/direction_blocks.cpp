// The direction codes of the input raster read again by blocks of rows, for
// the trace after the engine has turned the grid's codes into lengths; the
// grid's frame and the engine's uniform steps.
#include "lfp.h"

#include "direction_reader.h"
#include "flow_length.h"
#include "gis.h"
#include "raster.h"

#include <algorithm>
#include <cmath>

#include <gdal_priv.h>
#include <ogr_spatialref.h>

namespace {

// The code byte that the engine reads from a converted value: a whole value
// from 1 to 65535 by its low eight bits, every other value as
// no_direction_value.
uint8_t engine_code(float value) {
    if (!is_whole_cell_value(value))
        return static_cast<uint8_t>(no_direction_value);
    return static_cast<uint8_t>(static_cast<uint32_t>(value) & 0xFFu);
}

// Blocks kept: an eighth of the grid, and never fewer than a few, so that
// the blocks stay far below the grid of lengths (4 bytes a cell).
size_t block_capacity(int32_t rows) {
    const int32_t blocks = (rows + direction_blocks::block_rows - 1) / direction_blocks::block_rows;
    return static_cast<size_t>(std::max(8, blocks / 8));
}

} // namespace

grid_frame read_grid_frame(const char *name) {
    grid_frame grid;
    GDALDatasetUniquePtr dataset(
        GDALDataset::Open(name, GDAL_OF_RASTER | GDAL_OF_READONLY, nullptr, nullptr, nullptr));
    if (!dataset)
        G_fatal_error(_("Unable to open raster <%s>: %s"), name, CPLGetLastErrorMsg());
    grid.rows = dataset->GetRasterYSize();
    grid.cols = dataset->GetRasterXSize();
    CPLPushErrorHandler(CPLQuietErrorHandler);
    const bool georeferenced = dataset->GetGeoTransform(grid.transform) == CE_None;
    CPLPopErrorHandler();
    if (!georeferenced) {
        const double unit_grid[6] = {0.0, 1.0, 0.0, static_cast<double>(grid.rows), 0.0, -1.0};
        std::copy(unit_grid, unit_grid + 6, grid.transform);
    }
    if (const OGRSpatialReference *crs = dataset->GetSpatialRef(); crs != nullptr) {
        OGRSpatialReference *copy = crs->Clone();
        copy->SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
        grid.crs.reset(copy, [](OGRSpatialReference *ref) { ref->Release(); });
    }
    return grid;
}

step_table uniform_step_table(double x_res, double y_res) {
    // As the engine forms them: the mean of the two resolutions between
    // orthogonal neighbours, the cell's diagonal between diagonal ones.
    const float orthogonal = static_cast<float>((y_res + x_res) / 2.0);
    const float diagonal = static_cast<float>(std::sqrt(x_res * x_res + y_res * y_res));
    return {{orthogonal, orthogonal, diagonal}, 0};
}

direction_blocks::direction_blocks(const char *name, direction_conversion &conversion, int32_t rows,
                                   int32_t cols)
    : descriptor_(Rast_open_old(name, "")), conversion_(conversion), rows_(rows), cols_(cols),
      capacity_(block_capacity(rows)), input_(static_cast<size_t>(cols)),
      converted_(static_cast<size_t>(cols)) {}

direction_blocks::~direction_blocks() { Rast_close(descriptor_); }

void direction_blocks::check_unchanged() const { Rast_check_unchanged(descriptor_); }

void direction_blocks::evict() {
    while (held_.size() > capacity_) {
        auto oldest = held_.begin();
        for (auto it = held_.begin(); it != held_.end(); ++it)
            if (it->second.used < oldest->second.used)
                oldest = it;
        held_.erase(oldest);
    }
}

std::shared_ptr<const direction_blocks::block> direction_blocks::fetch(int32_t index) {
    const std::lock_guard<std::mutex> hold(guard_);
    if (auto found = held_.find(index); found != held_.end()) {
        found->second.used = ++clock_;
        return found->second.cells;
    }
    const int32_t first = index * block_rows;
    const int32_t end = std::min(rows_, first + block_rows);
    auto cells = std::make_shared<block>(static_cast<size_t>(end - first) * cols_);
    for (int32_t row = first; row < end; row++) {
        Rast_get_c_row(descriptor_, input_.data(), row);
        // Null cells are left as they are: 0.0, which has no direction.
        std::fill(converted_.begin(), converted_.end(), 0.0f);
        convert_direction_row(conversion_, input_.data(), converted_.data(), cols_, false);
        uint8_t *codes = cells->data() + static_cast<size_t>(row - first) * cols_;
        std::transform(converted_.begin(), converted_.end(), codes, engine_code);
    }
    held_[index] = {cells, ++clock_};
    evict();
    return cells;
}

uint8_t direction_view::code(int32_t row, int32_t col) {
    const int32_t index = row / direction_blocks::block_rows;
    const int32_t offset = row - index * direction_blocks::block_rows;
    const size_t at = static_cast<size_t>(offset) * blocks_.cols() + col;
    for (int slot = 0; slot < slots; slot++)
        if (index_[slot] == index)
            return (*block_[slot])[at];
    block_[next_] = blocks_.fetch(index);
    index_[next_] = index;
    const uint8_t code = (*block_[next_])[at];
    next_ = (next_ + 1) % slots;
    return code;
}
