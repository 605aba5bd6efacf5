// quillane/weighted_sample.hpp: the damped fitting sample of the scaling transformers, where no
// value weighs more than all the other rows of the column together.
#pragma once

#include "quillane.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <vector>

namespace qn {

/// The distinct non-missing values of a float32 column, most frequent first (ties in order of
/// first appearance), each repeated min(k, n - k) times, where k is its count and n the column's
/// length, missing rows included. A value that fills more than half of the rows thus weighs as
/// much as all the others, and one that fills every row drops out.
inline py::array_t<float> weighted_sample(py::handle float32_values) {
    py::array_t<float, py::array::c_style | py::array::forcecast> x =
        py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(float32_values);
    if (!x) {
        throw py::error_already_set();
    }
    const py::ssize_t n = x.size();
    const float *src = x.data();
    std::vector<float> values;
    std::vector<std::int64_t> counts;
    std::vector<std::int64_t> weights;
    std::int64_t total = 0;
    {
        py::gil_scoped_release nogil;
        // Keyed on the bit pattern, with -0.0 folded into 0.0: they compare equal, so they
        // count as one value.
        std::unordered_map<std::uint32_t, std::size_t> index;
        for (py::ssize_t i = 0; i < n; ++i) {
            float v = src[i];
            if (std::isnan(v)) {
                continue;
            }
            if (v == 0.0f) {
                v = 0.0f;
            }
            std::uint32_t bits;
            std::memcpy(&bits, &v, sizeof bits);
            auto found = index.emplace(bits, values.size());
            if (found.second) {
                values.push_back(src[i]);
                counts.push_back(1);
            } else {
                ++counts[found.first->second];
            }
        }
        std::vector<std::size_t> order(values.size());
        for (std::size_t i = 0; i < order.size(); ++i) {
            order[i] = i;
        }
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return counts[a] > counts[b]; });
        std::vector<float> sorted(values.size());
        weights.resize(values.size());
        for (std::size_t i = 0; i < order.size(); ++i) {
            const std::int64_t k = counts[order[i]];
            sorted[i] = values[order[i]];
            weights[i] = (n - k < k) ? n - k : k;
            total += weights[i];
        }
        values.swap(sorted);
    }
    py::array_t<float> out(total);
    float *dst = out.mutable_data();
    {
        py::gil_scoped_release nogil;
        for (std::size_t i = 0; i < values.size(); ++i) {
            dst = std::fill_n(dst, weights[i], values[i]);
        }
    }
    return out;
}

} // namespace qn
