// Benchmark of the flow length engines (upstream, weighted upstream,
// downstream, weighted and to streams) on realistic drainage grids of 1, 10
// and 100 million cells, at 1, 2, 4, ... threads up to all processors, beside
// a plain streaming read-modify-write pass over the same grid. Reports cells
// per second, nanoseconds a cell, the ratio of engine time to streaming time,
// the engine's peak memory beyond its grids and its bytes a cell in all, and
// the CPU time taken away by a virtual machine's host while it ran.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <new>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <omp.h>

#include "downstream_length.h"
#include "drainage.h"
#include "flow_length.h"
#include "huge_pages.h"

namespace {

struct grid_size {
    const char *name;
    int32_t rows;
    int32_t cols;
};

const grid_size grid_sizes[] = {
    {"1M", 1000, 1000},
    {"10M", 2500, 4000},
    {"100M", 10000, 10000},
};

constexpr uint64_t seed = 20240601;

// The generated codes of each size, made once per process: generating 100
// million cells takes longer than running the engine on them.
const std::vector<uint8_t> &drainage_codes(const grid_size &size) {
    static std::map<std::string, std::vector<uint8_t>> generated;
    std::vector<uint8_t> &codes = generated[size.name];
    if (codes.empty())
        codes = generate_drainage(size.rows, size.cols, seed);
    return codes;
}

// The engines measured: the upstream length (the tool's default), weighted,
// and the downstream length, weighted and to streams.
enum class measure { upstream, upstream_weighted, downstream, downstream_weighted, to_streams };

struct measure_name {
    measure kind;
    const char *name;
};

const measure_name measures[] = {
    {measure::upstream, "uflen_leastmem"},
    {measure::upstream_weighted, "upstream_weighted"},
    {measure::downstream, "downstream"},
    {measure::downstream_weighted, "downstream_weighted"},
    {measure::to_streams, "downstream_to_streams"},
};

bool is_weighted(measure kind) {
    return kind == measure::upstream_weighted || kind == measure::downstream_weighted;
}

bool is_downstream(measure kind) {
    return kind == measure::downstream || kind == measure::downstream_weighted ||
           kind == measure::to_streams;
}

// Impedances between 0.5 and 2.5 from a hash of the cell's index: as
// irregular as a map of land cover, the same in every run.
const std::vector<float> &grid_weights(const grid_size &size) {
    static std::map<std::string, std::vector<float>> made;
    std::vector<float> &weights = made[size.name];
    if (weights.empty()) {
        weights.resize(static_cast<size_t>(size.rows) * static_cast<size_t>(size.cols));
        for (size_t i = 0; i < weights.size(); i++) {
            const uint64_t hash = (i + 1) * 0x9E3779B97F4A7C15u;
            weights[i] = 0.5f + static_cast<float>(hash >> 44) / static_cast<float>(1 << 19);
        }
    }
    return weights;
}

// The grid's cells, in memory like the reader's: huge pages asked for
// before the first touch, so that the engine runs here as it does in the
// tool.
class grid_cells {
  public:
    explicit grid_cells(std::size_t count)
        : bytes_((count * sizeof(float) + huge_page - 1) / huge_page * huge_page),
          cells_(static_cast<float *>(std::aligned_alloc(huge_page, bytes_))) {
        if (cells_ == nullptr)
            throw std::bad_alloc();
        advise_huge_pages(cells_, bytes_);
    }
    grid_cells(const grid_cells &) = delete;
    grid_cells &operator=(const grid_cells &) = delete;
    ~grid_cells() { std::free(cells_); }

    float *data() const { return cells_; }

