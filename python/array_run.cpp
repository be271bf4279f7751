// The command line's stages on a direction grid held in memory. The grid's
// values become the raster layer's integer cells as a raster of the same
// type would (nodata, NaN and the integer null as null cells, a value beyond
// 32 bits refused, a fractional value refused as the reader refuses it),
// then go through the reader's conversion and census into the caller's
// float grid, which the engine rewrites in place: the only grid of the run.
#include "array_run.h"

#include <atomic>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <type_traits>

#include <omp.h>

#include "raster.h"

namespace {

// The messages of a run: warnings kept, the rest dropped.
void keep_warnings(int kind, const char *text, void *closure) {
    if (kind == G_MESSAGE_WARNING)
        static_cast<std::vector<std::string> *>(closure)->push_back(text);
}

// A value of T, the type's nodata value and whether it is given.
template <typename T> struct nodata_of {
    bool has = false;
    T value{};

    explicit nodata_of(const nodata_value &given) {
        if (!given.given)
            return;
        if constexpr (std::is_floating_point_v<T>) {
            has = true;
            const auto magnitude = static_cast<T>(given.magnitude);
            value = given.integral ? (given.negative ? -magnitude : magnitude)
                                   : static_cast<T>(given.number);
            return;
        }
        if (given.integral) {
            if (given.negative) {
                if constexpr (std::is_signed_v<T>) {
                    // The magnitude of the type's lowest value is max + 1.
                    const auto bound =
                        static_cast<unsigned long long>(std::numeric_limits<T>::max()) + 1;
                    if (given.magnitude <= bound) {
                        has = true;
                        value = static_cast<T>(-static_cast<long long>(given.magnitude - 1) - 1);
                    }
                }
            } else if (given.magnitude <=
                       static_cast<unsigned long long>(std::numeric_limits<T>::max())) {
                has = true;
                value = static_cast<T>(given.magnitude);
            }
            return;
        }
        const double number = given.number;
        if (number >= static_cast<double>(std::numeric_limits<T>::lowest()) &&
            number <= static_cast<double>(std::numeric_limits<T>::max()) &&
            number == std::trunc(number)) {
            has = true;
            value = static_cast<T>(number);
        }
    }
};

// Whether a value of T fits a 32-bit cell: a float truncated toward zero,
// as the raster layer reads it.
template <typename T> bool fits_cell(T value) {
    if constexpr (std::is_floating_point_v<T>)
        return static_cast<double>(value) > -2147483649.0 &&
               static_cast<double>(value) < 2147483648.0;
    else if constexpr (std::is_signed_v<T>)
        return value >= INT_MIN && value <= INT_MAX;
    else
        return value <= static_cast<T>(INT_MAX);
}

template <typename T> const T *cell_at(const direction_array &grid, int64_t row, int64_t col) {
    return reinterpret_cast<const T *>(grid.data + row * grid.row_stride + col * grid.col_stride);
}

// Whether a value is null: the nodata value, or NaN.
template <typename T> bool is_null_value(const nodata_of<T> &nodata, T value) {
    if constexpr (std::is_floating_point_v<T>)
        if (std::isnan(value))
            return true;
    return nodata.has && value == nodata.value;
}

// One row as the raster layer's integer cells: INT_MIN for null.
template <typename T>
void decode_row(const direction_array &grid, const nodata_of<T> &nodata, int64_t row, CELL *cells) {
    for (int64_t col = 0; col < grid.cols; col++) {
        T value;
        std::memcpy(&value, cell_at<T>(grid, row, col), sizeof value);
        cells[col] = is_null_value(nodata, value) ? INT_MIN : static_cast<CELL>(value);
    }
}

// Refuses a floating-point grid whose non-null values are not all whole
// numbers, with their count and the first of them, as the reader does.
template <typename T>
void check_whole_values(const direction_array &grid, const nodata_of<T> &nodata, const char *name) {
    if constexpr (std::is_floating_point_v<T>) {
        uint64_t fractional = 0;
        int64_t first = -1; // row * cols + col
#pragma omp parallel for schedule(dynamic, 64) reduction(+ : fractional)
        for (int64_t row = 0; row < grid.rows; row++) {
            for (int64_t col = 0; col < grid.cols; col++) {
                T value;
                std::memcpy(&value, cell_at<T>(grid, row, col), sizeof value);
                if (is_null_value(nodata, value) || value == std::trunc(value))
                    continue;
                fractional++;
#pragma omp critical(uflen_array_fraction)
                if (first < 0 || row * grid.cols + col < first)
                    first = row * grid.cols + col;
            }
        }
        if (fractional == 0)
            return;
        T value;
        std::memcpy(&value, cell_at<T>(grid, first / grid.cols, first % grid.cols), sizeof value);
        refuse_fractional_directions(name, fractional, first / grid.cols, first % grid.cols,
                                     static_cast<double>(value));
    }
}

// The largest value of the non-null cells (INT_MIN where there is none), as
// the range of a raster; the first cell in row order whose value does not
// fit a 32-bit cell is refused with the raster layer's message.
template <typename T>
CELL range_max(const direction_array &grid, const nodata_of<T> &nodata, const char *name) {
    CELL max = INT_MIN;
    int64_t bad = -1; // row * cols + col of the first cell that does not fit
#pragma omp parallel for schedule(dynamic, 64) reduction(max : max)
    for (int64_t row = 0; row < grid.rows; row++) {
        for (int64_t col = 0; col < grid.cols; col++) {
            T value;
            std::memcpy(&value, cell_at<T>(grid, row, col), sizeof value);
            if (is_null_value(nodata, value))
                continue;
            if (!fits_cell(value)) {
#pragma omp critical(uflen_array_range)
                if (bad < 0 || row * grid.cols + col < bad)
                    bad = row * grid.cols + col;
                break;
            }
            const CELL cell = static_cast<CELL>(value);
            if (cell != INT_MIN && cell > max)
                max = cell;
        }
    }
    if (bad >= 0) {
        T value;
        std::memcpy(&value, cell_at<T>(grid, bad / grid.cols, bad % grid.cols), sizeof value);
        G_fatal_error(
            G_lib_text("Raster <%s> holds the value %s (row %d, column %d), which does not fit a "
                       "32-bit integer cell"),
            name, std::to_string(value).c_str(), static_cast<int>(bad / grid.cols),
            static_cast<int>(bad % grid.cols));
    }
    return max;
}

// Rows of the reading between two questions to `interrupted`.
constexpr int64_t rows_between_interrupt_checks = 64;

void check_interrupted(const array_request &request) {
    if (request.interrupted != nullptr && request.interrupted(request.interrupt_closure))
        throw run_interrupted();
}

struct conversion_closer {
    void operator()(direction_conversion *reading) const { free_direction_conversion(reading); }
};

// The reader's pass on the array in the encoding `format`: every row
// converted into the grid and counted, then the census taken with the turn
// check's counts.
template <typename T>
void read_array(const direction_array &grid, const array_request &request, const run_request &run,
                const char *format, raster_map &map, input_census &census) {
    const nodata_of<T> nodata(request.nodata);
    const char *name = request.name.c_str();
    check_whole_values(grid, nodata, name);
    const CELL max = range_max(grid, nodata, name);
    const std::unique_ptr<direction_conversion, conversion_closer> reading(
        new_request_conversion(run, format, max));
    std::vector<CELL> cells(static_cast<size_t>(grid.cols));
    const auto cols = static_cast<int32_t>(grid.cols);
    for (int64_t row = 0; row < grid.rows; row++) {
        if (row % rows_between_interrupt_checks == 0)
            check_interrupted(request);
        float *out = map.cells + row * grid.cols;
        std::fill(out, out + grid.cols, 0.0f);
        decode_row(grid, nodata, row, cells.data());
        convert_direction_row(*reading, cells.data(), out, cols, true);
    }
    // NaN marks the null cells of a floating-point array.
    take_direction_census(*reading, request.nodata.given || std::is_floating_point_v<T>, census);
    census.marks_nulls = request.nodata.given;
    census.checked_format = settled_format(*reading);
    census.turns = count_encoding_turns(map, {0, map.rows}, census.checked_format);
}

void read_array_in(const direction_array &grid, const array_request &request,
                   const run_request &run, const char *format, raster_map &map,
                   input_census &census) {
    if (grid.is_float) {
        if (grid.item_size == 4)
            return read_array<float>(grid, request, run, format, map, census);
        return read_array<double>(grid, request, run, format, map, census);
    }
    switch (grid.item_size * (grid.is_signed ? -1 : 1)) {
    case -1:
        return read_array<int8_t>(grid, request, run, format, map, census);
    case 1:
        return read_array<uint8_t>(grid, request, run, format, map, census);
    case -2:
        return read_array<int16_t>(grid, request, run, format, map, census);
    case 2:
        return read_array<uint16_t>(grid, request, run, format, map, census);
    case -4:
        return read_array<int32_t>(grid, request, run, format, map, census);
    case 4:
        return read_array<uint32_t>(grid, request, run, format, map, census);
    case -8:
        return read_array<int64_t>(grid, request, run, format, map, census);
    default:
        return read_array<uint64_t>(grid, request, run, format, map, census);
    }
}

// The array read as the command line reads a raster: under "auto" in the
// reading that the turn check makes plain, converted again where it is not
// the largest value's.
void read_any_array(const direction_array &grid, const array_request &request,
                    const run_request &run, raster_map &map, input_census &census) {
    read_array_in(grid, request, run, request.format.c_str(), map, census);
    census.detected = request.format == "auto";
    if (!census.detected)
        return;
    const turn_counts turns = census.turns;
    const char *checked = census.checked_format;
    if (const char *winner = settle_detected_encoding(checked, turns)) {
        read_array_in(grid, request, run, winner, map, census);
        census.turns = turns;
        census.checked_format = checked;
    }
}

// Whether this process is a child forked from one whose OpenMP workers had
// started: those workers are not in the child, so its runs take one thread.
std::atomic<bool> forked_child{false};

// The thread count of the calling thread's parallel regions, put back at
// the end of a run (whose plan sets it as nprocs sets it).
class thread_count_scope {
  public:
    thread_count_scope() : saved_(omp_get_max_threads()) {}
    ~thread_count_scope() { omp_set_num_threads(saved_); }
    thread_count_scope(const thread_count_scope &) = delete;
    thread_count_scope &operator=(const thread_count_scope &) = delete;

