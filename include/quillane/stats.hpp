// quillane/stats.hpp: the numeric kernels of the evaluation metrics. They touch no Python object,
// so callers run them with the GIL released, over buffers whose sizes they have checked.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <vector>

namespace qn::stats {

constexpr double k_nan = std::numeric_limits<double>::quiet_NaN();

/// The two-sample Kolmogorov-Smirnov statistic: the largest gap between the empirical
/// distribution functions of two ascending arrays without NaN (NaN when one is empty). The gap
/// is kept as the integer |i·m − j·n| and divided once, so the result is the exact fraction
/// correctly rounded.
inline double ks_statistic(const double *a, std::int64_t n, const double *b, std::int64_t m) {
    if (n == 0 || m == 0) {
        return k_nan;
    }
    std::int64_t i = 0;
    std::int64_t j = 0;
    std::int64_t gap = 0;
    // Once one side is used up its function is 1 and the gap only shrinks.
    while (i < n && j < m) {
        const double v = std::min(a[i], b[j]);
        while (i < n && a[i] <= v) {
            ++i;
        }
        while (j < m && b[j] <= v) {
            ++j;
        }
        const std::int64_t d = i * m - j * n;
        gap = std::max(gap, d < 0 ? -d : d);
    }
    return static_cast<double>(gap) / (static_cast<double>(n) * static_cast<double>(m));
}

namespace detail {
/// The tie statistics of one ascending array: Σ t(t−1)/2, Σ t(t−1)(t−2), Σ t(t−1)(2t+5) over
/// the runs of t equal values.
struct Ties {
    std::int64_t pairs = 0;
    double v0 = 0.0;
    double v1 = 0.0;
    void add(std::int64_t t) {
        if (t < 2) {
            return;
        }
        const double d = static_cast<double>(t);
        pairs += t * (t - 1) / 2;
        v0 += d * (d - 1.0) * (d - 2.0);
        v1 += d * (d - 1.0) * (2.0 * d + 5.0);
    }
};
template <class Same> Ties runs(std::size_t n, Same same) {
    Ties ties;
    std::size_t start = 0;
    for (std::size_t k = 1; k <= n; ++k) {
        if (k == n || !same(k - 1, k)) {
            ties.add(static_cast<std::int64_t>(k - start));
            start = k;
        }
    }
    return ties;
}
} // namespace detail

namespace detail {
/// The bits of a double as an unsigned key whose order is the numbers' order (-0.0 as 0.0).
inline std::uint64_t sortable_key(double d) {
    d += 0.0;
    std::uint64_t u = 0;
    std::memcpy(&u, &d, sizeof u);
    return (u >> 63) != 0 ? ~u : (u | (std::uint64_t{1} << 63));
}

struct Keyed {
    std::uint64_t key;
    std::uint32_t index;
    std::uint32_t rank; // travels with the item through a later sort
};

/// Stable least-significant-digit radix sort by key, 11 bits a pass; a pass in which every key
/// has the same digit is skipped.
inline void radix_sort(std::vector<Keyed> &items, std::vector<Keyed> &buffer) {
    constexpr int bits = 11;
    constexpr int passes = (64 + bits - 1) / bits;
    constexpr std::size_t buckets = std::size_t{1} << bits;
    const std::size_t n = items.size();
    std::vector<std::size_t> counts(passes * buckets, 0);
    for (const Keyed &k : items) {
        for (int p = 0; p < passes; ++p) {
            ++counts[p * buckets + ((k.key >> (p * bits)) & (buckets - 1))];
        }
    }
    buffer.resize(n);
    for (int p = 0; p < passes; ++p) {
        std::size_t *c = counts.data() + p * buckets;
        if (n == 0 || c[(items[0].key >> (p * bits)) & (buckets - 1)] == n) {
            continue;
        }
        std::size_t offset = 0;
        for (std::size_t b = 0; b < buckets; ++b) {
            const std::size_t t = c[b];
            c[b] = offset;
            offset += t;
        }
        for (const Keyed &k : items) {
            buffer[c[(k.key >> (p * bits)) & (buckets - 1)]++] = k;
        }
        items.swap(buffer);
    }
}
} // namespace detail

struct Kendall {
    double tau;
    double pvalue;
};

/// Kendall's tau-b of paired arrays without NaN, with its two-sided asymptotic p-value, in
/// O(n log n): rank y (a radix sort), order the pairs by (x, y) (a second, stable one), then count
/// the discordant pairs with a Fenwick tree over the y ranks.
inline Kendall kendall_tau_b(const double *x, const double *y, std::int64_t n) {
    if (n < 2 || n > std::int64_t{0x7FFFFFFF}) {
        return {k_nan, k_nan};
    }
    const std::size_t size = static_cast<std::size_t>(n);
    std::vector<detail::Keyed> items(size);
    std::vector<detail::Keyed> buffer;
    for (std::size_t k = 0; k < size; ++k) {
        items[k] = {detail::sortable_key(y[k]), static_cast<std::uint32_t>(k), 0};
    }
    detail::radix_sort(items, buffer);
    // Equal keys are equal values, so the runs of keys are y's ties.
    std::uint32_t ranks = 0;
    for (std::size_t k = 0; k < size; ++k) {
        if (k == 0 || items[k].key != items[k - 1].key) {
            ++ranks;
        }
        items[k].rank = ranks;
    }
    const detail::Ties yt = detail::runs(
        size, [&](std::size_t a, std::size_t b) { return items[a].key == items[b].key; });
    for (detail::Keyed &item : items) {
        item.key = detail::sortable_key(x[item.index]);
    }
    detail::radix_sort(items, buffer);
    const detail::Ties xt = detail::runs(
        size, [&](std::size_t a, std::size_t b) { return items[a].key == items[b].key; });
    const detail::Ties joint = detail::runs(size, [&](std::size_t a, std::size_t b) {
        return items[a].key == items[b].key && items[a].rank == items[b].rank;
    });
    // In (x, y) order a pair is discordant when the earlier y ranks strictly higher.
    std::int64_t discordant = 0;
    std::vector<std::uint32_t> tree(static_cast<std::size_t>(ranks) + 1, 0);
    for (std::size_t k = 0; k < size; ++k) {
        const std::uint32_t r = items[k].rank;
        std::int64_t at_most = 0;
        for (std::uint32_t i = r; i > 0; i -= i & (~i + 1)) {
            at_most += tree[i];
        }
        discordant += static_cast<std::int64_t>(k) - at_most;
        for (std::uint32_t i = r; i <= ranks; i += i & (~i + 1)) {
            ++tree[i];
        }
    }

    const std::int64_t total = n * (n - 1) / 2;
    if (xt.pairs == total || yt.pairs == total) {
        return {k_nan, k_nan};
    }
    const std::int64_t con_minus_dis = total - xt.pairs - yt.pairs + joint.pairs - 2 * discordant;
    const double s = static_cast<double>(con_minus_dis);
    double tau = s / std::sqrt(static_cast<double>(total - xt.pairs)) /
                 std::sqrt(static_cast<double>(total - yt.pairs));
    tau = std::min(1.0, std::max(-1.0, tau));

    const double dn = static_cast<double>(n);
    const double m = dn * (dn - 1.0);
    // Products of tie counts in double: their integer product overflows for large ordinal data.
    double var = (m * (2.0 * dn + 5.0) - xt.v1 - yt.v1) / 18.0 +
                 2.0 * static_cast<double>(xt.pairs) * static_cast<double>(yt.pairs) / m;
    if (n > 2) {
        var += xt.v0 * yt.v0 / (9.0 * m * (dn - 2.0));
    }
    const double z = s / std::sqrt(var);
    return {tau, std::erfc(std::fabs(z) / std::sqrt(2.0))};
}

/// Cramér's V of two columns of category codes (negative = missing; rows with a missing code are
/// left out), from their table of joint counts over its non-empty rows and columns, without bias
/// correction; NaN when fewer than two rows or columns are left. The table is counted densely
/// while it is small beside the rows; otherwise only its non-empty cells are (sorted pair keys),
/// so that columns of many categories never allocate rows × columns counts.
inline double cramers_v(const std::int64_t *a, const std::int64_t *b, std::int64_t n, std::int64_t na,
                        std::int64_t nb) {
    std::vector<double> rows(static_cast<std::size_t>(na), 0.0);
    std::vector<double> cols(static_cast<std::size_t>(nb), 0.0);
    const auto valid = [&](std::int64_t i) {
        return a[i] >= 0 && a[i] < na && b[i] >= 0 && b[i] < nb;
    };
    double total = 0.0;
    for (std::int64_t i = 0; i < n; ++i) {
        if (valid(i)) {
            rows[static_cast<std::size_t>(a[i])] += 1.0;
            cols[static_cast<std::size_t>(b[i])] += 1.0;
            total += 1.0;
        }
    }
    const auto nonzero = [](const std::vector<double> &v) {
        return std::count_if(v.begin(), v.end(), [](double t) { return t > 0.0; });
    };
    const std::int64_t k = std::min(nonzero(rows), nonzero(cols));
    if (total <= 0.0 || k < 2) {
        return k_nan;
    }
    const std::int64_t dense_limit = std::max<std::int64_t>(4 * n, 1 << 16);
    double chi2 = 0.0;
    if (nb == 0 || na <= dense_limit / nb) {
        std::vector<std::int64_t> counts(static_cast<std::size_t>(na * nb), 0);
        for (std::int64_t i = 0; i < n; ++i) {
            if (valid(i)) {
                ++counts[static_cast<std::size_t>(a[i] * nb + b[i])];
            }
        }
        for (std::int64_t i = 0; i < na; ++i) {
            const double ri = rows[static_cast<std::size_t>(i)];
            if (ri <= 0.0) {
                continue;
            }
            for (std::int64_t j = 0; j < nb; ++j) {
                const double cj = cols[static_cast<std::size_t>(j)];
                if (cj <= 0.0) {
                    continue;
                }
                const double e = ri * cj / total;
                const double d = static_cast<double>(counts[static_cast<std::size_t>(i * nb + j)]) - e;
                chi2 += d * d / e;
            }
        }
    } else {
        std::vector<std::int64_t> keys;
        keys.reserve(static_cast<std::size_t>(total));
        for (std::int64_t i = 0; i < n; ++i) {
            if (valid(i)) {
                keys.push_back(a[i] * nb + b[i]); // below na · nb <= (n + 1)², no overflow
            }
        }
        std::sort(keys.begin(), keys.end());
        // An empty cell adds (0 − E)² / E = E; the expected counts of all cells sum to the total.
        double expected_filled = 0.0;
        for (std::size_t lo = 0; lo < keys.size();) {
            std::size_t hi = lo;
            while (hi < keys.size() && keys[hi] == keys[lo]) {
                ++hi;
            }
            const double e = rows[static_cast<std::size_t>(keys[lo] / nb)] *
                             cols[static_cast<std::size_t>(keys[lo] % nb)] / total;
            const double d = static_cast<double>(hi - lo) - e;
            chi2 += d * d / e;
            expected_filled += e;
            lo = hi;
        }
        chi2 += std::max(0.0, total - expected_filled);
    }
    return std::sqrt(chi2 / total / static_cast<double>(k - 1));
}

/// The earth mover's distance between the frequencies of two rows of a 2 × c table of counts
/// when every two categories are one unit apart: half the L1 distance of the shares.
inline double category_emd(const std::int64_t *counts, std::int64_t c) {
    double na = 0.0;
    double nb = 0.0;
    for (std::int64_t j = 0; j < c; ++j) {
        na += static_cast<double>(counts[j]);
        nb += static_cast<double>(counts[c + j]);
    }
    if (na <= 0.0 || nb <= 0.0) {
        return k_nan;
    }
    double d = 0.0;
    for (std::int64_t j = 0; j < c; ++j) {
        d += std::fabs(static_cast<double>(counts[j]) / na - static_cast<double>(counts[c + j]) / nb);
    }
    return 0.5 * d;
}

/// The earth mover's distance of two histograms over the same bins, each normalised to unit
/// mass: Σ |cumulative difference| × the distance to the next bin centre. NaN when one is empty.
inline double binned_emd(const double *a, const double *b, std::int64_t bins, const double *centres) {
    double na = 0.0;
    double nb = 0.0;
    for (std::int64_t j = 0; j < bins; ++j) {
        na += a[j];
        nb += b[j];
    }
    if (!(na > 0.0) || !(nb > 0.0)) {
        return k_nan;
    }
    double cumulative = 0.0;
    double d = 0.0;
    for (std::int64_t j = 0; j + 1 < bins; ++j) {
        cumulative += a[j] / na - b[j] / nb;
        d += std::fabs(cumulative) * (centres[j + 1] - centres[j]);
    }
    return d;
}

/// The number of distinct non-NaN values, counted no further than cap + 1.
inline std::int64_t distinct_up_to(const double *x, std::int64_t n, std::int64_t cap) {
    std::vector<double> seen;
    seen.reserve(static_cast<std::size_t>(cap + 1));
    for (std::int64_t i = 0; i < n; ++i) {
        const double v = x[i];
        if (std::isnan(v) || std::find(seen.begin(), seen.end(), v) != seen.end()) {
            continue;
        }
        seen.push_back(v);
        if (static_cast<std::int64_t>(seen.size()) > cap) {
            break;
        }
    }
    return static_cast<std::int64_t>(seen.size());
}

} // namespace qn::stats
