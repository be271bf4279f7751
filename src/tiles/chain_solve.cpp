// The solve between the passes on tiles. Each tile's chain graph is stored in
// the scratch file after pass 1; values that cross a tile border go to the
// tile that receives them, and a tile with values not taken in is worked on:
// the values go in and every node they make ready passes its value on, as
// the engine's walks do, with the pages of the graph that this touches
// brought into memory (unless they are there). A river that crosses tiles
// many times (a spiral) so costs each visit the cells it walks, not the
// tile's whole graph.
// A node is resolved once all its inputs are, from their values with the
// same steps in single precision, so the values do not depend on the order
// in which the tiles are worked on.
#include "chain_solve.h"

#include <algorithm>
#include <utility>

#include "gis.h"

// The node arrays lie in the scratch file one after another (values,
// counts, down, steps), then the entries' cells, nodes and steps, then the
// exits' cells and tiles: a page of any of them is read at its place.
struct chain_solve::page {
    std::vector<float> value; // nodes: the start, then the largest input so far
    std::vector<uint8_t> waiting;
    std::vector<int32_t> down;
    std::vector<float> step;
    std::vector<int64_t> cell; // entries (of the whole grid, ordered) or exits
    std::vector<int32_t> node; // entries: the node each drains into
    std::vector<float> entry_step;
    std::vector<int32_t> tile; // exits: the tile that receives the value
    bool changed = false;
    std::list<uint64_t>::iterator recent; // its place among the recent pages

    uint64_t bytes() const {
        return value.size() * (sizeof(float) + sizeof(uint8_t) + sizeof(int32_t) + sizeof(float)) +
               cell.size() * sizeof(int64_t) + node.size() * (sizeof(int32_t) + sizeof(float)) +
               tile.size() * sizeof(int32_t);
    }
};

namespace {

// Nodes, entries and exits a page: small enough that a visit which crosses
// a tile along a few cells reads little, large enough for few reads.
constexpr uint64_t page_items = 1024;

uint64_t page_key(int32_t tile, uint8_t kind, uint64_t index) {
    return static_cast<uint64_t>(tile) << 34 | static_cast<uint64_t>(kind) << 32 | index;
}

} // namespace

chain_solve::chain_solve(const tile_layout &layout, scratch_file &scratch, uint64_t cache_bytes,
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
    page ends;
    for (const chain_graph::entry &entry : graph.entries) {
        ends.cell.push_back(whole_cell(layout_, frame, entry.cell));
        ends.node.push_back(entry.node);
        ends.entry_step.push_back(entry.step);
    }
    std::vector<int64_t> exit_cells;
    // The exits of nodes come first in the graph (the walks add them), the
    // resolved ones after: these are sent now.
    for (const chain_graph::exit &exit : graph.exits) {
        const int64_t cell = whole_cell(layout_, frame, exit.cell);
        const int32_t receiver = tile_of_cell(layout_, whole_cell(layout_, frame, exit.target));
        if (exit.value > 0.0f) {
            send(cell, receiver, exit.value);
        } else {
            exit_cells.push_back(cell);
            ends.tile.push_back(receiver);
        }
    }
    place &at = places_[static_cast<size_t>(tile)];
    at = {end_, graph.start.size(), ends.cell.size(), exit_cells.size(), {}};
    for (uint64_t first = 0; first < at.entries; first += page_items)
        at.first_entry_cells.push_back(ends.cell[first]);
    uint64_t offset = end_;
    offset = scratch_.write(graph.start, offset);
    offset = scratch_.write(graph.waiting, offset);
    offset = scratch_.write(graph.down, offset);
    offset = scratch_.write(graph.step, offset);
    offset = scratch_.write(ends.cell, offset);
    offset = scratch_.write(ends.node, offset);
    offset = scratch_.write(ends.entry_step, offset);
    offset = scratch_.write(exit_cells, offset);
    end_ = scratch_.write(ends.tile, offset);
    totals_.nodes += at.nodes;
    totals_.scratch_bytes = end_;
}

// A page from memory, or read from the scratch file where it lies.
chain_solve::page &chain_solve::load(int32_t tile, part kind, uint64_t index) {
    const uint64_t key = page_key(tile, static_cast<uint8_t>(kind), index);
    if (const auto found = cached_.find(key); found != cached_.end()) {
        recent_.splice(recent_.begin(), recent_, found->second->recent);
        return *found->second;
    }
    const place &at = places_[static_cast<size_t>(tile)];
    const uint64_t total = kind == part::nodes     ? at.nodes
                           : kind == part::entries ? at.entries
                                                   : at.exits;
    const uint64_t first = index * page_items;
    const uint64_t count = std::min(page_items, total - first);
    const uint64_t nodes_end = at.offset + at.nodes * 13;
    const uint64_t entries_end = nodes_end + at.entries * 16;
    auto loaded = std::make_unique<page>();
    if (kind == part::nodes) {
        scratch_.read(loaded->value, count, at.offset + first * 4);
        scratch_.read(loaded->waiting, count, at.offset + at.nodes * 4 + first);
        scratch_.read(loaded->down, count, at.offset + at.nodes * 5 + first * 4);
        scratch_.read(loaded->step, count, at.offset + at.nodes * 9 + first * 4);
    } else if (kind == part::entries) {
        scratch_.read(loaded->cell, count, nodes_end + first * 8);
        scratch_.read(loaded->node, count, nodes_end + at.entries * 8 + first * 4);
        scratch_.read(loaded->entry_step, count, nodes_end + at.entries * 12 + first * 4);
    } else {
        scratch_.read(loaded->cell, count, entries_end + first * 8);
        scratch_.read(loaded->tile, count, entries_end + at.exits * 8 + first * 4);
    }
    totals_.loads++;
    totals_.read_bytes += loaded->bytes();
    cached_bytes_ += loaded->bytes();
    recent_.push_front(key);
    loaded->recent = recent_.begin();
    page &held = *loaded;
    cached_.emplace(key, std::move(loaded));
    return held;
}