  private:
    int saved_;
};

struct steps_releaser {
    void operator()(float *steps) const { G_free(steps); }
};

// The array as the run's source: the current region of its shape and
// georeferencing, its values read as a raster of its type would give them.
class array_source final : public direction_source {
  public:
    array_source(const direction_array &grid, const array_request &request)
        : grid_(grid), request_(request) {}
    grid_size open_grid(const run_request &run) override {
        Rast_set_memory_region(run.input, static_cast<int>(grid_.rows),
                               static_cast<int>(grid_.cols),
                               request_.transform ? request_.transform->data() : nullptr,
                               request_.crs ? request_.crs->c_str() : nullptr);
        return {Rast_window_rows(), Rast_window_cols()};
    }
    bool is_raster_file() const override { return false; }
    const float *row_steps(const run_request &run) override {
        steps_.reset(region_metre_steps(run.input));
        return steps_.get();
    }
    raster_map *read_grid(const run_request &run, input_census &census, float *cells) override {
        Cell_head region;
        Rast_get_window(&region);
        map_ = {FCELL_TYPE,    sizeof(float), region.rows,
                region.cols,   cells,         static_cast<double>(INT_MIN),
                region.ew_res, region.ns_res};
        read_any_array(grid_, request_, run, map_, census);
        return &map_;
    }

