// Benchmark of the raster layer's row reading and writing against
// gdal_translate on the same file, with the peak memory of each phase.
//
//   raster_io_benchmark [DATA_DIRECTORY] [ROWS COLS]
//
// The input, a 10000 x 10000 Byte flow direction raster (DEFLATE, 256 x 256
// tiles, about a fifth nodata), is generated once and kept in the data
// directory (default: raster_io_benchmark_data in the working directory);
// ROWS COLS give another size.
// Every phase runs in a child process of its own, best of three, so that each
// peak resident size is that phase's alone:
//
//   read       Rast_open_old and Rast_get_c_row over every row, against
//              gdal_translate -ot Int32 -of ENVI (a full decode whose output,
//              raw and uncompressed, is cheap to write but not free), and
//              against gdalinfo -mm (a full decode on one thread, nothing
//              written: the tighter floor)
//   transcode  rows read as CELL, written as FCELL through Rast_open_new and
//              Rast_put_row with the default creation options, against
//              gdal_translate -ot Float32 with the same creation options
//   write      the same output written from a grid held in memory (the
//              module's case), without a GDAL counterpart
//   range      Rast_read_range
//
// gdal_translate opens its input with NUM_THREADS=ALL_CPUS, as the layer does.
// "beyond buffers" is the child's peak resident size minus its resident size
// once the caller's own buffers (the grid, a row) are allocated and touched:
// before the first raster call, so GDAL's own start-up counts too, except in
// the write phase, which opens the input first to set the region.
#include "gis.h"
#include "raster.h"

#include <gdal_priv.h>

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

constexpr int repetitions = 3;

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// A field of /proc/self/status in KiB (VmRSS, VmHWM).
long status_kib(const char *field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line))
        if (line.rfind(prefix, 0) == 0)
            return std::atol(line.c_str() + prefix.size());
    return -1;
}

// Pseudo-random but spatially coherent directions: cells drain towards a few
// outlets, with a share of noisy cells, and nodata outside a wobbly outline.
void generate_input(const std::string &path, int rows, int cols) {
    GDALAllRegister();
    GDALDriver *driver = GetGDALDriverManager()->GetDriverByName("GTiff");
    const char *options[] = {"TILED=YES",        "BLOCKXSIZE=256",       "BLOCKYSIZE=256",
                             "COMPRESS=DEFLATE", "NUM_THREADS=ALL_CPUS", nullptr};
    const std::string partial = path + ".partial";
    GDALDataset *dataset =
        driver->Create(partial.c_str(), cols, rows, 1, GDT_Byte, const_cast<char **>(options));
    if (dataset == nullptr) {
        std::fprintf(stderr, "cannot create %s: %s\n", partial.c_str(), CPLGetLastErrorMsg());
        std::exit(1);
    }
    GDALRasterBand *band = dataset->GetRasterBand(1);
    if (band->SetNoDataValue(255) != CE_None) {
        std::fprintf(stderr, "cannot set nodata: %s\n", CPLGetLastErrorMsg());
        std::exit(1);
    }
    double transform[6] = {300000.0, 10.0, 0.0, 5100000.0, 0.0, -10.0};
    if (dataset->SetGeoTransform(transform) != CE_None) {
        std::fprintf(stderr, "cannot set geotransform: %s\n", CPLGetLastErrorMsg());
        std::exit(1);
    }
    const int band_rows = 256;
    std::vector<std::uint8_t> cells(static_cast<std::size_t>(band_rows) * cols);
    static const int codes[8] = {1, 2, 4, 8, 16, 32, 64, 128};
    for (int first = 0; first < rows; first += band_rows) {
        const int count = std::min(band_rows, rows - first);
        // Rows are independent: each thread fills rows of its own.
#pragma omp parallel for schedule(static)
        for (int r = 0; r < count; ++r) {
            const int row = first + r;
            const double y = static_cast<double>(row) / rows - 0.5;
            for (int col = 0; col < cols; ++col) {
                const double x = static_cast<double>(col) / cols - 0.5;
                const double radius = 0.47 + 0.03 * std::sin(9.0 * std::atan2(y, x));
                std::uint8_t value = 255;
                if (x * x + y * y < radius * radius) {
                    // Valleys at several scales bend the flow; a quarter of
                    // the cells take a random neighbour, as on flat ground.
                    const double angle =
                        std::atan2(-y + 0.08 * std::sin(x * 40.0) + 0.02 * std::sin(x * 900.0),
                                   -x + 0.08 * std::cos(y * 37.0) + 0.02 * std::cos(y * 1100.0));
                    int octant = static_cast<int>(std::lround(angle / (M_PI / 4.0))) & 7;
                    std::uint64_t hash = static_cast<std::uint64_t>(row) * 0x9E3779B97F4A7C15ull +
                                         static_cast<std::uint64_t>(col) * 0xC2B2AE3D27D4EB4Full;
                    hash ^= hash >> 31;
                    hash *= 0xBF58476D1CE4E5B9ull;
                    hash ^= hash >> 29;
                    if ((hash & 3) == 0)
                        octant = static_cast<int>((hash >> 8) & 7);
                    value = static_cast<std::uint8_t>(codes[octant]);
                }
                cells[static_cast<std::size_t>(r) * cols + col] = value;
            }
        }
        if (band->RasterIO(GF_Write, 0, first, cols, count, cells.data(), cols, count, GDT_Byte, 0,
                           0, nullptr) != CE_None) {
            std::fprintf(stderr, "cannot write %s: %s\n", partial.c_str(), CPLGetLastErrorMsg());
            std::exit(1);
        }
    }
    GDALClose(dataset);
    fs::rename(partial, path);
}

