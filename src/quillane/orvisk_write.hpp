// The writing of the generated rows by `synthesize` in the forms the input gave: decimals and
// notation, truth spellings, decimal commas, dotted dates and the leading zeros of dates. Part
// of the quillane.orvisk module.
#pragma once

#include <quillane/date_padding.hpp>
#include <quillane/decimals.hpp>
#include <quillane/dotted_dates.hpp>
#include <quillane/number_form.hpp>
#include <quillane/numeric_text.hpp>
#include <quillane/quillane.hpp>

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace {

// generated numbers), or -1 when it has no value or needs more than can be rounded to.
int decimals_of(py::handle column) {
    using Doubles = py::array_t<double, py::array::c_style | py::array::forcecast>;
    Doubles x = Doubles::ensure(qn::getattr(column, k_to_numpy())("dtype"_a = "float64"));
    if (!x) {
        throw py::error_already_set();
    }
    const double *src = x.data();
    const auto n = static_cast<size_t>(x.size());
    py::gil_scoped_release nogil;
    return qn::decimals::of_column(qn::decimals::sorted_finite(src, n));
}

// `v` (float64) as texts of at most k decimals with trailing zeros dropped, None where missing.
py::object decimal_texts(py::handle np, py::object v, int k, py::handle index) {
    py::object missing = np.attr("isnan")(v);
    // + 0.0 makes a rounded -0.0 a plain 0
    const std::string format = "%." + std::to_string(k) + "f";
    py::object t = np.attr("char").attr("mod")(format, v + py::float_(0.0));
    t = np.attr("char").attr("rstrip")(np.attr("char").attr("rstrip")(t, "0"), ".");
    py::object cells = qn::getattr(t, k_astype())(py::module_::import("builtins").attr("object"));
    if (PyObject_SetItem(cells.ptr(), missing.ptr(), Py_None) < 0) {
        throw py::error_already_set();
    }
    return qn::imports().pandas.Series()(cells, "index"_a = index);
}

// The rounded values `v` (float64) as texts in the forms the file wrote the column's decimals,
// each number the file held in a form it gave that number, None where missing.
py::object texts_in_forms(py::object v, const qn::decimals::Forms &forms, py::handle index) {
    using Doubles = py::array_t<double, py::array::c_style | py::array::forcecast>;
    Doubles x = Doubles::ensure(v);
    if (!x) {
        throw py::error_already_set();
    }
    const double *src = x.data();
    const auto n = static_cast<std::size_t>(x.size());
    std::vector<std::string> texts(n);
    {
        py::gil_scoped_release nogil; // src, forms and texts only
        const std::vector<int> written = qn::decimals::written_decimals(forms, src, n);
        for (std::size_t i = 0; i < n; ++i) {
            if (!std::isnan(src[i])) {
                texts[i] = qn::decimals::fixed_text(src[i], written[i]);
            }
        }
    }
    py::list cells(static_cast<py::ssize_t>(n));
    for (std::size_t i = 0; i < n; ++i) {
        cells[i] = std::isnan(src[i]) ? py::object(py::none()) : py::object(py::str(texts[i]));
    }
    return qn::imports().pandas.Series()(cells, "index"_a = index, "dtype"_a = "object");
}

// The generated frame as the input file wrote its numbers: a column whose input held only
// whole numbers is written as integers, missing cells left empty, and other number columns
// with at most the decimals their input had, whole values without ".0" where the input wrote
// them so.
py::object as_input_wrote(py::handle out, py::handle in, py::handle bare_whole,
                          const std::map<py::ssize_t, qn::decimals::Forms> &decimal_forms) {
    py::object np = py::reinterpret_borrow<py::object>(qn::imports().numpy.module());
    py::object result = qn::getattr(out, k_copy())();
    py::object in_columns = qn::getattr(in, k_columns());
    py::object out_columns = qn::getattr(out, k_columns());
    py::object iloc = qn::getattr(result, k_iloc());
    py::handle series = qn::imports().pandas.Series();
    const py::ssize_t n = qn::length(out_columns);
    for (py::ssize_t i = 0; i < n; ++i) {
        py::object name = qn::get_item(out_columns, py::int_(i));
        if (!qn::contains(in_columns, name)) {
            continue;
        }
        py::object source = qn::get_item(in, name);
        if (!qn::is_instance(source, series)) {
            continue; // a label the input holds more than once
        }
        py::object all_rows = py::slice(py::none(), py::none(), py::none());
        py::object column = qn::get_item(iloc, py::make_tuple(all_rows, py::int_(i)));
        const std::string kind = qn::text(qn::getattr(qn::getattr(column, k_dtype()), k_kind()));
        const std::string in_kind =
            qn::text(qn::getattr(qn::getattr(source, k_dtype()), k_kind()));
        // A column the file wrote with trailing zeros is written in its forms, even where the
        // synthesizer gives it back whole.
        const auto forms = decimal_forms.find(
            qn::getattr(in_columns, k_get_loc())(name).cast<py::ssize_t>());
        const bool padded = forms != decimal_forms.end() && (kind == "f" || kind == "i");
        if ((kind != "f" && !padded) || (in_kind != "f" && in_kind != "i" && in_kind != "u")) {
            continue;
        }
        const int k = in_kind == "f" ? decimals_of(source) : 0;
        if (k < 0 && !padded) {
            continue;
        }
        py::object rounded = k < 0 ? qn::getattr(column, k_astype())("float64")
                                   : qn::getattr(column, k_round())(k);
        py::object v = qn::getattr(rounded, k_to_numpy())("dtype"_a = "float64");
        if (padded) { // "1.50" and "2.00" keep their trailing zeros
            py::object index = qn::getattr(rounded, k_index_attr());
            qn::getattr(result, k_isetitem())(py::int_(i),
                                              texts_in_forms(v, forms->second, index));
            continue;
        }
        // Int64 holds no infinity, and is exact only below 2**53
        const bool fits = qn::truthy(qn::getattr(
            np.attr("less_equal")(np.attr("abs")(np.attr("nan_to_num")(v)), py::float_(9.0e15)),
            k_all())());
        if (k == 0 && fits) {
            rounded = qn::getattr(rounded, k_astype())("Int64");
        } else if (k > 0 && fits) {
            const Py_ssize_t at = qn::getattr(in_columns, k_get_loc())(name).cast<Py_ssize_t>();
            if (qn::contains(bare_whole, py::int_(at))) {
                rounded = decimal_texts(np, v, k, qn::getattr(rounded, k_index_attr()));
            }
        }
        qn::getattr(result, k_isetitem())(py::int_(i), rounded);
    }
    return result;
}

// ---- writing the result

// The generated truth values in the spelling of the input (`truths`, by its column position):
// TRUE and FALSE come back as R wrote them, whether the column was modelled as truth values,
// as 0 and 1 or as two categories.
py::object spelled_as_input(py::handle out, py::handle in, py::handle truths) {
    if (!qn::truthy(truths)) {
        return py::reinterpret_borrow<py::object>(out);
    }
    py::object result = qn::getattr(out, k_copy())();
    py::object in_columns = qn::getattr(in, k_columns());
    py::object out_columns = qn::getattr(out, k_columns());
    for (auto kv : py::reinterpret_borrow<py::dict>(truths)) {
        py::object name = qn::get_item(in_columns, kv.first);
        if (!qn::contains(out_columns, name)) {
            continue;
        }
        py::object column = qn::getattr(qn::get_item(result, name), k_astype())(
            py::module_::import("builtins").attr("object"));
        py::dict spelled; // 1 and 0 are keys True and False too
        spelled[py::bool_(true)] = qn::get_item(kv.second, py::int_(0));
        spelled[py::bool_(false)] = qn::get_item(kv.second, py::int_(1));
        py::object mapped = column.attr("map")(spelled);
        py::object keep = qn::binary(PyNumber_Or, qn::getattr(mapped, k_notna())(),
                                     qn::getattr(column, k_isna())());
        // by position: a __setitem__ from C++ looks like chained assignment to pandas
        qn::getattr(result, k_isetitem())(qn::getattr(out_columns, k_get_loc())(name),
                                          mapped.attr("where")(keep, column));
    }
    return result;
}

// The shortest text that reads back as v (finite), in the notation `notation` names: 'f' with
// no exponent (0.00009, not 9e-05), 'e' with one, else as Python's repr chooses (an exponent
// below 1e-4 and from 1e16 on). A whole number is written bare ("3") where `bare` is set, else
// as "3.0", as repr writes it.
std::string number_text(double v, char notation, bool bare) {
    v += 0.0; // -0.0 is written as 0
    char buf[400]; // 5e-324 without an exponent takes 327 characters
    char *end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr;
    if (notation == 'e') {
        return std::string(buf, end);
    }
    const int exponent = std::atoi(std::find(buf, end, 'e') + 1);
    if (notation != 'f' && (exponent < -4 || exponent >= 16)) {
        return std::string(buf, end);
    }
    end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed).ptr;
    std::string text(buf, end);
    if (!bare && text.find('.') == std::string::npos) {
        text += ".0";
    }
    return text;
}

