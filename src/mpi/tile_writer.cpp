// The output of uflen-mpi: one raster written by rank 0 through the raster
// layer (with its creation options and its safety: private files, committed
// when complete), from the finished rows that each rank kept in its scratch
// file. The rows go to rank 0 in pieces of the same rows from every rank of
// a row of tiles, each received in its place in a buffer of the whole
// width; rank 0 writes one piece's rows while the next piece comes in, and
// holds two pieces of the whole width, less than a row of tiles.
#include <mpi.h>

#include <algorithm>
#include <vector>

#include "gis.h"
#include "raster.h"
#include "uflen_mpi.h"

namespace {

// Bytes of rows that one message carries at most (at least one row).
constexpr uint64_t piece_bytes = uint64_t{4} << 20;

// The rows of a piece: as many as the widest rank's message carries, and
// no more than a row of tiles.
int32_t rows_per_piece(const rank_layout &layout) {
    int32_t widest = 1;
    for (int rank = 0; rank < layout.across; rank++)
        widest = std::max(widest, layout.cols_of(rank).end - layout.cols_of(rank).first);
    const uint64_t row_bytes = sizeof(float) * static_cast<uint64_t>(widest);
    return static_cast<int32_t>(std::clamp<uint64_t>(
        piece_bytes / row_bytes, 1, static_cast<uint64_t>(layout.tiles.tile_rows)));
}

// The pieces of the output in order: rows of one row of tiles.
struct piece {
    int32_t tile_row;
    span rows;
};

std::vector<piece> pieces_of(const rank_layout &layout, int32_t per_piece, span tile_rows) {
    std::vector<piece> pieces;
    for (int32_t tile_row = tile_rows.first; tile_row < tile_rows.end; tile_row++) {
        const int32_t first = tile_row * layout.tiles.tile_rows;
        const int32_t end = std::min(first + layout.tiles.tile_rows, layout.tiles.rows);
        for (int32_t start = first; start < end; start += per_piece)
            pieces.push_back({tile_row, {start, std::min(start + per_piece, end)}});
    }
    return pieces;
}

// The rank that holds the piece's columns of rank column `rank_col`.
int owner_of(const rank_layout &layout, const piece &part, int rank_col) {
    return layout.row_owner[static_cast<size_t>(part.tile_row)] * layout.across + rank_col;
}

// The piece's rows of this rank, from its scratch file, as a grid of its
// own columns.
void read_own_rows(const rank_layout &layout, const piece &part, const scratch_file &finished,
                   float *rows) {
    const span cols = layout.cols_of(layout.rank);
    const uint64_t row_bytes = sizeof(float) * static_cast<uint64_t>(cols.end - cols.first);
    finished.read(rows, row_bytes * static_cast<uint64_t>(part.rows.end - part.rows.first),
                  row_bytes *
                      static_cast<uint64_t>(part.rows.first - layout.rows_of(layout.rank).first));
}

// Sends this rank's pieces to rank 0, in order: the next piece is read while
// the last one goes.
void send_rows(const rank_layout &layout, const scratch_file &finished) {
    const span cols = layout.cols_of(layout.rank);
    const int32_t width = cols.end - cols.first;
    const int32_t per_piece = rows_per_piece(layout);
    std::vector<float> buffers[2];
    for (std::vector<float> &buffer : buffers)
        buffer.resize(static_cast<size_t>(per_piece) * static_cast<size_t>(width));
    MPI_Request sent = MPI_REQUEST_NULL;
    int next = 0;
    for (const piece &part : pieces_of(layout, per_piece, layout.tile_rows_of(layout.rank))) {
        float *rows = buffers[next].data();
        read_own_rows(layout, part, finished, rows);
        wait_quietly(1, &sent);
        MPI_Isend(rows, (part.rows.end - part.rows.first) * width, MPI_FLOAT, 0, 0, MPI_COMM_WORLD,
                  &sent);
        next = 1 - next;
    }
    wait_quietly(1, &sent);
}

// A piece of the whole width on rank 0: the parts of the other ranks
// received straight into their places, rank 0's own read into its place.
class piece_of_rows {
  public:
    explicit piece_of_rows(size_t cells) : cells_(cells) {}
    piece_of_rows(const piece_of_rows &) = delete;
    piece_of_rows &operator=(const piece_of_rows &) = delete;
    ~piece_of_rows() { wait(); }

