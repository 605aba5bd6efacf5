// quillane/related.hpp: what the related-table synthesizers share: the code meta that stands for
// a foreign-key column, the type overrides of one table, the whitened clustering of latent means,
// the choice of a generated parent key for every generated code, and the building, training and
// sampling of the inner single-table synthesizers, and new parent keys in the form of real ones.
#pragma once

#include "quillane.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace qn::related {

using Floats = py::array_t<double, py::array::c_style | py::array::forcecast>;
using Codes = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;

/// The Integer meta of cluster codes 0..k-1 under a foreign-key column's name.
inline py::object code_meta(py::handle name, py::ssize_t k) {
    py::handle Integer = qn::imports().kit.Integer();
    py::handle numpy = qn::imports().numpy.module();
    py::object int64 = numpy.attr("int64");
    py::object unit = Integer("name"_a = py::str("diff_") + py::str(name),
                              "categories"_a = numpy.attr("array")(py::make_tuple(0, 1),
                                                                    "dtype"_a = int64));
    return Integer("name"_a = name, "categories"_a = numpy.attr("arange")(k, "dtype"_a = int64),
                   "unit_meta"_a = unit, "nan_freq"_a = 0.0);
}

/// The overrides whose `name` is a column of meta, in their given order.
inline py::list overrides_for(py::handle overrides, py::handle meta) {
    py::list out;
    for (py::handle o : py::iter(overrides)) {
        if (qn::contains(meta, qn::getattr(o, k_name()))) {
            out.append(o);
        }
    }
    return out;
}

/// Latent features as a C-contiguous 2-D float64 array.
inline Floats features_2d(py::handle features) {
    Floats x = Floats::ensure(features);
    if (!x) {
        throw py::error_already_set();
    }
    if (x.ndim() != 2) {
        qn::raise(PyExc_ValueError, "The latent features must be a 2-D array, got " +
                                        std::to_string(x.ndim()) + " dimensions.");
    }
    return x;
}

/// The population standard deviation of every column; a constant column scales by 1.0.
inline Floats whiten_scales(const Floats &x) {
    const py::ssize_t n = x.shape(0), d = x.shape(1);
    Floats scales(d);
    const double *src = x.data();
    double *out = scales.mutable_data();
    {
        py::gil_scoped_release nogil;
        std::vector<double> mean(static_cast<size_t>(d), 0.0);
        for (py::ssize_t i = 0; i < n; ++i) {
            for (py::ssize_t j = 0; j < d; ++j) {
                mean[j] += src[i * d + j];
            }
        }
        for (py::ssize_t j = 0; j < d; ++j) {
            mean[j] /= static_cast<double>(n);
            out[j] = 0.0;
        }
        for (py::ssize_t i = 0; i < n; ++i) {
            for (py::ssize_t j = 0; j < d; ++j) {
                const double e = src[i * d + j] - mean[j];
                out[j] += e * e;
            }
        }
        for (py::ssize_t j = 0; j < d; ++j) {
            out[j] = std::sqrt(out[j] / static_cast<double>(n));
            if (out[j] == 0.0) {
                out[j] = 1.0;
            }
        }
    }
    return scales;
}

/// x divided column by column by scales.
inline Floats whitened(const Floats &x, py::handle scales_obj) {
    Floats scales = Floats::ensure(scales_obj);
    if (!scales) {
        throw py::error_already_set();
    }
    const py::ssize_t n = x.shape(0), d = x.shape(1);
    if (scales.ndim() != 1 || scales.shape(0) != d) {
        qn::raise(PyExc_ValueError, "The latent features have " + std::to_string(d) +
                                        " dimensions, the learnt scales " +
                                        std::to_string(scales.size()) + ".");
    }
    Floats out({n, d});
    const double *src = x.data(), *s = scales.data();
    double *dst = out.mutable_data();
    {
        py::gil_scoped_release nogil;
        for (py::ssize_t i = 0; i < n; ++i) {
            for (py::ssize_t j = 0; j < d; ++j) {
                dst[i * d + j] = src[i * d + j] / s[j];
            }
        }
    }
    return out;
}

