// quillane.util.postcode: the postcode patterns of the countries whose postcodes the postcode
// model can fuzz, and the cut of real postcodes down to the groups it keeps.
#include <quillane/fake.hpp>

#include <string>
#include <unordered_map>
#include <vector>

namespace {
// Reduces a column of postcodes, or of addresses containing them, to the leading groups of each
// country's postcode pattern. A locale or country value is turned into an alpha-2 code, and the
// code into a pattern from the shared table. The frame function works in two passes: the first
// gives each row a pattern and collects row numbers by pattern, the second extracts a whole
// collection at once and writes the joined groups back by row number. Rows that drop out on the
// way keep the text "nan".
QN_NAME(k_extract_method, "extract")
QN_NAME(k_str, "str")
QN_NAME(k_split, "split")
QN_NAME(k_upper, "upper")
QN_NAME(k_strip, "strip")

// Alpha-2 code -> pattern. Each pattern's capturing groups run from the most general part of the
// postcode to the most specific, so that keeping the first k groups keeps a region; each matches
// every postcode that Faker makes for the country's locales, from its first character.
const qn::TextPair k_postcodes[] = {
    {"AT", R"(\b([0-9])([0-9])([0-9]{2})\b)"},
    {"AU", R"(\b([0-9])([0-9])([0-9]{2})\b)"},
    {"BE", R"(\b([0-9])([0-9])([0-9]{2})\b)"},
    {"CA", R"(\b([A-Z])([0-9][A-Z])(\s?[0-9][A-Z][0-9])\b)"},
    {"CH", R"(\b([0-9])([0-9])([0-9]{2})\b)"},
    {"DE", R"(\b([0-9]{2})([0-9])([0-9]{2})\b)"},
    {"DK", R"(\b([0-9])([0-9])([0-9]{2})\b)"},
    {"ES", R"(\b([0-9]{2})([0-9])([0-9]{2})\b)"},
    {"FI", R"(\b([0-9]{2})([0-9])([0-9]{2})\b)"},
    {"FR", R"(\b([0-9]{2})([0-9])([0-9]{2})\b)"},
    {"GB", R"(\b([A-Z]{1,2})([0-9][0-9A-Z]?)(\s?[0-9][A-Z]{2})\b)"},
    {"IT", R"(\b([0-9]{2})([0-9])([0-9]{2})\b)"},
    {"NL", R"(\b([0-9]{2})([0-9]{2})(\s?[A-Z]{2})\b)"},
    {"NO", R"(\b([0-9])([0-9])([0-9]{2})\b)"},
    {"NZ", R"(\b([0-9])([0-9])([0-9]{2})\b)"},
    {"PL", R"(\b([0-9]{2})(-[0-9])([0-9]{2})\b)"},
    {"PT", R"(\b([0-9]{4})(-[0-9])([0-9]{2})\b)"},
    {"SE", R"(\b([0-9]{2})([0-9])(\s?[0-9]{2})\b)"},
    {"US", R"(\b([0-9]{3})([0-9]{2})((?:-[0-9]{4})?)\b)"},
};

// Points at the dict itself, so entries changed in place are seen, while binding postcodes_dict to
// another dict has no effect here.
PyObject *g_postcodes = nullptr; // the module's postcodes_dict, read at call time
PyObject *g_lookup_country_code = nullptr;

py::handle lookup_country_code() {
    return qn::import_attr(&g_lookup_country_code, "quillane.util.locale.locale",
                           "lookup_country_code");
}

// The country part of a locale ("en_GB" -> "GB"): its second field.
py::object country_of_locale(py::handle locale) {
    py::list fields = qn::getattr(locale, k_split())("_");
    if (fields.size() < 2) {
        return py::none();
    }
    return fields[1];
}

// None means that the table has no such code, and the callers turn it into a further attempt or an
// error of their own. Only a failure of the lookup itself, such as an unhashable code, is thrown.
py::object pattern_of_code(py::handle code) {
    PyObject *p = PyDict_GetItemWithError(g_postcodes, code.ptr());
    if (p == nullptr) {
        if (PyErr_Occurred()) {
            throw py::error_already_set();
        }
        return py::none();
    }
    return py::reinterpret_borrow<py::object>(p);
}

// Takes a locale name only: en_GB gives the GB pattern, while en, which has no country field, and
// a country without a table entry both end in the same ValueError.
py::object regex_from_locale(py::handle locale) {
    qn::require_exact(locale, &PyUnicode_Type, "locale");
    py::object code = country_of_locale(locale);
    py::object pattern = code.is_none() ? py::object(py::none()) : pattern_of_code(code);
    if (pattern.is_none()) {
        qn::raise(PyExc_ValueError,
                  "No postcode pattern for locale " + qn::text(py::repr(locale)) + ".");
    }
    return pattern;
}

// The pattern for a country as the data spell it: a locale name, a country name or a code.
py::object regex_from_country(py::handle country) {
    // An underscore suggests a locale name, so that reading is tried first and needs no country
    // lookup. If the second field has no pattern, the whole text still gets its chance as a
    // country name.
    if (PyUnicode_Check(country.ptr()) &&
        PyUnicode_FindChar(country.ptr(), '_', 0, PyUnicode_GET_LENGTH(country.ptr()), 1) >= 0) {
        py::object code = country_of_locale(country);
        if (!code.is_none()) {
            py::object pattern = pattern_of_code(code);
            if (!pattern.is_none()) {
                return pattern;
            }
        }
    }
    py::object code;
    try {
        code = lookup_country_code()(country);
    } catch (py::error_already_set &e) {
        // An unknown country is turned into None so that it ends in the same ValueError as a known
        // country without a pattern.
        if (!e.matches(PyExc_LookupError)) {
            throw;
        }
        code = py::none();
    }
    py::object pattern = code.is_none() ? py::object(py::none()) : pattern_of_code(code);
    if (pattern.is_none()) {
        qn::raise(PyExc_ValueError,
                  "No postcode pattern for country " + qn::text(py::repr(country)) + ".");
    }
    return pattern;
}

// Besides missing values, the texts "<NA>" and "nan" count as missing, since that is how such
// values read once a column has been turned into strings. The text comparison is exact, letter
// case included.
bool is_marker(PyObject *o) {
    return qn::fake::is_missing(o) ||
           (PyUnicode_Check(o) && (PyUnicode_CompareWithASCIIString(o, "<NA>") == 0 ||
                                   PyUnicode_CompareWithASCIIString(o, "nan") == 0));
}

py::object postcode_key_from_df(py::handle df, py::handle postcode_label, py::handle country_label,
                                py::handle locale, py::handle full_address_label,
                                py::handle postcode_level) {
    qn::require_exact(postcode_label, &PyUnicode_Type, "postcode_label");
    qn::require_exact(country_label, &PyUnicode_Type, "country_label", true);
    qn::require_exact(locale, &PyUnicode_Type, "locale", true);
    qn::require_exact(full_address_label, &PyUnicode_Type, "full_address_label", true);
    qn::require_exact(postcode_level, &PyLong_Type, "postcode_level");
    // An int too large for a long comes back as -1 and so fails the range test as well.
    const long level = PyLong_AsLong(postcode_level.ptr());
    if (level < 0 || level > 2) {
        qn::raise(PyExc_ValueError,
                  "postcode_level should be in range 0-2 inclusive. Got " + std::to_string(level));
    }
    py::object columns = qn::getattr(df, k_columns());
    py::object source_label = py::reinterpret_borrow<py::object>(postcode_label);
    // The address column stands in only when df lacks the postcode column and has the address one.
    // Otherwise the postcode label stays, and reading it fails if the column is absent. The result
    // column is named postcode_label in either case.
    if (!qn::contains(columns, postcode_label) && !full_address_label.is_none() &&
        qn::contains(columns, full_address_label)) {
        source_label = py::reinterpret_borrow<py::object>(full_address_label);
    }
    py::array source = qn::fake::object_cells(qn::get_item(df, source_label));
    const py::ssize_t n = source.shape(0);
    PyObject **src = qn::fake::cells_of(source);

    // Declared outside the branch because country_cells points into this array and the row loop
    // still uses it.
    py::array countries;
    PyObject **country_cells = nullptr;
    if (!country_label.is_none()) {
        // A frame without the country column has no known country in any row.
        countries = qn::contains(columns, country_label)
                        ? qn::fake::object_cells(qn::get_item(df, country_label))
                        : qn::fake::object_array(n);
        if (countries.shape(0) != n) {
            qn::raise(PyExc_ValueError, "The postcode and country columns differ in length.");
        }
        country_cells = qn::fake::cells_of(countries);
    } else if (locale.is_none()) {
        // The locale matters only without a country label; with both given, the country column
        // decides each row.
        qn::raise(PyExc_ValueError, "A locale or a country label is needed to read postcodes.");
    }

    // Rows by pattern: one vectorised extraction per pattern.
    py::array kept = qn::fake::object_array(n);
    py::array country_out = qn::fake::object_array(n);
    PyObject **kept_cells = qn::fake::cells_of(kept);
    PyObject **country_out_cells = qn::fake::cells_of(country_out);
    py::str nan_text("nan");
    std::vector<py::object> patterns;
    std::vector<std::vector<py::ssize_t>> rows;
    py::dict pattern_slot;
    py::dict country_pattern; // country value -> pattern, resolved once per value
    for (py::ssize_t i = 0; i < n; ++i) {
        // Written before any test, so each continue below, and a text that later has no match,
        // leaves "nan" in the row.
        qn::fake::put(kept_cells + i, nan_text.ptr());
        py::object pattern;
        if (country_cells != nullptr) {
            PyObject *c = country_cells[i];
            if (is_marker(c)) {
                continue; // country stays None, postcode "nan"
            }
            // Stored before the postcode is tested, so a row without a postcode still reports its
            // country.
            qn::fake::put(country_out_cells + i, c);
            if (is_marker(src[i])) {
                continue;
            }
            PyObject *known = PyDict_GetItemWithError(country_pattern.ptr(), c);
            if (known != nullptr) {
                pattern = py::reinterpret_borrow<py::object>(known);
            } else {
                if (PyErr_Occurred()) {
                    throw py::error_already_set();
                }
                // Reached only for a row with both values present, so a country without a pattern
                // raises ValueError only if one of its rows has a postcode to read.
                pattern = regex_from_country(c);
                country_pattern[py::handle(c)] = pattern;
            }
        } else {
            if (is_marker(src[i])) {
                continue;
            }
            // A locale gives one pattern for all rows: it is resolved at the first usable row and
            // is patterns[0] from then on.
            if (patterns.empty()) {
                pattern = regex_from_locale(locale);
            } else {
                pattern = patterns[0];
            }
        }
        // Rows are collected by pattern text, not by country: AT and BE have the same pattern, so
        // their rows share one slot and one extraction. The slot is the index into both patterns
        // and rows, which must grow together.
        PyObject *slot = PyDict_GetItemWithError(pattern_slot.ptr(), pattern.ptr());
        size_t at = 0;
        if (slot == nullptr) {
            if (PyErr_Occurred()) {
                throw py::error_already_set();
            }
            at = patterns.size();
            pattern_slot[pattern] = py::int_(at);
            patterns.push_back(pattern);
            rows.emplace_back();
        } else {
            at = py::reinterpret_borrow<py::int_>(slot).cast<size_t>();
        }
        rows[at].push_back(i);
    }

    for (size_t p = 0; p < patterns.size(); ++p) {
        const std::vector<py::ssize_t> &group = rows[p];
        py::list texts;
        for (py::ssize_t r : group) {
            py::object text = py::str(py::handle(src[r]));
            // The patterns contain upper-case letters only, so " sw1a 1aa " has to become "SW1A
            // 1AA" to match.
            texts.append(qn::getattr(qn::getattr(text, k_strip())(), k_upper())());
        }
        py::object series = qn::imports().pandas.Series()(texts, "dtype"_a = "object");
        // extract takes the first match in each text. expand keeps the result a frame even for a
        // pattern with one group, so that its columns give the width.
        py::object groups = qn::getattr(qn::getattr(series, k_str()),
                                        k_extract_method())(patterns[p], "expand"_a = true);
        // ravel flattens the frame row by row, so group k of text j is found at j * width + k.
        py::array cells = qn::fake::object_cells(
            qn::getattr(groups, k_to_numpy())("dtype"_a = "object").attr("ravel")());
        const auto width = static_cast<py::ssize_t>(qn::length(qn::getattr(groups, k_columns())));
        PyObject **g = qn::fake::cells_of(cells);
        for (size_t j = 0; j < group.size(); ++j) {
            PyObject **row = g + static_cast<py::ssize_t>(j) * width;
            // The first group is required in each pattern of the table, so a missing one means
            // that the whole pattern did not match.
            if (width == 0 || qn::fake::is_missing(row[0])) {
                continue; // no postcode of the pattern in the text
            }
            std::string portion;
            // For "SW1A 1AA" the GB groups are "SW", "1A" and " 1AA": level 0 gives "SW", level 1
            // "SW1A" and level 2 "SW1A 1AA". A pattern with fewer groups than the level asks for
            // stops at its width.
            for (py::ssize_t k = 0; k <= level && k < width; ++k) {
                if (!qn::fake::is_missing(row[k])) {
                    Py_ssize_t size = 0;
                    const char *part = PyUnicode_AsUTF8AndSize(row[k], &size);
                    if (part == nullptr) {
                        throw py::error_already_set();
                    }
                    portion.append(part, static_cast<size_t>(size));
                }
            }
            PyObject *s = PyUnicode_FromStringAndSize(portion.data(),
                                                      static_cast<Py_ssize_t>(portion.size()));
            if (s == nullptr) {
                throw py::error_already_set();
            }
            // group[j] turns the position within this pattern's collection back into the row
            // number in df.
            qn::fake::put_new(kept_cells + group[j], s);
        }
    }

    // The arrays go in without df's index, so the new frame is numbered from 0 and lines up with
    // df by position only.
    py::dict data;
    data[postcode_label] = kept;
    if (!country_label.is_none()) {
        data[country_label] = country_out;
    }
    return qn::imports().pandas.DataFrame()(data);
}
} // namespace

