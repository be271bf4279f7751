// The longest flow path module's definition: its record (keywords,
// description, what it writes), its options and its flags.
#include "module_options.h"
#include "gis.h"
#include "lfp.h"

namespace {

// Fills the module's record, which define_lfp_options does before it defines an option. The texts
// passed through _() can be translated. They state rules that other code carries out, such as the
// order among equal neighbours and the snapping default, so a change to one of those rules needs
// the same change here.
void define_module() {
    GModule *module = G_define_module();
    G_add_keyword(_("raster"));
    G_add_keyword(_("vector"));
    G_add_keyword(_("hydrology"));
    G_add_keyword(_("longest flow path"));
    module->description =
        _("Draws the longest flow path into each outlet of a flow direction raster map as a "
          "line, with its length, and with an elevation raster its slopes and the Kirpich time "
          "of concentration.");
    // The 0.75 L is the stretch between the two points of the 10-85 slope: with L = 1000 m they
    // lie 100 m and 850 m from the outlet, 750 m apart. For the Kirpich time, L = 1000 m and S =
    // 0.01 give 0.0195 x 204.2 x 5.89, about 23.4 minutes.
    module->output =
        _("A vector dataset written through OGR (GeoPackage by default, any OGR vector format "
          "by the name's extension or output_format) in the grid's coordinate system: for each "
          "outlet, in the "
          "order of the outlets, a line string through the cell centres of its longest flow "
          "path, from the source to the outlet. An outlet upstream of another gets its own "
          "path; paths share cells where their basins nest. Of two upstream neighbours with "
          "the same length the first in the order NW, N, NE, W, E, SW, S, SE is taken.\n\n"
          "Attributes: the outlet's own fields; length, the upstream flow length at the "
          "outlet, equal to that of uflen's raster (in metres with -m); cells, the cells of "
          "the path; source_x, source_y, outlet_x, outlet_y, the centres of its end cells; "
          "with outlet points snapped (snap=, 2 cells by default), snap_dist, the distance "
          "from the centre of the cell that holds the point to the centre of the outlet's "
          "cell, in map units.\n\n"
          "With an elevation raster: elev_src and elev_out, the elevations at the source and "
          "at the outlet; slope, their difference over the length; slope1085, the 10-85 slope "
          "(E85 - E10) / (0.75 L), E10 and E85 the elevations at 10 % and 85 % of the length "
          "from the outlet; tc_kirpich, the Kirpich time of concentration in minutes, 0.0195 "
          "L^0.77 S^-0.385 with L in metres and S the slope in m/m. Slopes are in m/m; "
          "elevations, read through the band's scale and offset, are taken as metres unless "
          "the raster's unit is a foot. They are null where an elevation is missing (the "
          "band's nodata value or mask), where the lengths are in degrees (give -m) and, for "
          "the time, where the slope is not positive.");
    // A command line, so it stays outside _(); its option names have to match the keys defined
    // below.
    module->example = "uflen-lfp input=fdir.tif outlets=gauges.gpkg output=paths.gpkg "
                      "elevation=dem.tif";
    module->example_description =
        _("Traces the longest flow path into every gauge of gauges.gpkg on the flow directions "
          "of fdir.tif and writes them, with their slopes and times of concentration from "
          "dem.tif, to paths.gpkg.");
}

} // namespace

