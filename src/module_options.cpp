// The module's definition: its record (keywords, description), its six
// options and its flags, as the driver and the parser's fuzz target both use
// them.
#include "module_options.h"
#include "gis.h"

namespace {

// Fills the module record that the toolkit holds. It goes in ahead of the first option, and main
// reaches it after G_gisinit and before G_parser, so the texts are in place when the command line
// is parsed.
void define_module() {
    GModule *module = G_define_module();
    G_add_keyword(_("raster"));
    G_add_keyword(_("hydrology"));
    G_add_keyword(_("upstream flow length"));
    module->description = _("Calculates upstream flow length from a flow direction raster map "
                            "using the Velstrand OpenMP parallel algorithm by Tormel (2026).");
    // This text is the user's contract for every cell value, so a change in how lengths, nulls or
    // outlets are computed has to be carried over here. In the formula for unresolved cells m is
    // at most 255, so m/256 stays below 1 and c and m can both be read back: c = 1 with m = 16
    // gives -2.0625. With c = 0 something still drains in, so m is at least 1 and the value is at
    // most -1.00390625, below -1.
    module->output =
        _("A single-precision raster on the input's grid, with its georeferencing. A cell holds "
          "the upstream flow length: the length of the longest flow path that reaches it, in map "
          "units (metres for a projected coordinate system). An orthogonal step counts the mean "
          "of the two cell resolutions, a diagonal step the cell diagonal; with -m each step "
          "counts as it lies. A warning says where lengths are not what they seem: in cells "
          "(no georeferencing), in the units of a geotransform without a coordinate system, "
          "on cells that are not square (by more than 0.1 %), in a projection whose scale "
          "factor lies more than 1 % from 1 on the grid (such as Web Mercator).\n\n"
          "0: nothing drains into the cell (a source, such as a cell on a divide).\n\n"
          "Null (NaN, also the band's nodata value; -9999 in an ESRI ASCII grid, which has no "
          "NaN): the input cell is null.\n\n"
          "A cell whose value is no direction of the encoding (9 or 255 in power2, a fraction "
          "after conversion, -9999 in taudem; with -o every value but the encoding's eight) is an "
          "outlet: it holds the length of the flow that reaches it. A negative value is read by "
          "its absolute value and a whole value by its low eight bits unless -o is given; a 0 in "
          "power2 or taudem is null.\n\n"
          "Below -1: the cell cannot be resolved, because it lies on a flow cycle or because "
          "something drains into it while its value has the code 0 (256, a 45degree 0); the "
          "value is -(c + m/256) - 1, c that code, m the sum of the codes of the neighbours "
          "that drain into it; it is no length.");
    module->example = "uflen input=fdir.tif output=uflen.tif format=power2";
    module->example_description =
        _("Reads the flow directions of fdir.tif, encoded as powers of 2 clockwise from East "
          "(1 E, 2 SE, ..., 128 NE), and writes their upstream flow lengths to uflen.tif, a "
          "tiled and compressed GeoTIFF, using all processors.");
}

} // namespace

// External linkage, unlike define_module, because other modules that read flow directions define
// the same option. The record returned belongs to the toolkit and must not be freed.
Option *define_format_option() {
    Option *format = G_define_option();
    format->key = "format";
    format->type = TYPE_STRING;
    format->required = YES;
    format->label = _("Format of input flow direction raster map");
    // These names are compared as text elsewhere, as read_direction_block does with "auto", so
    // renaming one here means changing those comparisons too.
    format->options = "auto,degree,45degree,power2,taudem,saga,whitebox,custom";
    // The preset answer stands when the user gives no format, so the required option is met by
    // "auto".
    format->answer = "auto";
    char *descriptions = nullptr;
    // The string alternates name and text, split at semicolons. The names must match the options
    // list, the eight texts must follow in the same order as the %s marks, and no text or
    // translation may contain a semicolon, which would shift the pairs after it.
    G_asprintf(&descriptions,
               "auto;%s;degree;%s;45degree;%s;power2;%s;taudem;%s;saga;%s;whitebox;%s;custom;%s",
               _("auto-detect direction format: from the largest value, at most 8 45degree, 9 to "
                 "128 power2, 129 to 360 degree, then checked against the encodings that are a "
                 "turn or a mirror of it (TauDEM's, SAGA's, WhiteboxTools'), and the one that "
                 "clearly wins is read, said in the line that names the format"),
               _("degrees CCW from East: 360 E, 315 SE, 270 S, 225 SW, 180 W, 135 NW, 90 N, 45 NE"),
               _("degrees CCW from East divided by 45 (e.g. stelbane): 8 E, 7 SE, 6 S, 5 SW, 4 W, "
                 "3 NW, 2 N, 1 NE"),
               _("powers of 2 CW from East (e.g., morvick, ArcGIS): 1 E, 2 SE, 4 S, 8 SW, 16 W, "
                 "32 NW, 64 N, 128 NE"),
               _("1-8 for E-SE CCW (e.g., TauDEM D8FlowDir): 1 E, 8 SE, 7 S, 6 SW, 5 W, 4 NW, "
                 "3 N, 2 NE"),
               _("0-7 CW from North (SAGA): 0 N, 1 NE, 2 E, 3 SE, 4 S, 5 SW, 6 W, 7 NW, -1 an "
                 "outlet"),
               _("WhiteboxTools' D8 pointer, powers of 2 CW from NE: 1 NE, 2 E, 4 SE, 8 S, 16 SW, "
                 "32 W, 64 NW, 128 N, 0 an outlet"),
               _("use encoding: the eight values of E, SE, S, SW, W, NW, N, NE"));
    format->descriptions = descriptions; // lives until the process ends
    return format;
}

