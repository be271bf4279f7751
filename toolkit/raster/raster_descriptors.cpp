// The table of open rasters: a descriptor is an index into it.
#include "raster_private.h"

#include "gis.h"

#include <memory>
#include <vector>

namespace korvane_raster {
namespace {

// A closed raster leaves its slot empty for the next one. The layer is used
// from one thread, like the toolkit's.
std::vector<std::unique_ptr<raster_descriptor>> descriptors;

} // namespace

int add_descriptor(std::unique_ptr<raster_descriptor> descriptor) {
    for (std::size_t slot = 0; slot < descriptors.size(); ++slot) {
        if (!descriptors[slot]) {
            descriptors[slot] = std::move(descriptor);
            return static_cast<int>(slot);
        }
    }
    descriptors.push_back(std::move(descriptor));
    return static_cast<int>(descriptors.size() - 1);
}

raster_descriptor &descriptor_of(int descriptor, const char *caller) {
    if (descriptor < 0 || static_cast<std::size_t>(descriptor) >= descriptors.size() ||
        !descriptors[descriptor])
        G_fatal_error(G_lib_text("%s: %d is not the descriptor of an open raster"), caller,
                      descriptor);
    return *descriptors[descriptor];
}

void remove_descriptor(int descriptor) { descriptors[descriptor].reset(); }

raster_descriptor *open_input_named(const char *name) {
    for (const auto &raster : descriptors)
        if (raster && !raster->is_new && raster->name == name)
            return raster.get();
    return nullptr;
}

} // namespace korvane_raster