// Has to run after G_gisinit and before G_parser, as main does. The struct is returned by value
// but holds pointers to the option records that the parser fills, so main reads the answers
// through it after parsing.
lfp_options define_lfp_options() {
    define_module();

    lfp_options opt{};

    opt.input = G_define_standard_option(G_OPT_R_INPUT);
    opt.input->description = _("Name of input flow direction raster map");

    // main passes the format's answer to strcmp without a null test, so this option must always
    // end up with one. The encoding may stay null, except with format=custom, where main stops.
    opt.format = define_format_option();
    opt.encoding = define_encoding_option();

    opt.outlets = G_define_option();
    opt.outlets->key = "outlets";
    // A string because it takes either a layer's name or the word all, which run compares exactly
    // and in lower case: "All" would be opened as a layer.
    opt.outlets->type = TYPE_STRING;
    opt.outlets->required = YES;
    opt.outlets->label = _("Outlet points, or all");
    opt.outlets->description =
        _("Point layer that OGR reads (GeoPackage, Shapefile, GeoJSON, CSV with columns x and "
          "y; points without a coordinate system are taken in the grid's), each point "
          "snapped (snap=) from the cell that contains it; or all: every cell whose flow "
          "leaves the grid, drains into a null cell or that has no direction");
    opt.outlets->gisprompt = "old,vector";

    opt.output = G_define_option();
    opt.output->key = "output";
    opt.output->type = TYPE_STRING;
    opt.output->required = YES;
    opt.output->label = _("Output vector dataset of longest flow paths");
    opt.output->description =
        _("Name for the vector dataset of the paths; its extension chooses the OGR format "
          "(GeoPackage without one)");
    opt.output->gisprompt = "new,vector";

    // main hands the answer, null when not given, to check_output_driver before any raster is
    // read, so an unusable driver costs no computing.
    opt.output_format = G_define_option();
    opt.output_format->key = "output_format";
    opt.output_format->type = TYPE_STRING;
    opt.output_format->required = NO;
    opt.output_format->label = _("OGR driver of the output");
    opt.output_format->description =
        _("Short name of an OGR driver that creates vector datasets (GPKG, ESRI Shapefile, "
          "GeoJSON, FlatGeobuf, ...); by default the one of the output's extension");

    // Without an answer run creates no elevation_reader and the paths are written without slopes;
    // the trace itself is the same.
    opt.elevation = G_define_option();
    opt.elevation->key = "elevation";
    opt.elevation->type = TYPE_STRING;
    opt.elevation->required = NO;
    opt.elevation->label = _("Elevation raster map on the same grid");
    opt.elevation->description =
        _("Adds the elevations at both ends, the mean and the 10-85 slope and the Kirpich time "
          "of concentration");
    opt.elevation->gisprompt = "old,raster";

    // Replaces only the computing of the lengths: the directions are still read, because the trace
    // follows them. A raster in another coordinate system or not in single precision is refused.
    opt.length = G_define_option();
    opt.length->key = "length";
    opt.length->type = TYPE_STRING;
    opt.length->required = NO;
    opt.length->label = _("Upstream flow length raster map written by uflen for this grid");
    opt.length->description =
        _("Used instead of computing the lengths; each path is checked against it");
    opt.length->gisprompt = "old,raster";

    opt.min_length = G_define_option();
    opt.min_length->key = "min_length";
    opt.min_length->type = TYPE_DOUBLE;
    opt.min_length->required = NO;
    // main passes this answer straight to strtod, so it must not be null. Zero also keeps a run
    // with an outlet layer quiet, as any other value there brings the warning that min_length is
    // ignored.
    opt.min_length->answer = "0";
    opt.min_length->label = _("Shortest path length for outlets=all");
    opt.min_length->description = _("In the units of the lengths (metres with -m)");

    // No default answer is set: null is how snap_distance knows to take two cells (60 for cells of
    // 30 by 20), and how run knows not to warn with outlets=all.
    opt.snap = G_define_option();
    opt.snap->key = "snap";
    opt.snap->type = TYPE_DOUBLE;
    opt.snap->required = NO;
    opt.snap->label = _("Snap distance of the outlet points, in map units (default: 2 cells)");
    // The 1.5 rule in numbers: if the largest length is 1000 at a distance of 60, a point whose
    // own cell has 920 stays, since 80 is within 90, while one with 800 moves.
    opt.snap->description =
        _("Each point moves to the cell of the largest upstream flow length whose centre lies "
          "within this distance of the centre of the cell that holds it (of equal lengths the "
          "nearest, then the first row by row), unless its own cell lies on that river (the "
          "largest length exceeds its own by at most 1.5 times their distance); the paths "
          "record the distance in snap_dist. "
          "A point moved by more than one cell, or taken at a cell of under 1 % of the largest "
          "length within twice the distance, is warned about. 0 takes each point at the cell "
          "that holds it. Without it, twice the larger cell resolution");

    opt.nprocs = G_define_standard_option(G_OPT_M_NPROCS);

    // Both flags go into the request that the length engine takes. The step table of -m also
    // serves the trace, so lengths given by length= must rest on the same steps.
    opt.metres = define_metres_flag();
    opt.outlet_values = define_outlets_flag();

    opt.layer_only = G_define_flag();
    opt.layer_only->key = 'l';
    opt.layer_only->description =
        _("With --overwrite, replace only the paths' layer of an existing GeoPackage, keeping "
          "its other layers (without it, one with other layers is refused)");
    return opt;
}
