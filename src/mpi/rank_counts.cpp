// What the ranks found, put together: the largest value of the input (which
// settles the encoding under "auto"), the census of every rank's own cells
// on rank 0, the counts of the turn check on every rank and the counts of
// the null marking on rank 0.
#include <mpi.h>

#include <algorithm>
#include <climits>
#include <map>
#include <vector>

#include "gis.h"
#include "raster.h"
#include "uflen_mpi.h"

namespace {

// The unknown values of every rank with their cells, summed on rank 0 and
// ordered as the reader orders them: most cells first, then by value.
std::vector<value_count> gather_unknown_values(const std::vector<value_count> &own, int rank,
                                               int ranks) {
    // Lengths are in bytes because the entries travel as raw MPI_BYTE, which relies on value_count
    // having the same layout on every rank.
    const int bytes = static_cast<int>(own.size() * sizeof(value_count));
    std::vector<int> counts(static_cast<size_t>(ranks));
    MPI_Gather(&bytes, 1, MPI_INT, counts.data(), 1, MPI_INT, 0, MPI_COMM_WORLD);
    std::vector<int> offsets(static_cast<size_t>(ranks), 0);
    int total = 0;
    for (int r = 0; r < ranks; r++) {
        // Each rank's entries start where those of the rank before it end: byte counts 32, 0, 16
        // give offsets 0, 32, 32 and a total of 48. Ranks other than 0 receive no counts, so their
        // total stays 0.
        offsets[static_cast<size_t>(r)] = total;
        total += counts[static_cast<size_t>(r)];
    }
    std::vector<value_count> all(rank == 0 ? static_cast<size_t>(total) / sizeof(value_count) : 0);
    MPI_Gatherv(own.data(), bytes, MPI_BYTE, all.data(), counts.data(), offsets.data(), MPI_BYTE, 0,
                MPI_COMM_WORLD);
    // Several ranks may have met the same value, so its cells are added up under one key before
    // sorting.
    std::map<int32_t, uint64_t> summed;
    for (const value_count &entry : all)
        summed[entry.value] += entry.cells;
    std::vector<value_count> values;
    values.reserve(summed.size());
    for (const auto &[value, cells] : summed)
        values.push_back({value, cells});
    // The tie on value makes the order unique: value 5 with 3 and 4 cells on two ranks and value 9
    // with 7 cells both total 7, and 5 comes first.
    std::sort(values.begin(), values.end(), [](const value_count &a, const value_count &b) {
        return a.cells != b.cells ? a.cells > b.cells : a.value < b.value;
    });
    return values;
}

} // namespace

// Collective: a rank without tiles skips the scan but still joins the reduction, with INT_MIN,
// which cannot raise the maximum.
int32_t largest_value_of_ranks(int descriptor, const rank_layout &layout) {
    CELL largest = INT_MIN;
    if (!layout.empty()) {
        const span rows = layout.rows_of(layout.rank);
        const span cols = layout.cols_of(layout.rank);
        std::vector<CELL> input(static_cast<size_t>(layout.tiles.cols));
        for (int32_t row = rows.first; row < rows.end; row++) {
            if (layout.rank == 0)
                G_percent(row - rows.first, rows.end - rows.first, 1);
            // A whole grid row is read, but only this rank's columns are searched.
            Rast_get_c_row(descriptor, input.data(), row);
            largest = std::max(
                largest, *std::max_element(input.begin() + cols.first, input.begin() + cols.end));
        }
    }
    CELL max = INT_MIN;
    // Every rank needs the result, since each builds its own direction conversion from it.
    MPI_Allreduce(&largest, &max, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
    return max;
}

// Collective, and it overwrites the census in place: rank 0 ends with the totals, while the other
// ranks end with zero counts, no unknown values and the completeness flag false, so they must not
// use their census afterwards.
void reduce_census(input_census &census, const rank_layout &layout) {
    uint64_t *const fields[] = {&census.null_cells,        &census.non_null_cells,
                                &census.unknown_cells,     &census.by_absolute_value_cells,
                                &census.by_low_byte_cells, &census.no_direction_cells,
                                &census.zero_null_cells,   &census.integer_null_cells,
                                &census.outlet_cells};
    constexpr int field_count = sizeof fields / sizeof fields[0];
    uint64_t counts[field_count];
    uint64_t sums[field_count] = {};
    for (int i = 0; i < field_count; i++)
        counts[i] = *fields[i];
    MPI_Reduce(counts, sums, field_count, MPI_UINT64_T, MPI_SUM, 0, MPI_COMM_WORLD);
    // A set of bits, joined with OR: a bit set on any rank is set in the result.
    uint8_t present = 0;
    MPI_Reduce(&census.present, &present, 1, MPI_UINT8_T, MPI_BOR, 0, MPI_COMM_WORLD);
    // One rank with an incomplete list makes the joined list incomplete, hence the logical AND.
    const int complete_here = census.unknown_values_complete ? 1 : 0;
    int complete = 0;
    MPI_Reduce(&complete_here, &complete, 1, MPI_INT, MPI_LAND, 0, MPI_COMM_WORLD);
    census.unknown_values = gather_unknown_values(census.unknown_values, layout.rank, layout.ranks);
    for (int i = 0; i < field_count; i++)
        *fields[i] = sums[i];
    census.present = present;
    census.unknown_values_complete = complete != 0;
}

// The sums go to every rank because each then decides alone whether to run pass 1 again; that pass
// makes collective calls, so differing decisions would leave ranks waiting for each other.
turn_counts sum_turns(const turn_counts &own) {
    uint64_t counts[6] = {own.non_null_cells,
                          own.crossings[settled_reading],
                          own.crossings[turned_reading],
                          own.crossings[mirrored_reading],
                          own.east_cells,
                          own.zero_cells};
    uint64_t sums[6] = {};
    MPI_Allreduce(counts, sums, 6, MPI_UINT64_T, MPI_SUM, MPI_COMM_WORLD);
    // Read back in the order in which counts was filled; the two lists must change together.
    turn_counts all;
    all.non_null_cells = sums[0];
    all.crossings[settled_reading] = sums[1];
    all.crossings[turned_reading] = sums[2];
    all.crossings[mirrored_reading] = sums[3];
    all.east_cells = sums[4];
    all.zero_cells = sums[5];
    return all;
}

// Only rank 0 gets the sums; the others return zeros. The order of counts must match the member
// order of length_census, which the return fills by position.
length_census sum_lengths(const length_census &own) {
    uint64_t counts[5] = {own.null_cells, own.sources, own.resolved, own.on_cycles,
                          own.without_direction};
    uint64_t sums[5] = {};
    MPI_Reduce(counts, sums, 5, MPI_UINT64_T, MPI_SUM, 0, MPI_COMM_WORLD);
    return {sums[0], sums[1], sums[2], sums[3], sums[4]};
}