  private:
    static constexpr std::size_t huge_page = std::size_t{2} << 20;
    std::size_t bytes_;
    float *cells_;
};

// The grid as the reader leaves it: one float code per cell.
void restore(grid_cells &cells, const std::vector<uint8_t> &codes) {
    float *values = cells.data();
    const int64_t count = static_cast<int64_t>(codes.size());
#pragma omp parallel for schedule(static)
    for (int64_t i = 0; i < count; i++)
        values[i] = codes[i];
}

raster_map grid_of(const grid_size &size, float *cells) {
    raster_map map{};
    map.map_type = 1;
    map.cell_size = sizeof(float);
    map.rows = size.rows;
    map.cols = size.cols;
    map.cells = cells;
    map.null_value = -2147483648.0;
    map.x_res = 30.0;
    map.y_res = 30.0;
    return map;
}

raster_map grid_of(const grid_size &size, grid_cells &cells) { return grid_of(size, cells.data()); }

// The cells of the generated grid with an upstream length of at least 50
// cells: a stream network as drawn from accumulated flow.
const std::vector<uint8_t> &grid_streams(const grid_size &size, const std::vector<uint8_t> &codes) {
    static std::map<std::string, std::vector<uint8_t>> made;
    std::vector<uint8_t> &streams = made[size.name];
    if (streams.empty()) {
        std::vector<float> lengths(codes.begin(), codes.end());
        raster_map map = grid_of(size, lengths.data());
        uflen_leastmem(map);
        streams.resize(lengths.size());
        for (size_t i = 0; i < lengths.size(); i++)
            streams[i] = lengths[i] >= 50.0f * 30.0f ? 1 : 0;
    }
    return streams;
}

// The reference for memory speed: every cell read, changed and written
// once, over rows in the engine's loop form.
void streaming_pass(raster_map &map) {
    const int32_t rows = map.rows;
    const int64_t cols = map.cols;
    float *cells = map.cells;
#pragma omp parallel for schedule(dynamic, 1)
    for (int32_t row = 0; row < rows; row++) {
        float *here = cells + row * cols;
        for (int64_t col = 0; col < cols; col++)
            here[col] = here[col] - 1.0f;
    }
}

template <typename pass_t> double seconds_of(pass_t pass, raster_map &map) {
    const auto start = std::chrono::steady_clock::now();
    pass(map);
    const auto end = std::chrono::steady_clock::now();
    return std::chrono::duration<double>(end - start).count();
}

// A field of /proc/self/status in bytes (VmRSS, VmHWM), or -1.
int64_t status_bytes(const char *field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(status, line))
        if (line.compare(0, key.size(), key) == 0)
            return std::stoll(line.substr(key.size())) * 1024;
    return -1;
}

// CPU ticks of the whole machine so far: all of them, and those that the host
// of a virtual machine took away (steal); zeros where /proc/stat is missing.
struct cpu_ticks {
    double total = 0.0;
    double stolen = 0.0;
};

cpu_ticks machine_ticks() {
    std::ifstream stat("/proc/stat");
    std::string label;
    cpu_ticks ticks;
    if (!(stat >> label) || label != "cpu")
        return ticks;
    double value = 0.0;
    for (int field = 1; field <= 10 && stat >> value; field++) {
        ticks.total += value;
        if (field == 8)
            ticks.stolen = value;
    }
    return ticks;
}

// Restarts the peak resident size at the current one; false where the
// kernel does not allow it.
bool reset_peak_memory() {
    std::ofstream clear_refs("/proc/self/clear_refs");
    clear_refs << "5";
    clear_refs.flush();
    return static_cast<bool>(clear_refs);
}

// What one run of an engine reads besides the grid: the weights and the
// downstream engine's bytes, which hold the stream marks on entry.
class engine_inputs {
  public:
    engine_inputs(measure kind, const grid_size &size, const std::vector<uint8_t> &codes)
        : kind_(kind), weights_(is_weighted(kind) ? grid_weights(size).data() : nullptr),
          streams_(kind == measure::to_streams ? &grid_streams(size, codes) : nullptr),
          bytes_(is_downstream(kind) ? codes.size() : 0) {}

    // Before each run, outside its time.
    void restore() {
        if (streams_ != nullptr)
            std::copy(streams_->begin(), streams_->end(), bytes_.begin());
    }

    void run(raster_map &map) {
        if (!is_downstream(kind_)) {
            uflen_leastmem(map, nullptr, weights_);
            return;
        }
        downstream_inputs in;
        in.weights = weights_;
        in.streams = streams_ != nullptr;
        benchmark::DoNotOptimize(downstream_lengths(map, bytes_.data(), in));
    }

