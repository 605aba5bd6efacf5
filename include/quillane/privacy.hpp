// quillane/privacy.hpp: the kernels shared by the privacy modules: row keys made from per-column
// codes (group ids in key order, or plain ids for membership tests), a hash index of 64-bit keys,
// and numpy's rule for the bin of a value among equal-width histogram edges. The kernels touch
// no Python object, so callers run them with the GIL released over buffers they have checked.
#pragma once

#include "quillane.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace qn::privacy {

/// float(o) for an argument declared as a real number; a value that does not convert fails with
/// the kit's TypeError naming the argument.
inline double real_arg(py::handle o, const char *name) {
    const double v = PyFloat_AsDouble(o.ptr());
    if (v == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) {
            throw py::error_already_set();
        }
        PyErr_Clear();
        arg_type_error(o.ptr(), "float", name);
        throw py::error_already_set();
    }
    return v;
}

/// A row that has no key (a missing key value where missing puts a row in no group).
constexpr std::uint64_t k_no_key = std::numeric_limits<std::uint64_t>::max();

/// Open-addressing index of 64-bit keys to dense ids in order of first insertion.
class KeyIndex {
  public:
    explicit KeyIndex(std::size_t expected) {
        std::size_t cap = 16;
        while (cap < 2 * expected + 1) {
            cap <<= 1;
        }
        mask_ = cap - 1;
        slots_.assign(cap, Slot{0, -1});
    }

    /// The id of key, given the next free id when it is new.
    std::int64_t add(std::uint64_t key) {
        std::size_t at = mix(key) & mask_;
        while (true) {
            Slot &s = slots_[at];
            if (s.id < 0) {
                s.key = key;
                s.id = static_cast<std::int64_t>(keys_.size());
                keys_.push_back(key);
                return s.id;
            }
            if (s.key == key) {
                return s.id;
            }
            at = (at + 1) & mask_;
        }
    }

    /// The id of key, or -1.
    std::int64_t find(std::uint64_t key) const {
        std::size_t at = mix(key) & mask_;
        while (true) {
            const Slot &s = slots_[at];
            if (s.id < 0) {
                return -1;
            }
            if (s.key == key) {
                return s.id;
            }
            at = (at + 1) & mask_;
        }
    }

    /// The keys in order of their ids.
    const std::vector<std::uint64_t> &keys() const { return keys_; }

  private:
    struct Slot {
        std::uint64_t key;
        std::int64_t id;
    };
    static std::size_t mix(std::uint64_t x) {
        x ^= x >> 30;
        x *= 0xbf58476d1ce4e5b9ULL;
        x ^= x >> 27;
        x *= 0x94d049bb133111ebULL;
        x ^= x >> 31;
        return static_cast<std::size_t>(x);
    }
    std::vector<Slot> slots_;
    std::vector<std::uint64_t> keys_;
    std::size_t mask_ = 0;
};

/// Renumbers the keys of ids below `card` as 0, 1, ... (k_no_key stays); with `ordered` the new
/// ids keep the order of the old ones. Returns the number of distinct keys.
inline std::uint64_t densify(std::vector<std::uint64_t> &ids, std::uint64_t card, bool ordered) {
    const std::size_t n = ids.size();
    if (card <= std::max<std::uint64_t>(4 * static_cast<std::uint64_t>(n), 1u << 16)) {
        // A direct table: ascending by construction.
        std::vector<std::int64_t> table(static_cast<std::size_t>(card), -1);
        for (std::uint64_t id : ids) {
            if (id != k_no_key) {
                table[id] = 0;
            }
        }
        std::int64_t next = 0;
        for (std::int64_t &t : table) {
            if (t == 0) {
                t = next++;
            }
        }
        for (std::uint64_t &id : ids) {
            if (id != k_no_key) {
                id = static_cast<std::uint64_t>(table[id]);
            }
        }
        return static_cast<std::uint64_t>(next);
    }
    KeyIndex index(n);
    for (std::uint64_t &id : ids) {
        if (id != k_no_key) {
            id = static_cast<std::uint64_t>(index.add(id));
        }
    }
    const std::vector<std::uint64_t> &keys = index.keys();
    const std::size_t g = keys.size();
    if (ordered) {
        std::vector<std::uint64_t> order(g);
        for (std::size_t i = 0; i < g; ++i) {
            order[i] = i;
        }
        std::sort(order.begin(), order.end(),
                  [&keys](std::uint64_t a, std::uint64_t b) { return keys[a] < keys[b]; });
        std::vector<std::uint64_t> rank(g);
        for (std::size_t r = 0; r < g; ++r) {
            rank[order[r]] = r;
        }
        for (std::uint64_t &id : ids) {
            if (id != k_no_key) {
                id = rank[id];
            }
        }
    }
    return g;
}

/// One code column: codes[i] in [0, card) or negative for a missing value.
struct CodeColumn {
    const std::int64_t *codes;
    std::int64_t card;
};

/// The key of every row over several code columns, in column order: the mixed-radix number of
/// its codes, so keys compare as the code tuples do. A missing code is its own last code when
/// `missing_own`, else it gives the row k_no_key. When the number of possible keys would pass
/// 2^62 the keys so far are renumbered first (keeping their order). Returns the bound of keys.
inline std::uint64_t row_keys(const std::vector<CodeColumn> &columns, std::size_t n,
                              bool missing_own, std::vector<std::uint64_t> &ids) {
    constexpr std::uint64_t limit = std::uint64_t(1) << 62;
    ids.assign(n, 0);
    std::uint64_t card = 1;
    for (const CodeColumn &c : columns) {
        const std::uint64_t k =
            std::max<std::uint64_t>(static_cast<std::uint64_t>(c.card) + (missing_own ? 1 : 0), 1);
        if (card > limit / k) {
            card = densify(ids, card, true);
        }
        const std::uint64_t missing = static_cast<std::uint64_t>(c.card);
        for (std::size_t i = 0; i < n; ++i) {
            if (ids[i] == k_no_key) {
                continue;
            }
            const std::int64_t code = c.codes[i];
            if (code < 0 && !missing_own) {
                ids[i] = k_no_key;
                continue;
            }
            ids[i] = ids[i] * k + (code < 0 ? missing : static_cast<std::uint64_t>(code));
        }
        card *= k;
    }
    return card;
}

/// The equal-width bins of a histogram, given by their edges.
struct Bins {
    const double *edges;
    std::int64_t count;
};

/// The bin that numpy's histogram counts x in over equal-width edges, or -1 when it is not
/// counted (missing, or outside the edges). The arithmetic follows numpy's, so that counts made
/// here equal the library's.
inline std::int64_t bin_of(double x, const Bins &b) {
    const double first = b.edges[0];
    const double last = b.edges[b.count];
    if (!(x >= first && x <= last)) {
        return -1;
    }
    const double denom = last - first;
    std::int64_t at = static_cast<std::int64_t>(((x - first) / denom) * static_cast<double>(b.count));
    if (at >= b.count) {
        at = b.count - 1;
    }
    if (x < b.edges[at]) {
        --at;
    }
    if (x >= b.edges[at + 1] && at != b.count - 1) {
        ++at;
    }
    return at;
}

} // namespace qn::privacy