  private:
    const direction_array &grid_;
    const array_request &request_;
    std::unique_ptr<float, steps_releaser> steps_;
    raster_map map_{};
};

// The caller's array, which the engine rewrites in place: the only grid of
// the run.
class array_sink final : public length_sink {
  public:
    explicit array_sink(float *lengths) : lengths_(lengths) {}
    bool keeps_grid() const override { return true; }
    float *cells() override { return lengths_; }
    void take(raster_map *, const run_request &) override {}

  private:
    float *lengths_;
};

// The run's lines are the caller's to skip (its warnings are kept); after
// the read and the computation, the caller may end the run.
class array_messages final : public run_messages {
  public:
    explicit array_messages(const array_request &request) : request_(request) {}
    void plan(const run_plan &) override {}
    void stage_begins(run_stage, const char *, const char *) override {}
    void stage_ends(run_stage stage, const char *, double) override {
        if (stage != run_stage::write)
            check_interrupted(request_);
    }
    void cells(int64_t) override {}
    void total(double) override {}

  private:
    const array_request &request_;
};

} // namespace

void check_array_grid_fits(const array_request &request, int64_t rows, int64_t cols) {
    std::vector<std::string> warnings;
    const G_caller_scope scope(keep_warnings, &warnings);
    try {
        check_grid_fits(request.name.c_str(), static_cast<int32_t>(rows),
                        static_cast<int32_t>(cols));
    } catch (const G_fatal_exception &refusal) {
        throw memory_refusal(refusal.what());
    }
}

array_outcome upstream_length_of_array(const direction_array &directions,
                                       const array_request &request, float *lengths) {
    array_outcome outcome;
    const G_caller_scope scope(keep_warnings, &outcome.warnings);
    if (request.format == "custom" && !request.encoding)
        G_fatal_error(_("Custom format requires <%s>"), "encoding");
    const thread_count_scope threads;
    const std::string nprocs = std::to_string(forked_child.load() ? 1 : request.threads);
    const run_request run{request.name.c_str(),
                          request.format.c_str(),
                          request.encoding ? request.encoding->c_str() : nullptr,
                          nullptr,
                          request.geodesic,
                          request.outlets,
                          0,
                          nprocs.c_str()};
    array_source source(directions, request);
    array_sink sink(lengths);
    array_messages messages(request);
    const run_plan plan = plan_run(run, source, sink, this_process());
    run_outcome found =
        run_upstream_length(run, plan, source, sink, messages, *whole_grid_strategy(source, sink));
    outcome.input = std::move(found.input);
    outcome.lengths = found.lengths;
    outcome.units = std::move(found.units);
    return outcome;
}

void mark_forked_child() { forked_child.store(true); }