// The columns that the input wrote in one notation, as texts in it where pandas would write
// another: a generated 3.16e-05 in a column of 0.00012 and 0.0021 is written 0.0000316.
py::object in_input_notation(py::handle out, py::handle in, const Input &input) {
    py::object result = py::reinterpret_borrow<py::object>(out);
    py::object in_columns = qn::getattr(in, k_columns());
    py::object out_columns = qn::getattr(out, k_columns());
    for (auto item : input.notation) {
        py::object name = qn::get_item(in_columns, item.first);
        if (!qn::contains(out_columns, name)) {
            continue;
        }
        py::object at = qn::getattr(out_columns, k_get_loc())(name);
        if (!PyLong_Check(at.ptr())) {
            continue; // a label the output holds more than once
        }
        py::object column = qn::get_item(qn::getattr(out, k_iloc()),
                                         py::make_tuple(py::slice(py::none(), py::none(),
                                                                  py::none()), at));
        const char notation = qn::text(item.second)[0];
        const std::string kind = qn::text(qn::getattr(qn::getattr(column, k_dtype()), k_kind()));
        // whole numbers take an exponent only where every number of the input had one
        if (kind != "f" && (kind != "i" || notation != 'e')) {
            continue; // texts already, or integers without an exponent
        }
        using Doubles = py::array_t<double, py::array::c_style | py::array::forcecast>;
        Doubles x = Doubles::ensure(qn::getattr(column, k_to_numpy())(
            "dtype"_a = "float64", "na_value"_a = py::float_(NAN)));
        if (!x) {
            throw py::error_already_set();
        }
        const bool bare = qn::contains(input.bare_whole, item.first);
        const double *src = x.data();
        const auto n = static_cast<size_t>(x.size());
        std::vector<std::string> texts(n);
        bool changed = false;
        {
            py::gil_scoped_release nogil;
            for (size_t i = 0; i < n; ++i) {
                if (std::isfinite(src[i])) {
                    texts[i] = number_text(src[i], notation, bare);
                    // only the exponent counts: whole numbers keep their ".0" in a column
                    // of numbers, as they had it
                    changed = changed || number_text(src[i], notation, false) !=
                                             number_text(src[i], 0, false);
                }
            }
        }
        if (!changed) {
            continue; // pandas writes it so: the column stays one of numbers
        }
        py::list cells(n);
        for (size_t i = 0; i < n; ++i) {
            py::object cell = std::isfinite(src[i]) ? py::object(py::str(texts[i]))
                              : std::isnan(src[i]) ? py::object(py::none())
                                                   : py::object(py::repr(py::float_(src[i])));
            PyList_SET_ITEM(cells.ptr(), static_cast<py::ssize_t>(i), cell.release().ptr());
        }
        if (result.is(out)) {
            result = qn::getattr(out, k_copy())();
        }
        qn::getattr(result, k_isetitem())(
            at, qn::imports().pandas.Series()(cells, "index"_a = qn::getattr(out, k_index_attr()),
                                              "dtype"_a = "object"));
    }
    return result;
}

