// The words that tell the user when the input does not fit what the run
// assumed: values that are not directions of the encoding in force, cells
// that cannot be resolved, lengths that are not what they seem (in cells,
// degrees, units of an unknown system, mean steps of cells that are not
// square, map units of a projection far from the ground's scale). Each
// comes with exact counts and, where one fits, a hint; nothing is said about
// a clean run on a clean grid. With --verbose, the encoding and the counts.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "diagnostics.h"
#include "direction_reader.h"
#include "encodings.h"
#include "geodesic_steps.h"
#include "gis.h"
#include "length_writer.h"
#include "raster.h"

namespace {

const char *const direction_names[8] = {"E", "SE", "S", "SW", "W", "NW", "N", "NE"};

// Values that rasters commonly use for "no data".
constexpr int32_t common_nodata[] = {0,    255,    65535,  32767,       127,
                                     -1,   -99,    -999,   -9999,       -99999,
                                     -128, -32767, -32768, -2147483647, 2147483647};

// At most this many unknown values are named, with their counts.
constexpr size_t named_values = 5;

unsigned long long count(uint64_t cells) { return static_cast<unsigned long long>(cells); }

// A share in percent, never rounded to 0 or to 100 when it is neither.
std::string share(uint64_t part, uint64_t whole) {
    const double percent =
        whole > 0 ? 100.0 * static_cast<double>(part) / static_cast<double>(whole) : 0.0;
    char text[32];
    if (part > 0 && percent < 0.01)
        return "<0.01%";
    if (part < whole && percent > 99.99)
        return ">99.99%";
    std::snprintf(text, sizeof text, "%.2f%%", percent);
    return text;
}

std::string cells_text(uint64_t cells) {
    char text[64];
    std::snprintf(text, sizeof text, cells == 1 ? _("%llu cell") : _("%llu cells"), count(cells));
    return text;
}

bool is_common_nodata(int32_t value) {
    for (int32_t nodata : common_nodata)
        if (value == nodata)
            return true;
    return false;
}

bool in_encoding(const encoding_values &encoding, int32_t value) {
    if (value < 0)
        return false;
    for (int32_t entry : encoding.values)
        if (entry == value)
            return true;
    return false;
}

// Whether two encodings have the same eight values (in another order): the
// values alone do not tell them apart, only the turn check does.
bool same_values(const encoding_values &a, const encoding_values &b) {
    for (int32_t value : a.values)
        if (!in_encoding(b, value))
            return false;
    return true;
}

// The named encodings other than the one in force, and not of its values,
// that hold every value of the raster, the excluded one (a suggested nodata
// value) apart.
std::vector<const char *> fitting_encodings(const input_census &census, const int32_t *excluded) {
    std::vector<const char *> fitting;
    if (!census.unknown_values_complete)
        return fitting; // values beyond every named encoding remain uncounted
    // Nothing left to fit: no encoding is named.
    const bool any_value = census.present != 0 ||
                           std::any_of(census.unknown_values.begin(), census.unknown_values.end(),
                                       [excluded](const value_count &unknown) {
                                           return excluded == nullptr || unknown.value != *excluded;
                                       });
    if (!any_value)
        return fitting;
    for (const encoding_values &candidate : named_encodings) {
        if (same_values(candidate, census.encoding))
            continue;
        bool fits = true;
        for (int i = 0; i < 8 && fits; i++)
            if ((census.present >> i & 1u) != 0)
                fits = in_encoding(candidate, census.encoding.values[i]);
        for (const value_count &unknown : census.unknown_values)
            if (fits && (excluded == nullptr || unknown.value != *excluded))
                fits = in_encoding(candidate, unknown.value);
        if (fits)
            fitting.push_back(candidate.format);
    }
    return fitting;
}

std::string encoding_text(const encoding_values &encoding) {
    std::string text;
    for (int i = 0; i < 8; i++)
        text += (i > 0 ? ", " : "") + std::string(direction_names[i]) + " " +
                std::to_string(encoding.values[i]);
    return text;
}

// One warning for each value that a custom encoding gives to more than one
// direction: the first of them wins, the others never occur.
void warn_repeated_values(const encoding_values &encoding) {
    for (int i = 0; i < 8; i++) {
        bool first = true;
        std::string others;
        for (int j = 0; j < i && first; j++)
            first = encoding.values[j] != encoding.values[i];
        for (int j = i + 1; j < 8 && first; j++)
            if (encoding.values[j] == encoding.values[i])
                others += (others.empty() ? "" : ", ") + std::string(direction_names[j]);
        if (first && !others.empty())
            G_warning(_("The custom encoding gives the value %d to %s and to %s: cells of %d "
                        "are read as %s, and no cell as %s"),
                      encoding.values[i], direction_names[i], others.c_str(), encoding.values[i],
                      direction_names[i], others.c_str());
    }
}

// What the module makes of the unknown values, class by class, and the way
// out where -o reads them otherwise.
std::string value_classes(const input_census &census) {
    std::string text;
    // One sentence with the count of its cells, where there are any.
    const auto add = [&text](uint64_t cells, const char *sentence) {
        if (cells == 0)
            return;
        char formed[512];
        std::snprintf(formed, sizeof formed, sentence, cells_text(cells).c_str());
        text += formed;
    };
    add(census.by_absolute_value_cells,
        _(" Read as directions by their absolute value (negative values, the sign taken to mark "
          "flow that leaves the region): %s."));
    add(census.by_low_byte_cells,
        _(" Read as the direction of their low eight bits in powers of 2 (257 as 1, E): %s."));
    add(census.no_direction_cells, census.outlets
                                       ? _(" Without a direction (-o), each an outlet: %s.")
                                       : _(" Without a direction, never routed: %s."));
    if (!census.outlets && census.by_absolute_value_cells + census.by_low_byte_cells > 0)
        text += _(" With -o only the eight values are directions and every other value is an "
                  "outlet.");
    return text;
}

// The unknown values with the most cells, with their counts.
std::string listed_values(const input_census &census) {
    std::string listed;
    for (size_t i = 0; i < census.unknown_values.size() && i < named_values; i++)
        listed += (i > 0 ? ", " : "") + std::to_string(census.unknown_values[i].value) + " (" +
                  cells_text(census.unknown_values[i].cells) + ")";
    if (census.unknown_values.size() > named_values || !census.unknown_values_complete)
        listed += _(", and others");
    return listed;
}

// The formats of the encodings as the hints name them.
std::string format_words(const std::vector<const char *> &formats) {
    std::string words;
    for (size_t i = 0; i < formats.size(); i++)
        words += (i > 0 ? _(" or ") : "") + std::string("format=") + formats[i];
    return words;
}

// More distinct values than this beyond the encoding's eight, none of
// another encoding, look like elevations rather than directions.
constexpr size_t elevation_values = 16;

// The likely cause of a grid in which most cells hold no direction: a
// nodata value that the raster does not declare, another encoding, or a
// grid that is not of directions (a DEM).
std::string cause_of_no_directions(const char *name, const input_census &census, uint64_t without) {
    if (!census.marks_nulls)
        for (const value_count &unknown : census.unknown_values) {
            if (!is_common_nodata(unknown.value))
                continue;
            const std::vector<const char *> fitting = fitting_encodings(census, &unknown.value);
            if (fitting.empty() && unknown.cells * 2 <= without)
                break;
            std::string cause = G_format_text(
                _(" The raster declares no nodata value, and %s hold %d: if it "
                  "marks cells without data, declare it with gdal_edit.py "
                  "-a_nodata %d %s and run again."),
                cells_text(unknown.cells).c_str(), unknown.value, unknown.value, name);
            if (!fitting.empty())
                cause += " " + std::string(_("Every other value is a direction of")) + " " +
                         format_words(fitting) + ".";
            return cause;
        }
    const std::vector<const char *> fitting = fitting_encodings(census, nullptr);
    if (!fitting.empty())
        return " " + std::string(_("Every value is a direction of")) + " " + format_words(fitting) +
               G_format_text(_(": format=%s is likely the wrong one."), census.encoding.format);
    if (census.unknown_values.size() > elevation_values || !census.unknown_values_complete)
        return G_format_text(_(" It holds %s%zu distinct values that are no directions: it "
                               "looks like elevations (a DEM) or another grid that is not of "
                               "flow directions. Derive the directions first."),
                             census.unknown_values_complete ? "" : _("more than "),
                             census.unknown_values.size());
    return _(" Check the format= given and the raster's nodata value.");
}

void warn_unknown_values(const char *name, const input_census &census) {
    const std::string listed = listed_values(census);

    std::string hints;
    const int32_t *nodata = nullptr;
    // Without an 8 (East), a 0 in 45degree is likely SAGA's North, not a
    // nodata value: the check of auto says so.
    const bool saga_north =
        census.encoding.id == direction_format::degree45 && (census.present & 1u) == 0;
    if (!census.marks_nulls)
        for (const value_count &unknown : census.unknown_values)
            if (is_common_nodata(unknown.value) && !(unknown.value == 0 && saga_north)) {
                nodata = &unknown.value;
                break;
            }
    if (nodata != nullptr) {
        char text[512];
        std::snprintf(text, sizeof text,
                      census.outlets
                          ? _(" The raster has no nodata value: if %d marks cells without data, "
                              "set it with gdal_edit.py -a_nodata %d %s")
                          : _(" The raster has no nodata value: if %d marks cells without data, "
                              "set it with gdal_edit.py -a_nodata %d %s; if it marks outlets or "
                              "pits, give -o"),
                      *nodata, *nodata, name);
        hints += text;
        hints += ".";
    }
    const std::vector<const char *> fitting = fitting_encodings(census, nodata);
    if (!fitting.empty()) {
        const std::string formats = format_words(fitting);
        hints += " ";
        hints += nodata != nullptr ? _("Every other value is a direction of")
                                   : _("Every value is a direction of");
        hints += " " + formats + ".";
    }

    G_warning(_("%llu of %llu non-null cells (%s) of <%s> hold values that are not directions of "
                "the %s encoding (%s): %s.%s%s"),
              count(census.unknown_cells), count(census.non_null_cells),
              share(census.unknown_cells, census.non_null_cells).c_str(), name,
              census.encoding.format,
              census.detected ? _("assumed from the largest value") : _("as named"), listed.c_str(),
              value_classes(census).c_str(), hints.c_str());
}

// Cells that the run counts as null although the raster does not mark them.
void warn_unmarked_nulls(const char *name, const input_census &census) {
    if (census.integer_null_cells > 0)
        G_warning(_("Cells of <%s> holding -2147483648, the integer null, are read as null (the "
                    "raster has no nodata value): %s"),
                  name, cells_text(census.integer_null_cells).c_str());
    if (census.zero_null_cells > 0)
        G_warning(_("Cells of <%s> holding 0, which the %s encoding reads as null, count as null "
                    "cells: %s. If 0 marks pits or outlets, -o reads them as outlets that get the "
                    "length of the flow reaching them"),
                  name, census.encoding.format, cells_text(census.zero_null_cells).c_str());
}

// Cells whose sides differ by more than this share of the shorter one are
// not square; the bundled example's 50 by 50.000947 m cells are.
constexpr double square_tolerance = 0.001;

void warn_non_square(const char *name, const Cell_head &region, bool has_crs) {
    const double shorter = std::fmin(region.ew_res, region.ns_res);
    if (std::fabs(region.ew_res - region.ns_res) <= square_tolerance * shorter)
        return;
    const double mean = (region.ew_res + region.ns_res) / 2.0;
    G_warning(_("Raster <%s> has cells of %.9g by %.9g map units (east-west by north-south), "
                "which are not square: every orthogonal step counts their mean, %.9g, and a "
                "diagonal step the cell's diagonal%s"),
              name, region.ew_res, region.ns_res, mean,
              has_crs ? _("; use -m to measure each step as it lies") : "");
}

// A scale factor farther from 1 than this somewhere on the grid makes
// lengths in map units differ from those on the ground by more than a
// hydrologist accepts without a word.
constexpr double scale_tolerance = 0.01;

// The EPSG code of the UTM zone of a longitude and latitude (WGS 84).
int utm_code(double longitude, double latitude) {
    const int zone = std::clamp(static_cast<int>(std::floor((longitude + 180.0) / 6.0)) + 1, 1, 60);
    return (latitude >= 0.0 ? 32600 : 32700) + zone;
}

void warn_map_scale(const char *name, const std::string &crs, const Cell_head &region) {
    const map_scale scale = extreme_scale_factor(crs, region);
    if (!scale.known || std::fabs(scale.factor - 1.0) <= scale_tolerance)
        return;
    G_warning(_("Raster <%s> is in a projection whose scale factor reaches %.4f on the grid (at "
                "longitude %.4f, latitude %.4f): lengths in its map units are up to %.4f times "
                "those on the ground. Reproject to a local projection for lengths on the ground, "
                "for instance with gdalwarp -t_srs EPSG:%d (best the elevation model the "
                "directions come from, deriving them again)"),
              name, scale.factor, scale.longitude, scale.latitude, scale.factor,
              utm_code(scale.longitude, scale.latitude));
}

} // namespace

