// The flood's queue: the cells waiting to be taken, lowest level first.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <memory>
#include <vector>

namespace drainage_flood {

// A FIFO per 16-bit level, with a two-level bitmap of the non-empty levels
// and the lowest of them kept at hand. FIFOs are chains of small chunks
// recycled through a free list, so the memory follows the flood's frontier
// rather than the number of cells ever queued.
class level_queue {
  public:
    level_queue() : levels_(65536) {}

    void push(uint16_t level, uint64_t cell) {
        fifo &f = levels_[level];
        if (f.tail == nullptr) {
            f.head = f.tail = take_chunk();
            f.head_used = f.tail_used = 0;
            mark(level);
            if (size_ == 0 || level < lowest_)
                lowest_ = level;
        } else if (f.tail_used == chunk_cells) {
            f.tail = f.tail->next = take_chunk();
            f.tail_used = 0;
        }
        f.tail->cells[f.tail_used++] = cell;
        ++size_;
    }

    bool empty() const { return size_ == 0; }

    // Removes the oldest cell of the lowest non-empty level.
    uint64_t pop() {
        fifo &f = levels_[lowest_];
        const uint64_t cell = f.head->cells[f.head_used++];
        --size_;
        if (f.head == f.tail) {
            if (f.head_used == f.tail_used) {
                give_chunk(f.head);
                f.head = f.tail = nullptr;
                unmark(lowest_);
                if (size_ != 0)
                    lowest_ = lowest_from(lowest_);
            }
        } else if (f.head_used == chunk_cells) {
            chunk *done = f.head;
            f.head = done->next;
            f.head_used = 0;
            give_chunk(done);
        }
        return cell;
    }

    // The cell `distance` places behind the next one to pop, if it is
    // queued in the same chunk: the flood prefetches its neighbours.
    bool ahead(uint32_t distance, uint64_t &cell) const {
        if (size_ == 0)
            return false;
        const fifo &f = levels_[lowest_];
        const uint32_t at = f.head_used + distance;
        if (at >= (f.head == f.tail ? f.tail_used : chunk_cells))
            return false;
        cell = f.head->cells[at];
        return true;
    }

  private:
    static constexpr uint32_t chunk_cells = 31; // a chunk fills 256 bytes
    struct chunk {
        uint64_t cells[chunk_cells];
        chunk *next;
    };
    struct fifo {
        chunk *head = nullptr;
        chunk *tail = nullptr;
        uint32_t head_used = 0;
        uint32_t tail_used = 0;
    };

    chunk *take_chunk() {
        if (free_ == nullptr) {
            pool_.push_back(std::make_unique<chunk>());
            free_ = pool_.back().get();
            free_->next = nullptr;
        }
        chunk *c = free_;
        free_ = c->next;
        c->next = nullptr;
        return c;
    }
    void give_chunk(chunk *c) {
        c->next = free_;
        free_ = c;
    }

    void mark(uint16_t level) {
        words_[level >> 6] |= uint64_t{1} << (level & 63);
        summary_[level >> 12] |= uint64_t{1} << ((level >> 6) & 63);
    }
    void unmark(uint16_t level) {
        uint64_t &word = words_[level >> 6];
        word &= ~(uint64_t{1} << (level & 63));
        if (word == 0)
            summary_[level >> 12] &= ~(uint64_t{1} << ((level >> 6) & 63));
    }
    // The lowest non-empty level at or above `level`; one exists.
    uint16_t lowest_from(uint16_t level) const {
        uint32_t w = level >> 6;
        const uint64_t rest = words_[w] & (~uint64_t{0} << (level & 63));
        if (rest != 0)
            return static_cast<uint16_t>(w * 64 + static_cast<uint32_t>(std::countr_zero(rest)));
        ++w;
        for (uint32_t s = w >> 6; s < summary_.size(); ++s) {
            const uint64_t bits =
                s == (w >> 6) ? summary_[s] & (~uint64_t{0} << (w & 63)) : summary_[s];
            if (bits == 0)
                continue;
            const uint32_t found = s * 64 + static_cast<uint32_t>(std::countr_zero(bits));
            return static_cast<uint16_t>(found * 64 +
                                         static_cast<uint32_t>(std::countr_zero(words_[found])));
        }
        return level; // not reached while the queue holds a cell
    }

    std::vector<fifo> levels_;
    std::array<uint64_t, 1024> words_{};
    std::array<uint64_t, 16> summary_{};
    std::vector<std::unique_ptr<chunk>> pool_;
    chunk *free_ = nullptr;
    uint64_t size_ = 0;
    uint16_t lowest_ = 0;
};

} // namespace drainage_flood
