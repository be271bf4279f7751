// The extension module uflen._uflen: the engine on NumPy arrays. The GIL is
// released from before the wait for the previous call until the result is
// complete; warnings and refusals reach Python only after it is taken back.
#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cpl_error.h>
#include <gdal_priv.h>

#include "array_run.h"

namespace py = pybind11;

namespace {

// One run at a time: the toolkit's region and the thread count of a run are
// the process's, like the engine's own state. Timed, so that the wait for
// it looks at the caller's signals.
std::timed_mutex run_guard;

// The calls that wait for the guard or hold it, counted from before the
// wait to after the release, and whether this process was forked from one
// while there was such a call: then the guard, and the engine's and the
// toolkit's state, may belong to a thread that this process does not have,
// and a run would wait for it for ever.
std::atomic<int> calls_at_guard{0};
bool forked_during_run = false;

struct call_at_guard {
    call_at_guard() { calls_at_guard.fetch_add(1); }
    ~call_at_guard() { calls_at_guard.fetch_sub(1); }
    call_at_guard(const call_at_guard &) = delete;
    call_at_guard &operator=(const call_at_guard &) = delete;
};

void after_fork_in_child() {
    mark_forked_child();
    forked_during_run = forked_during_run || calls_at_guard.load() > 0;
}

void refuse_after_fork_during_run() {
    if (forked_during_run)
        throw std::runtime_error(
            "uflen.upstream_length cannot run in this process: it was forked while another "
            "thread of its parent was running uflen.upstream_length, whose state no thread "
            "of this process holds. Start worker processes with multiprocessing's "
            "\"forkserver\" or \"spawn\" method, or fork when no run is in progress");
}

// Time between two looks at the caller's signals during a run.
constexpr std::chrono::milliseconds signal_interval{50};

// The caller's signals, looked at from a run of the main thread with the
// GIL taken back for a moment: a Python handler that raises (SIGINT's
// KeyboardInterrupt) ends the run, and its exception is raised after it.
class signal_watch {
  public:
    static bool raised(void *closure) { return static_cast<signal_watch *>(closure)->look(); }
    std::optional<py::error_already_set> error;

