// A caller that runs the module's stages in its own process: inside a
// G_caller_scope a fatal error throws (after the scope's error handlers)
// and messages reach the caller's sink; outside it nothing changes. The
// region can be set from a grid in memory, with a raster's checks.
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gis.h"
#include "raster.h"
#include "run_binary.h"

namespace {

// Messages are kept in order of arrival with their kind, so comparing the whole vector checks
// number, order, kind and text at once.
struct sink_record {
    std::vector<std::pair<int, std::string>> messages;
};

// The closure is the pointer handed to G_caller_scope, so the sink has to outlive the scope. The
// text is copied into a std::string, and the caller's buffer need not last beyond the call.
void record(int kind, const char *text, void *closure) {
    static_cast<sink_record *>(closure)->messages.emplace_back(kind, text);
}

// Each run appends one element, so the size of the vector tells how often the handler ran.
void note_handler(void *closure) { static_cast<std::vector<int> *>(closure)->push_back(1); }

TEST(CallerScope, FatalErrorThrowsAfterTheScopesHandlers) {
    std::vector<int> before_scope;
    std::vector<int> in_scope;
    // Registered before the scope opens, so it belongs to the process and must not run for an
    // error that the scope turns into an exception.
    G_add_error_handler(note_handler, &before_scope);
    sink_record sink;
    try {
        const G_caller_scope scope(record, &sink);
        G_add_error_handler(note_handler, &in_scope);
        G_fatal_error("refused <%s> %d", "a.tif", 7);
        FAIL() << "G_fatal_error returned";
    } catch (const G_fatal_exception &error) {
        EXPECT_STREQ(error.what(), "refused <a.tif> 7");
    }
    EXPECT_EQ(in_scope.size(), 1u);
    EXPECT_TRUE(before_scope.empty()); // the process's own handler is kept
    // The handler holds a pointer to a local vector. Left registered, it would point at a dead
    // object once this test returns.
    G_remove_error_handler(note_handler, &before_scope);
    EXPECT_TRUE(sink.messages.empty()); // the error is thrown, not told
}

TEST(CallerScope, MessagesGoToTheSinkOfTheInnermostScope) {
    sink_record outer_sink;
    sink_record inner_sink;
    {
        const G_caller_scope outer(record, &outer_sink);
        G_message("plain %d", 1);
        {
            const G_caller_scope inner(record, &inner_sink);
            G_warning("careful <%s>", "b.tif");
            G_important_message("important");
        }
        // The inner scope has closed by now, so the progress message shows that the outer sink is
        // in place again. One of one is reported as "100".
        G_percent(1, 1, 1);
    }
    // The two messages sent while the inner scope was open must be absent here: a message goes to
    // one sink, not to both.
    const std::vector<std::pair<int, std::string>> outer_expected = {{G_MESSAGE_INFO, "plain 1"},
                                                                     {G_MESSAGE_PROGRESS, "100"}};
    const std::vector<std::pair<int, std::string>> inner_expected = {
        {G_MESSAGE_WARNING, "careful <b.tif>"}, {G_MESSAGE_INFO, "important"}};
    EXPECT_EQ(outer_sink.messages, outer_expected);
    EXPECT_EQ(inner_sink.messages, inner_expected);
}

TEST(CallerScope, OutsideAScopeAFatalErrorStillEndsTheProcess) {
    // The fatal error is expected to end its process, which would take the whole test program with
    // it, so it runs in a child.
    const run_result run = run_in_child([] {
        {
            // A scope is opened and closed first, so the child shows that leaving a scope brings
            // back the process-wide behaviour.
            sink_record sink;
            const G_caller_scope scope(record, &sink);
        }
        G_warning("told");
        G_fatal_error("ended");
    });
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "WARNING: told\nERROR: ended\n");
}

TEST(MemoryRegion, SetsTheRegionWithTheChecksOfARaster) {
    sink_record sink;
    // The refusals at the end rely on this scope: without it the first refused grid would end the
    // test program instead of throwing to the loop.
    const G_caller_scope scope(record, &sink);
    // GDAL's order: west edge, cell width, row rotation, north edge, column rotation, cell height
    // (negative for north-up). With 20 rows of 30, the south edge lies 600 below 4600000.
    const double transform[6] = {500000.0, 30.0, 0.0, 4600000.0, 0.0, -30.0};
    Rast_set_memory_region("grid", 20, 10, transform, "EPSG:32612");
    Cell_head region;
    Rast_get_window(&region);
    EXPECT_EQ(region.rows, 20);
    EXPECT_EQ(region.cols, 10);
    EXPECT_EQ(region.south, 4600000.0 - 600.0);
    EXPECT_EQ(region.ew_res, 30.0);
    Region_units units;
    Rast_get_region_units(&units);
    EXPECT_EQ(units.name, "metre");

    // Set again, not compared with the first: each grid is its own region.
    Rast_set_memory_region("bare", 3, 4, nullptr, nullptr);
    Rast_get_region_units(&units);
    EXPECT_EQ(units.georeferenced, 0);
    EXPECT_EQ(Rast_window_cols(), 4);

    struct refusal_case {
        const char *name;
        double transform[6];
        const char *crs;
        const char *message;
    };
    // Each case breaks one thing only. The first two have no coordinate system, so the
    // geotransform must cause the refusal; the third has a sound geotransform, so only its
    // coordinate system can.
    const refusal_case cases[] = {
        {"rotated",
         {0, 30, 1, 0, 0, -30},
         nullptr,
         "Raster <rotated> has a rotated or sheared geotransform (row rotation 1, column rotation "
         "0); only north-up grids are supported"},
        {"flat",
         {0, 0, 0, 0, 0, -30},
         nullptr,
         "Raster <flat> has a geotransform with a cell size of zero"},
        {"unknown",
         {0, 30, 0, 0, 0, -30},
         "no such system",
         "Raster <unknown> has a coordinate system that cannot be read: no such system"},
    };
    for (const refusal_case &c : cases) {
        try {
            Rast_set_memory_region(c.name, 2, 2, c.transform, c.crs);
            ADD_FAILURE() << c.name << " accepted";
        } catch (const G_fatal_exception &error) {
            EXPECT_STREQ(error.what(), c.message);
        }
    }
}

} // namespace
