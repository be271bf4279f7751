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

// The last extension only, without its dot and in lower case: "out.GPKG" gives "gpkg", "out" gives
// an empty string.
std::string extension_of(const char *name) {
    std::string ext = std::filesystem::path(name).extension().string();
    if (!ext.empty())
        ext.erase(0, 1);
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext;
}

// Takes null, so that the result of a lookup can be passed straight in. Both capabilities are
// needed: a raster driver lacks the first, and one that can only read or copy lacks the second.
bool creates_vectors(GDALDriver *driver) {
    return driver != nullptr && driver->GetMetadataItem(GDAL_DCAP_VECTOR) != nullptr &&
           driver->GetMetadataItem(GDAL_DCAP_CREATE) != nullptr;
}

// The vector driver named by `format`, else the first that creates files
// with the name's extension; GeoPackage for a name without one.
GDALDriver *vector_driver(const char *name, const char *format) {
    // Must come before a lookup, as the manager knows no drivers until they are registered.
    // Repeated calls do no harm, which matters since each lookup comes through here.
    GDALAllRegister();
    GDALDriverManager *drivers = GetGDALDriverManager();
    if (format != nullptr) {
        GDALDriver *named = drivers->GetDriverByName(format);
        // A format that is unknown or cannot create vectors gives null, without falling back on
        // the extension: the user's choice is refused, not replaced.
        return creates_vectors(named) ? named : nullptr;
    }
    const std::string ext = extension_of(name);
    if (ext.empty())
        return drivers->GetDriverByName("GPKG");
    // Where several drivers list the same extension, the one registered first wins; naming a
    // format is the way to get another.
    for (int i = 0; i < drivers->GetDriverCount(); i++) {
        GDALDriver *driver = drivers->GetDriver(i);
        if (!creates_vectors(driver))
            continue;
        // The driver lists its extensions in one string, separated by spaces. One without a list
        // gives null, which is read as an empty list and matches nothing.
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
// In the order of their columns. fill_feature sets them by name, so a change here needs the same
// change there. Names of at most ten characters, as in these lists, fit the dBase table of a
// shapefile without being cut.
const char *const slope_fields[] = {"elev_src", "elev_out", "slope", "slope1085", "tc_kirpich"};
const char *const snap_field = "snap_dist";

void add_field(OGRLayer &layer, const char *field, OGRFieldType type, const char *name) {
    OGRFieldDefn defn(field, type);
    if (layer.CreateField(&defn) != OGRERR_NONE)
        G_fatal_error(_("Unable to create field <%s> of vector dataset <%s>: %s"), field, name,
                      CPLGetLastErrorMsg());
}

// Ends the run where an outlet field cannot be created as it is: named like
// the layer's geometry or feature id column, or like another field in
// another case (the formats compare field names regardless of case).
void check_field_names(OGRLayer &layer, const outlet_set &set, const char *name) {
    // Outlets found on the grid itself come without fields, and nothing can clash.
    if (!set.fields)
        return;
    const char *columns[] = {layer.GetGeometryColumn(), layer.GetFIDColumn()};
    for (int i = 0; i < set.fields->GetFieldCount(); i++) {
        const char *field = set.fields->GetFieldDefn(i)->GetNameRef();
        for (const char *column : columns)
            if (column != nullptr && EQUAL(field, column))
                G_fatal_error(_("The outlets have a field <%s>, the name of a column that vector "
                                "dataset <%s> keeps for its layer's geometry or feature ids; "
                                "rename it"),
                              field, name);
        // Looks only at the fields before this one, so each pair is compared once. "Name" and
        // "NAME" count as equal here.
        for (int k = 0; k < i; k++)
            if (const char *other = set.fields->GetFieldDefn(k)->GetNameRef(); EQUAL(field, other))
                G_fatal_error(_("The outlets have fields <%s> and <%s>, which vector dataset <%s> "
                                "cannot tell apart; rename one"),
                              other, field, name);
    }
}

// The outlet's fields must be created first and in their own order: fill_feature copies them by
// index and relies on field i of the outlet being field i of the layer. The module's own fields
// follow and are found by name.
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
    // Indices 2 to 5 are the four coordinates. The first two names are created above, as the cell
    // count is an integer.
    for (int i = 2; i < 6; i++)
        add_field(layer, own_fields[i], OFTReal, name);
    if (set.snapped)
        add_field(layer, snap_field, OFTReal, name);
    if (with_elevation)
        for (const char *field : slope_fields)
            add_field(layer, field, OFTReal, name);
}

// Writes an explicit null rather than a number, since a 0 would read as a level path or a time of
// no minutes.
void set_or_null(OGRFeature &feature, const char *field, bool known, double value) {
    if (known)
        feature.SetField(field, value);
    else
        feature.SetFieldNull(feature.GetFieldIndex(field));
}

// Copies one traced path into an empty feature of the output layer: the outlet's attributes, then
// the module's own, then the line. The path must hold at least one cell.
void fill_feature(OGRFeature &feature, const grid_frame &grid, const traced_outlet &traced,
                  int outlet_fields, bool with_elevation) {
    // Values are copied raw, without conversion, which works because the layer's fields were
    // created from the same definitions. Null and unset values are passed over and stay unset in
    // the path.
    if (traced.from->feature)
        for (int i = 0; i < outlet_fields; i++)
            if (traced.from->feature->IsFieldSetAndNotNull(i))
                feature.SetField(i, traced.from->feature->GetRawFieldRef(i));
    const grid_cell source = traced.path.cells.front();
    const grid_cell outlet = traced.path.cells.back();
    feature.SetField("length", static_cast<double>(traced.length));
    feature.SetField("cells", static_cast<GIntBig>(traced.path.cells.size()));
    // These are centres of cells, matching the ends of the line, so an outlet read from a point
    // generally gets slightly different coordinates here than its point had.
    feature.SetField("source_x", grid.centre_x(source.col));
    feature.SetField("source_y", grid.centre_y(source.row));
    feature.SetField("outlet_x", grid.centre_x(outlet.col));
    feature.SetField("outlet_y", grid.centre_y(outlet.row));
    // The field exists only for a snapped set, so the layer itself tells whether there is a
    // distance to write.
    if (feature.GetFieldIndex(snap_field) >= 0)
        feature.SetField(snap_field, traced.from->moved);
    if (with_elevation) {
        const path_slopes &s = traced.slopes;
        // Three flags, as a path can have elevations without slopes, and slopes without a time
        // when it does not descend.
        set_or_null(feature, "elev_src", s.elevations, s.source_elevation);
        set_or_null(feature, "elev_out", s.elevations, s.outlet_elevation);
        set_or_null(feature, "slope", s.slopes, s.mean_slope);
        set_or_null(feature, "slope1085", s.slopes, s.slope_10_85);
        set_or_null(feature, "tc_kirpich", s.kirpich, s.kirpich_minutes);
    }
    // The vertices run from source to outlet, so the line points downstream.
    OGRLineString line;
    for (const grid_cell &cell : traced.path.cells)
        line.addPoint(grid.centre_x(cell.col), grid.centre_y(cell.row));
    // A source that is its own outlet: a line of its one centre, given twice.
    if (traced.path.cells.size() == 1)
        line.addPoint(grid.centre_x(source.col), grid.centre_y(source.row));
    // SetGeometry stores a copy, so the local line may go out of scope.
    feature.SetGeometry(&line);
}

} // namespace

