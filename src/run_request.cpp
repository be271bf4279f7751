// The request's reads of the input, and the raster file's source and sink.
#include "run_request.h"

#include "geodesic_steps.h"
#include "gis.h"
#include "length_writer.h"
#include "raster.h"

direction_conversion *new_request_conversion(const run_request &request, const char *format,
                                             int32_t max) {
    return new_direction_conversion(request.input, format, request.encoding, max, request.outlets);
}

raster_map *read_request_grid(const run_request &request, input_census &census) {
    return read_direction(request.input, request.format, request.encoding, &census,
                          request.outlets);
}

const char *settled_request_format(const run_request &request) {
    return settled_direction_format(request.input, request.format, request.encoding,
                                    request.outlets);
}

// Frees only a table that row_steps made; one handed to the constructor still belongs to the host.
raster_source::~raster_source() {
    if (!steps_given_)
        G_free(const_cast<float *>(steps_));
}

grid_size raster_source::open_grid(const run_request &request) {
    // The open is needed for its effect on the current region, so it must come before the window's
    // rows and columns are read; the descriptor itself is closed at once.
    Rast_close(Rast_open_old(request.input, ""));
    return {Rast_window_rows(), Rast_window_cols()};
}

const float *raster_source::row_steps(const run_request &request) {
    // The flag is tested as well as the pointer, so a null table given by the host stays null
    // instead of being computed here. A table once made is reused by later calls.
    if (!steps_given_ && steps_ == nullptr)
        steps_ = metre_steps(request.input);
    return steps_;
}

raster_map *raster_source::read_grid(const run_request &request, input_census &census, float *) {
    return read_request_grid(request, census);
}

void raster_sink::take(raster_map *map, const run_request &request) {
    // The write must come first, since the release ends the grid: the caller's pointer is invalid
    // afterwards.
    write_raster_map(map, request.output);
    free_raster_map(map);
}

void raster_sink::describe(const run_request &request, const std::string &units) {
    store_output_description(request.output, units);
}