// Pages beyond the cache's bytes go back to the scratch file, the least
// recently used first; the one just used stays.
void chain_solve::evict_beyond(uint64_t bytes) {
    while (cached_bytes_ > bytes && recent_.size() > 1) {
        const uint64_t key = recent_.back();
        recent_.pop_back();
        const auto found = cached_.find(key);
        save(key, *found->second);
        cached_bytes_ -= found->second->bytes();
        cached_.erase(found);
    }
}

// Only the values and the counts of nodes change while the solve works.
void chain_solve::save(uint64_t key, const page &nodes) {
    if (!nodes.changed)
        return;
    const auto tile = static_cast<int32_t>(key >> 34);
    const uint64_t first = (key & 0xffffffffu) * page_items;
    const place &at = places_[static_cast<size_t>(tile)];
    scratch_.write(nodes.value, at.offset + first * 4);
    scratch_.write(nodes.waiting, at.offset + at.nodes * 4 + first);
}

void chain_solve::work_on(int32_t tile) {
    totals_.visits++;
    const place &at = places_[static_cast<size_t>(tile)];
    // The node's page, kept while the walk stays on it: pages are evicted
    // only after the visit, so none that is held goes away.
    page *nodes = nullptr;
    uint64_t nodes_index = 0;
    const auto node_page = [&](uint64_t node) -> page & {
        if (nodes == nullptr || node / page_items != nodes_index) {
            nodes_index = node / page_items;
            nodes = &load(tile, part::nodes, nodes_index);
            nodes->changed = true;
        }
        return *nodes;
    };
    std::vector<int32_t> resolved;
    std::vector<chain_value> &values = received_[static_cast<size_t>(tile)];
    for (size_t k = taken_[static_cast<size_t>(tile)]; k < values.size(); k++) {
        const int64_t cell = values[k].cell;
        // Every value reaches a tile through one of its entries; one that
        // does not would be a fault of the tiles' layout, never to be read
        // beyond the entries.
        const auto after =
            std::upper_bound(at.first_entry_cells.begin(), at.first_entry_cells.end(), cell);
        if (after == at.first_entry_cells.begin())
            G_fatal_error(_("A value for cell %lld reached tile %d, which has no entry for it"),
                          static_cast<long long>(cell), tile);
        const auto index = static_cast<uint64_t>(after - at.first_entry_cells.begin() - 1);
        const page &entries = load(tile, part::entries, index);
        const auto found = std::lower_bound(entries.cell.begin(), entries.cell.end(), cell);
        if (found == entries.cell.end() || *found != cell)
            G_fatal_error(_("A value for cell %lld reached tile %d, which has no entry for it"),
                          static_cast<long long>(cell), tile);
        const auto entry = static_cast<size_t>(found - entries.cell.begin());
        const auto node = static_cast<uint64_t>(entries.node[entry]);
        const float through = values[k].value + entries.entry_step[entry];
        page &holder = node_page(node);
        const uint64_t in_page = node % page_items;
        if (through > holder.value[in_page])
            holder.value[in_page] = through;
        if (--holder.waiting[in_page] == 0)
            resolved.push_back(static_cast<int32_t>(node));
    }
    taken_[static_cast<size_t>(tile)] = values.size();
    while (!resolved.empty()) {
        const auto node = static_cast<uint64_t>(resolved.back());
        resolved.pop_back();
        const page &holder = node_page(node);
        const float value = holder.value[node % page_items];
        const int32_t down = holder.down[node % page_items];
        const float step = holder.step[node % page_items];
        if (down >= 0) {
            const auto below = static_cast<uint64_t>(down);
            page &receiver = node_page(below);
            const float through = value + step;
            if (through > receiver.value[below % page_items])
                receiver.value[below % page_items] = through;
            if (--receiver.waiting[below % page_items] == 0)
                resolved.push_back(down);
        } else if (down <= chain_graph::exit_down) {
            const auto exit = static_cast<uint64_t>(chain_graph::exit_down - down);
            const page &exits = load(tile, part::exits, exit / page_items);
            send(exits.cell[exit % page_items], exits.tile[exit % page_items], value);
        }
    }
    evict_beyond(cache_bytes_);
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
