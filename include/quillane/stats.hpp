// quillane/stats.hpp: the numeric kernels of the evaluation metrics. They touch no Python object,
// so callers run them with the GIL released, over buffers whose sizes they have checked.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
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
/// Pairs i < j with v[i] > v[j], counted while merge-sorting v (bottom-up, one buffer).
inline std::int64_t count_inversions(std::vector<double> &v) {
    const std::size_t n = v.size();
    std::vector<double> buf(n);
    std::int64_t inversions = 0;
    for (std::size_t width = 1; width < n; width *= 2) {
        for (std::size_t lo = 0; lo < n; lo += 2 * width) {
            const std::size_t mid = std::min(lo + width, n);
            const std::size_t hi = std::min(lo + 2 * width, n);
            std::size_t i = lo;
            std::size_t j = mid;
            std::size_t k = lo;
            while (i < mid && j < hi) {
                if (v[j] < v[i]) { // equal values are no inversion: left goes first
                    inversions += static_cast<std::int64_t>(mid - i);
                    buf[k++] = v[j++];
                } else {
                    buf[k++] = v[i++];
                }
            }
            while (i < mid) {
                buf[k++] = v[i++];
            }
            while (j < hi) {
                buf[k++] = v[j++];
            }
        }
        v.swap(buf);
    }
    return inversions;
}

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

struct Kendall {
    double tau;
    double pvalue;
};

/// Kendall's tau-b of paired arrays without NaN, with its two-sided asymptotic p-value, in
/// O(n log n): sort by (x, y), count the discordant pairs as the inversions of y.
inline Kendall kendall_tau_b(const double *x, const double *y, std::int64_t n) {
    if (n < 2) {
        return {k_nan, k_nan};
    }
    const std::size_t size = static_cast<std::size_t>(n);
    std::vector<std::int64_t> order(size);
    std::iota(order.begin(), order.end(), std::int64_t{0});
    std::sort(order.begin(), order.end(), [x, y](std::int64_t a, std::int64_t b) {
        return x[a] < x[b] || (x[a] == x[b] && y[a] < y[b]);
    });
    std::vector<double> ys(size);
    std::vector<double> xs(size);
    for (std::size_t k = 0; k < size; ++k) {
        xs[k] = x[order[k]];
        ys[k] = y[order[k]];
    }
    const detail::Ties xt =
        detail::runs(size, [&](std::size_t a, std::size_t b) { return xs[a] == xs[b]; });
    const detail::Ties joint = detail::runs(
        size, [&](std::size_t a, std::size_t b) { return xs[a] == xs[b] && ys[a] == ys[b]; });
    const std::int64_t discordant = detail::count_inversions(ys); // leaves ys sorted
    const detail::Ties yt =
        detail::runs(size, [&](std::size_t a, std::size_t b) { return ys[a] == ys[b]; });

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

/// counts[a * nb + b] += 1 for every row whose two codes are both in range (negative = missing).
inline void contingency(const std::int64_t *a, const std::int64_t *b, std::int64_t n, std::int64_t na,
                        std::int64_t nb, std::int64_t *counts) {
    for (std::int64_t i = 0; i < n; ++i) {
        const std::int64_t ca = a[i];
        const std::int64_t cb = b[i];
        if (ca >= 0 && ca < na && cb >= 0 && cb < nb) {
            ++counts[ca * nb + cb];
        }
    }
}

/// Cramér's V of an r × c table of counts, over its non-empty rows and columns, without bias
/// correction; NaN when fewer than two rows or columns are left.
inline double cramers_v(const std::int64_t *counts, std::int64_t r, std::int64_t c) {
    std::vector<double> rows(static_cast<std::size_t>(r), 0.0);
    std::vector<double> cols(static_cast<std::size_t>(c), 0.0);
    double total = 0.0;
    for (std::int64_t i = 0; i < r; ++i) {
        for (std::int64_t j = 0; j < c; ++j) {
            const double o = static_cast<double>(counts[i * c + j]);
            rows[static_cast<std::size_t>(i)] += o;
            cols[static_cast<std::size_t>(j)] += o;
            total += o;
        }
    }
    const auto nonzero = [](const std::vector<double> &v) {
        return std::count_if(v.begin(), v.end(), [](double t) { return t > 0.0; });
    };
    const std::int64_t k = std::min(nonzero(rows), nonzero(cols));
    if (total <= 0.0 || k < 2) {
        return k_nan;
    }
    double chi2 = 0.0;
    for (std::int64_t i = 0; i < r; ++i) {
        const double ri = rows[static_cast<std::size_t>(i)];
        if (ri <= 0.0) {
            continue;
        }
        for (std::int64_t j = 0; j < c; ++j) {
            const double cj = cols[static_cast<std::size_t>(j)];
            if (cj <= 0.0) {
                continue;
            }
            const double e = ri * cj / total;
            const double d = static_cast<double>(counts[i * c + j]) - e;
            chi2 += d * d / e;
        }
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
