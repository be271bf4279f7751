// Tests of the engine on tiles: a grid cut into tiles of every shape, from
// one cell up to larger than the grid, ends with the bits of the engine on
// the whole grid, nulls, flow cycles across tiles and rivers that cross a
// tile border many times included, with and without a step table, with the
// chain graphs kept in memory or sent back to the scratch file at every turn;
// the scratch file's reads and writes, and its failures.
#include <bit>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <memory>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <omp.h>
#include <sys/mman.h>
#include <unistd.h>

#include "flow_length.h"
#include "random_grids.h"
#include "scratch_file.h"
#include "tile_passes.h"

namespace {

constexpr double reader_null = -2147483648.0;

raster_map grid_of(int32_t rows, int32_t cols, float *cells) {
    raster_map map{};
    map.map_type = 1;
    map.cell_size = sizeof(float);
    map.rows = rows;
    map.cols = cols;
    map.cells = cells;
    map.null_value = reader_null;
    map.x_res = 10.0;
    map.y_res = 12.5;
    return map;
}

// Tiles cut from a grid held in memory, their results put back into another.
class memory_tiles final : public tile_io {
  public:
    memory_tiles(const std::vector<float> &input, int32_t cols, std::vector<float> &output)
        : input_(input), cols_(cols), output_(output) {}

    void read(int32_t, const tile_frame &frame, float *cells, int) override {
        for (int32_t row = 0; row < frame.rows; row++)
            std::memcpy(cells + static_cast<int64_t>(row) * frame.cols,
                        input_.data() +
                            (static_cast<int64_t>(frame.first_row + row) * cols_ + frame.first_col),
                        sizeof(float) * static_cast<size_t>(frame.cols));
    }
    void write(int32_t, const tile_frame &frame, const float *cells) override {
        const tile_window &own = frame.own;
        for (int32_t row = own.first_row; row < own.end_row; row++)
            for (int32_t col = own.first_col; col < own.end_col; col++)
                output_[static_cast<size_t>(frame.first_row + row) * cols_ + frame.first_col +
                        col] = cells[static_cast<int64_t>(row) * frame.cols + col];
    }