// --- Phases, each run in a child process -----------------------------------

struct phase_result {
    double seconds = 0;
    long baseline_kib = 0;
    long peak_kib = 0;
};

void report(const phase_result &result) {
    std::printf("%.6f %ld %ld\n", result.seconds, result.baseline_kib, result.peak_kib);
}

phase_result read_phase(const char *input) {
    std::vector<CELL> row;
    phase_result result;
    // The caller's row buffer is allocated once the width is known; it is a
    // few KiB, so the baseline is taken before the raster is opened.
    result.baseline_kib = status_kib("VmRSS");
    const auto start = clock_type::now();
    const int fd = Rast_open_old(input, "");
    row.resize(static_cast<std::size_t>(Rast_window_cols()));
    // A cheap use of every cell, so that the reading is not optimised away.
    CELL sum = 0;
    for (int r = 0; r < Rast_window_rows(); ++r) {
        Rast_get_c_row(fd, row.data(), r);
        for (CELL cell : row)
            sum ^= cell;
    }
    Rast_close(fd);
    result.seconds = seconds_since(start);
    result.peak_kib = status_kib("VmHWM");
    std::fprintf(stderr, "checksum %d\n", sum);
    return result;
}

phase_result transcode_phase(const char *input, const char *output) {
    phase_result result;
    result.baseline_kib = status_kib("VmRSS");
    const auto start = clock_type::now();
    const int in = Rast_open_old(input, "");
    const int cols = Rast_window_cols();
    std::vector<CELL> cells(static_cast<std::size_t>(cols));
    std::vector<FCELL> lengths(static_cast<std::size_t>(cols));
    const int out = Rast_open_new(output, FCELL_TYPE);
    for (int r = 0; r < Rast_window_rows(); ++r) {
        Rast_get_c_row(in, cells.data(), r);
        for (int c = 0; c < cols; ++c) {
            if (cells[c] == INT_MIN)
                Rast_set_null_value(&lengths[c], 1, FCELL_TYPE);
            else
                lengths[c] = static_cast<FCELL>(cells[c]);
        }
        Rast_put_row(out, lengths.data(), FCELL_TYPE);
    }
    Rast_close(in);
    Rast_close(out);
    result.seconds = seconds_since(start);
    result.peak_kib = status_kib("VmHWM");
    return result;
}