/// The codebook of at most k centres that k-means finds; the distortion is dropped.
inline py::object codebook(const Floats &w, py::ssize_t k) {
    return qn::get_item(qn::imports().lib.kmeans()(w, k), py::int_(0));
}

/// The code (index of the nearest centre) of every row.
inline py::object nearest_codes(const Floats &w, py::handle book) {
    return qn::get_item(qn::imports().lib.vq()(w, book), py::int_(0));
}

/// Code -> the labels of its rows, in row order; a code no row has gets no entry.
inline py::dict catmap_of(py::handle codes, py::handle labels) {
    Codes c = Codes::ensure(codes);
    if (!c) {
        throw py::error_already_set();
    }
    py::list keys = qn::new_list(labels);
    py::dict catmap;
    const py::ssize_t n = std::min<py::ssize_t>(c.size(), static_cast<py::ssize_t>(keys.size()));
    const std::int64_t *src = c.data();
    for (py::ssize_t i = 0; i < n; ++i) {
        py::int_ code(src[i]);
        PyObject *entry = PyDict_GetItemWithError(catmap.ptr(), code.ptr());
        if (entry == nullptr) {
            if (PyErr_Occurred()) {
                throw py::error_already_set();
            }
            py::list one;
            one.append(keys[static_cast<size_t>(i)]);
            catmap[code] = one;
        } else if (PyList_Append(entry, keys[static_cast<size_t>(i)].ptr()) < 0) {
            throw py::error_already_set();
        }
    }
    return catmap;
}

/// One generated parent key per value: a value that is a code of catmap gets one of that code's
/// keys, drawn uniformly; any other value gets a code drawn uniformly among catmap's first when
/// `redraw`, else None. All draws come from NumPy's global generator in one call.
inline py::list pick_keys(py::handle values, py::handle catmap_obj, bool redraw) {
    if (!PyDict_Check(catmap_obj.ptr())) {
        qn::raise(PyExc_TypeError, "The category map must be a dict, got " +
                                       qn::type_name(catmap_obj) + ".");
    }
    py::dict catmap = py::reinterpret_borrow<py::dict>(catmap_obj);
    py::list items = qn::new_list(values);
    const py::ssize_t n = static_cast<py::ssize_t>(items.size());
    py::list out(n);
    if (n == 0) {
        return out;
    }
    py::list codes = qn::new_list(catmap);
    if (redraw && codes.empty()) {
        qn::raise(PyExc_ValueError, "No generated parent row holds a cluster code.");
    }
    Floats u = Floats::ensure(qn::imports().numpy.random_sample()(py::make_tuple(n, 2)));
    if (!u || u.size() != 2 * n) {
        throw py::error_already_set();
    }
    const double *r = u.data();
    auto index = [](double x, size_t size) {
        return std::min(static_cast<size_t>(x * static_cast<double>(size)), size - 1);
    };
    for (py::ssize_t i = 0; i < n; ++i) {
        PyObject *keys = PyDict_GetItemWithError(catmap.ptr(), items[static_cast<size_t>(i)].ptr());
        if (keys == nullptr && PyErr_Occurred()) {
            throw py::error_already_set();
        }
        if (keys == nullptr && redraw) {
            keys = PyDict_GetItemWithError(catmap.ptr(),
                                           codes[index(r[2 * i], codes.size())].ptr());
            if (keys == nullptr) {
                throw py::error_already_set(); // the map changed under us
            }
        }
        if (keys == nullptr) {
            out[static_cast<size_t>(i)] = py::none();
            continue;
        }
        if (!PyList_Check(keys) || PyList_GET_SIZE(keys) == 0) {
            qn::raise(PyExc_ValueError, "The category map must hold a non-empty list of keys "
                                        "for every code.");
        }
        const size_t size = static_cast<size_t>(PyList_GET_SIZE(keys));
        out[static_cast<size_t>(i)] = py::reinterpret_borrow<py::object>(
            PyList_GET_ITEM(keys, static_cast<Py_ssize_t>(index(r[2 * i + 1], size))));
    }
    return out;
}