  private:
    const std::vector<float> &input_;
    int32_t cols_;
    std::vector<float> &output_;
};

struct tiled_result {
    std::vector<float> cells;
    solve_totals totals;
};

tiled_result run_tiled(int32_t rows, int32_t cols, const std::vector<float> &input,
                       int32_t tile_rows, int32_t tile_cols, uint64_t cache_bytes,
                       const std::vector<float> *row_steps = nullptr) {
    tiled_result result{std::vector<float>(input.size(), -99.0f), {}};
    scratch_file scratch(memfd_create("chains", 0), "chains");
    EXPECT_GE(scratch.descriptor(), 0);
    memory_tiles io(input, cols, result.cells);
    std::vector<float> none;
    const raster_map like = grid_of(rows, cols, none.data());
    result.totals = run_on_tiles(layout_tiles(rows, cols, tile_rows, tile_cols), like,
                                 row_steps ? row_steps->data() : nullptr, io, scratch, cache_bytes);
    return result;
}

std::vector<float> run_whole(int32_t rows, int32_t cols, std::vector<float> cells,
                             const std::vector<float> *row_steps = nullptr) {
    raster_map map = grid_of(rows, cols, cells.data());
    uflen_leastmem(map, row_steps ? row_steps->data() : nullptr);
    return cells;
}

void expect_same_bits(const std::vector<float> &tiled, const std::vector<float> &whole,
                      int32_t cols) {
    for (size_t i = 0; i < whole.size(); i++)
        if (std::bit_cast<uint32_t>(tiled[i]) != std::bit_cast<uint32_t>(whole[i])) {
            ADD_FAILURE() << "first difference at row " << i / static_cast<size_t>(cols)
                          << " column " << i % static_cast<size_t>(cols) << ": " << tiled[i]
                          << " on tiles, " << whole[i] << " on the whole grid";
            return;
        }
}

struct tile_shape {
    int32_t rows;
    int32_t cols;
};

// From one cell to larger than the grid; one row, one column; sizes that do
// and do not divide the grid.
const tile_shape tile_shapes[] = {{1, 1}, {1, 53},  {37, 1},  {2, 3},   {5, 7},
                                  {8, 8}, {16, 20}, {36, 52}, {37, 53}, {100, 100}};

// No cache (every graph goes back to the scratch file after each visit) and
// room for every graph.
const uint64_t cache_sizes[] = {0, uint64_t{1} << 30};

TEST(Tiles, RandomGridsEndWithTheBitsOfTheWholeGrid) {
    const int32_t rows = 37;
    const int32_t cols = 53;
    for (uint64_t seed = 1; seed <= 6; seed++) {
        std::mt19937_64 rng(seed);
        const std::vector<float> input = random_codes(rows, cols, rng);
        const std::vector<float> whole = run_whole(rows, cols, input);
        for (const tile_shape &shape : tile_shapes)
            for (uint64_t cache : cache_sizes) {
                SCOPED_TRACE("seed " + std::to_string(seed) + ", tiles of " +
                             std::to_string(shape.rows) + " x " + std::to_string(shape.cols) +
                             ", cache " + std::to_string(cache));
                expect_same_bits(run_tiled(rows, cols, input, shape.rows, shape.cols, cache).cells,
                                 whole, cols);
            }
    }
}

TEST(Tiles, DrainageWithStepTables) {
    const int32_t rows = 150;
    const int32_t cols = 170;
    std::mt19937_64 rng(31);
    const std::vector<float> input = drainage_codes(rows, cols, rng);
    const std::vector<float> steps = random_row_steps(rows, rng);
    const std::vector<float> whole = run_whole(rows, cols, input);
    const std::vector<float> whole_steps = run_whole(rows, cols, input, &steps);
    const tile_shape shapes[] = {{13, 17}, {64, 64}, {1, 170}, {150, 3}};
    for (const tile_shape &shape : shapes) {
        SCOPED_TRACE("tiles of " + std::to_string(shape.rows) + " x " + std::to_string(shape.cols));
        expect_same_bits(run_tiled(rows, cols, input, shape.rows, shape.cols, 1 << 16).cells, whole,
                         cols);
        expect_same_bits(
            run_tiled(rows, cols, input, shape.rows, shape.cols, 1 << 16, &steps).cells,
            whole_steps, cols);
    }
}

// Tiles large enough for several threads each: the walks of one tile run
// on all of them at once.
TEST(Tiles, LargeTilesAtEveryThreadCount) {
    const int32_t rows = 1200;
    const int32_t cols = 1400;
    std::mt19937_64 rng(32);
    const std::vector<float> input = drainage_codes(rows, cols, rng);
    const std::vector<float> whole = run_whole(rows, cols, input);
    for (int threads : {1, 4, 16})
        for (const tile_shape &shape : {tile_shape{1200, 700}, tile_shape{600, 1400}}) {
            SCOPED_TRACE("threads " + std::to_string(threads) + ", tiles of " +
                         std::to_string(shape.rows) + " x " + std::to_string(shape.cols));
            omp_set_num_threads(threads);
            expect_same_bits(run_tiled(rows, cols, input, shape.rows, shape.cols, 1 << 20).cells,
                             whole, cols);
        }
}

// Codes of the eight directions.
constexpr float E = 1, SE = 2, S = 4, SW = 8, W = 16, SE_ = SE, N = 64;

// A river that runs east along row 0, back west along row 1 and so on down
// the grid, crossing every vertical tile border once a row: with tiles a
// few columns wide, each crossing waits for the one before it.
std::vector<float> serpentine(int32_t rows, int32_t cols) {
    std::vector<float> cells(static_cast<size_t>(rows) * cols);
    for (int32_t row = 0; row < rows; row++)
        for (int32_t col = 0; col < cols; col++) {
            const bool eastward = row % 2 == 0;
            const bool turn = eastward ? col == cols - 1 : col == 0;
            cells[static_cast<size_t>(row) * cols + col] = turn ? S : eastward ? E : W;
        }
    return cells;
}

TEST(Tiles, ARiverCrossingTileBordersManyTimes) {
    const int32_t rows = 40;
    const int32_t cols = 24;
    const std::vector<float> input = serpentine(rows, cols);
    const std::vector<float> whole = run_whole(rows, cols, input);
    // The river ends at the first cell of the last row (it runs west there),
    // with the whole river's length: a step from every cell but the first.
    const float steps = static_cast<float>(rows * cols - 1);
    EXPECT_FLOAT_EQ(whole[static_cast<size_t>(rows - 1) * cols], steps * 11.25f);
    for (const tile_shape &shape : {tile_shape{40, 5}, tile_shape{3, 2}, tile_shape{1, 1}}) {
        SCOPED_TRACE("tiles of " + std::to_string(shape.rows) + " x " + std::to_string(shape.cols));
        const tiled_result tiled = run_tiled(rows, cols, input, shape.rows, shape.cols, 0);
        expect_same_bits(tiled.cells, whole, cols);
        EXPECT_GT(tiled.totals.crossings, static_cast<uint64_t>(rows));
    }
}

// A river east and west along every row of a grid cut into tall thin tiles:
// it crosses a border every 60 cells, 4500 times.
// With no cache each visit reads back only the pages of the graph it walks
// (a few of 1024 nodes), not the tile's whole graph of 30 000 nodes; with
// room for every graph each page is read at most once.
TEST(Tiles, AVisitReadsThePagesItWalks) {
    const int32_t rows = 500;
    const int32_t cols = 600;
    const std::vector<float> input = serpentine(rows, cols);
    const std::vector<float> whole = run_whole(rows, cols, input);
    for (const uint64_t cache : cache_sizes) {
        SCOPED_TRACE("cache of " + std::to_string(cache) + " bytes");
        const tiled_result tiled = run_tiled(rows, cols, input, 500, 60, cache);
        expect_same_bits(tiled.cells, whole, cols);
        const solve_totals &totals = tiled.totals;
        EXPECT_GT(totals.visits, 4000u);
        // A node takes 13 bytes, an entry 16, an exit 12; a visit walks 60
        // nodes and takes in one entry and one exit.
        constexpr uint64_t page_bytes = 1024 * 16;
        EXPECT_LE(totals.read_bytes, totals.visits * 4 * page_bytes);
        if (cache != 0) {
            EXPECT_LE(totals.read_bytes, totals.scratch_bytes);
        }
    }
}

// A cycle of four cells around a tile corner, fed from every tile, and a
// river below it that crosses the same corner without a cycle.
TEST(Tiles, CyclesAcrossTilesStayUnresolvedAsOnTheWholeGrid) {
    const int32_t rows = 6;
    const int32_t cols = 6;
    // clang-format off
    const std::vector<float> input = {
        SE, S,  S,  SW, S,  S,
        E,  SE, S,  W,  SW, W,
        E,  E,  E,  N,  W,  W,
        N,  E,  N,  W,  W,  0,
        SE_, S, SE, S,  S,  SW,
        E,  E,  E,  E,  E,  E,
    };
    // clang-format on
    const std::vector<float> whole = run_whole(rows, cols, input);
    int unresolved = 0;
    for (float value : whole)
        unresolved += value < -1.0f ? 1 : 0;
    EXPECT_GE(unresolved, 4);
    for (const tile_shape &shape : tile_shapes)
        for (uint64_t cache : cache_sizes) {
            SCOPED_TRACE("tiles of " + std::to_string(shape.rows) + " x " +
                         std::to_string(shape.cols));
            expect_same_bits(run_tiled(rows, cols, input, shape.rows, shape.cols, cache).cells,
                             whole, cols);
        }
}

// The tiles shared out over `parts` solves in one process, as over ranks:
// tile t goes to part owner(t); the solves run in rounds, each sending what
// it has for the others, until none has anything to send.
std::vector<float> run_in_parts(int32_t rows, int32_t cols, const std::vector<float> &input,
                                int32_t tile_rows, int32_t tile_cols, int parts,
                                int (*owner)(int32_t tile, int32_t across, int parts),
                                int &rounds) {
    std::vector<float> output(input.size(), -99.0f);
    const tile_layout layout = layout_tiles(rows, cols, tile_rows, tile_cols);
    std::vector<float> none;
    const raster_map like = grid_of(rows, cols, none.data());
    memory_tiles io(input, cols, output);
    std::vector<std::unique_ptr<scratch_file>> scratch;
    std::vector<std::unique_ptr<tile_passes>> passes;
    for (int part = 0; part < parts; part++) {
        std::vector<uint8_t> local(static_cast<size_t>(layout.count()));
        for (int32_t tile = 0; tile < layout.count(); tile++)
            local[static_cast<size_t>(tile)] = owner(tile, layout.across, parts) == part ? 1 : 0;
        scratch.push_back(std::make_unique<scratch_file>(memfd_create("chains", 0), "chains"));
        passes.push_back(std::make_unique<tile_passes>(layout, like, nullptr, *scratch.back(), 0,
                                                       std::move(local)));
        passes.back()->chain_tiles(io);
    }
    rounds = 0;
    for (bool sending = true; sending; rounds++) {
        std::vector<tile_value> mail;
        for (auto &part : passes) {
            part->solve().solve();
            const std::vector<tile_value> sent = part->solve().take_sent();
            mail.insert(mail.end(), sent.begin(), sent.end());
        }
        sending = !mail.empty();
        for (auto &part : passes)
            part->solve().receive(mail.data(), mail.size());
    }
    for (auto &part : passes)
        part->finish_tiles(io);
    return output;
}

int by_rows_of_tiles(int32_t tile, int32_t across, int parts) {
    return static_cast<int>(tile / across) % parts;
}
int by_checkerboard(int32_t tile, int32_t across, int parts) {
    return static_cast<int>(tile / across + tile % across) % parts;
}

// A value sent to a part that does not hold the receiving tile is ignored
// there, so every part may be given every value.
TEST(Tiles, SharedOutOverSeveralSolvesInRounds) {
    const int32_t rows = 120;
    const int32_t cols = 96;
    std::mt19937_64 rng(77);
    const std::vector<float> drainage = drainage_codes(rows, cols, rng);
    const std::vector<float> random = random_codes(rows, cols, rng);
    const std::vector<float> river = serpentine(rows, cols);
    for (const std::vector<float> *input : {&drainage, &random, &river}) {
        const std::vector<float> whole = run_whole(rows, cols, *input);
        for (int parts : {1, 2, 3, 7})
            for (auto owner : {by_rows_of_tiles, by_checkerboard}) {
                SCOPED_TRACE(std::to_string(parts) + " parts");
                int rounds = 0;
                expect_same_bits(run_in_parts(rows, cols, *input, 17, 13, parts, owner, rounds),
                                 whole, cols);
                if (input == &river && parts > 1) {
                    EXPECT_GT(rounds, 2);
                }
            }
    }
}

// The scratch file gives back what it was given, wherever it lies, and
// overwrites in place.
TEST(TilesScratchFile, GivesBackWhatWasWrittenAtEachOffset) {
    scratch_file scratch(memfd_create("chains", 0), "out.tif");
    ASSERT_GE(scratch.descriptor(), 0);
    const std::vector<float> values = {1.5f, -2.0f, 3.25f};
    const std::vector<int64_t> cells = {7, -1, int64_t{1} << 40};
    uint64_t offset = scratch.write(values, 0);
    EXPECT_EQ(offset, 12u);
    offset = scratch.write(cells, offset);
    EXPECT_EQ(offset, 36u);
    const std::vector<float> again = {9.0f};
    scratch.write(again, 4);
    std::vector<float> read_values;
    std::vector<int64_t> read_cells;
    EXPECT_EQ(scratch.read(read_values, 3, 0), 12u);
    EXPECT_EQ(scratch.read(read_cells, 3, 12), 36u);
    EXPECT_EQ(read_values, (std::vector<float>{1.5f, 9.0f, 3.25f}));
    EXPECT_EQ(read_cells, cells);
}

struct scratch_failure {
    const char *label;
    void (*fail)();
    const char *message;
};

void write_to_a_full_disk() {
    scratch_file scratch(open("/dev/full", O_RDWR), "out.tif");
    scratch.write(std::vector<float>(4, 1.0f), 8);
}
void read_beyond_the_end() {
    scratch_file scratch(memfd_create("chains", 0), "out.tif");
    scratch.write(std::vector<float>(4, 1.0f), 0);
    std::vector<float> cells;
    scratch.read(cells, 8, 0);
}
void read_a_file_open_for_writing_only() {
    scratch_file scratch(open("/dev/null", O_WRONLY), "out.tif");
    std::vector<float> cells;
    scratch.read(cells, 1, 0);
}

// Each failure ends the run naming the raster, what failed and why.
const scratch_failure scratch_failures[] = {
    {"full_disk", write_to_a_full_disk,
     "Unable to write 16 bytes at byte 8 of the scratch file beside raster <out\\.tif>: No space "
     "left on device"},
    {"file_ends_early", read_beyond_the_end,
     "Unable to read 16 bytes at byte 16 of the scratch file beside raster <out\\.tif>: the file "
     "ends before them"},
    {"not_readable", read_a_file_open_for_writing_only,
     "Unable to read 4 bytes at byte 0 of the scratch file beside raster <out\\.tif>: Bad file "
     "descriptor"},
};

class TilesScratchFileDeathTest : public testing::TestWithParam<scratch_failure> {};

TEST_P(TilesScratchFileDeathTest, EndsTheRunSayingWhy) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(GetParam().fail(), testing::ExitedWithCode(1), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(Failures, TilesScratchFileDeathTest, testing::ValuesIn(scratch_failures),
                         [](const testing::TestParamInfo<scratch_failure> &param_info) {
                             return param_info.param.label;
                         });

} // namespace
