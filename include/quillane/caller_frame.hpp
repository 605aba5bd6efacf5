// quillane/caller_frame.hpp: the caller's frame given back as it came after an operation that
// reshapes it in place for the children of a meta. Joining and splitting annotated columns turn
// numbers into text and missing values into pandas' NA, and put the split columns where the
// joined one stood: folding back alone does not restore the caller's columns.
#pragma once

#include "quillane.hpp"

#include <utility>

namespace qn {

class CallerFrame {
  public:
    /// Keeps the frame's columns as they are now: a shallow copy, so the same column data. The
    /// reshaping replaces whole columns and never writes into the caller's arrays.
    explicit CallerFrame(py::handle df)
        : df_(py::reinterpret_borrow<py::object>(df)),
          saved_(df.attr("copy")(py::arg("deep") = false)) {}

    /// Puts the kept columns back into the frame, in place: the same names, order, dtypes and
    /// values. A column the reshaping left alone (same dtype, same data) is not set again.
    void restore() {
        py::object columns = saved_.attr("columns");
        py::object kept = py::set(columns);
        py::list extra;
        for (py::handle c : df_.attr("columns")) {
            if (!contains(kept, c)) {
                extra.append(c);
            }
        }
        if (!extra.empty()) {
            df_.attr("drop")(py::arg("columns") = extra, py::arg("inplace") = true);
        }
        py::handle np = imports().numpy.module();
        for (py::handle c : columns) {
            py::object original = saved_[c];
            if (contains(df_.attr("columns"), c)) {
                py::object now = df_[c];
                if (compare(now.attr("dtype"), original.attr("dtype"), Py_EQ) &&
                    truthy(np.attr("may_share_memory")(now.attr("to_numpy")(),
                                                       original.attr("to_numpy")()))) {
                    continue;
                }
            }
            df_[c] = original;
        }
        if (!compare(qn::new_list(df_.attr("columns")), qn::new_list(columns), Py_EQ)) {
            py::ssize_t i = 0;
            for (py::handle c : columns) {
                if (!compare(df_.attr("columns")[py::int_(i)], c, Py_EQ)) {
                    py::object column = df_.attr("pop")(c);
                    df_.attr("insert")(py::int_(i), c, column);
                }
                ++i;
            }
        }
        if (!truthy(df_.attr("columns").attr("identical")(columns))) {
            df_.attr("columns") = columns;
        }
    }

  private:
    py::object df_;
    py::object saved_;
};

/// Runs body() and then gives the caller's frame back as it was, also when body fails.
template <class F> void with_caller_frame(py::handle df, F &&body) {
    CallerFrame frame(df);
    try {
        std::forward<F>(body)();
    } catch (py::error_already_set &) {
        // The body's error is the one to report, should the frame not go back either.
        try {
            frame.restore();
        } catch (py::error_already_set &) {
        }
        throw;
    }
    frame.restore();
}

} // namespace qn
