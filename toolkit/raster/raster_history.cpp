// Title and history of a finished raster, stored as GDAL metadata: the title
// as the band description and the item TITLE, the history as HISTORY_* items.
// A raster that this process has just written and closed gets them in its
// dataset, before its commit (new_raster/new_raster.h); an existing raster
// gets them in its files.
#include "new_raster/new_raster.h"

#include "gis.h"

#include <cstdlib>
#include <ctime>
#include <vector>

#include <pwd.h>
#include <unistd.h>

namespace korvane_raster {
namespace {

// Opens a finished raster to change its metadata: in place where the driver
// can update its files, else read-only, in which case GDAL keeps the metadata
// in a .aux.xml file beside the raster.
dataset_ptr open_for_metadata(const char *name) {
    ensure_gdal();
    {
        quiet_gdal_errors quiet;
        dataset_ptr updated(GDALDataset::FromHandle(
            GDALOpenEx(name, GDAL_OF_RASTER | GDAL_OF_UPDATE, nullptr, nullptr, nullptr)));
        if (updated)
            return updated;
    }
    dataset_ptr read_only = open_for_reading(name);
    if (!read_only)
        G_fatal_error(G_lib_text("Unable to open raster <%s> to store its metadata: %s"), name,
                      gdal_error_text().c_str());
    if (read_only->GetRasterCount() < 1)
        G_fatal_error(G_lib_text("Raster <%s> has no band"), name);
    return read_only;
}

void set_item(GDALDataset &dataset, const char *name, const char *key, const std::string &value) {
    if (dataset.SetMetadataItem(key, value.c_str()) != CE_None)
        G_fatal_error(G_lib_text("Unable to store %s in raster <%s>: %s"), key, name,
                      gdal_error_text().c_str());
}

// The metadata of a raster: the dataset still being completed, or the file
// of an existing raster, opened for the change.
class metadata_target {
  public:
    explicit metadata_target(const char *name) : name_(name) {
        if (GDALDataset *parts = uncommitted_parts_dataset(name); parts != nullptr)
            dataset_ = parts;
        else if (new_raster *created = new_raster::being_written(name); created != nullptr)
            dataset_ = created->metadata();
        if (dataset_ == nullptr) {
            opened_ = open_for_metadata(name);
            dataset_ = opened_.get();
        }
    }
    GDALDataset &dataset() { return *dataset_; }
    // Stores the change: now for an existing raster, at the commit otherwise.
    void store_change();

  private:
    const char *name_;
    GDALDataset *dataset_ = nullptr;
    dataset_ptr opened_;
};

void close_metadata(dataset_ptr &dataset, const char *name) {
    gdal_failure_watch watch;
    dataset->FlushCache(true);
    dataset.reset();
    if (watch.failed())
        G_fatal_error(G_lib_text("Unable to store the metadata of raster <%s>: %s"), name,
                      gdal_error_text().c_str());
}

std::string user_name() {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd *found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_name != nullptr && found->pw_name[0] != '\0')
        return found->pw_name;
    for (const char *variable : {"LOGNAME", "USER"}) {
        const char *value = std::getenv(variable);
        if (value != nullptr && value[0] != '\0')
            return value;
    }
    return "unknown";
}

std::string local_time_now() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    char text[64] = "";
    if (localtime_r(&now, &local) == nullptr ||
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %z", &local) == 0)
        return "unknown";
    return text;
}

void metadata_target::store_change() {
    if (opened_)
        close_metadata(opened_, name_);
}

} // namespace
} // namespace korvane_raster

using namespace korvane_raster;

void Rast_put_cell_title(const char *name, const char *title) {
    metadata_target target(name);
    target.dataset().GetRasterBand(1)->SetDescription(title);
    set_item(target.dataset(), name, "TITLE", title);
    target.store_change();
}

void Rast_write_units(const char *name, const char *units) {
    metadata_target target(name);
    target.dataset().GetRasterBand(1)->SetUnitType(units);
    target.store_change();
}

void Rast_short_history(const char * /*name: the history is the same for every raster*/,
                        const char *kind, struct History *history) {
    history->kind = kind;
    history->creator = user_name();
    history->date = local_time_now();
    history->command.clear();
}

void Rast_command_history(struct History *history) { history->command = G_recreate_command(); }

void Rast_write_history(const char *name, const struct History *history) {
    metadata_target target(name);
    set_item(target.dataset(), name, "HISTORY_KIND", history->kind);
    set_item(target.dataset(), name, "HISTORY_CREATOR", history->creator);
    set_item(target.dataset(), name, "HISTORY_DATE", history->date);
    set_item(target.dataset(), name, "HISTORY_COMMAND", history->command);
    target.store_change();
}
