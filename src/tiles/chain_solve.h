// The solve between the passes on tiles: the values that flow from tile to
// tile, propagated over the tiles' chain graphs alone, which wait in a
// scratch file and are brought into memory a bounded number at a time.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <unordered_map>
#include <vector>

#include "flow_length.h"
#include "scratch_file.h"
#include "tile_layout.h"

// A value that flows across a tile border: the cell of the whole grid that
// drains into the next tile, and its value (1 + its length).
struct chain_value {
    int64_t cell;
    float value;
};

// A value on its way to the tile that receives it.
struct tile_value {
    int64_t cell;
    int32_t tile;
    float value;
};

// What the solve took.
struct solve_totals {
    uint64_t nodes = 0;         // of every chain graph
    uint64_t crossings = 0;     // values that crossed a tile border
    uint64_t visits = 0;        // times a tile's chain graph was worked on
    uint64_t loads = 0;         // pages of chain graphs read from the scratch file
    uint64_t read_bytes = 0;    // in those pages
    uint64_t scratch_bytes = 0; // written to the scratch file, at most
};

class chain_solve {
  public:
    // `scratch`: the file that the solve fills from its start; `cache_bytes`: the memory that chain
    // graphs may take while they are worked on. `local` marks the tiles that
    // this solve works on (every tile where it is empty); values for the
    // others are kept to be sent (take_sent) to the solve that has them.
    chain_solve(const tile_layout &layout, scratch_file &scratch, uint64_t cache_bytes,
                std::vector<uint8_t> local = {});
    ~chain_solve();
    chain_solve(const chain_solve &) = delete;
    chain_solve &operator=(const chain_solve &) = delete;

    // The chain graph of a tile from pass 1: stored away, and the values of
    // its exits resolved in the tile sent on.
    void add_tile(int32_t tile, const chain_graph &graph);
    // Propagates the values until no local tile has any not taken in.
    void solve();
    // The values for tiles elsewhere since the last call, and values from
    // elsewhere (those for tiles that are not local are passed over).
    std::vector<tile_value> take_sent();
    void receive(const tile_value *values, size_t count);
    // The values that flow into the tile's ring, as cells of its grid.
    std::vector<ring_value> inflow_of(int32_t tile) const;
    const solve_totals &totals() const { return totals_; }

  private:
    // A page of a tile's chain graph: consecutive nodes, entries or exits,
    // read from the scratch file when a visit needs it, so that a visit costs
    // the pages it touches, not the whole graph.
    enum class part : uint8_t { nodes, entries, exits };
    struct page;
    struct place {
        uint64_t offset = 0;
        uint64_t nodes = 0;
        uint64_t entries = 0;
        uint64_t exits = 0;
        std::vector<int64_t> first_entry_cells; // of each page of entries
    };

    void send(int64_t cell, int32_t tile, float value);
    void take(int64_t cell, int32_t tile, float value);
    page &load(int32_t tile, part kind, uint64_t index);
    void evict_beyond(uint64_t bytes);
    void save(uint64_t key, const page &nodes);
    void work_on(int32_t tile);

    tile_layout layout_;
    std::vector<uint8_t> local_;
    std::vector<tile_value> sent_;
    scratch_file &scratch_;
    uint64_t cache_bytes_;
    uint64_t end_ = 0; // of the scratch file's contents
    std::vector<place> places_;
    // Every value a tile received, and how many of them it has taken in.
    std::vector<std::vector<chain_value>> received_;
    std::vector<size_t> taken_;
    std::vector<int32_t> ready_; // tiles with values not taken in
    std::vector<uint8_t> queued_;
    // Pages in memory by their key (tile, part, index), the most recently
    // used first.
    std::unordered_map<uint64_t, std::unique_ptr<page>> cached_;
    std::list<uint64_t> recent_;
    uint64_t cached_bytes_ = 0;
    solve_totals totals_;
};
