// The paths as line strings in a vector dataset written through OGR, in
// the output's private directory until it is complete.
#include "lfp.h"

#include "gis.h"
#include "raster.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include <gdal_priv.h>
#include <ogr_spatialref.h>
#include <ogrsf_frmts.h>

namespace {

std::string extension_of(const char *name) {
    std::string ext = std::filesystem::path(name).extension().string();
    if (!ext.empty())
        ext.erase(0, 1);
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext;
}

bool creates_vectors(GDALDriver *driver) {
    return driver != nullptr && driver->GetMetadataItem(GDAL_DCAP_VECTOR) != nullptr &&
           driver->GetMetadataItem(GDAL_DCAP_CREATE) != nullptr;
}

// The vector driver named by `format`, else the first that creates files
// with the name's extension; GeoPackage for a name without one.
GDALDriver *vector_driver(const char *name, const char *format) {
    GDALAllRegister();
    GDALDriverManager *drivers = GetGDALDriverManager();
    if (format != nullptr) {
        GDALDriver *named = drivers->GetDriverByName(format);
        return creates_vectors(named) ? named : nullptr;
    }
    const std::string ext = extension_of(name);
    if (ext.empty())
        return drivers->GetDriverByName("GPKG");
    for (int i = 0; i < drivers->GetDriverCount(); i++) {
        GDALDriver *driver = drivers->GetDriver(i);
        if (!creates_vectors(driver))
            continue;
        const char *extensions = driver->GetMetadataItem(GDAL_DMD_EXTENSIONS);
        const CPLStringList listed(CSLTokenizeString2(extensions ? extensions : "", " ", 0));
        for (int k = 0; k < listed.size(); k++)
            if (EQUAL(listed[k], ext.c_str()))
                return driver;
    }
    return nullptr;
}

// The module's own fields after the outlet's.
const char *const own_fields[] = {"length",   "cells",    "source_x",
                                  "source_y", "outlet_x", "outlet_y"};
const char *const slope_fields[] = {"elev_src", "elev_out", "slope", "slope1085", "tc_kirpich"};
const char *const snap_field = "snap_dist";

void add_field(OGRLayer &layer, const char *field, OGRFieldType type, const char *name) {
    OGRFieldDefn defn(field, type);
    if (layer.CreateField(&defn) != OGRERR_NONE)
        G_fatal_error(_("Unable to create field <%s> of vector dataset <%s>: %s"), field, name,
                      CPLGetLastErrorMsg());
}

void add_fields(OGRLayer &layer, const outlet_set &set, bool with_elevation, const char *name) {
    if (set.fields)
        for (int i = 0; i < set.fields->GetFieldCount(); i++) {
            const char *field = set.fields->GetFieldDefn(i)->GetNameRef();
            if (layer.CreateField(set.fields->GetFieldDefn(i)) != OGRERR_NONE)
                G_fatal_error(_("Unable to create field <%s> of vector dataset <%s>: %s"), field,
                              name, CPLGetLastErrorMsg());
        }
    add_field(layer, "length", OFTReal, name);
    add_field(layer, "cells", OFTInteger64, name);
    for (int i = 2; i < 6; i++)
        add_field(layer, own_fields[i], OFTReal, name);
    if (set.snapped)
        add_field(layer, snap_field, OFTReal, name);
    if (with_elevation)
        for (const char *field : slope_fields)
            add_field(layer, field, OFTReal, name);
}

void set_or_null(OGRFeature &feature, const char *field, bool known, double value) {
    if (known)
        feature.SetField(field, value);
    else
        feature.SetFieldNull(feature.GetFieldIndex(field));
}

void fill_feature(OGRFeature &feature, const grid_frame &grid, const traced_outlet &traced,
                  int outlet_fields, bool with_elevation) {
    if (traced.from->feature)
        for (int i = 0; i < outlet_fields; i++)
            if (traced.from->feature->IsFieldSetAndNotNull(i))
                feature.SetField(i, traced.from->feature->GetRawFieldRef(i));
    const grid_cell source = traced.path.cells.front();
    const grid_cell outlet = traced.path.cells.back();
    feature.SetField("length", static_cast<double>(traced.length));
    feature.SetField("cells", static_cast<GIntBig>(traced.path.cells.size()));
    feature.SetField("source_x", grid.centre_x(source.col));
    feature.SetField("source_y", grid.centre_y(source.row));
    feature.SetField("outlet_x", grid.centre_x(outlet.col));
    feature.SetField("outlet_y", grid.centre_y(outlet.row));
    if (feature.GetFieldIndex(snap_field) >= 0)
        feature.SetField(snap_field, traced.from->moved);
    if (with_elevation) {
        const path_slopes &s = traced.slopes;
        set_or_null(feature, "elev_src", s.elevations, s.source_elevation);
        set_or_null(feature, "elev_out", s.elevations, s.outlet_elevation);
        set_or_null(feature, "slope", s.slopes, s.mean_slope);
        set_or_null(feature, "slope1085", s.slopes, s.slope_10_85);
        set_or_null(feature, "tc_kirpich", s.kirpich, s.kirpich_minutes);
    }
    OGRLineString line;
    for (const grid_cell &cell : traced.path.cells)
        line.addPoint(grid.centre_x(cell.col), grid.centre_y(cell.row));
    // A source that is its own outlet: a line of its one centre, given twice.
    if (traced.path.cells.size() == 1)
        line.addPoint(grid.centre_x(source.col), grid.centre_y(source.row));
    feature.SetGeometry(&line);
}

} // namespace