Option *define_encoding_option() {
    Option *encoding = G_define_option();
    encoding->key = "encoding";
    encoding->type = TYPE_STRING;
    // Optional for the parser, since only format=custom needs it; main passes start_run a handler
    // that ends the run with a fatal error naming the missing key.
    encoding->required = NO;
    encoding->label = _("Flow direction encoding for custom format");
    // The order runs clockwise from east and must agree with the "custom" text of the format
    // option. In this order power2 would be written 1,2,4,8,16,32,64,128 and taudem
    // 1,8,7,6,5,4,3,2.
    encoding->description =
        _("Eight integers for E,SE,S,SW,W,NW,N,NE, decimal and separated by commas (text after "
          "the eighth is ignored with a warning); read only with format=custom");
    return encoding;
}

Flag *define_metres_flag() {
    Flag *metres = G_define_flag();
    metres->key = 'm';
    // On projected cells 30 wide and 40 high, a step counts 30 east-west, 40 north-south and 50
    // diagonally with the flag; without it both orthogonal steps count the mean, 35.
    metres->description =
        _("Lengths in metres on the ellipsoid, for a raster in geographic coordinates; on a "
          "projected raster each step as it lies (the x-resolution east-west, the y-resolution "
          "north-south, the diagonal between)");
    return metres;
}

Flag *define_outlets_flag() {
    Flag *outlets = G_define_flag();
    outlets->key = 'o';
    // In power2, for example, -1 is read as 1 (east) by its absolute value and 257 as 1 by its low
    // byte without the flag, and 0 is null; with the flag all three are outlets.
    outlets->description =
        _("Directions are only the eight values of the encoding; every other non-null value "
          "(0, negative values such as -1, any other) is an outlet that gets the length of the "
          "flow reaching it");
    return outlets;
}

// Must run before G_parser: the returned pointers lead to the toolkit's own records, whose answers
// are settled only by parsing.
module_options define_module_options() {
    define_module();

    // Starts with null pointers; each of the eight fields is set below, in the order of the
    // struct.
    module_options opt{};

    opt.input = G_define_standard_option(G_OPT_R_INPUT);
    opt.input->description = _("Name of input flow direction raster map");

    opt.format = define_format_option();
    opt.encoding = define_encoding_option();

    opt.output = G_define_standard_option(G_OPT_R_OUTPUT);
    // Lengths are never negative, so the sign alone separates them from the marks; this text has
    // to agree with the longer account in the module's output text.
    opt.output->description =
        _("Name for output raster map of upstream flow lengths in map units; a value below -1 "
          "marks a cell that cannot be resolved: on a flow cycle, or without a direction while "
          "flow drains into it (a warning gives their counts)");
    opt.nprocs = G_define_standard_option(G_OPT_M_NPROCS);
    // On eight processors, for example, -2 asks for six threads.
    opt.nprocs->description =
        _("Number of threads for parallel computing (0: all processors, negative: all but that "
          "many), at most as many as the grid keeps busy (a small grid runs on one)");
    opt.memory = G_define_standard_option(G_OPT_MEMORY);
    opt.memory->description =
        _("Memory the run may use, in MB: a grid that needs more is computed on tiles, with "
          "scratch files beside the output (default: the memory available)");

    opt.metres = define_metres_flag();
    opt.outlets = define_outlets_flag();
    return opt;
}