PYBIND11_MODULE(postcode, m) {
    py::dict table = qn::text_dict(k_postcodes);
    m.attr("postcodes_dict") = table;
    // The extra reference keeps the dict alive even if the module attribute is removed or bound
    // anew.
    g_postcodes = table.inc_ref().ptr();

    qn::def_function(
        m, "get_postcode_regex_from_locale", {"locale"},
        [](py::handle locale) { return regex_from_locale(locale); },
        qn::doc("The postcode pattern of a locale's country, from postcodes_dict.\n\n"
                "Its capturing groups split a postcode from the most general part to the most\n"
                "specific; it matches every postcode that Faker makes for the locale. A locale\n"
                "whose country has no pattern raises ValueError.\n"));
    qn::def_function(
        m, "get_postcode_key_from_df",
        {"df", "postcode_label", "country_label"_p = py::none(), "locale"_p = py::none(),
         "full_address_label"_p = py::none(), "postcode_level"_p = 0},
        [](py::handle df, py::handle postcode_label, py::handle country_label, py::handle locale,
           py::handle full_address_label, py::handle postcode_level) {
            return postcode_key_from_df(df, postcode_label, country_label, locale,
                                        full_address_label, postcode_level);
        },
        qn::doc(
            "The part of each row's postcode that a postcode level keeps.\n\n"
            "Returns a new frame, one row per row of df in order (index 0..n-1), whose column\n"
            "postcode_label holds the text of the first postcode_level + 1 groups of the\n"
            "row's postcode pattern, or \"nan\" when the row has no postcode (missing,\n"
            "\"<NA>\", or no postcode of the pattern in it). The pattern is the locale's, or\n"
            "with a country label that of the row's country (a locale name, a country name\n"
            "or a code); the column country_label then holds the row's country, or None for\n"
            "a missing, \"<NA>\" or absent country. The postcode is read from postcode_label, or\n"
            "from full_address_label when df has no postcode column.\n"));
}