/// Key value -> the code of its row, pairing labels and codes in row order (pairs stop at the
/// shorter); a key that occurs twice keeps the code of its last row.
inline py::dict key_codes(py::handle labels, py::handle codes) {
    Codes c = Codes::ensure(codes);
    if (!c) {
        throw py::error_already_set();
    }
    py::list keys = qn::new_list(labels);
    py::dict map;
    const py::ssize_t n = std::min<py::ssize_t>(c.size(), static_cast<py::ssize_t>(keys.size()));
    const std::int64_t *code = c.data();
    for (py::ssize_t i = 0; i < n; ++i) {
        map[keys[static_cast<size_t>(i)]] = py::int_(code[i]);
    }
    return map;
}

/// The latent means of a frame: the first `latent_size` columns of the synthesizer's latent
/// frame, as a float array of one row per frame row.
inline Floats latent_means(py::handle synthesizer, py::handle df) {
    static const qn::Name k_encode("_encode"), k_engine("_engine"), k_latent_size("latent_size"),
        k_iloc("iloc");
    py::object latent = qn::getattr(synthesizer, k_encode)(df);
    // The engine's own size: the shared config may leave it to each table (None).
    py::object size = qn::getattr(qn::getattr(synthesizer, k_engine), k_latent_size);
    if (!PyLong_Check(size.ptr())) {
        qn::raise(PyExc_ValueError, "The synthesizer's engine must hold an int latent_size, not " +
                                        qn::text(py::repr(size)) + ".");
    }
    py::object all = qn::steal(PySlice_New(nullptr, nullptr, nullptr));
    py::object first = qn::steal(PySlice_New(nullptr, size.ptr(), nullptr));
    py::object means = qn::get_item(qn::getattr(latent, k_iloc), py::make_tuple(all, first));
    Floats x = Floats::ensure(qn::getattr(means, k_to_numpy())("dtype"_a = "float64"));
    if (!x) {
        throw py::error_already_set();
    }
    return x;
}

/// The two items of a pair argument, refused as the interpreter refuses unpacking.
inline std::pair<py::object, py::object> unpack_pair(py::handle pair) {
    const py::ssize_t n = qn::length(pair);
    if (n > 2) {
        qn::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    }
    if (n < 2) {
        qn::raise(PyExc_ValueError,
                  "not enough values to unpack (expected 2, got " + std::to_string(n) + ")");
    }
    return {qn::get_item(pair, py::int_(0)), qn::get_item(pair, py::int_(1))};
}

/// The shared refusal of export for synthesizers that hold several tables.
[[noreturn]] inline void refuse_export() {
    qn::raise(PyExc_NotImplementedError, "Related-table synthesizers cannot be exported.");
}

// ------------------------------------------------------------------ new text keys

/// The form of a table's text keys: a prefix they share, then one alphabet per position (a
/// one-letter alphabet is a literal character).
struct KeyForm {
    std::u32string prefix;
    std::vector<std::u32string> alphabets;
};

namespace detail {
enum : unsigned { k_digit = 1, k_lower = 2, k_upper = 4 };

inline unsigned char_class(char32_t c) {
    if (c >= U'0' && c <= U'9') {
        return k_digit;
    }
    if (c >= U'a' && c <= U'z') {
        return k_lower;
    }
    return c >= U'A' && c <= U'Z' ? k_upper : 0;
}

inline std::u32string span(char32_t first, char32_t last) {
    std::u32string out;
    for (char32_t c = first; c <= last; ++c) {
        out.push_back(c);
    }
    return out;
}

// Room for distinct keys, saturating far above any row count.
inline double capacity(const KeyForm &form) {
    double c = 1.0;
    for (const std::u32string &a : form.alphabets) {
        c = std::min(c * static_cast<double>(a.size()), 1e18);
    }
    return c;
}

inline bool fits(const KeyForm &form, const std::u32string &key) {
    if (key.size() != form.prefix.size() + form.alphabets.size() ||
        key.compare(0, form.prefix.size(), form.prefix) != 0) {
        return false;
    }
    for (size_t j = 0; j < form.alphabets.size(); ++j) {
        if (form.alphabets[j].find(key[form.prefix.size() + j]) == std::u32string::npos) {
            return false;
        }
    }
    return true;
}
} // namespace detail

