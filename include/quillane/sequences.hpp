// quillane/sequences.hpp: the entity layout of the state-space synthesizers. One pass over the
// factorised ids gives every entity's rows in frame order, its windows (cut, padded, or drawn at
// random) and the take-index of the processed frame; each column is then taken once and only the
// padded entities' rows go through pandas' dtype conversion, one call per class of values.
#pragma once

#include "quillane.hpp"

#include <pybind11/numpy.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <algorithm>
#include <map>
#include <vector>

namespace qn::seq {

using Index = std::int64_t;

/// Which entities a column is filled for on padding rows, and how the padded rows convert.
struct Options {
    py::object id_idx;
    py::list fill_cols; // columns whose padding rows repeat the entity's value (id first)
    py::object max_time_steps;
    long random_windows = 0; // 0: one fixed window
    bool pad = true;
    bool convert_integer = false; // the event synthesizer converts integers as well
};

/// Rows of every entity, in ascending id order, each in frame order.
struct Entities {
    py::object uniques;         // the ids, ascending
    std::vector<Index> offsets; // entity e has rows[offsets[e] .. offsets[e + 1])
    std::vector<Index> rows;    // positions in the frame
    Index longest = 0;
    Index count(Index e) const { return offsets[e + 1] - offsets[e]; }
    Index size() const { return static_cast<Index>(offsets.size()) - 1; }
};

inline py::array_t<Index> as_index_array(py::handle o) {
    return py::array_t<Index, py::array::c_style | py::array::forcecast>::ensure(o);
}

inline Entities group_entities(py::handle df, py::handle id_idx) {
    py::object ids = get_item(df, id_idx);
    py::tuple fact = imports().pandas.factorize()(ids, "sort"_a = true);
    Entities out;
    out.uniques = fact[1];
    py::array_t<Index> codes = as_index_array(fact[0]);
    const Index n = static_cast<Index>(codes.size());
    const Index e = static_cast<Index>(length(out.uniques));
    const Index *c = codes.data();
    out.offsets.assign(static_cast<size_t>(e) + 1, 0);
    {
        py::gil_scoped_release nogil;
        for (Index i = 0; i < n; ++i) {
            if (c[i] >= 0 && c[i] < e) {
                ++out.offsets[static_cast<size_t>(c[i]) + 1];
            }
        }
        for (Index k = 0; k < e; ++k) {
            out.longest = std::max(out.longest, out.offsets[k + 1]);
            out.offsets[k + 1] += out.offsets[k];
        }
        out.rows.resize(static_cast<size_t>(out.offsets[e]));
        std::vector<Index> next(out.offsets.begin(), out.offsets.end() - 1);
        for (Index i = 0; i < n; ++i) {
            if (c[i] >= 0 && c[i] < e) {
                out.rows[static_cast<size_t>(next[c[i]]++)] = i;
            }
        }
    }
    if (e == 0) {
        raise(PyExc_ValueError, "max() arg is an empty sequence");
    }
    return out;
}

/// The window length: the longest entity, bounded by max_time_steps, which must then be an int.
inline Index window_length(const Entities &ent, py::handle max_time_steps) {
    py::int_ longest(ent.longest);
    if (compare(longest, max_time_steps, Py_LT)) {
        return ent.longest;
    }
    if (!PyLong_CheckExact(max_time_steps.ptr())) {
        raise(PyExc_TypeError, "Expected int, got " + type_name(max_time_steps));
    }
    return max_time_steps.cast<Index>();
}

/// The output rows: a source position per row (-1 on padding), its entity and its step.
struct Layout {
    std::vector<Index> source, entity, step;
    std::vector<char> padded; // per entity
};

inline Layout layout(const Entities &ent, Index w, const Options &opt) {
    Layout out;
    const Index E = ent.size();
    out.padded.assign(static_cast<size_t>(E), 0);
    if (!opt.pad) {
        for (Index e = 0; e < E; ++e) {
            for (Index k = 0; k < ent.count(e); ++k) {
                out.source.push_back(ent.rows[static_cast<size_t>(ent.offsets[e] + k)]);
                out.entity.push_back(e);
                out.step.push_back(k);
            }
        }
        return out;
    }
    const bool random = opt.random_windows != 0;
    const long windows = random ? opt.random_windows : 1;
    if (windows <= 0) {
        raise(PyExc_ValueError, "No objects to concatenate");
    }
    // One draw per window of every entity longer than w, entity by entity, window by window:
    // a single randint over the array of bounds takes the same values from the generator.
    std::vector<Index> offsets;
    if (random) {
        std::vector<Index> highs;
        for (Index e = 0; e < E; ++e) {
            if (ent.count(e) > w) {
                highs.insert(highs.end(), static_cast<size_t>(windows), ent.count(e) - w);
            }
        }
        if (!highs.empty()) {
            py::array_t<Index> bounds(static_cast<py::ssize_t>(highs.size()), highs.data());
            py::array_t<Index> drawn = as_index_array(imports().numpy.randint()(0, bounds));
            offsets.assign(drawn.data(), drawn.data() + drawn.size());
        }
    }
    size_t next = 0;
    for (Index e = 0; e < E; ++e) {
        const Index n = ent.count(e);
        const Index *rows = ent.rows.data() + ent.offsets[e];
        out.padded[static_cast<size_t>(e)] = n < w;
        for (long k = 0; k < windows; ++k) {
            const Index start = (random && n > w) ? offsets[next++] : 0;
            for (Index s = 0; s < w; ++s) {
                out.source.push_back(start + s < n ? rows[start + s] : -1);
                out.entity.push_back(e);
                out.step.push_back(s);
            }
        }
    }
    return out;
}

/// Positions whose value a padding row of column takes: the entity's first value, or its first
/// present one when the first is missing (the order of the distinct values).
inline std::vector<Index> fill_sources(const Entities &ent, const Layout &lay, py::handle column) {
    py::array_t<bool, py::array::c_style | py::array::forcecast> missing =
        py::array_t<bool, py::array::c_style | py::array::forcecast>::ensure(
            getattr(imports().pandas.isna()(column), k_to_numpy())());
    const bool *m = missing.data();
    std::vector<Index> fill(static_cast<size_t>(ent.size()), -1);
    for (Index e = 0; e < ent.size(); ++e) {
        if (!lay.padded[static_cast<size_t>(e)] || ent.count(e) == 0) {
            continue;
        }
        const Index *rows = ent.rows.data() + ent.offsets[e];
        Index pick = rows[0];
        if (m[rows[0]]) {
            for (Index k = 1; k < ent.count(e); ++k) {
                if (!m[rows[k]]) {
                    pick = rows[k];
                    break;
                }
            }
        }
        fill[static_cast<size_t>(e)] = pick;
    }
    std::vector<Index> src = lay.source;
    for (size_t i = 0; i < src.size(); ++i) {
        if (src[i] < 0) {
            src[i] = fill[static_cast<size_t>(lay.entity[i])];
        }
    }
    return src;
}

inline py::array_t<Index> to_array(const std::vector<Index> &v) {
    return py::array_t<Index>(static_cast<py::ssize_t>(v.size()), v.data());
}

inline bool numpy_dtype(py::handle dtype) {
    return is_instance(dtype, imports().numpy.dtype());
}

/// column.take(positions) with -1 as missing, as a pandas array of the column's dtype made able
/// to hold missing values.
inline py::object take(py::handle series, const std::vector<Index> &positions) {
    py::object dtype = getattr(series, k_dtype());
    py::module_ pd = py::reinterpret_borrow<py::module_>(imports().pandas.module());
    if (numpy_dtype(dtype)) {
        return pd.attr("api").attr("extensions").attr("take")(
            getattr(series, k_to_numpy())(), to_array(positions), "allow_fill"_a = true);
    }
    return getattr(getattr(series, k_array()), k_take())(to_array(positions),
                                                         "allow_fill"_a = true);
}

/// The class of a padded entity's values that decides pandas' conversion of them: the same class
/// always converts to the same type, so the rows of one class convert together.
enum Kind : int { k_plain = 0, k_text, k_truth, k_integer, k_floating, k_number, k_empty, k_other, k_whole };

inline int object_kind(PyObject *const *v, const bool *missing, Index from, Index to) {
    bool any = false, s = true, b = true, i = true, f = true, num = true;
    for (Index k = from; k < to; ++k) {
        if (missing[k]) {
            continue;
        }
        any = true;
        PyObject *o = v[k];
        const bool is_bool = PyBool_Check(o) || std::string_view(Py_TYPE(o)->tp_name) == "numpy.bool";
        s = s && PyUnicode_Check(o);
        b = b && is_bool;
        i = i && !is_bool && (PyLong_Check(o) || std::string_view(Py_TYPE(o)->tp_name).rfind("numpy.int", 0) == 0);
        const bool is_float = PyFloat_Check(o) || std::string_view(Py_TYPE(o)->tp_name).rfind("numpy.float", 0) == 0;
        const bool is_int = !is_bool && (PyLong_Check(o) || std::string_view(Py_TYPE(o)->tp_name).rfind("numpy.int", 0) == 0);
        f = f && is_float;
        num = num && (is_float || is_int);
    }
    if (!any) return k_empty;
    if (s) return k_text;
    if (b) return k_truth;
    if (i) return k_integer;
    if (f) return k_floating;
    if (num) return k_number;
    return k_other;
}

/// The padded rows of a column as pandas joins an entity's rows with its all-missing float
/// padding rows: the same values and type, for all padded entities at once.
inline py::object padded_part(py::handle series, const std::vector<Index> &src) {
    py::module_ pd = py::reinterpret_borrow<py::module_>(imports().pandas.module());
    py::object dtype = getattr(series, k_dtype());
    if (numpy_dtype(dtype) && text(getattr(dtype, k_kind())) == "b") {
        // Joined with float padding, pandas would turn the truth values into 0.0 and 1.0;
        // the nullable boolean keeps them and marks the padding missing.
        py::object flags = getattr(series, k_array()).attr("astype")("boolean");
        return pd.attr("Series")(getattr(flags, k_take())(to_array(src), "allow_fill"_a = true),
                                 "copy"_a = false);
    }
    std::vector<Index> real, order;
    for (size_t q = 0; q < src.size(); ++q) {
        if (src[q] >= 0) real.push_back(src[q]);
    }
    const Index n_real = static_cast<Index>(real.size());
    Index next_real = 0, next_hole = n_real;
    order.resize(src.size());
    for (size_t q = 0; q < src.size(); ++q) order[q] = src[q] >= 0 ? next_real++ : next_hole++;
    py::object out;
    with_context(imports().std.warnings().attr("catch_warnings")(), [&](py::handle) {
        imports().std.warnings().attr("simplefilter")("ignore", py::handle(PyExc_FutureWarning));
        py::dict head;
        head["v"] = pd.attr("Series")(take(series, real), "copy"_a = false);
        py::object holes = pd.attr("DataFrame")(
            imports().numpy.nan(), "columns"_a = py::list(py::make_tuple("v")),
            "index"_a = pd.attr("RangeIndex")(n_real, static_cast<Index>(src.size())));
        py::object joined = imports().pandas.concat()(
            py::make_tuple(pd.attr("DataFrame")(head), holes));
        out = get_item(joined, py::str("v"));
    });
    return getattr(out, k_take())(to_array(order)).attr("reset_index")("drop"_a = true);
}

/// The processed column: taken rows, with the padded entities' rows converted by pandas.
/// `pre` converts a padded part before convert_dtypes (the event durations), or is None.
inline py::object build_column(py::handle series, const std::vector<Index> &positions,
                               const Layout &lay, const Options &opt, py::handle pre) {
    py::module_ pd = py::reinterpret_borrow<py::module_>(imports().pandas.module());
    const size_t n = positions.size();
    std::vector<Index> kept, padded;
    bool holes = false;
    for (size_t r = 0; r < n; ++r) {
        if (lay.padded[static_cast<size_t>(lay.entity[r])]) {
            padded.push_back(static_cast<Index>(r));
            holes = holes || positions[r] < 0;
        } else {
            kept.push_back(static_cast<Index>(r));
        }
    }
    auto source_of = [&](const std::vector<Index> &rows) {
        std::vector<Index> src(rows.size());
        for (size_t q = 0; q < rows.size(); ++q) src[q] = positions[static_cast<size_t>(rows[q])];
        return src;
    };
    if (padded.empty()) {
        return pd.attr("Series")(take(series, positions), "copy"_a = false);
    }
    py::object part = holes ? padded_part(series, source_of(padded))
                            : pd.attr("Series")(take(series, source_of(padded)), "copy"_a = false);
    if (!pre.is_none()) {
        part = pre(part);
    }
    // The class of every padded entity's values decides its conversion; one call per class.
    std::vector<int> kind(padded.size(), k_plain);
    py::object dtype = getattr(part, k_dtype());
    const std::string dkind = numpy_dtype(dtype) ? text(getattr(dtype, k_kind())) : "";
    if (dkind == "O" || (dkind == "f" && opt.convert_integer)) {
        py::array_t<bool, py::array::c_style | py::array::forcecast> miss =
            py::array_t<bool, py::array::c_style | py::array::forcecast>::ensure(
                getattr(imports().pandas.isna()(part), k_to_numpy())());
        const bool *m = miss.data();
        py::array arr = py::array::ensure(getattr(part, k_to_numpy())());
        size_t r = 0;
        while (r < padded.size()) {
            size_t end = r + 1;
            const Index e = lay.entity[static_cast<size_t>(padded[r])];
            while (end < padded.size() && lay.entity[static_cast<size_t>(padded[end])] == e) ++end;
            int k = k_plain;
            if (dkind == "O") {
                k = object_kind(static_cast<PyObject *const *>(arr.data()), m,
                                static_cast<Index>(r), static_cast<Index>(end));
            } else {
                const double *d = static_cast<const double *>(arr.data());
                bool all_whole = true;
                for (size_t q = r; q < end; ++q) {
                    if (!m[q] && !(std::isfinite(d[q]) && d[q] == std::floor(d[q]))) {
                        all_whole = false;
                    }
                }
                k = all_whole ? k_whole : k_plain;
            }
            for (size_t q = r; q < end; ++q) kind[q] = k;
            r = end;
        }
    }
    std::map<int, std::vector<Index>> classes; // positions within part
    for (size_t q = 0; q < padded.size(); ++q) classes[kind[q]].push_back(static_cast<Index>(q));
    // pandas' concatenation of frames depends on the order of their types: the parts go in the
    // order of their first entity, as the entities' own frames would.
    std::vector<std::pair<py::object, std::vector<Index>>> parts;
    if (!kept.empty()) {
        parts.emplace_back(pd.attr("Series")(take(series, source_of(kept)), "copy"_a = false),
                           kept);
    }
    for (auto &[k, rows] : classes) {
        py::object piece = getattr(part, k_take())(to_array(rows));
        std::vector<Index> out_rows;
        for (Index q : rows) out_rows.push_back(padded[static_cast<size_t>(q)]);
        parts.emplace_back(piece.attr("convert_dtypes")("convert_integer"_a = opt.convert_integer,
                                                        "convert_floating"_a = false),
                           out_rows);
    }
    std::sort(parts.begin(), parts.end(),
              [](const auto &a, const auto &b) { return a.second.front() < b.second.front(); });
    py::list pieces;
    std::vector<Index> order;
    for (auto &[piece, rows] : parts) {
        py::dict one;
        one["v"] = piece.attr("reset_index")("drop"_a = true);
        pieces.append(pd.attr("DataFrame")(one));
        order.insert(order.end(), rows.begin(), rows.end());
    }
    py::object joined;
    if (py::len(pieces) == 1) {
        joined = get_item(pieces[0], py::str("v"));
    } else {
        with_context(imports().std.warnings().attr("catch_warnings")(), [&](py::handle) {
            imports().std.warnings().attr("simplefilter")("ignore", py::handle(PyExc_FutureWarning));
            joined = get_item(imports().pandas.concat()(pieces, "ignore_index"_a = true),
                              py::str("v"));
        });
    }
    std::vector<Index> inverse(n);
    for (size_t q = 0; q < n; ++q) inverse[static_cast<size_t>(order[q])] = static_cast<Index>(q);
    return getattr(joined, k_take())(to_array(inverse)).attr("reset_index")("drop"_a = true);
}

/// The (id, "_step") row index of the layout.
inline py::object row_index(const Entities &ent, const Layout &lay, py::handle id_idx) {
    py::module_ pd = py::reinterpret_borrow<py::module_>(imports().pandas.module());
    py::object outer = getattr(ent.uniques, k_take())(to_array(lay.entity));
    return pd.attr("MultiIndex").attr("from_arrays")(
        py::make_tuple(outer, to_array(lay.step)),
        "names"_a = py::make_tuple(id_idx, "_step"));
}

} // namespace qn::seq