// Ends the run where an outlet field has the name of one the module writes, compared without
// regard to case. It needs only the set, not an output dataset, so it can run before the work
// begins. `set.snapped` must have its final value by then.
void check_outlet_fields(const outlet_set &set, bool with_elevation) {
    if (!set.fields)
        return;
    for (int i = 0; i < set.fields->GetFieldCount(); i++) {
        const char *field = set.fields->GetFieldDefn(i)->GetNameRef();
        bool taken = std::any_of(std::begin(own_fields), std::end(own_fields),
                                 [&](const char *own) { return EQUAL(field, own); });
        // Reserved only where they will be written: without an elevation raster an outlet field
        // named "slope" is kept as it is.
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

// Returns only if a usable driver exists, and ends the run otherwise. It creates nothing, so it
// can be called ahead of the writer, which relies on it as well.
void check_output_driver(const char *name, const char *format) {
    if (GDALDriver *driver = vector_driver(name, format); driver != nullptr) {
        // Vector tiles snap every vertex to the grid of their tiles (some
        // hundred metres at the zoom levels they are written with).
        const char *tiles[] = {"MBTiles", "MVT", "PMTiles"};
        const char *driver_name = driver->GetDescription();
        if (std::any_of(std::begin(tiles), std::end(tiles),
                        [&](const char *tile) { return EQUAL(driver_name, tile); }))
            G_fatal_error(_("Unable to create vector dataset <%s>: the OGR driver %s writes "
                            "vector tiles, which move the paths' vertices onto the tiles' grid; "
                            "write a GeoPackage (.gpkg) instead"),
                          name, driver_name);
        return;
    }
    if (format != nullptr)
        G_fatal_error(_("Unable to create vector dataset <%s>: %s is no OGR driver that creates "
                        "vector datasets"),
                      name, format);
    // Reached only without a named format, so the extension is what failed to match.
    G_fatal_error(_("Unable to create vector dataset <%s>: no OGR driver writes files with "
                    "the extension .%s"),
                  name, extension_of(name).c_str());
}

namespace {

// The two formats whose files are treated as holding other layers beside the paths'. For the rest,
// replacing a single layer is refused.
bool keeps_layers(const GDALDriver &driver) {
    return EQUAL(driver.GetDescription(), "GPKG") || EQUAL(driver.GetDescription(), "SQLite");
}

// With --overwrite, the earlier dataset's layers other than the paths' own,
// separated by commas; "" for a format of one layer or without one.
std::string other_layers(const char *name, const GDALDriver &driver, const char *layer_name) {
    if (!G_check_overwrite() || !keeps_layers(driver))
        return {};
    // Opened with the output's driver alone. If the file is missing or of another format the open
    // gives null, the loop does not run, and the result is empty.
    const char *const only[] = {driver.GetDescription(), nullptr};
    GDALDatasetUniquePtr earlier(
        GDALDataset::Open(name, GDAL_OF_VECTOR | GDAL_OF_READONLY, only, nullptr, nullptr));
    std::string others;
    for (int i = 0; earlier && i < earlier->GetLayerCount(); i++) {
        const char *layer = earlier->GetLayer(i)->GetName();
        // If the file holds roads, paths and wells and the output is "paths", the result is
        // "roads, wells".
        if (!EQUAL(layer, layer_name))
            others += (others.empty() ? "" : ", ") + std::string(layer);
    }
    return others;
}

// The paths' layer in the earlier dataset copied into the private directory,
// whose other layers stay: removed, to be written anew.
void delete_layer(GDALDataset &dataset, const char *layer_name, const char *name) {
    // A dataset without such a layer is left as it is and is no error: the new layer is then
    // simply added to the others.
    for (int i = 0; i < dataset.GetLayerCount(); i++)
        if (EQUAL(dataset.GetLayer(i)->GetName(), layer_name) &&
            dataset.DeleteLayer(i) != OGRERR_NONE)
            G_fatal_error(_("Unable to replace layer <%s> of vector dataset <%s>: %s"), layer_name,
                          name, CPLGetLastErrorMsg());
}

} // namespace

// What the writer keeps between its calls. The grid is held by reference, so it must outlive the
// writer. The layer belongs to the dataset and is valid only until that is closed.
struct path_writer::state {
    std::string name;
    std::string layer_name;
    const grid_frame &grid;
    bool with_elevation;
    // The number of leading fields that come from the outlets, 0 where they have none.
    int outlet_fields;
    GDALDatasetUniquePtr dataset;
    OGRLayer *layer = nullptr;
    bool started = false;     // the first write began
    bool transaction = false; // ... a transaction, for the drivers that have them
    long long written = 0;
};

// Gets the output ready to take features, with the likely refusals first: the driver, the layer's
// name and other layers that would be lost are checked before a dataset is created. The layer is
// named after the file, so "out/paths.gpkg" gets the layer "paths".
path_writer::path_writer(const char *name, const char *format, const grid_frame &grid,
                         const outlet_set &set, bool with_elevation, bool layer_only)
    : state_(std::make_unique<state>(state{name,
                                           std::filesystem::path(name).stem().string(),
                                           grid,
                                           with_elevation,
                                           set.fields ? set.fields->GetFieldCount() : 0,
                                           {}})) {
    // Ends the run where there is no usable driver, so the lookup below, made with the same
    // arguments, can be dereferenced without a test.
    check_output_driver(name, format);
    GDALDriver *driver = vector_driver(name, format);
    const char *layer_name = state_->layer_name.c_str();
    if (layer_only && !keeps_layers(*driver))
        G_fatal_error(_("Unable to replace only layer <%s> of vector dataset <%s>: the OGR driver "
                        "%s keeps one layer a file"),
                      layer_name, name, driver->GetDescription());
    // SQLite reserves the names that begin with "sqlite_" for its own
    // tables; a GeoPackage or SQLite file would refuse its table only with
    // the first feature, after the work.
    if (keeps_layers(*driver) && EQUALN(layer_name, "sqlite_", 7))
        G_fatal_error(_("Unable to create layer <%s> of vector dataset <%s>: SQLite reserves "
                        "the names that begin with \"sqlite_\"; choose another output name"),
                      layer_name, name);
    // From here on the data goes to this working name; the name the user gave serves for messages,
    // for the search for other layers and for the final commit.
    const std::string work_name =
        Rast_begin_vector_output(name, driver->GetDescription(), layer_only);
    if (!layer_only)
        if (const std::string others = other_layers(name, *driver, layer_name); !others.empty())
            G_fatal_error(_("Unable to replace vector dataset <%s>: it holds other layers (%s), "
                            "which would be lost with it; give -l to replace only its layer <%s>, "
                            "or choose another name"),
                          name, others.c_str(), layer_name);
    // Without a file at the working name there is no layer to replace, and a new dataset is
    // created as in the ordinary case.
    if (layer_only && std::filesystem::exists(work_name)) {
        const char *const only[] = {driver->GetDescription(), nullptr};
        state_->dataset.reset(GDALDataset::Open(work_name.c_str(), GDAL_OF_VECTOR | GDAL_OF_UPDATE,
                                                only, nullptr, nullptr));
        if (!state_->dataset)
            G_fatal_error(_("Unable to open vector dataset <%s> to replace its layer <%s>: %s"),
                          name, layer_name, CPLGetLastErrorMsg());
        delete_layer(*state_->dataset, layer_name, name);
    } else {
        // No size, no bands and no data type is how GDAL is asked for a dataset of vectors only.
        state_->dataset.reset(driver->Create(work_name.c_str(), 0, 0, 0, GDT_Unknown, nullptr));
    }
    if (!state_->dataset)
        G_fatal_error(_("Unable to create vector dataset <%s> with the OGR driver %s: %s"), name,
                      driver->GetDescription(), CPLGetLastErrorMsg());
    // The grid may have no coordinate system; the pointer is then null and the layer is created
    // without one.
    state_->layer =
        state_->dataset->CreateLayer(layer_name, grid.crs.get(), wkbLineString, nullptr);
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
    // Comes after the layer is created, as only then are its geometry and id columns known, and
    // before the fields are added, so that a clash is explained in the user's terms and not by the
    // driver's error.
    check_field_names(*state_->layer, set, name);
    add_fields(*state_->layer, set, with_elevation, name);
    Rast_check_vector_output(name, *state_->dataset);
}

// Defined here, where the state struct is complete. The output is handed over in commit alone, so
// destroying a writer without that call does not do it.
path_writer::~path_writer() = default;

// Needs the open dataset, so it must be called before commit, which closes it.
void path_writer::refuse_replacing(const std::vector<std::string> &inputs) const {
    Rast_check_vector_inputs(state_->name.c_str(), *state_->dataset, inputs);
}

// Appends a batch of paths and may be called repeatedly before commit. One transaction, begun by
// the first call, spans all batches: SQLite would otherwise commit each feature on its own, which
// is far slower.
void path_writer::write(const std::vector<traced_outlet> &paths) {
    const char *name = state_->name.c_str();
    OGRLayer &layer = *state_->layer;
    if (!state_->started) {
        // Set even if no transaction can be started, so that a driver without them is asked once
        // and its features are written directly.
        state_->started = true;
        state_->transaction = state_->dataset->StartTransaction() == OGRERR_NONE;
    }
    for (const traced_outlet &traced : paths) {
        // A new feature for each path, so that no value of the previous one carries over where a
        // field is left unset. It has no id of its own, and the driver assigns one.
        OGRFeature feature(layer.GetLayerDefn());
        fill_feature(feature, state_->grid, traced, state_->outlet_fields, state_->with_elevation);
        if (layer.CreateFeature(&feature) != OGRERR_NONE)
            G_fatal_error(_("Unable to write a path to vector dataset <%s>: %s"), name,
                          CPLGetLastErrorMsg());
        // Counted only after the driver accepted the feature, as commit passes the number on with
        // the finished output.
        state_->written++;
    }
}

// Finishes the output in a fixed order: commit the transaction, close the dataset, then hand the
// file over. If no path was written there is no transaction to commit, and a dataset with an empty
// layer goes out. Neither write nor refuse_replacing may follow, since the dataset is gone.
void path_writer::commit() {
    const char *name = state_->name.c_str();
    if (state_->transaction && state_->dataset->CommitTransaction() != OGRERR_NONE)
        G_fatal_error(_("Unable to write vector dataset <%s>: %s"), name, CPLGetLastErrorMsg());
    // Closing can still write buffered data, but reset() returns no status. The error state is
    // therefore cleared first, so that a failure found afterwards comes from the closing and not
    // from an earlier call.
    CPLErrorReset();
    state_->dataset.reset();
    if (CPLGetLastErrorType() == CE_Failure)
        G_fatal_error(_("Unable to write vector dataset <%s>: %s"), name, CPLGetLastErrorMsg());
    CPLErrorReset();
    // Last, because the file must be closed and known to be complete before it leaves its working
    // place.
    Rast_commit_vector_output(name, state_->layer_name.c_str(), state_->written);
}