/// The form of the real keys: their longest common prefix, cut back so that a run of letters or
/// digits that goes on varying after it stays free (keys "P0000".."P0039" keep only "P"), then
/// for the most common remaining length (the longest of equals) the characters every position
/// holds, widened to whole classes (digits; lower or upper letters, a to f only when the keys
/// look hexadecimal). A position that always holds one same sign stays that sign; a leading
/// digit position that never holds 0 never gets one.
inline KeyForm key_form(const std::vector<std::u32string> &real) {
    using namespace detail;
    KeyForm form;
    if (real.empty()) {
        return form;
    }
    std::u32string lcp = real[0];
    for (const std::u32string &k : real) {
        size_t i = 0;
        while (i < lcp.size() && i < k.size() && lcp[i] == k[i]) {
            ++i;
        }
        lcp.resize(i);
    }
    if (!lcp.empty()) {
        const unsigned c = char_class(lcp.back());
        bool free_run = false;
        for (const std::u32string &k : real) {
            free_run = free_run || k.size() == lcp.size() || char_class(k[lcp.size()]) == c;
        }
        if (c != 0 && free_run) {
            while (!lcp.empty() && char_class(lcp.back()) == c) {
                lcp.pop_back();
            }
        }
    }
    form.prefix = lcp;
    std::vector<size_t> by_length;
    bool digits = false, lower_hex = true, upper_hex = true;
    for (const std::u32string &k : real) {
        const size_t len = k.size() - lcp.size();
        if (by_length.size() <= len) {
            by_length.resize(len + 1, 0);
        }
        ++by_length[len];
        for (size_t i = lcp.size(); i < k.size(); ++i) {
            digits = digits || char_class(k[i]) == k_digit;
            lower_hex = lower_hex && !(char_class(k[i]) == k_lower && k[i] > U'f');
            upper_hex = upper_hex && !(char_class(k[i]) == k_upper && k[i] > U'F');
        }
    }
    size_t length = 0;
    for (size_t len = 0; len < by_length.size(); ++len) {
        if (by_length[len] >= by_length[length]) {
            length = len;
        }
    }
    const std::u32string lower = digits && lower_hex ? span(U'a', U'f') : span(U'a', U'z');
    const std::u32string upper = digits && upper_hex ? span(U'A', U'F') : span(U'A', U'Z');
    for (size_t j = 0; j < length; ++j) {
        unsigned classes = 0;
        bool zero = false;
        std::u32string signs;
        for (const std::u32string &k : real) {
            if (k.size() - lcp.size() != length) {
                continue;
            }
            const char32_t ch = k[lcp.size() + j];
            classes |= char_class(ch);
            zero = zero || ch == U'0';
            if (char_class(ch) == 0 && signs.find(ch) == std::u32string::npos) {
                signs.push_back(ch);
            }
        }
        std::u32string alphabet;
        if (classes & k_digit) {
            alphabet += j == 0 && !zero && length > 1 && classes == k_digit ? span(U'1', U'9')
                                                                           : span(U'0', U'9');
        }
        alphabet += (classes & k_upper) ? upper : U"";
        alphabet += (classes & k_lower) ? lower : U"";
        std::sort(signs.begin(), signs.end());
        form.alphabets.push_back(alphabet + signs);
    }
    return form;
}

