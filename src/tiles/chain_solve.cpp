// The solve between the passes on tiles. Each tile's chain graph is stored in
// the scratch file after pass 1; values that cross a tile border go to the
// tile that receives them, and a tile with values not taken in is worked on:
// its graph is brought into memory (unless it is there), the values go in and
// every node they make ready passes its value on, as the engine's walks do.
// A node is resolved once all its inputs are, from their values with the
// same steps in single precision, so the values do not depend on the order
// in which the tiles are worked on.
#include "chain_solve.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <unistd.h>

#include "gis.h"

struct chain_solve::chains {
    std::vector<float> value; // the start, then the largest input so far
    std::vector<uint8_t> waiting;
    std::vector<int32_t> down;
    std::vector<float> step;
    std::vector<int64_t> entry_cell; // of the whole grid, ordered
    std::vector<int32_t> entry_node;
    std::vector<float> entry_step;
    std::vector<int64_t> exit_cell; // of the whole grid
    std::vector<int32_t> exit_tile; // the tile that receives the exit's value
    bool changed = false;

    uint64_t bytes() const {
        return value.size() * (sizeof(float) + sizeof(uint8_t) + sizeof(int32_t) + sizeof(float)) +
               entry_cell.size() * (sizeof(int64_t) + sizeof(int32_t) + sizeof(float)) +
               exit_cell.size() * (sizeof(int64_t) + sizeof(int32_t));
    }
};

namespace {

[[noreturn]] void scratch_failure(const char *doing) {
    G_fatal_error(_("Unable to %s the scratch file of the tiles: %s"), doing, std::strerror(errno));
}

// Moves `data` to and from the scratch file at `offset`, whole or not at all.
template <typename T> uint64_t put(int fd, const std::vector<T> &data, uint64_t offset) {
    const auto *bytes = reinterpret_cast<const char *>(data.data());
    const uint64_t total = data.size() * sizeof(T);
    for (uint64_t done = 0; done < total;) {
        const ssize_t wrote =
            pwrite(fd, bytes + done, total - done, static_cast<off_t>(offset + done));
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0) {
            if (wrote == 0)
                errno = ENOSPC;
            scratch_failure("write");
        }
        done += static_cast<uint64_t>(wrote);
    }
    return offset + total;
}

template <typename T> uint64_t get(int fd, std::vector<T> &data, uint64_t count, uint64_t offset) {
    data.resize(count);
    auto *bytes = reinterpret_cast<char *>(data.data());
    const uint64_t total = count * sizeof(T);
    for (uint64_t done = 0; done < total;) {
        const ssize_t got =
            pread(fd, bytes + done, total - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            if (got == 0)
                errno = EIO;
            scratch_failure("read");
        }
        done += static_cast<uint64_t>(got);
    }
    return offset + total;
}

} // namespace

chain_solve::chain_solve(const tile_layout &layout, int scratch, uint64_t cache_bytes,
                         std::vector<uint8_t> local)
    : layout_(layout), local_(std::move(local)), scratch_(scratch), cache_bytes_(cache_bytes),
      places_(static_cast<size_t>(layout.count())), received_(places_.size()),
      taken_(places_.size(), 0), queued_(places_.size(), 0) {}

chain_solve::~chain_solve() = default;

void chain_solve::send(int64_t cell, int32_t tile, float value) {
    totals_.crossings++;
    if (!local_.empty() && !local_[static_cast<size_t>(tile)]) {
        sent_.push_back({cell, tile, value});
        return;
    }
    take(cell, tile, value);
}

std::vector<tile_value> chain_solve::take_sent() { return std::exchange(sent_, {}); }

void chain_solve::receive(const tile_value *values, size_t count) {
    for (size_t k = 0; k < count; k++)
        if (local_.empty() || local_[static_cast<size_t>(values[k].tile)])
            take(values[k].cell, values[k].tile, values[k].value);
}

void chain_solve::take(int64_t cell, int32_t tile, float value) {
    received_[static_cast<size_t>(tile)].push_back({cell, value});
    if (!queued_[static_cast<size_t>(tile)]) {
        queued_[static_cast<size_t>(tile)] = 1;
        ready_.push_back(tile);
    }
}

// The nodes go into the scratch file as pass 1 left them, without a copy in
// memory; only the entries and the exits are turned into cells of the whole
// grid.
void chain_solve::add_tile(int32_t tile, const chain_graph &graph) {
    const tile_frame frame = frame_of(layout_, tile);
    chains ends;
    for (const chain_graph::entry &entry : graph.entries) {
        ends.entry_cell.push_back(whole_cell(layout_, frame, entry.cell));
        ends.entry_node.push_back(entry.node);
        ends.entry_step.push_back(entry.step);
    }
    // The exits of nodes come first in the graph (the walks add them), the
    // resolved ones after: these are sent now.
    for (const chain_graph::exit &exit : graph.exits) {
        const int64_t cell = whole_cell(layout_, frame, exit.cell);
        const int32_t receiver = tile_of_cell(layout_, whole_cell(layout_, frame, exit.target));
        if (exit.value > 0.0f) {
            send(cell, receiver, exit.value);
        } else {
            ends.exit_cell.push_back(cell);
            ends.exit_tile.push_back(receiver);
        }
    }
    place &at = places_[static_cast<size_t>(tile)];
    at = {end_, graph.start.size(), ends.entry_cell.size(), ends.exit_cell.size()};
    uint64_t offset = end_;
    offset = put(scratch_, graph.start, offset);
    offset = put(scratch_, graph.waiting, offset);
    offset = put(scratch_, graph.down, offset);
    offset = put(scratch_, graph.step, offset);
    offset = put(scratch_, ends.entry_cell, offset);
    offset = put(scratch_, ends.entry_node, offset);
    offset = put(scratch_, ends.entry_step, offset);
    offset = put(scratch_, ends.exit_cell, offset);
    end_ = put(scratch_, ends.exit_tile, offset);
    totals_.nodes += at.nodes;
    totals_.scratch_bytes = end_;
}