phase_result write_phase(const char *input, const char *output) {
    // The module's case: the whole grid is in memory, filled before writing.
    const int in = Rast_open_old(input, "");
    const int rows = Rast_window_rows();
    const int cols = Rast_window_cols();
    Rast_close(in);
    const std::size_t cells = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
    std::unique_ptr<FCELL[]> grid(new FCELL[cells]);
    // Smooth lengths with nulls, like the module's output; rows are
    // independent, so each thread writes rows of its own.
#pragma omp parallel for schedule(static)
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            FCELL &cell = grid[static_cast<std::size_t>(r) * cols + c];
            if ((r / 97 + c / 89) % 11 == 0)
                Rast_set_null_value(&cell, 1, FCELL_TYPE);
            else
                cell = static_cast<FCELL>(
                    std::fabs(std::sin(r * 0.001) * 5000.0 + c * 0.37 + (r * 7 + c * 13) % 17));
        }
    phase_result result;
    result.baseline_kib = status_kib("VmHWM");
    const auto start = clock_type::now();
    const int out = Rast_open_new(output, FCELL_TYPE);
    for (int r = 0; r < rows; ++r)
        Rast_put_row(out, grid.get() + static_cast<std::size_t>(r) * cols, FCELL_TYPE);
    Rast_close(out);
    result.seconds = seconds_since(start);
    result.peak_kib = status_kib("VmHWM");
    return result;
}

phase_result range_phase(const char *input) {
    phase_result result;
    result.baseline_kib = status_kib("VmRSS");
    const auto start = clock_type::now();
    Range range{};
    if (Rast_read_range(input, "", &range) < 0) {
        std::fprintf(stderr, "range failed\n");
        std::exit(1);
    }
    result.seconds = seconds_since(start);
    result.peak_kib = status_kib("VmHWM");
    CELL min = 0;
    CELL max = 0;
    Rast_get_range_min_max(&range, &min, &max);
    std::fprintf(stderr, "range %d %d\n", min, max);
    return result;
}

// --- The parent: spawning, timing, reporting --------------------------------

struct child_run {
    double wall_seconds = 0; // the whole process
    long max_rss_kib = 0;    // from the kernel's accounting
    phase_result phase;      // as the child measured it (layer phases only)
};

child_run spawn(const std::vector<std::string> &arguments, bool reports) {
    std::vector<char *> argv;
    argv.reserve(arguments.size() + 1);
    for (const std::string &argument : arguments)
        argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0) {
        std::perror("pipe");
        std::exit(1);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_ends[0]);
    const auto start = clock_type::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        std::fprintf(stderr, "cannot run %s\n", argv[0]);
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_ends[1]);
    std::string output;
    char buffer[4096];
    for (ssize_t got; (got = read(pipe_ends[0], buffer, sizeof buffer)) > 0;)
        output.append(buffer, static_cast<std::size_t>(got));
    close(pipe_ends[0]);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    child_run run;
    run.wall_seconds = seconds_since(start);
    run.max_rss_kib = usage.ru_maxrss;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s failed\n", arguments[0].c_str());
        std::exit(1);
    }
    if (reports) {
        std::istringstream in(output);
        in >> run.phase.seconds >> run.phase.baseline_kib >> run.phase.peak_kib;
    }
    return run;
}

child_run best_of(const std::vector<std::string> &arguments, bool reports,
                  const std::string &remove_after) {
    child_run best;
    for (int i = 0; i < repetitions; ++i) {
        child_run run = spawn(arguments, reports);
        if (i == 0 || run.wall_seconds < best.wall_seconds)
            best = run;
        if (!remove_after.empty()) {
            std::error_code ignored;
            fs::remove(remove_after, ignored);
        }
    }
    return best;
}

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

void print_layer(const char *label, const child_run &run) {
    std::printf(
        "  %-30s %8.3f s (process %7.3f s)   peak RSS %7.1f MiB, beyond buffers %6.1f MiB\n", label,
        run.phase.seconds, run.wall_seconds, mib(run.max_rss_kib),
        mib(run.phase.peak_kib - run.phase.baseline_kib));
}

void print_gdal(const char *label, const child_run &run) {
    std::printf("  %-30s %8.3f s (process)             peak RSS %7.1f MiB\n", label,
                run.wall_seconds, mib(run.max_rss_kib));
}

} // namespace

