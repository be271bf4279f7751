// Reading one rank's block of the flow direction raster: its own rows and
// its ring, through the raster layer, converted with the reader's conversion
// once the largest value of the whole raster is known; the census of what
// every rank's own cells held, summed on rank 0; and the counts of the check
// of "auto" against a turn of its encoding, summed on every rank.
#include <mpi.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <map>
#include <vector>

#include "gis.h"
#include "raster.h"
#include "uflen_mpi.h"

namespace {

float *grid_row(raster_map *map, int32_t row) {
    return map->cells + static_cast<uint64_t>(row) * static_cast<uint64_t>(map->cols);
}

// Reads the block's rows into the grid as they come, integer input values
// in the grids' cells (copied bit for bit: the conversion needs the range
// of the whole raster first). Returns the largest non-null value of the own
// rows, the integer null when they hold none.
CELL read_block_values(int descriptor, raster_map *map, const block_layout &layout, CELL *input) {
    const row_span own = layout.own();
    CELL largest = INT_MIN;
    for (int32_t row = 0; row < map->rows; row++) {
        if (layout.rank == 0)
            G_percent(row, map->rows, 1);
        Rast_get_c_row(descriptor, input, layout.grid_first_row() + row);
        std::memcpy(grid_row(map, row), input, sizeof(CELL) * static_cast<size_t>(map->cols));
        if (row >= own.first && row < own.end)
            for (int32_t col = 0; col < map->cols; col++)
                largest = std::max(largest, input[col]);
    }
    if (layout.rank == 0)
        G_percent(1, 1, 1);
    return largest;
}

// Converts the values read in place, row by row through the input buffer.
void convert_block(direction_conversion &reading, raster_map *map, const block_layout &layout,
                   CELL *input) {
    const row_span own = layout.own();
    for (int32_t row = 0; row < map->rows; row++) {
        float *cells = grid_row(map, row);
        std::memcpy(input, cells, sizeof(CELL) * static_cast<size_t>(map->cols));
        std::fill_n(cells, map->cols, 0.0f);
        convert_direction_row(reading, input, cells, map->cols, row >= own.first && row < own.end);
    }
}

// The unknown values of every rank with their cells, summed on rank 0 and
// ordered as the reader orders them: most cells first, then by value.
std::vector<value_count> gather_unknown_values(const std::vector<value_count> &own, int rank,
                                               int ranks) {
    const int bytes = static_cast<int>(own.size() * sizeof(value_count));
    std::vector<int> counts(static_cast<size_t>(ranks));
    MPI_Gather(&bytes, 1, MPI_INT, counts.data(), 1, MPI_INT, 0, MPI_COMM_WORLD);
    std::vector<int> offsets(static_cast<size_t>(ranks), 0);
    int total = 0;
    for (int r = 0; r < ranks; r++) {
        offsets[static_cast<size_t>(r)] = total;
        total += counts[static_cast<size_t>(r)];
    }
    std::vector<value_count> all(rank == 0 ? static_cast<size_t>(total) / sizeof(value_count) : 0);
    MPI_Gatherv(own.data(), bytes, MPI_BYTE, all.data(), counts.data(), offsets.data(), MPI_BYTE, 0,
                MPI_COMM_WORLD);
    std::map<int32_t, uint64_t> summed;
    for (const value_count &entry : all)
        summed[entry.value] += entry.cells;
    std::vector<value_count> values;
    values.reserve(summed.size());
    for (const auto &[value, cells] : summed)
        values.push_back({value, cells});
    std::sort(values.begin(), values.end(), [](const value_count &a, const value_count &b) {
        return a.cells != b.cells ? a.cells > b.cells : a.value < b.value;
    });
    return values;
}

// The counts of every rank's census, summed (or joined) on rank 0.
void reduce_census(input_census &census, const block_layout &layout) {
    uint64_t *const fields[] = {&census.null_cells,        &census.non_null_cells,
                                &census.unknown_cells,     &census.by_absolute_value_cells,
                                &census.by_low_byte_cells, &census.no_direction_cells,
                                &census.zero_null_cells,   &census.integer_null_cells};
    constexpr int field_count = sizeof fields / sizeof fields[0];
    uint64_t counts[field_count];
    uint64_t sums[field_count] = {};
    for (int i = 0; i < field_count; i++)
        counts[i] = *fields[i];
    MPI_Reduce(counts, sums, field_count, MPI_UINT64_T, MPI_SUM, 0, MPI_COMM_WORLD);
    uint8_t present = 0;
    MPI_Reduce(&census.present, &present, 1, MPI_UINT8_T, MPI_BOR, 0, MPI_COMM_WORLD);
    const int complete_here = census.unknown_values_complete ? 1 : 0;
    int complete = 0;
    MPI_Reduce(&complete_here, &complete, 1, MPI_INT, MPI_LAND, 0, MPI_COMM_WORLD);
    census.unknown_values = gather_unknown_values(census.unknown_values, layout.rank, layout.ranks);
    for (int i = 0; i < field_count; i++)
        *fields[i] = sums[i];
    census.present = present;
    census.unknown_values_complete = complete != 0;
}

} // namespace

