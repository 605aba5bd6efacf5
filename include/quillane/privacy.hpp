// quillane/privacy.hpp: the kernels shared by the privacy modules: row keys made from per-column
// codes, renumbered densely in key order (group ids, membership tests), and numpy's rule for the
// bin of a value among equal-width histogram edges. The kernels touch
// no Python object, so callers run them with the GIL released over buffers they have checked.
#pragma once

#include "quillane.hpp"
#include "radix_sort.hpp"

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

/// Renumbers the keys of ids below `card` as 0, 1, ... in key order (k_no_key stays). Returns
/// the number of distinct keys.
inline std::uint64_t densify(std::vector<std::uint64_t> &ids, std::uint64_t card) {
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
    // Sparse keys: sorted, then ranked by their runs (sequential passes, no hashing).
    std::vector<KeyedRow> items;
    items.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (ids[i] != k_no_key) {
            items.push_back(KeyedRow{ids[i], i});
        }
    }
    radix_sort(items);
    std::uint64_t rank = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0 && items[i].key != items[i - 1].key) {
            ++rank;
        }
        ids[items[i].row] = rank;
    }
    return items.empty() ? 0 : rank + 1;
}

/// One code column: codes[i] in [0, card) or negative for a missing value.
struct CodeColumn {
    const std::int64_t *codes;
    std::int64_t card;
};

/// The key of every row over several code columns, in column order: the mixed-radix number of
/// its codes, so keys compare as the code tuples do. A missing code is its own last code when
/// `missing_own`, else it gives the row k_no_key. When the number of possible keys would pass
/// 2^62 the keys so far are renumbered first by `renumber(ids, card)`, which returns the new
/// bound (by default densely in key order; a renumbering may also set rows to k_no_key, which
/// then stay so). Returns the bound of the keys.
template <class Renumber>
std::uint64_t row_keys(const std::vector<CodeColumn> &columns, std::size_t n, bool missing_own,
                       std::vector<std::uint64_t> &ids, Renumber &&renumber) {
    constexpr std::uint64_t limit = std::uint64_t(1) << 62;
    ids.assign(n, 0);
    std::uint64_t card = 1;
    for (const CodeColumn &c : columns) {
        const std::uint64_t k =
            std::max<std::uint64_t>(static_cast<std::uint64_t>(c.card) + (missing_own ? 1 : 0), 1);
        if (card > limit / k) {
            card = renumber(ids, card);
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

inline std::uint64_t row_keys(const std::vector<CodeColumn> &columns, std::size_t n,
                              bool missing_own, std::vector<std::uint64_t> &ids) {
    return row_keys(columns, n, missing_own, ids,
                    [](std::vector<std::uint64_t> &v, std::uint64_t card) { return densify(v, card); });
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
