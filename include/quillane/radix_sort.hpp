// quillane/radix_sort.hpp: a stable sort of (key, row) items by their 64-bit keys, for the
// kernels that order or group many rows; it touches no Python object.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qn {

struct KeyedRow {
    std::uint64_t key;
    std::size_t row;
};

/// Stable LSD radix sort by key, 11 bits at a time, over only the bits some key has set.
inline void radix_sort(std::vector<KeyedRow> &items) {
    constexpr int bits = 11;
    constexpr std::size_t buckets = std::size_t(1) << bits;
    std::uint64_t used = 0;
    for (const KeyedRow &it : items) {
        used |= it.key;
    }
    int passes = 0;
    while (passes * bits < 64 && (used >> (passes * bits)) != 0) {
        ++passes;
    }
    std::vector<std::size_t> counts(static_cast<std::size_t>(passes) * buckets, 0);
    for (const KeyedRow &it : items) {
        for (int p = 0; p < passes; ++p) {
            ++counts[static_cast<std::size_t>(p) * buckets + ((it.key >> (p * bits)) & (buckets - 1))];
        }
    }
    std::vector<KeyedRow> scratch(items.size());
    for (int p = 0; p < passes; ++p) {
        std::size_t *count = counts.data() + static_cast<std::size_t>(p) * buckets;
        if (std::find(count, count + buckets, items.size()) != count + buckets) {
            continue; // every key has the same digit here
        }
        std::size_t at = 0;
        for (std::size_t k = 0; k < buckets; ++k) {
            const std::size_t c = count[k];
            count[k] = at;
            at += c;
        }
        for (const KeyedRow &it : items) {
            scratch[count[(it.key >> (p * bits)) & (buckets - 1)]++] = it;
        }
        items.swap(scratch);
    }
}

} // namespace qn
