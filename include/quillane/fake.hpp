// quillane/fake.hpp: what the models of generated personal data share: batched draws from the
// interpreter's `random` module, Faker methods called in a tight loop, missing-value tests and
// object columns filled cell by cell.
#pragma once

#include "quillane.hpp"

#include <pybind11/numpy.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <unordered_map>
#include <vector>

namespace qn::fake {

/// Uniform integers drawn from `random.getrandbits` in large blocks: the same generator (so
/// `random.seed` makes them reproducible) without one interpreter call per draw. Each draw takes
/// the fewest bits that cover its range and rejects the values past it, so every value of the
/// range is equally likely.
class RandomBits {
  public:
    /// `expected_bits`: about how many bits the caller will take, to size the first block.
    explicit RandomBits(std::size_t expected_bits = 0) : hint_(expected_bits) {}

    /// A uniform integer in [0, range); range 0 or 1 draws nothing.
    std::uint64_t below(std::uint64_t range) {
        if (range <= 1) {
            return 0;
        }
        if (range > (std::uint64_t{1} << 56)) {
            raise(PyExc_OverflowError, "The range of a random draw is too large.");
        }
        unsigned width = 0;
        while ((std::uint64_t{1} << width) < range) {
            ++width;
        }
        for (;;) {
            const std::uint64_t v = take(width);
            if (v < range) {
                return v;
            }
        }
    }

    /// A uniform integer in [low, high], both included; the caller checks low <= high.
    std::int64_t between(std::int64_t low, std::int64_t high) {
        return low + static_cast<std::int64_t>(below(static_cast<std::uint64_t>(high - low) + 1));
    }

  private:
    // Widths stay below 57 bits, so the accumulator never overflows.
    std::uint64_t take(unsigned width) {
        while (acc_bits_ < width) {
            if (pos_ == buf_.size()) {
                refill();
            }
            acc_ |= static_cast<std::uint64_t>(buf_[pos_++]) << acc_bits_;
            acc_bits_ += 8;
        }
        const std::uint64_t v = acc_ & ((std::uint64_t{1} << width) - 1);
        acc_ >>= width;
        acc_bits_ -= width;
        return v;
    }

    void refill() {
        // Rejection costs at most as many draws again, hence the margin.
        std::size_t bits = hint_ + hint_ / 2 + 512;
        hint_ = bits; // a later refill means the estimate was short: grow
        bits = (bits + 7) / 8 * 8;
        py::object value = imports().std.getrandbits()(py::int_(bits));
        py::bytes raw = value.attr("to_bytes")(py::int_(bits / 8), py::str("little"));
        char *data = nullptr;
        Py_ssize_t size = 0;
        if (PyBytes_AsStringAndSize(raw.ptr(), &data, &size) < 0) {
            throw py::error_already_set();
        }
        buf_.assign(reinterpret_cast<std::uint8_t *>(data),
                    reinterpret_cast<std::uint8_t *>(data) + size);
        pos_ = 0;
    }