// The arguments of to_csv that write the output with the input's separator. Its decimal mark
// is a point: the columns read under the file's number form are written in it as texts by
// with_input_marks, and the others as the file wrote them, with points.
py::dict csv_marks(const Input &input) {
    py::dict marks;
    marks["sep"] = py::str(input.sep);
    return marks;
}

// The generated frame with each column read under the file's number form written in it, as
// texts: its decimal mark, its thousands grouped where most of its input's large numbers were,
// its minus last where the input wrote it so, and its texts other than numbers as they are. In
// a comma file, to_csv quotes those that hold a comma, as the input did.
py::object with_input_marks(py::handle out, py::handle in, const Input &input) {
    if (input.formed.empty()) {
        return py::reinterpret_borrow<py::object>(out);
    }
    py::object result = qn::getattr(out, k_copy())();
    py::object in_columns = qn::getattr(in, k_columns());
    py::object out_columns = qn::getattr(out, k_columns());
    py::object iloc = qn::getattr(result, k_iloc());
    py::handle object_type = py::module_::import("builtins").attr("object");
    for (py::ssize_t i = 0; i < qn::length(out_columns); ++i) {
        py::object name = qn::get_item(out_columns, py::int_(i));
        if (!qn::contains(in_columns, name) ||
            !qn::is_instance(qn::get_item(in, name), qn::imports().pandas.Series())) {
            continue;
        }
        const auto formed =
            input.formed.find(qn::getattr(in_columns, k_get_loc())(name).cast<py::ssize_t>());
        py::object column = column_at(iloc, i);
        const std::string kind = qn::text(qn::getattr(qn::getattr(column, k_dtype()), k_kind()));
        if (formed == input.formed.end() || (kind != "O" && kind != "f" && kind != "i")) {
            continue;
        }
        py::object texts = column;
        if (kind != "O") {
            texts = qn::getattr(qn::getattr(column, k_astype())(py::str().get_type()),
                                k_astype())(object_type)
                        .attr("where")(column.attr("notna")(), py::none());
        }
        const nf::ColumnForm how = formed->second;
        std::size_t kept = 0;
        qn::getattr(result, k_isetitem())(
            py::int_(i), rewritten(texts, [&](const char *s, std::size_t n, std::string &text) {
                return nf::formed_text(s, n, input.form, how.grouped, how.trailing, text);
            }, kept));
    }
    return result;
}