    // The bytes a cell that the run needs besides the grid's four.
    double bytes_per_cell() const {
        return (weights_ != nullptr ? sizeof(float) : 0.0) + (is_downstream(kind_) ? 1.0 : 0.0);
    }

  private:
    measure kind_;
    const float *weights_;
    const std::vector<uint8_t> *streams_;
    std::vector<uint8_t> bytes_;
};

// The engine on a fresh copy of the grid each iteration; the streaming pass
// on the same copy just before it, for the ratio. Only the engine's time is
// the iteration's time.
void engine_benchmark(benchmark::State &state, measure kind, grid_size size, int threads) {
    const std::vector<uint8_t> &codes = drainage_codes(size);
    engine_inputs inputs(kind, size, codes);
    grid_cells cells(codes.size());
    omp_set_num_threads(threads);
    raster_map warm_up = grid_of(size, cells);
    restore(cells, codes);
    inputs.restore();
    inputs.run(warm_up);

    double engine_total = 0.0;
    double streaming_total = 0.0;
    int64_t peak_beyond_grid = 0;
    cpu_ticks engine_ticks;
    for (auto _ : state) {
        restore(cells, codes);
        raster_map streamed = grid_of(size, cells);
        streaming_total += seconds_of(streaming_pass, streamed);
        restore(cells, codes);
        inputs.restore();

        raster_map map = grid_of(size, cells);
        // The tick readings stay outside the memory readings: their file
        // buffers would count as the engine's memory.
        const cpu_ticks ticks_before = machine_ticks();
        const bool reset = reset_peak_memory();
        const int64_t resident_before = reset ? status_bytes("VmRSS") : status_bytes("VmHWM");
        const double engine = seconds_of([&inputs](raster_map &grid) { inputs.run(grid); }, map);
        peak_beyond_grid = std::max(peak_beyond_grid, status_bytes("VmHWM") - resident_before);
        const cpu_ticks ticks_after = machine_ticks();
        engine_ticks.total += ticks_after.total - ticks_before.total;
        engine_ticks.stolen += ticks_after.stolen - ticks_before.stolen;
        engine_total += engine;
        state.SetIterationTime(engine);
        benchmark::DoNotOptimize(cells.data());
    }

    const double cell_count = static_cast<double>(codes.size());
    const double iterations = static_cast<double>(state.iterations());
    state.counters["cells_per_s"] = cell_count * iterations / engine_total;
    state.counters["stream_cells_per_s"] = cell_count * iterations / streaming_total;
    state.counters["ratio_to_stream"] = engine_total / streaming_total;
    state.counters["peak_MiB_beyond_grid"] = static_cast<double>(peak_beyond_grid) / 1048576.0;
    state.counters["ns_per_cell"] = 1e9 * engine_total / (iterations * cell_count);
    state.counters["bytes_per_cell"] = sizeof(float) + inputs.bytes_per_cell() +
                                       static_cast<double>(peak_beyond_grid) / cell_count;
    // The share of the machine's CPU time that the host of a virtual machine
    // took away while the engine ran: where it is high, the times say more
    // about the host's other guests than about the engine.
    state.counters["steal_pct"] =
        engine_ticks.total > 0.0 ? 100.0 * engine_ticks.stolen / engine_ticks.total : 0.0;
}

std::vector<int> thread_counts() {
    const int all = omp_get_num_procs();
    std::vector<int> counts;
    for (int threads = 1; threads < all; threads *= 2)
        counts.push_back(threads);
    counts.push_back(all);
    return counts;
}

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    for (const measure_name &engine : measures)
        for (const grid_size &size : grid_sizes)
            for (int threads : thread_counts()) {
                const std::string name = std::string(engine.name) + "/" + size.name +
                                         "/threads:" + std::to_string(threads);
                benchmark::RegisterBenchmark(name.c_str(), engine_benchmark, engine.kind, size,
                                             threads)
                    ->UseManualTime()
                    ->Unit(benchmark::kMillisecond)
                    ->MinTime(1.0);
            }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