/// n distinct keys of the form, none of them a real key. When the form holds too few keys
/// beside the real ones, it grows by positions like its last varying one (digits when none
/// varies) until it holds enough: the keys are then longer than the real ones, never real.
/// Draws come from NumPy's global generator.
inline std::vector<std::u32string> new_keys(KeyForm form, const std::vector<std::u32string> &real,
                                            size_t n) {
    const std::unordered_set<std::u32string> taken_real(real.begin(), real.end());
    auto room = [&] {
        size_t inside = 0;
        for (const std::u32string &k : taken_real) {
            inside += detail::fits(form, k) ? 1 : 0;
        }
        return detail::capacity(form) - static_cast<double>(inside);
    };
    while (room() < static_cast<double>(n)) {
        std::u32string grow = detail::span(U'0', U'9');
        for (auto a = form.alphabets.rbegin(); a != form.alphabets.rend(); ++a) {
            if (a->size() > 1) {
                grow = *a;
                break;
            }
        }
        form.alphabets.push_back(grow);
    }
    const size_t width = form.alphabets.size();
    std::vector<std::u32string> out;
    out.reserve(n);
    std::unordered_set<std::u32string> made;
    auto key_at = [&](const double *u) {
        std::u32string k = form.prefix;
        for (size_t j = 0; j < width; ++j) {
            const std::u32string &a = form.alphabets[j];
            k.push_back(a[std::min(static_cast<size_t>(u[j] * static_cast<double>(a.size())),
                                   a.size() - 1)]);
        }
        return k;
    };
    if (detail::capacity(form) <= 4.0 * static_cast<double>(n + taken_real.size()) + 64.0) {
        // Few keys fit: list them all and draw n of them without replacement.
        std::vector<std::u32string> all{form.prefix};
        for (const std::u32string &a : form.alphabets) {
            std::vector<std::u32string> longer;
            longer.reserve(all.size() * a.size());
            for (const std::u32string &k : all) {
                for (char32_t c : a) {
                    longer.push_back(k + c);
                }
            }
            all.swap(longer);
        }
        all.erase(std::remove_if(all.begin(), all.end(),
                                 [&](const std::u32string &k) { return taken_real.count(k); }),
                  all.end());
        Floats u = Floats::ensure(qn::imports().numpy.random_sample()(py::int_(n)));
        if (!u || static_cast<size_t>(u.size()) != n) {
            throw py::error_already_set();
        }
        const double *r = u.data();
        for (size_t i = 0; i < n; ++i) {
            const size_t left = all.size() - i;
            const size_t pick =
                i + std::min(static_cast<size_t>(r[i] * static_cast<double>(left)), left - 1);
            std::swap(all[i], all[pick]);
            out.push_back(all[i]);
        }
        return out;
    }
    // Many keys fit: draw at random and keep the new ones; each draw is new with odds above 3/4.
    for (int round = 0; out.size() < n; ++round) {
        if (round > 200) {
            qn::raise(PyExc_RuntimeError, "Could not draw " + std::to_string(n) +
                                              " distinct keys.");
        }
        const size_t want = 2 * (n - out.size()) + 8;
        Floats u = Floats::ensure(qn::imports().numpy.random_sample()(
            py::make_tuple(want, std::max<size_t>(width, 1))));
        if (!u || static_cast<size_t>(u.size()) != want * std::max<size_t>(width, 1)) {
            throw py::error_already_set();
        }
        const double *r = u.data();
        for (size_t i = 0; i < want && out.size() < n; ++i) {
            std::u32string k = key_at(r + i * std::max<size_t>(width, 1));
            if (!taken_real.count(k) && made.insert(k).second) {
                out.push_back(std::move(k));
            }
        }
    }
    return out;
}

/// The text values of `values` (others skipped) as code points.
inline std::vector<std::u32string> texts_of(py::handle values) {
    std::vector<std::u32string> out;
    for (py::handle v : py::iter(values)) {
        if (!PyUnicode_Check(v.ptr())) {
            continue;
        }
        const Py_ssize_t len = PyUnicode_GetLength(v.ptr());
        Py_UCS4 *buf = PyUnicode_AsUCS4Copy(v.ptr());
        if (buf == nullptr) {
            throw py::error_already_set();
        }
        out.emplace_back(reinterpret_cast<const char32_t *>(buf), static_cast<size_t>(len));
        PyMem_Free(buf);
    }
    return out;
}

/// True when the real key values are texts (missing ones aside) and there is at least one.
inline bool text_keys(py::handle values) {
    bool any = false;
    for (py::handle v : py::iter(values)) {
        if (PyUnicode_Check(v.ptr())) {
            any = true;
        } else if (!v.is_none() && !(PyFloat_Check(v.ptr()) &&
                                     std::isnan(PyFloat_AS_DOUBLE(v.ptr())))) {
            return false;
        }
    }
    return any;
}

