// quillane.transformer.child.categorical: CategoricalTransformer, which encodes the categories
// of one column as the codes 1 to n (0 for a missing value) and decodes them back.
#include <quillane/distinct.hpp>
#include <quillane/quillane.hpp>

#include <pybind11/numpy.h>

#include <cmath>
#include <cstdint>
#include <string>

namespace {
// Fit stores the distinct values of the column as categories_, and the position of a value in that
// index, plus one, is its code. Transform looks the positions up through pandas, while
// inverse_transform rounds the codes in a plain C++ loop and takes the categories back by
// position. Both go through fitted_categories first, so fit must have run. The order of
// categories_ defines the meaning of every code, so encoded data can only be decoded with the same
// fitted index.
QN_NAME(k_categories_, "categories_")
QN_NAME(k_Series, "Series")

// Pure C++: a code (possibly a generated float) to its category's position, -1 for a code that
// names no category (0, NaN, out of range).
void positions_of(const double *codes, std::int64_t *out, py::ssize_t n, std::int64_t count) {
    for (py::ssize_t i = 0; i < n; ++i) {
        // Rounding comes before the range test, so with 3 categories 0.6 becomes code 1 and 3.4
        // becomes code 3, while 0.4 and 3.6 round to 0 and 4 and name nothing. In the default
        // rounding mode halves go to the even neighbour: 2.5 gives 2.
        const double c = std::nearbyint(codes[i]);
        // The tests must precede the cast, because casting a NaN or a double too large for int64
        // is undefined in C++. Code 1 maps to position 0, and code count to count - 1.
        out[i] = (std::isfinite(c) && c >= 1.0 && c <= static_cast<double>(count))
                     ? static_cast<std::int64_t>(c) - 1
                     : -1;
    }
}

// Both directions take their categories from here, so an unfitted transformer fails with the same
// error before the frame is touched.
py::object fitted_categories(py::handle self) {
    py::object cats = qn::getattr(self, k_categories_());
    if (cats.is_none()) {
        qn::raise(qn::imports().kit.TransformerNotFitError(),
                  qn::text(py::repr(self)) + " has not been fit.");
    }
    return cats;
}
} // namespace

PYBIND11_MODULE(categorical, m) {
    qn::imports().pandas.module();
    qn::imports().kit.TransformerNotFitError();
    py::object Transformer = py::module_::import("quillane.transformer.base").attr("Transformer");

    qn::ClassBuilder(m, "CategoricalTransformer", py::make_tuple(Transformer))
        .doc("Encode the categories of one column as the integer codes 1 to n.\n\n"
             "`fit` learns the column's distinct non-missing values, sorted when they can be\n"
             "compared (in order of appearance otherwise); `transform` writes each value's code,\n"
             "0 for a missing value or one not seen in `fit`, as int64; `inverse_transform`\n"
             "writes the categories back (a code is rounded first), missing for 0 and for codes\n"
             "outside 1 to n.\n\n"
             "Parameters\n----------\n"
             "name : str\n    The column to encode.\n\n"
             "Attributes\n----------\n"
             "categories_ : pandas.Index or None\n"
             "    The learnt categories in code order; None before `fit`.\n")
        .def("__init__", {"self", "name"},
             [](qn::Defining cls, py::handle self, qn::Exact<py::str> name) {
                 qn::super(cls, self).attr("__init__")("name"_a = name);
                 // None is the unfitted mark that fitted_categories tests for.
                 qn::setattr(self, k_categories_(), py::none());
             })
        .def(
            "fit", {"self", "df"},
            [](qn::Defining cls, py::handle self, py::handle df) {
                py::object column = qn::get_item(df, qn::getattr(self, k_name()));
                py::object uniques;
                py::dict sort;
                // Sorted order is tried first, so that the codes do not depend on the order of the
                // rows when the values can be compared.
                sort["sort"] = true;
                try {
                    uniques = qn::get_item(qn::distinct::factorize(column, sort), py::int_(1));
                } catch (py::error_already_set &e) {
                    // Only a TypeError leads to the second attempt; any other Python error goes on
                    // to the caller.
                    if (!e.matches(PyExc_TypeError)) {
                        throw;
                    }
                    // Values that cannot be compared (mixed types) keep their first-seen order.
                    sort["sort"] = false;
                    // This call stands outside any further fallback, so an error raised here
                    // leaves categories_ as it was.
                    uniques = qn::get_item(qn::distinct::factorize(column, sort), py::int_(1));
                }
                qn::setattr(self, k_categories_(), uniques);
                return qn::super(cls, self).attr("fit")(df);
            },
            qn::doc("Learn the categories of the column; the frame is not changed.\n\n"
                    "Returns\n-------\nCategoricalTransformer\n    The transformer itself.\n"))
        .def(
            "transform", {"self", "df", qn::varkw("kwargs")},
            [](py::handle self, py::object df, py::kwargs) {
                py::object cats = fitted_categories(self);
                py::object name = qn::getattr(self, k_name());
                py::object column = qn::get_item(df, name);
                // get_indexer gives -1 for missing and unseen values, which become code 0.
                py::object positions = qn::getattr(cats, k_get_indexer())(column);
                // With categories a, b and c, the values b, missing and z have positions 1, -1 and
                // -1 and become the codes 2, 0 and 0.
                py::object codes = qn::binary(PyNumber_Add, positions, py::int_(1));
                // get_indexer returns a bare array. Without the column's index the new Series
                // would be numbered from 0, and the assignment, which aligns on the index, would
                // misplace rows in a frame with another index.
                df[name] = qn::getattr(qn::imports().pandas.module(), k_Series())(
                    codes, "index"_a = qn::getattr(column, k_index()), "dtype"_a = "int64");
                return df;
            },
            qn::doc("Replace the column by its codes (int64) and return the same frame; keyword "
                    "arguments are ignored.\n"))
        .def(
            "inverse_transform", {"self", "df", qn::varkw("kwargs")},
            [](py::handle self, py::object df, py::kwargs) {
                py::object cats = fitted_categories(self);
                py::object name = qn::getattr(self, k_name());
                py::object column = qn::get_item(df, name);
                // Missing codes arrive as NaN, which positions_of turns into -1. The flags ask for
                // contiguous doubles, converted if necessary, as the pointer loop steps through
                // them one by one.
                py::array_t<double, py::array::c_style | py::array::forcecast> codes =
                    qn::getattr(column, k_to_numpy())("dtype"_a = "float64",
                                                      "na_value"_a = NAN);
                const py::ssize_t n = codes.size();
                // Read while the GIL is still held, because taking the length calls into Python.
                const auto count = static_cast<std::int64_t>(qn::length(cats));
                py::array_t<std::int64_t> positions(n);
                const double *src = codes.data();
                std::int64_t *dst = positions.mutable_data();
                {
                    py::gil_scoped_release nogil; // src, dst, n and count only
                    positions_of(src, dst, n, count);
                }
                // take with fill gives the missing value of the categories' own dtype for -1.
                py::object values = qn::getattr(qn::getattr(cats, k_array()), k_take())(
                    positions, "allow_fill"_a = true);
                // As in transform, the column's index keeps each category on the row its code came
                // from.
                df[name] = qn::getattr(qn::imports().pandas.module(), k_Series())(
                    values, "index"_a = qn::getattr(column, k_index()));
                return df;
            },
            qn::doc("Replace the codes of the column by their categories and return the same "
                    "frame; keyword arguments are ignored.\n"))
        .finish();
}