void check_outlet_fields(const outlet_set &set, bool with_elevation) {
    if (!set.fields)
        return;
    for (int i = 0; i < set.fields->GetFieldCount(); i++) {
        const char *field = set.fields->GetFieldDefn(i)->GetNameRef();
        bool taken = std::any_of(std::begin(own_fields), std::end(own_fields),
                                 [&](const char *own) { return EQUAL(field, own); });
        if (with_elevation)
            taken = taken || std::any_of(std::begin(slope_fields), std::end(slope_fields),
                                         [&](const char *own) { return EQUAL(field, own); });
        taken = taken || (set.snapped && EQUAL(field, snap_field));
        if (taken)
            G_fatal_error(_("The outlets have a field <%s>, the name of an attribute of the "
                            "paths; rename it"),
                          field);
    }
}

void check_output_driver(const char *name, const char *format) {
    if (vector_driver(name, format) != nullptr)
        return;
    if (format != nullptr)
        G_fatal_error(_("Unable to create vector dataset <%s>: %s is no OGR driver that creates "
                        "vector datasets"),
                      name, format);
    G_fatal_error(_("Unable to create vector dataset <%s>: no OGR driver writes files with "
                    "the extension .%s"),
                  name, extension_of(name).c_str());
}

struct path_writer::state {
    std::string name;
    const grid_frame &grid;
    bool with_elevation;
    int outlet_fields;
    GDALDatasetUniquePtr dataset;
    OGRLayer *layer = nullptr;
};

path_writer::path_writer(const char *name, const char *format, const grid_frame &grid,
                         const outlet_set &set, bool with_elevation)
    : state_(std::make_unique<state>(
          state{name, grid, with_elevation, set.fields ? set.fields->GetFieldCount() : 0, {}})) {
    check_output_driver(name, format);
    GDALDriver *driver = vector_driver(name, format);
    const std::string work_name = Rast_begin_vector_output(name);
    state_->dataset.reset(driver->Create(work_name.c_str(), 0, 0, 0, GDT_Unknown, nullptr));
    if (!state_->dataset)
        G_fatal_error(_("Unable to create vector dataset <%s> with the OGR driver %s: %s"), name,
                      driver->GetDescription(), CPLGetLastErrorMsg());
    const std::string layer_name = std::filesystem::path(name).stem().string();
    state_->layer =
        state_->dataset->CreateLayer(layer_name.c_str(), grid.crs.get(), wkbLineString, nullptr);
    if (state_->layer == nullptr)
        G_fatal_error(_("Unable to create a layer in vector dataset <%s>: %s"), name,
                      CPLGetLastErrorMsg());
    // A format that keeps a table alone (CSV, a spreadsheet, dBase) would
    // drop the paths themselves.
    if (state_->layer->GetLayerDefn()->GetGeomFieldCount() < 1)
        G_fatal_error(_("Unable to write vector dataset <%s>: the OGR driver %s keeps no "
                        "geometry, and the paths' lines would be lost; write a GeoPackage "
                        "(.gpkg) instead"),
                      name, driver->GetDescription());
    add_fields(*state_->layer, set, with_elevation, name);
    Rast_check_vector_output(name, *state_->dataset);
}

path_writer::~path_writer() = default;

void path_writer::refuse_replacing(const std::vector<std::string> &inputs) const {
    Rast_check_vector_inputs(state_->name.c_str(), *state_->dataset, inputs);
}

void path_writer::write(const std::vector<traced_outlet> &paths) {
    const char *name = state_->name.c_str();
    GDALDataset &dataset = *state_->dataset;
    OGRLayer &layer = *state_->layer;
    const bool transaction = dataset.StartTransaction() == OGRERR_NONE;
    for (const traced_outlet &traced : paths) {
        OGRFeature feature(layer.GetLayerDefn());
        fill_feature(feature, state_->grid, traced, state_->outlet_fields, state_->with_elevation);
        if (layer.CreateFeature(&feature) != OGRERR_NONE)
            G_fatal_error(_("Unable to write a path to vector dataset <%s>: %s"), name,
                          CPLGetLastErrorMsg());
    }
    if (transaction && dataset.CommitTransaction() != OGRERR_NONE)
        G_fatal_error(_("Unable to write vector dataset <%s>: %s"), name, CPLGetLastErrorMsg());
    CPLErrorReset();
    state_->dataset.reset();
    if (CPLGetLastErrorType() == CE_Failure)
        G_fatal_error(_("Unable to write vector dataset <%s>: %s"), name, CPLGetLastErrorMsg());
    Rast_commit_vector_output(name);
}