/// Replaces the key column of a generated parent frame by distinct new keys in the form of the
/// real keys (the categories of the key's meta), so that no synthetic parent carries a real
/// identifier and every child points at one parent. Returns false, the frame untouched, when
/// the real keys are not texts.
inline bool renew_text_keys(py::handle df, py::handle key, py::handle key_meta) {
    static const qn::Name k_categories_name("categories");
    py::object real = py::getattr(key_meta, k_categories_name, py::none());
    if (real.is_none() || !text_keys(real)) {
        return false;
    }
    const std::vector<std::u32string> known = texts_of(real);
    const size_t n = static_cast<size_t>(qn::length(df));
    const std::vector<std::u32string> keys = new_keys(key_form(known), known, n);
    py::list values(n);
    for (size_t i = 0; i < n; ++i) {
        values[i] = qn::steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, keys[i].data(),
                                                         static_cast<Py_ssize_t>(keys[i].size())));
    }
    py::object dtype = qn::getattr(qn::get_item(df, key), k_dtype());
    const bool strings = qn::is_instance(dtype, qn::imports().pandas.StringDtype());
    qn::set_column(df, key,
                   qn::imports().pandas.Series()(values, "index"_a = qn::getattr(df, k_index()),
                                                 "dtype"_a = strings ? dtype : py::object(
                                                     py::str("object"))));
    return true;
}

// ------------------------------------------------------------------ inner synthesizers

/// The single-table synthesizer of one table: the default one when neither overrides nor a
/// record are given, else one with the overrides that name its columns and the shared record.
inline py::object inner_synthesizer(py::handle meta, py::handle type_overrides = py::none(),
                                    py::handle config = py::none()) {
    py::handle Plexar = qn::imports().kit.PlexarSynthesizer();
    if (type_overrides.is_none() && config.is_none()) {
        return Plexar(meta);
    }
    return Plexar(meta, "type_overrides"_a = overrides_for(type_overrides, meta),
                  "config"_a = config);
}

/// Train an inner synthesizer with the training arguments of the synthesizer that holds it.
inline void learn_inner(py::handle synthesizer, py::handle frame, py::handle num_iterations,
                        py::handle callbacks, py::handle verbose) {
    static const qn::Name k_learn("learn");
    qn::getattr(synthesizer, k_learn)(frame, "num_iterations"_a = num_iterations,
                                      "callbacks"_a = callbacks, "verbose"_a = verbose);
}

/// num_rows generated rows of an inner synthesizer.
inline py::object synthesize_inner(py::handle synthesizer, py::handle num_rows,
                                   py::handle produce_nans) {
    static const qn::Name k_synthesize("synthesize");
    return qn::getattr(synthesizer, k_synthesize)(num_rows, "produce_nans"_a = produce_nans);
}

/// The body of a two-table `learn`: self, the pair of frames and the checked training arguments.
using PairLearn = void (*)(py::handle self, py::handle df_train, py::object num_iterations,
                           py::object callbacks, py::object verbose);

/// `learn(df_train, num_iterations=None, callbacks=None, verbose=1)` of a synthesizer of two
/// tables: the pair, the step count and the verbosity are checked by exact type first.
inline qn::ClassBuilder &def_pair_learn(qn::ClassBuilder &builder, PairLearn body,
                                        const char *doc) {
    return builder.def(
        "learn",
        {"self", "df_train: Tuple[pd.DataFrame, pd.DataFrame]",
         "num_iterations: Optional[int]"_p = py::none(),
         "callbacks: Optional[List[tf.keras.callbacks.Callback]]"_p = py::none(),
         "verbose: int"_p = 1, "-> None"},
        [body](py::handle self, qn::Exact<py::tuple> df_train,
               std::optional<qn::Exact<py::int_>> num_iterations, py::object callbacks,
               qn::Exact<py::int_> verbose) {
            body(self, df_train,
                 num_iterations ? py::object(*num_iterations) : py::object(py::none()), callbacks,
                 verbose);
        },
        qn::doc(doc));
}

/// `export_model`, refused: the tables' synthesizers are stored one by one, not together.
inline qn::ClassBuilder &def_no_export(qn::ClassBuilder &builder) {
    return builder.def("export_model",
                       {"self", "fp", "title"_p = py::none(), "description"_p = py::none(),
                        "author"_p = py::none()},
                       [](py::handle, py::handle, py::handle, py::handle, py::handle) {
                           refuse_export();
                       },
                       qn::doc("Not available for related-table synthesizers."));
}

} // namespace qn::related
