// Reads and writes of the scratch file, whole or not at all.
#include "scratch_file.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include <sys/types.h>
#include <unistd.h>

#include "gis.h"

// Moves blocks of bytes between memory and one open file at absolute offsets. Both transfers use
// pread and pwrite, which leave the file position alone, so no call depends on where the one
// before it ended. Each loops until the whole count is moved, takes an interrupted call again and
// ends in G_fatal_error on any other failure, so a normal return means that every byte was moved.
// The object owns the descriptor until its destructor closes it.
scratch_file::scratch_file(int descriptor, std::string beside)
    : descriptor_(descriptor), beside_(std::move(beside)) {}

scratch_file::~scratch_file() {
    if (descriptor_ >= 0)
        close(descriptor_);
}

void scratch_file::read(void *data, uint64_t bytes, uint64_t offset) const {
    auto *at = static_cast<char *>(data);
    // A short transfer only advances `done`: if 60 of 100 bytes arrive, the next call asks for 40
    // at offset + 60.
    for (uint64_t done = 0; done < bytes;) {
        const ssize_t got =
            pread(descriptor_, at + done, bytes - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        // At the end of the file pread returns 0 and sets no errno, hence the message's own
        // wording for that case.
        if (got <= 0)
            G_fatal_error(_("Unable to read %llu bytes at byte %llu of the scratch file beside "
                            "raster <%s>: %s"),
                          static_cast<unsigned long long>(bytes - done),
                          static_cast<unsigned long long>(offset + done), beside_.c_str(),
                          got < 0 ? std::strerror(errno) : _("the file ends before them"));
        done += static_cast<uint64_t>(got);
    }
}

void scratch_file::write(const void *data, uint64_t bytes, uint64_t offset) {
    const auto *at = static_cast<const char *>(data);
    for (uint64_t done = 0; done < bytes;) {
        const ssize_t wrote =
            pwrite(descriptor_, at + done, bytes - done, static_cast<off_t>(offset + done));
        if (wrote < 0 && errno == EINTR)
            continue;
        // A write that takes nothing is a full disk too.
        if (wrote <= 0)
            G_fatal_error(_("Unable to write %llu bytes at byte %llu of the scratch file beside "
                            "raster <%s>: %s"),
                          static_cast<unsigned long long>(bytes - done),
                          static_cast<unsigned long long>(offset + done), beside_.c_str(),
                          std::strerror(wrote < 0 ? errno : ENOSPC));
        done += static_cast<uint64_t>(wrote);
    }
}