chain_solve::chains &chain_solve::load(int32_t tile) {
    if (const auto found = cached_.find(tile); found != cached_.end()) {
        recent_.remove(tile);
        recent_.push_front(tile);
        return *found->second;
    }
    const place &at = places_[static_cast<size_t>(tile)];
    auto graph = std::make_unique<chains>();
    uint64_t offset = at.offset;
    offset = get(scratch_, graph->value, at.nodes, offset);
    offset = get(scratch_, graph->waiting, at.nodes, offset);
    offset = get(scratch_, graph->down, at.nodes, offset);
    offset = get(scratch_, graph->step, at.nodes, offset);
    offset = get(scratch_, graph->entry_cell, at.entries, offset);
    offset = get(scratch_, graph->entry_node, at.entries, offset);
    offset = get(scratch_, graph->entry_step, at.entries, offset);
    offset = get(scratch_, graph->exit_cell, at.exits, offset);
    get(scratch_, graph->exit_tile, at.exits, offset);
    totals_.loads++;
    cached_bytes_ += graph->bytes();
    chains &loaded = *graph;
    cached_.emplace(tile, std::move(graph));
    recent_.push_front(tile);
    evict_beyond(cache_bytes_);
    return loaded;
}

// Graphs beyond the cache's bytes go back to the scratch file, the least
// recently used first; the one just used stays.
void chain_solve::evict_beyond(uint64_t bytes) {
    while (cached_bytes_ > bytes && recent_.size() > 1) {
        const int32_t tile = recent_.back();
        recent_.pop_back();
        const auto found = cached_.find(tile);
        save(tile, *found->second);
        cached_bytes_ -= found->second->bytes();
        cached_.erase(found);
    }
}

// Only the values and the counts change while the solve works.
void chain_solve::save(int32_t tile, const chains &graph) {
    if (!graph.changed)
        return;
    const uint64_t offset = put(scratch_, graph.value, places_[static_cast<size_t>(tile)].offset);
    put(scratch_, graph.waiting, offset);
}

void chain_solve::work_on(int32_t tile) {
    chains &graph = load(tile);
    totals_.visits++;
    graph.changed = true;
    std::vector<int32_t> resolved;
    std::vector<chain_value> &values = received_[static_cast<size_t>(tile)];
    for (size_t k = taken_[static_cast<size_t>(tile)]; k < values.size(); k++) {
        const auto at =
            std::lower_bound(graph.entry_cell.begin(), graph.entry_cell.end(), values[k].cell);
        // Every value reaches a tile through one of its entries; one that
        // does not would be a fault of the tiles' layout, never to be read
        // beyond the entries.
        if (at == graph.entry_cell.end() || *at != values[k].cell)
            G_fatal_error(_("A value for cell %lld reached tile %d, which has no entry for it"),
                          static_cast<long long>(values[k].cell), tile);
        const auto entry = static_cast<size_t>(at - graph.entry_cell.begin());
        const auto node = static_cast<size_t>(graph.entry_node[entry]);
        const float through = values[k].value + graph.entry_step[entry];
        if (through > graph.value[node])
            graph.value[node] = through;
        if (--graph.waiting[node] == 0)
            resolved.push_back(static_cast<int32_t>(node));
    }
    taken_[static_cast<size_t>(tile)] = values.size();
    while (!resolved.empty()) {
        const auto node = static_cast<size_t>(resolved.back());
        resolved.pop_back();
        const float value = graph.value[node];
        const int32_t down = graph.down[node];
        if (down >= 0) {
            const float through = value + graph.step[node];
            if (through > graph.value[static_cast<size_t>(down)])
                graph.value[static_cast<size_t>(down)] = through;
            if (--graph.waiting[static_cast<size_t>(down)] == 0)
                resolved.push_back(down);
        } else if (down <= chain_graph::exit_down) {
            const auto exit = static_cast<size_t>(chain_graph::exit_down - down);
            send(graph.exit_cell[exit], graph.exit_tile[exit], value);
        }
    }
}

void chain_solve::solve() {
    for (size_t next = 0; next < ready_.size(); next++) {
        const int32_t tile = ready_[next];
        queued_[static_cast<size_t>(tile)] = 0;
        work_on(tile);
    }
    ready_.clear();
}

std::vector<ring_value> chain_solve::inflow_of(int32_t tile) const {
    const tile_frame frame = frame_of(layout_, tile);
    std::vector<ring_value> values;
    for (const chain_value &value : received_[static_cast<size_t>(tile)])
        values.push_back({frame_cell(layout_, frame, value.cell), value.value});
    return values;
}