int main(int argc, char **argv) {
    if (argc >= 3 && std::strcmp(argv[1], "--phase") == 0) {
        G_gisinit(argv[0]);
        const std::string phase = argv[2];
        if (phase == "read" && argc == 4)
            report(read_phase(argv[3]));
        else if (phase == "transcode" && argc == 5)
            report(transcode_phase(argv[3], argv[4]));
        else if (phase == "write" && argc == 5)
            report(write_phase(argv[3], argv[4]));
        else if (phase == "range" && argc == 4)
            report(range_phase(argv[3]));
        else if (phase == "generate" && argc == 6)
            generate_input(argv[3], std::atoi(argv[4]), std::atoi(argv[5]));
        else
            return 2;
        return 0;
    }

    const fs::path data = argc >= 2 ? fs::path(argv[1]) : fs::path("raster_io_benchmark_data");
    const int rows = argc >= 4 ? std::atoi(argv[2]) : 10000;
    const int cols = argc >= 4 ? std::atoi(argv[3]) : 10000;
    fs::create_directories(data);
    const std::string input =
        (data / ("fdir_" + std::to_string(rows) + "x" + std::to_string(cols) + ".tif")).string();
    // The parent stays small: the kernel's peak size of a child counts the
    // parent's at the time of the spawn.
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    if (!fs::exists(input)) {
        std::printf("Generating %s...\n", input.c_str());
        std::fflush(stdout);
        spawn({self, "--phase", "generate", input, std::to_string(rows), std::to_string(cols)},
              false);
    }

    const std::string layer_output = (data / "layer_output.tif").string();
    const std::string gdal_output = (data / "gdal_output.tif").string();
    const std::string gdal_raw = (data / "gdal_output.bin").string();
    const std::string gdal_header = (data / "gdal_output.hdr").string();
    const std::string gdal_aux = gdal_raw + ".aux.xml";

    std::printf("Input: %s, %d x %d Byte cells (%.1f MiB on disk), %d processors\n", input.c_str(),
                rows, cols, static_cast<double>(fs::file_size(input)) / 1048576.0,
                omp_get_num_procs());
    std::printf("Best of %d runs per phase.\n\n", repetitions);

    // Warm the page cache so that every run reads the file from memory.
    spawn({"gdalinfo", "-mm", input}, false);

    const child_run layer_read = best_of({self, "--phase", "read", input}, true, "");
    const child_run gdal_read = best_of({"gdal_translate", "-q", "-oo", "NUM_THREADS=ALL_CPUS",
                                         "-ot", "Int32", "-of", "ENVI", input, gdal_raw},
                                        false, gdal_raw);
    const child_run gdal_decode = best_of({"gdalinfo", "-mm", input}, false, "");
    std::error_code ignored;
    fs::remove(gdal_header, ignored);
    fs::remove(gdal_aux, ignored);

    const child_run layer_transcode =
        best_of({self, "--phase", "transcode", input, layer_output}, true, layer_output);
    const child_run gdal_transcode = best_of({"gdal_translate",
                                              "-q",
                                              "-oo",
                                              "NUM_THREADS=ALL_CPUS",
                                              "-ot",
                                              "Float32",
                                              "-co",
                                              "TILED=YES",
                                              "-co",
                                              "BLOCKXSIZE=256",
                                              "-co",
                                              "BLOCKYSIZE=256",
                                              "-co",
                                              "COMPRESS=DEFLATE",
                                              "-co",
                                              "PREDICTOR=3",
                                              "-co",
                                              "NUM_THREADS=ALL_CPUS",
                                              "-co",
                                              "BIGTIFF=IF_SAFER",
                                              input,
                                              gdal_output},
                                             false, gdal_output);
    const child_run layer_write =
        best_of({self, "--phase", "write", input, layer_output}, true, layer_output);
    const child_run layer_range = best_of({self, "--phase", "range", input}, true, "");

    std::printf("Read every row as CELL\n");
    print_layer("Rast_get_c_row", layer_read);
    print_gdal("gdal_translate -ot Int32 ENVI", gdal_read);
    print_gdal("gdalinfo -mm", gdal_decode);
    std::printf("  ratio (process times)          %8.2f against gdal_translate, %.2f against "
                "gdalinfo -mm\n\n",
                layer_read.wall_seconds / gdal_read.wall_seconds,
                layer_read.wall_seconds / gdal_decode.wall_seconds);

    std::printf("Read as CELL, write as FCELL (DEFLATE, predictor 3, 256 x 256 tiles)\n");
    print_layer("Rast_get_c_row + Rast_put_row", layer_transcode);
    print_gdal("gdal_translate -ot Float32", gdal_transcode);
    std::printf("  ratio (process times)          %8.2f\n\n",
                layer_transcode.wall_seconds / gdal_transcode.wall_seconds);

    std::printf("Write an FCELL grid held in memory\n");
    print_layer("Rast_put_row", layer_write);
    std::printf("\nRange\n");
    print_layer("Rast_read_range", layer_range);
    return 0;
}