    std::size_t hint_;
    std::vector<std::uint8_t> buf_;
    std::size_t pos_ = 0;
    std::uint64_t acc_ = 0;
    unsigned acc_bits_ = 0;
};

/// Whether a cell holds a missing value: None, a floating NaN, pandas' NA or NaT.
inline bool is_missing(PyObject *o) {
    if (o == Py_None) {
        return true;
    }
    if (PyFloat_Check(o)) {
        return std::isnan(PyFloat_AS_DOUBLE(o));
    }
    return o == imports().pandas.NA().ptr() || o == imports().pandas.NaT().ptr();
}

/// A new contiguous one-dimensional object array of the values (a Series, an array or a list):
/// always a copy, so that writing into it never reaches the caller's data.
inline py::array object_cells(py::handle values) {
    py::object arr;
    if (PyObject_IsInstance(values.ptr(), imports().pandas.Series().ptr()) == 1) {
        arr = values.attr("to_numpy")(py::arg("dtype") = "object", py::arg("copy") = true);
    } else {
        arr = imports().numpy.module().attr("array")(values, py::arg("dtype") = "object");
    }
    py::array out =
        imports().numpy.module().attr("ascontiguousarray")(arr, py::arg("dtype") = "object");
    if (out.ndim() != 1) {
        raise(PyExc_ValueError, "Expected one column of values.");
    }
    return out;
}

/// A new object array of n cells, each None.
inline py::array object_array(py::ssize_t n) {
    return imports().numpy.module().attr("empty")(n, py::arg("dtype") = "object");
}

inline PyObject **cells_of(py::array &a) { return static_cast<PyObject **>(a.mutable_data()); }

/// Stores a new reference to `value` in a cell, releasing what was there.
inline void put(PyObject **cell, PyObject *value) {
    Py_INCREF(value);
    PyObject *old = *cell;
    *cell = value;
    Py_XDECREF(old);
}

/// Stores a reference the caller hands over in a cell, releasing what was there.
inline void put_new(PyObject **cell, PyObject *value) {
    PyObject *old = *cell;
    *cell = value;
    Py_XDECREF(old);
}

/// The method `name` of a Faker generator, bound once when it serves a single locale; None for a
/// multi-locale generator (or another object), whose every attribute read may pick a locale.
inline py::object bind_once(py::handle provider, py::handle name) {
    if (PyObject_IsInstance(provider.ptr(), imports().lib.Faker().ptr()) == 1) {
        py::object factories = provider.attr("factories");
        if (length(factories) == 1) {
            return provider.attr(name);
        }
    }
    return py::none();
}

/// Calls provider.<name>() once for each row of `rows`, in that order, and stores the results
/// in out[row].
inline void call_for_rows(py::handle provider, py::handle name,
                          const std::vector<py::ssize_t> &rows, PyObject **out) {
    if (rows.empty()) {
        return;
    }
    py::object bound = bind_once(provider, name);
    for (py::ssize_t r : rows) {
        PyObject *value = nullptr;
        if (!bound.is_none()) {
            value = PyObject_CallNoArgs(bound.ptr());
        } else {
            PyObject *method = PyObject_GetAttr(provider.ptr(), name.ptr());
            if (method == nullptr) {
                throw py::error_already_set();
            }
            value = PyObject_CallNoArgs(method);
            Py_DECREF(method);
        }
        if (value == nullptr) {
            throw py::error_already_set();
        }
        put_new(out + r, value);
    }
}

using ::qn::set_column;

/// holder.<name>, or None while the meta behind it was never extracted.
inline py::object extracted_or_none(py::handle holder, const char *name) {
    try {
        return holder.attr(name);
    } catch (py::error_already_set &e) {
        if (!e.matches(imports().kit.MetaNotExtractedError())) {
            throw;
        }
        return py::none();
    }
}

/// A new list of the meta's categories; ModelNotFittedError, without a message, while it has
/// none.
inline py::list categories_or_not_fitted(py::handle meta) {
    py::object categories = extracted_or_none(meta, "categories");
    if (categories.is_none()) {
        PyErr_SetNone(imports().kit.ModelNotFittedError().ptr());
        throw py::error_already_set();
    }
    return new_list(categories);
}

/// Rows grouped by the provider that serves them, in order of first use, so that each
/// provider's method runs in one tight loop.
struct ProviderGroups {
    std::vector<py::object> providers;
    std::vector<std::vector<py::ssize_t>> rows;
    std::unordered_map<PyObject *, size_t> slot;

