// The scratch file of a run on tiles: working data (the chain graphs, a
// rank's finished rows) that lies in a file of the run's own and is read
// and written at offsets, each transfer whole or a fatal error.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class scratch_file {
  public:
    // Takes over `descriptor`, a file open for reading and writing that no
    // one else uses, and closes it at the end: Rast_open_scratch gives one
    // in the output's private directory, Rast_open_scratch_beside one for a
    // process that computes a part of the output; a host without a raster
    // may give any file of its own. `beside` names the output that the file
    // serves, for the messages.
    scratch_file(int descriptor, std::string beside);
    ~scratch_file();
    scratch_file(const scratch_file &) = delete;
    scratch_file &operator=(const scratch_file &) = delete;

    // `bytes` bytes at `offset`, moved in as many transfers as the system
    // takes (an interrupted one is taken again); a failure, a file that ends
    // before them or a disk that takes no more ends the run.
    void read(void *data, uint64_t bytes, uint64_t offset) const;
    void write(const void *data, uint64_t bytes, uint64_t offset);

    // The items of `data` at `offset`: returns the offset after them.
    template <typename T>
    uint64_t read(std::vector<T> &data, uint64_t count, uint64_t offset) const {
        data.resize(count);
        read(data.data(), count * sizeof(T), offset);
        return offset + count * sizeof(T);
    }
    template <typename T> uint64_t write(const std::vector<T> &data, uint64_t offset) {
        write(data.data(), data.size() * sizeof(T), offset);
        return offset + data.size() * sizeof(T);
    }

    // The open file, for a question about its file system.
    int descriptor() const { return descriptor_; }

  private:
    int descriptor_;
    std::string beside_;
};