void warn_ignored_encoding(const char *format, const char *encoding) {
    if (encoding != nullptr && std::string(format) != "custom")
        G_warning(_("encoding=%s is ignored: only format=custom reads it, and format=%s is given"),
                  encoding, format);
}

void check_directions_held(const char *name, const input_census &census) {
    const uint64_t without = census.no_direction_cells + census.outlet_cells;
    if (without * 2 <= census.non_null_cells)
        return;
    const std::string listed = census.unknown_values.empty()
                                   ? std::string()
                                   : G_format_text(_(" (most: %s)"), listed_values(census).c_str());
    G_fatal_error(_("Flow direction raster <%s> holds no directions in the %s encoding (%s): %llu "
                    "of %llu non-null cells (%s) hold no direction%s, where a grid of flow "
                    "directions gives one to nearly every cell. No output is written.%s"),
                  name, census.encoding.format,
                  census.detected ? _("settled by format=auto") : _("as named"), count(without),
                  count(census.non_null_cells), share(without, census.non_null_cells).c_str(),
                  listed.c_str(), cause_of_no_directions(name, census, without).c_str());
}

void report_input(const char *name, const input_census &census) {
    check_directions_held(name, census);
    G_verbose_message(_("Flow direction encoding %s: %s"), census.encoding.format,
                      encoding_text(census.encoding).c_str());
    if (census.encoding.id == direction_format::custom)
        warn_repeated_values(census.encoding);
    warn_unmarked_nulls(name, census);
    if (census.unknown_cells > 0)
        warn_unknown_values(name, census);
}

