// The cells that a null weight takes out of an engine's grid.
#include "weighted_steps.h"

#include "cell_state.h"

#include <cstdint>

// Overwrites each cell whose weight is null with one value worked out beforehand; row * cols is
// formed in 64 bits, so the offset of a late row in a large grid does not overflow.
void null_where_weight_null(raster_map &map, const float *weights) {
    // A null marker of -9999 is 0xFFFFD8F1 as unsigned, so this gives 241.
    const float null_test =
        static_cast<float>(static_cast<uint32_t>(truncate_to_int32(map.null_value)) & 0xFFu);
    const int32_t rows = map.rows;
    const int64_t cols = map.cols;
    float *cells = map.cells;
#pragma omp parallel for schedule(dynamic, 1)
    for (int32_t row = 0; row < rows; row++) {
        float *here = cells + row * cols;
        const float *weight = weights + row * cols;
        for (int64_t col = 0; col < cols; col++)
            if (is_null_weight(weight[col]))
                here[col] = null_test;
    }
}
