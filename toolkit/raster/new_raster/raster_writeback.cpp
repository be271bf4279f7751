// Starting the disk's writing of a new raster's file while its strips are
// still being written, so that the sync before the commit finds little left.
#include "raster_private.h"

#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace korvane_raster {

early_writeback::early_writeback(const std::string &path)
    : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}

early_writeback::~early_writeback() {
    if (fd_ >= 0)
        close(fd_);
}

early_writeback &early_writeback::operator=(early_writeback &&other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
}

void early_writeback::start() const {
    if (fd_ >= 0)
        sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
}

} // namespace korvane_raster