void report_lengths(const input_census &input, const length_census &lengths) {
    const uint64_t unresolved = lengths.on_cycles + lengths.without_direction;
    G_verbose_message(_("Cells: %llu null, %llu sources (nothing drains in), %llu resolved "
                        "downstream, %llu unresolved"),
                      count(lengths.null_cells), count(lengths.sources),
                      count(lengths.resolved - lengths.sources), count(unresolved));
    if (input.no_direction_cells > 0) {
        // A cell without direction is an outlet unless its code byte is 0
        // and flow reaches it: then it is one of those without a usable
        // direction below -1.
        const uint64_t outlets = input.no_direction_cells - lengths.without_direction;
        G_warning(_("Cells without a direction: %llu, of which %llu are outlets holding the "
                    "length of the flow that reaches them (0 where none does) and %llu hold values "
                    "below -1"),
                  count(input.no_direction_cells), count(outlets),
                  count(lengths.without_direction));
    }
    if (unresolved == 0)
        return;

    // Under auto, the check of the encoding's turns has said what fits.
    std::string hint;
    if (lengths.without_direction > 0 && !input.outlets)
        hint += _(" Cells without a usable direction that flow reaches (a 0 in 45degree or "
                  "degree, 256) are outlets with -o.");
    if (input.unknown_cells > 0) {
        hint += _(" The values that are not directions of the encoding (above) are the likely "
                  "cause.");
    } else if (hint.empty()) {
        // Every value of an encoding is a direction, so with no unknown value
        // only cycles remain.
        hint = _(" Flow cycles come from directions read in the wrong encoding or not derived "
                 "from one surface.");
    }
    const uint64_t non_null = lengths.resolved + unresolved;
    G_warning(_("%llu of %llu non-null cells (%s) cannot be resolved and hold values below -1: "
                "%llu on flow cycles, %llu without a usable direction.%s"),
              count(unresolved), count(non_null), share(unresolved, non_null).c_str(),
              count(lengths.on_cycles), count(lengths.without_direction), hint.c_str());
}

std::string report_units(const char *name, bool step_table) {
    Region_units units;
    Rast_get_region_units(&units);
    if (step_table && units.geographic)
        return "metre";
    if (!units.georeferenced) {
        G_warning(_("Raster <%s> has no georeferencing: lengths are in cells"), name);
        return "";
    }
    if (units.geographic) {
        G_warning(_("Raster <%s> is in geographic coordinates: lengths are in degrees (map "
                    "units), east-west and north-south degrees mixed; use -m for lengths in "
                    "metres on the ellipsoid"),
                  name);
        return units.name;
    }
    if (units.crs.empty())
        G_warning(_("Raster <%s> has a geotransform but no coordinate system: lengths are in the "
                    "units of its geotransform, and the output names no unit"),
                  name);
    Cell_head region;
    Rast_get_window(&region);
    if (!step_table)
        warn_non_square(name, region, !units.crs.empty());
    if (!units.crs.empty())
        warn_map_scale(name, units.crs, region);
    return units.name;
}