raster_map *read_direction_block(const char *name, const char *format, const char *encoding,
                                 bool outlets, block_layout &layout, input_census &census) {
    int rank = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    int descriptor = -1;
    int marks_nulls = 0;
    on_rank_zero_first(rank, [&] {
        descriptor = Rast_open_old(name, "");
        check_direction_type(name, descriptor, format, encoding);
        marks_nulls = Rast_has_null_marking(descriptor);
    });
    layout = layout_blocks(Rast_window_rows(), Rast_window_cols());

    CELL null_cell;
    Rast_set_c_null_value(&null_cell, 1);
    raster_map *map = nullptr;
    CELL largest = INT_MIN;
    auto *input = static_cast<CELL *>(G_malloc(sizeof(CELL) * static_cast<size_t>(layout.cols)));
    if (!layout.empty()) {
        check_grid_fits(name, layout.grid_rows(), layout.cols);
        Cell_head region;
        Rast_get_window(&region);
        map = allocate_grid(name, layout.grid_rows(), layout.cols, null_cell, region);
        Rast_set_read_rows(descriptor, layout.grid_first_row(),
                           layout.grid_first_row() + layout.grid_rows());
        largest = read_block_values(descriptor, map, layout, input);
    }
    Rast_close(descriptor);

    // The range of the whole raster decides the encoding under "auto".
    CELL max = INT_MIN;
    MPI_Allreduce(&largest, &max, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
    direction_conversion *reading = nullptr;
    on_rank_zero_first(layout.rank, [&] {
        reading = new_direction_conversion(name, format, encoding, max, outlets);
    });
    if (map)
        convert_block(*reading, map, layout, input);
    G_free(input);

    take_direction_census(*reading, marks_nulls != 0, census);
    free_direction_conversion(reading);
    census.detected = std::strcmp(format, "auto") == 0;
    census.marks_nulls = marks_nulls != 0;
    reduce_census(census, layout);
    return map;
}

turn_counts count_block_turns(const raster_map *map, const block_layout &layout,
                              const char *format) {
    turn_counts own;
    if (map)
        own = count_encoding_turns(*map, layout.own(), format);
    uint64_t counts[6] = {own.non_null_cells,
                          own.crossings[settled_reading],
                          own.crossings[turned_reading],
                          own.crossings[mirrored_reading],
                          own.east_cells,
                          own.zero_cells};
    uint64_t sums[6] = {};
    MPI_Allreduce(counts, sums, 6, MPI_UINT64_T, MPI_SUM, MPI_COMM_WORLD);
    turn_counts all;
    all.non_null_cells = sums[0];
    all.crossings[settled_reading] = sums[1];
    all.crossings[turned_reading] = sums[2];
    all.crossings[mirrored_reading] = sums[3];
    all.east_cells = sums[4];
    all.zero_cells = sums[5];
    return all;
}