    void fill(const rank_layout &layout, const piece &part, const scratch_file &finished) {
        const int32_t count = part.rows.end - part.rows.first;
        const int32_t cols = layout.tiles.cols;
        for (int rank_col = 0; rank_col < layout.across; rank_col++) {
            const int owner = owner_of(layout, part, rank_col);
            const span owned = layout.cols_of(owner);
            if (owned.empty() || owner == 0)
                continue;
            MPI_Datatype rows = MPI_DATATYPE_NULL;
            MPI_Type_vector(count, owned.end - owned.first, cols, MPI_FLOAT, &rows);
            MPI_Type_commit(&rows);
            types_.push_back(rows);
            requests_.emplace_back();
            MPI_Irecv(cells_.data() + owned.first, 1, rows, owner, 0, MPI_COMM_WORLD,
                      &requests_.back());
        }
        if (owner_of(layout, part, 0) == 0 && !layout.empty())
            read_own(layout, part, finished);
    }

    // Lets the pieces on their way come in meanwhile.
    void progress() {
        int done = 0;
        MPI_Testall(static_cast<int>(requests_.size()), requests_.data(), &done,
                    MPI_STATUSES_IGNORE);
    }

    void wait() {
        wait_quietly(static_cast<int>(requests_.size()), requests_.data());
        for (MPI_Datatype &type : types_)
            MPI_Type_free(&type);
        requests_.clear();
        types_.clear();
    }

    const float *row(int32_t row, int32_t cols) const {
        return cells_.data() + static_cast<size_t>(row) * static_cast<size_t>(cols);
    }

  private:
    void read_own(const rank_layout &layout, const piece &part, const scratch_file &finished) {
        const span own = layout.cols_of(0);
        const int32_t width = own.end - own.first;
        own_.resize(static_cast<size_t>(part.rows.end - part.rows.first) *
                    static_cast<size_t>(width));
        read_own_rows(layout, part, finished, own_.data());
        for (int32_t row = 0; row < part.rows.end - part.rows.first; row++)
            std::copy_n(own_.data() + static_cast<size_t>(row) * static_cast<size_t>(width), width,
                        cells_.data() + static_cast<size_t>(row) * layout.tiles.cols + own.first);
    }

    std::vector<float> cells_;
    std::vector<float> own_;
    std::vector<MPI_Request> requests_;
    std::vector<MPI_Datatype> types_;
};

} // namespace

void write_rank_tiles(const rank_layout &layout, const scratch_file &finished, int output) {
    if (layout.rank != 0) {
        if (!layout.empty())
            send_rows(layout, finished);
        return;
    }
    const double start = MPI_Wtime();
    const tile_layout &tiles = layout.tiles;
    const int32_t per_piece = rows_per_piece(layout);
    const std::vector<piece> pieces = pieces_of(layout, per_piece, {0, tiles.down});
    const size_t cells = static_cast<size_t>(per_piece) * static_cast<size_t>(tiles.cols);
    piece_of_rows buffers[2] = {piece_of_rows(cells), piece_of_rows(cells)};
    buffers[0].fill(layout, pieces[0], finished);
    for (size_t k = 0; k < pieces.size(); k++) {
        piece_of_rows &current = buffers[k % 2];
        current.wait();
        if (k + 1 < pieces.size())
            buffers[(k + 1) % 2].fill(layout, pieces[k + 1], finished);
        for (int32_t row = pieces[k].rows.first; row < pieces[k].rows.end; row++) {
            G_percent(row, tiles.rows, 1);
            Rast_put_row(output, current.row(row - pieces[k].rows.first, tiles.cols), FCELL_TYPE);
            buffers[(k + 1) % 2].progress();
        }
    }
    G_percent(1, 1, 1);
    G_verbose_message(_("Rows of every rank gathered and written by rank 0 in %f seconds"),
                      MPI_Wtime() - start);
}