    void add(const py::object &provider, py::ssize_t row) {
        auto it = slot.find(provider.ptr());
        if (it == slot.end()) {
            it = slot.emplace(provider.ptr(), providers.size()).first;
            providers.push_back(provider);
            rows.emplace_back();
        }
        rows[it->second].push_back(row);
    }
};

/// The Faker generator of one locale, built on its first use and kept for the process: building
/// one costs far more than a draw.
inline py::object provider_of_locale(py::handle locale) {
    static PyObject *made = nullptr; // locale -> Faker, leaked
    if (made == nullptr) {
        made = PyDict_New();
        if (made == nullptr) {
            throw py::error_already_set();
        }
    }
    PyObject *p = PyDict_GetItemWithError(made, locale.ptr());
    if (p != nullptr) {
        return py::reinterpret_borrow<py::object>(p);
    }
    if (PyErr_Occurred()) {
        throw py::error_already_set();
    }
    py::object provider = imports().lib.Faker()(locale);
    if (PyDict_SetItem(made, locale.ptr(), provider.ptr()) < 0) {
        throw py::error_already_set();
    }
    return provider;
}

/// The person-kind provider map over the countries a restored country model learnt (its
/// categories, missing ones left out), or None when it learnt none: a model read back from its
/// dictionary form samples by country without a refit.
inline py::object provider_map_of(py::handle country_model) {
    py::object categories;
    try {
        categories = country_model.attr("categories");
    } catch (py::error_already_set &e) {
        if (!e.matches(imports().kit.MetaNotExtractedError()) &&
            !e.matches(imports().kit.ModelNotFittedError())) {
            throw;
        }
        return py::none();
    }
    py::list present;
    for (py::handle c : py::iter(categories)) {
        if (!is_missing(c.ptr())) {
            present.append(c);
        }
    }
    if (present.empty()) {
        return py::none();
    }
    return imports().kit.get_country_to_provder_map()(present,
                                                      imports().kit.Provider().attr("PERSON"));
}

/// The base model's dictionary form of an annotation model with its configuration record as a
/// dict under "config"; the caller adds its hidden models (`store_model`).
inline py::dict dict_with_config(Defining cls, py::handle self) {
    py::dict d = getattr(super(cls, self), names::k_to_dict())();
    d["config"] = imports().std.asdict()(getattr(self, names::k_config()));
    return d;
}

/// d[key] = the dictionary form of a hidden model, when the model is there.
inline void store_model(py::dict &d, const char *key, py::handle model) {
    if (!model.is_none()) {
        d[key] = getattr(model, names::k_to_dict())();
    }
}

/// Sets on `model` the hidden country model rebuilt from its dictionary form `stored`, and
/// under `map_attr` the provider map of the countries it learnt (left alone when it learnt
/// none): the rebuild that the person and address models share when read back.
inline void restore_hidden_country(py::handle model, py::handle stored, const Name &map_attr) {
    static const Name hidden("hidden_model_country"), from_dict("from_dict");
    py::object country = getattr(imports().kit.CountryModel(), from_dict)(stored);
    setattr(model, hidden, country);
    py::object map = provider_map_of(country);
    if (!map.is_none()) {
        setattr(model, map_attr, map);
    }
}

/// The instance state to pickle: a copy of the instance dictionary without `generators`, the
/// attributes that hold live Faker generators or caches of them. The kit's loader admits no
/// generator, and each one is rebuilt from the model's own state when the state is set back.
inline py::dict state_without_generators(py::handle self,
                                         std::initializer_list<const char *> generators) {
    py::dict state = steal(PyDict_Copy(getattr(self, names::k_dunder_dict()).ptr()));
    for (const char *name : generators) {
        if (PyDict_DelItemString(state.ptr(), name) < 0) {
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) {
                throw py::error_already_set();
            }
            PyErr_Clear();
        }
    }
    return state;
}

/// Sets a pickled state back into the instance dictionary, as pickle does without a
/// `__setstate__`.
inline void restore_state(py::handle self, py::handle state) {
    require_exact(state, &PyDict_Type, "state");
    getattr(self, names::k_dunder_dict()).attr("update")(state);
}

/// The `country_to_provider_map` of a country model whose state was set back (None while it
/// has none): the map its owner shares.
inline py::object restored_country_map(py::handle country_model) {
    if (country_model.is_none()) {
        return py::none();
    }
    py::object state = getattr(country_model, names::k_dunder_dict());
    return state.attr("get")(py::str("country_to_provider_map"));
}

/// A Series of the cells with a fresh index 0..n-1, typed by pandas' inference unless `dtype`.
inline py::object series_of(py::array cells, py::handle dtype = py::handle()) {
    if (dtype) {
        return imports().pandas.Series()(cells, py::arg("dtype") = dtype);
    }
    return imports().pandas.Series()(cells, py::arg("dtype") = "object");
}

} // namespace qn::fake