  private:
    bool look() {
        const auto now = std::chrono::steady_clock::now();
        if (now - last_ < signal_interval)
            return false;
        last_ = now;
        const py::gil_scoped_acquire held;
        if (PyErr_CheckSignals() == 0)
            return false;
        error.emplace();
        return true;
    }
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

// Whether the calling thread is Python's main thread, the one whose
// signal handlers run.
bool on_main_thread() {
    const py::object main = py::module_::import("threading").attr("main_thread")();
    return main.attr("ident").cast<unsigned long>() == PyThread_get_thread_ident();
}

direction_array view_of(const py::array &directions) {
    const py::buffer_info info = directions.request();
    if (info.ndim != 2)
        throw py::value_error("directions must be a 2-D array, not " + std::to_string(info.ndim) +
                              "-D");
    const char kind = directions.dtype().kind();
    const bool is_float = kind == 'f' && (info.itemsize == 4 || info.itemsize == 8);
    if (kind != 'i' && kind != 'u' && !is_float)
        throw py::type_error("directions must be an array of integers or of float32 or float64 "
                             "whole numbers, not of dtype " +
                             py::str(directions.dtype()).cast<std::string>());
    // The values are read in this machine's byte order: an array of the other
    // one would give other values.
    const char order = directions.dtype().attr("byteorder").cast<std::string>().at(0);
    const bool native = order == '=' || order == '|' ||
                        (order == '<') == (std::endian::native == std::endian::little);
    if (!native)
        throw py::value_error("directions must be in this machine's byte order, not of dtype " +
                              py::str(directions.dtype()).cast<std::string>() +
                              ": convert it with directions.astype(directions.dtype."
                              "newbyteorder('='))");
    return {static_cast<const std::byte *>(info.ptr),
            info.shape[0],
            info.shape[1],
            info.strides[0],
            info.strides[1],
            kind == 'i' || is_float,
            static_cast<int>(info.itemsize),
            is_float};
}

// The first and one past the last byte that an array's elements reach.
std::pair<const std::byte *, const std::byte *> extent_of(const direction_array &grid) {
    const std::byte *low = grid.data;
    const std::byte *high = grid.data + grid.item_size;
    for (const auto &[count, stride] :
         {std::pair{grid.rows, grid.row_stride}, std::pair{grid.cols, grid.col_stride}}) {
        if (count == 0)
            return {grid.data, grid.data};
        (stride < 0 ? low : high) += (count - 1) * stride;
    }
    return {low, high};
}

// The caller's output array, checked: float32, the input's shape,
// C-contiguous, aligned, writable and apart from the input.
float *checked_out(py::array &out, const direction_array &grid) {
    if (!out.dtype().is(py::dtype::of<float>()))
        throw py::type_error("out must be a float32 array, not of dtype " +
                             py::str(out.dtype()).cast<std::string>());
    if (out.ndim() != 2 || out.shape(0) != grid.rows || out.shape(1) != grid.cols)
        throw py::value_error("out must have the shape of directions (" +
                              std::to_string(grid.rows) + ", " + std::to_string(grid.cols) + ")");
    const int flags = out.flags();
    if ((flags & py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_) == 0)
        throw py::value_error("out must be C-contiguous");
    if ((flags & py::detail::npy_api::NPY_ARRAY_ALIGNED_) == 0)
        throw py::value_error("out must be aligned");
    if ((flags & py::detail::npy_api::NPY_ARRAY_WRITEABLE_) == 0)
        throw py::value_error("out must be writable");
    auto *cells = static_cast<float *>(out.mutable_data());
    const auto *first = reinterpret_cast<const std::byte *>(cells);
    const auto *end = first + out.nbytes();
    const auto [low, high] = extent_of(grid);
    if (first < high && low < end)
        throw py::value_error("out must not overlap directions");
    return cells;
}

nodata_value nodata_of(const py::object &nodata) {
    nodata_value value;
    if (nodata.is_none())
        return value;
    value.given = true;
    if (py::isinstance<py::bool_>(nodata))
        throw py::type_error("nodata must be a number, not a bool");
    if (py::isinstance<py::int_>(nodata) || py::hasattr(nodata, "__index__")) {
        const py::int_ whole = py::reinterpret_steal<py::int_>(PyNumber_Index(nodata.ptr()));
        if (!whole)
            throw py::error_already_set();
        value.integral = true;
        value.negative = whole < py::int_(0);
        const py::int_ magnitude = value.negative ? py::int_(-whole) : whole;
        // A magnitude beyond 64 bits matches no cell of any type.
        if (magnitude > py::int_(std::numeric_limits<unsigned long long>::max()))
            value.integral = false, value.number = std::numeric_limits<double>::infinity();
        else
            value.magnitude = magnitude.cast<unsigned long long>();
        return value;
    }
    value.number = nodata.cast<double>();
    return value;
}

// The census and the warnings for Python: every count by name.
py::dict counts_of(const array_outcome &outcome) {
    const input_census &in = outcome.input;
    const length_census &out = outcome.lengths;
    py::dict counts;
    counts["encoding"] = in.encoding.format;
    counts["null_cells"] = in.null_cells;
    counts["non_null_cells"] = in.non_null_cells;
    counts["unknown_cells"] = in.unknown_cells;
    counts["by_absolute_value_cells"] = in.by_absolute_value_cells;
    counts["by_low_byte_cells"] = in.by_low_byte_cells;
    counts["no_direction_cells"] = in.no_direction_cells;
    counts["outlet_cells"] = in.outlet_cells;
    counts["zero_null_cells"] = in.zero_null_cells;
    counts["integer_null_cells"] = in.integer_null_cells;
    py::dict values;
    for (const value_count &unknown : in.unknown_values)
        values[py::int_(unknown.value)] = unknown.cells;
    counts["unknown_values"] = values;
    counts["sources"] = out.sources;
    counts["resolved_cells"] = out.resolved;
    counts["cycle_cells"] = out.on_cycles;
    counts["unresolved_without_direction_cells"] = out.without_direction;
    counts["unresolved_cells"] = out.on_cycles + out.without_direction;
    counts["units"] = outcome.units;
    return counts;
}

// What a refused run leaves for Python to raise once the GIL is back.
struct refusal {
    enum { none, value, memory, interrupted } kind = none;
    std::string message;
};

py::tuple upstream_length(const py::array &directions, const std::string &format,
                          std::optional<std::string> encoding,
                          std::optional<std::vector<double>> transform,
                          std::optional<std::string> crs, const py::object &nodata, bool geodesic,
                          bool outlets, int threads, std::optional<py::array> out) {
    refuse_after_fork_during_run();
    const direction_array grid = view_of(directions);
    // The words the command line's parser allows, refused with its message.
    static const char *const formats[] = {"auto",   "degree", "45degree", "power2",
                                          "taudem", "saga",   "whitebox", "custom"};
    if (std::none_of(std::begin(formats), std::end(formats),
                     [&](const char *word) { return format == word; }))
        throw py::value_error("Value <" + format +
                              "> of option <format> is not one of the allowed values: "
                              "auto,degree,45degree,power2,taudem,saga,whitebox,custom");
    array_request request;
    request.format = format;
    request.encoding = std::move(encoding);
    if (transform && transform->size() != 6)
        throw py::value_error("transform must hold 6 numbers in GDAL's geotransform order");
    request.transform = std::move(transform);
    request.crs = std::move(crs);
    request.nodata = nodata_of(nodata);
    request.geodesic = geodesic;
    request.outlets = outlets;
    request.threads = threads;
    if (grid.rows == 0 || grid.cols == 0)
        throw py::value_error("directions has no cells");
    // Beyond this the raster layer's own limit on a side refuses the grid.
    if (grid.rows > INT32_MAX || grid.cols > INT32_MAX)
        throw py::value_error("directions has more than 2147483647 rows or columns");

    py::array lengths;
    if (out) {
        lengths = *out;
    } else {
        try {
            check_array_grid_fits(request, grid.rows, grid.cols);
        } catch (const memory_refusal &error) {
            PyErr_SetString(PyExc_MemoryError, error.what());
            throw py::error_already_set();
        }
        lengths = py::array_t<float>({grid.rows, grid.cols});
    }
    float *cells = checked_out(lengths, grid);

    signal_watch signals;
    if (on_main_thread()) {
        request.interrupted = &signal_watch::raised;
        request.interrupt_closure = &signals;
    }
    array_outcome outcome;
    refusal refused;
    {
        const py::gil_scoped_release released;
        const call_at_guard counted;
        std::unique_lock hold(run_guard, std::defer_lock);
        while (!hold.try_lock_for(signal_interval))
            if (request.interrupted != nullptr && signal_watch::raised(&signals))
                break;
        try {
            if (!hold.owns_lock())
                throw run_interrupted();
            outcome = upstream_length_of_array(grid, request, cells);
        } catch (const run_interrupted &) {
            refused = {refusal::interrupted, {}};
        } catch (const memory_refusal &error) {
            refused = {refusal::memory, error.what()};
        } catch (const G_fatal_exception &error) {
            refused = {refusal::value, error.what()};
        } catch (const std::bad_alloc &) {
            refused = {refusal::memory, "Out of memory: a request for memory could not be met"};
        }
    }
    if (refused.kind == refusal::interrupted)
        throw *signals.error;
    if (refused.kind == refusal::memory) {
        PyErr_SetString(PyExc_MemoryError, refused.message.c_str());
        throw py::error_already_set();
    }
    if (refused.kind == refusal::value)
        throw py::value_error(refused.message);
    return py::make_tuple(lengths, outcome.warnings, counts_of(outcome));
}

// The coordinate system of a raster as WKT, empty where it has none or
// cannot be opened: what a vector written on its grid states, for formats
// that keep only an EPSG code. GDAL's error handler is left as it was.
std::string raster_crs(const std::string &name) {
    if (GDALGetDriverCount() == 0)
        GDALAllRegister();
    const CPLErrorHandlerPusher quiet(CPLQuietErrorHandler);
    const GDALDatasetUniquePtr dataset(
        GDALDataset::Open(name.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
    if (!dataset)
        return {};
    const char *wkt = dataset->GetProjectionRef();
    return wkt != nullptr ? wkt : "";
}

} // namespace

PYBIND11_MODULE(_uflen, module) {
    module.doc() = "The uflen engine on NumPy arrays (use the uflen package).";
    module.def("_after_fork_in_child", &after_fork_in_child,
               "In a child forked from this process: runs take one thread, and none runs "
               "where the fork took place during a run.");
    module.def("_raster_crs", &raster_crs, py::arg("name"),
               "The WKT of a raster's coordinate system, empty without one.");
    module.def("upstream_length", &upstream_length, py::arg("directions"), py::arg("format"),
               py::arg("encoding"), py::arg("transform"), py::arg("crs"), py::arg("nodata"),
               py::arg("geodesic"), py::arg("outlets"), py::arg("threads"), py::arg("out"),
               "Lengths, warnings and counts of one run (see uflen.upstream_length).");
    module.attr("__version__") = UFLEN_VERSION;
}
