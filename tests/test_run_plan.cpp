// The plan of a run, the same for every host: the whole grid, tiles or
// ranks, their tiles and the memory= rule with its warnings, from a grid's
// size alone.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gis.h"
#include "pipeline.h"
#include "run_plan.h"

namespace {

// A raster of rows by cols cells that is never read.
class sized_source final : public direction_source {
  public:
    sized_source(int32_t rows, int32_t cols) : size_{rows, cols} {}
    grid_size open_grid(const run_request &) override { return size_; }
    bool is_raster_file() const override { return true; }
    // The plan is to come from the size alone, so steps and cells are both answered with null;
    // only open_grid gives real data.
    const float *row_steps(const run_request &) override { return nullptr; }
    raster_map *read_grid(const run_request &, input_census &, float *) override { return nullptr; }

  private:
    grid_size size_;
};

// The closure must point to a vector of strings. Each warning's text is copied into it, so the
// pointer need not outlive the call; messages of other kinds are dropped.
void keep_warnings(int kind, const char *text, void *closure) {
    if (kind == G_MESSAGE_WARNING)
        static_cast<std::vector<std::string> *>(closure)->push_back(text);
}

// 64 bits wide because the products below need it: 20000 MB is 20,971,520,000 bytes, more than 32
// bits hold.
constexpr uint64_t megabyte = uint64_t{1} << 20;

TEST(RunPlan, OneRuleForOneProcessAndForRanks) {
    // The tile count follows from the tile size, rounded up each way: with tiles of 192 x 448,
    // 1040 rows need 6 and 1800 columns need 5, so 30.
    const struct {
        const char *name;
        int32_t rows, cols;
        uint64_t memory; // memory=, MB; 0 where not given
        bool over_ranks;
        int ranks;
        bool keeps_grid;
        run_layout layout;
        int tiles, tile_rows, tile_cols;
        uint64_t plan_memory; // MB
        const char *warning;  // the start of the one warning, or null
    } cases[] = {
        {"fits", 1040, 1800, 0, false, 1, false, run_layout::whole_grid, 0, 0, 0, 0, nullptr},
        {"raised", 1040, 1800, 1, false, 1, false, run_layout::tiles, 30, 192, 448, 8,
         "memory=1 is too small for tiles of a grid of 1040 x 1800 cells"},
        {"raised over ranks", 1040, 1800, 1, true, 3, false, run_layout::ranks, 30, 192, 448, 8,
         "memory=1 is too small for tiles of a grid of 1040 x 1800 cells"},
        {"one rank", 1040, 1800, 1, true, 1, false, run_layout::ranks, 30, 192, 448, 8,
         "memory=1 is too small for tiles of a grid of 1040 x 1800 cells"},
        {"as given", 1040, 1800, 6, false, 1, false, run_layout::tiles, 40, 143, 449, 6, nullptr},
        {"as given over ranks", 1040, 1800, 6, true, 4, false, run_layout::ranks, 40, 143, 449, 6,
         nullptr},
        {"lowered", 1040, 1800, 20000, false, 1, false, run_layout::whole_grid, 0, 0, 0, 0,
         "memory=20000 is more than the 1024 MB available: using memory=1024"},
        // Without memory=, a few tiles a rank (2 x 2 on each of 2 x 2 ranks).
        {"a few tiles a rank", 1040, 1800, 0, true, 4, false, run_layout::ranks, 16, 260, 450, 512,
         nullptr},
        {"kept in memory", 1040, 1800, 1, false, 1, true, run_layout::whole_grid, 0, 0, 0, 0,
         nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> warnings;
        // Declared after the vector it points to, so it is destroyed first and the closure never
        // dangles.
        const G_caller_scope scope(keep_warnings, &warnings);
        sized_source source(c.rows, c.cols);
        raster_sink file;
        kept_grid_sink memory;
        // The cast gives both arms of the conditional one type, so that the reference binds to
        // either sink without a copy.
        const length_sink &sink = c.keeps_grid ? static_cast<const length_sink &>(memory) : file;
        run_request request{};
        request.memory = c.memory * megabyte;
        run_processes processes;
        processes.over_ranks = c.over_ranks;
        processes.count = c.ranks;
        // A fixed amount, so that the expected plans do not depend on the host's memory.
        processes.available = 1024 * megabyte;
        const run_plan plan = plan_run(request, source, sink, processes);
        EXPECT_EQ(plan.layout, c.layout);
        EXPECT_EQ(plan.rows, c.rows);
        EXPECT_EQ(plan.cols, c.cols);
        // The zeros in the table's whole-grid rows are only fillers and are not compared.
        if (c.layout != run_layout::whole_grid) {
            EXPECT_EQ(plan.tiles.count(), c.tiles);
            EXPECT_EQ(plan.tiles.tile_rows, c.tile_rows);
            EXPECT_EQ(plan.tiles.tile_cols, c.tile_cols);
            EXPECT_EQ(plan.memory, c.plan_memory * megabyte);
        }
        // Only the product is checked: 3 ranks may be laid out as 1 x 3 or 3 x 1.
        if (c.layout == run_layout::ranks) {
            EXPECT_EQ(plan.ranks_across * plan.ranks_down, c.ranks);
        }
        // An ASSERT, since warnings[0] is read below; a failure here also ends the remaining
        // cases.
        ASSERT_EQ(warnings.size(), c.warning != nullptr ? 1u : 0u);
        if (c.warning != nullptr) {
            // Searching backwards from position 0 can match only at the start, so 0 means the
            // warning begins with the expected text.
            EXPECT_EQ(warnings[0].rfind(c.warning, 0), 0u) << warnings[0];
        }
    }
}

} // namespace