// Puts `column` in place `at` of `result` with each text cell that `rewrite` rewrites replaced.
void rewrite_column(py::handle result, py::handle at, py::handle column,
                    const std::function<bool(const char *, std::size_t, std::string &)> &rewrite) {
    std::size_t kept = 0;
    qn::getattr(result, k_isetitem())(at, rewritten(column, rewrite, kept));
}

// The generated frame with the columns that the input wrote as dotted dates in their form.
py::object dotted_as_input(py::handle out, py::handle in, const Input &input) {
    if (input.dotted.empty()) {
        return py::reinterpret_borrow<py::object>(out);
    }
    py::object result = qn::getattr(out, k_copy())();
    py::object in_columns = qn::getattr(in, k_columns());
    py::object out_columns = qn::getattr(out, k_columns());
    for (const auto &[i, form] : input.dotted) {
        py::object name = qn::get_item(in_columns, py::int_(i));
        if (!qn::contains(out_columns, name)) {
            continue;
        }
        py::object at = qn::getattr(out_columns, k_get_loc())(name);
        if (!PyLong_Check(at.ptr())) {
            continue; // a name the output holds twice
        }
        py::object column = column_at(qn::getattr(result, k_iloc()), at.cast<py::ssize_t>());
        if (qn::text(qn::getattr(qn::getattr(column, k_dtype()), k_kind())) == "M") {
            column = qn::getattr(column, k_dt()).attr("strftime")("%Y-%m-%d %H:%M:%S");
        }
        rewrite_column(result, at, column, [&](const char *s, std::size_t n, std::string &text) {
            return dotted::to_dotted(s, n, form, text);
        });
    }
    return result;
}

// The generated frame with the dates of each column whose input wrote some field of its dates
// without the leading zero (8/6/20 18:57) padded field by field as most of the input's dates
// are: the kit prints every date padded. Dotted dates have their own form.
py::object padded_as_input(py::handle out, py::handle in, const Input &input) {
    namespace padding = qn::date_padding;
    py::object result = py::reinterpret_borrow<py::object>(out);
    py::object in_columns = qn::getattr(in, k_columns());
    py::object out_columns = qn::getattr(out, k_columns());
    py::object in_iloc = qn::getattr(in, k_iloc());
    const py::ssize_t n = qn::length(in_columns);
    for (py::ssize_t i = 0; i < n; ++i) {
        py::object name = qn::get_item(in_columns, py::int_(i));
        if (input.dotted.count(i) != 0 || !qn::contains(out_columns, name)) {
            continue;
        }
        py::object source = column_at(in_iloc, i);
        if (qn::text(qn::getattr(qn::getattr(source, k_dtype()), k_kind())) != "O") {
            continue;
        }
        py::object at = qn::getattr(out_columns, k_get_loc())(name);
        if (!PyLong_Check(at.ptr())) {
            continue; // a name the output holds twice
        }
        py::array cells = object_cells(source);
        const qn::numeric_text::TextCells texts = qn::numeric_text::text_cells(cells);
        padding::Form form;
        bool dates = false;
        {
            py::gil_scoped_release nogil; // texts and form only
            dates = padding::form_of(texts.text, texts.length, form);
        }
        if (!dates) {
            continue;
        }
        py::object column = column_at(qn::getattr(result, k_iloc()), at.cast<py::ssize_t>());
        if (qn::text(qn::getattr(qn::getattr(column, k_dtype()), k_kind())) != "O") {
            continue;
        }
        if (result.is(out)) {
            result = qn::getattr(out, k_copy())();
        }
        rewrite_column(result, at, column, [&](const char *s, std::size_t k, std::string &text) {
            return padding::padded_as(s, k, form, text);
        });
    }
    return result;
}

} // namespace
