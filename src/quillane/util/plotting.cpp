// quillane.util.plotting: axes_grid, which splits one subplot into a titled grid of sub-axes.
// It only calls methods of the given axes, so importing this module does not load matplotlib.
#include <quillane/quillane.hpp>

#include <vector>

namespace {
// Splits the region of one axes into a grid and fills it with new axes, titled by column and
// y-labelled by row. Column axes spanning the full height are made first: with one row they are
// the result, otherwise they stay as blank carriers of the titles and the real cells are laid over
// them. Axes in a column share x with the top one, and axes in a row can share y with the first.
QN_NAME(k_get_subplotspec, "get_subplotspec")
QN_NAME(k_subgridspec, "subgridspec")
QN_NAME(k_figure, "figure")
QN_NAME(k_add_subplot, "add_subplot")
QN_NAME(k_set_title, "set_title")
QN_NAME(k_set_ylabel, "set_ylabel")

// The cell (row, col) of a grid spec, or a whole column when `row` is negative.
py::object cell(py::handle grid, py::ssize_t row, py::ssize_t col) {
    // The full slice stands for grid[:, col], so the axes built from it cover all rows.
    py::object r = row < 0 ? py::object(py::slice(py::none(), py::none(), py::none()))
                           : py::object(py::int_(row));
    return qn::get_item(grid, py::make_tuple(r, py::int_(col)));
}

py::object axes_grid(py::handle ax, py::list col_titles, py::list row_titles, bool sharey,
                     py::dict kwargs) {
    const py::ssize_t cols = static_cast<py::ssize_t>(col_titles.size());
    const py::ssize_t rows = static_cast<py::ssize_t>(row_titles.size());
    if (cols <= 0 || rows <= 0) {
        // An assertion, as the layout documents it: absent under `python -O`.
        if (Py_OptimizeFlag == 0) {
            PyErr_SetNone(PyExc_AssertionError);
            throw py::error_already_set();
        }
    }
    // The given axes stays in the figure but draws no frame or ticks; its subplot spec, which the
    // next statement needs, is unaffected.
    qn::getattr(ax, k_set_axis_off())();
    py::object grid =
        qn::getattr(qn::getattr(ax, k_get_subplotspec())(), k_subgridspec())(rows, cols, **kwargs);
    py::object add_subplot = qn::getattr(qn::getattr(ax, k_figure()), k_add_subplot());

    py::list col_axes;
    py::object first = add_subplot(cell(grid, -1, 0));
    qn::getattr(first, k_set_title())(col_titles[0]);
    col_axes.append(first);
    // None is matplotlib's value for no sharing, so the calls below need no separate branch.
    py::object partner = sharey ? first : py::object(py::none());
    for (py::ssize_t c = 1; c < cols; ++c) {
        py::object a = add_subplot(cell(grid, -1, c), "sharey"_a = partner);
        qn::getattr(a, k_set_title())(col_titles[static_cast<size_t>(c)]);
        col_axes.append(a);
    }
    // With one row the full-height axes already are the cells, so they are returned as they stand
    // and the first carries the only row title.
    if (rows == 1) {
        qn::getattr(first, k_set_ylabel())(row_titles[0]);
        return std::move(col_axes);
    }
    // Switching the axis off hides frame and ticks but leaves the title drawn, which is why the
    // column titles are set on these axes and not on the cells.
    for (py::handle a : col_axes) {
        qn::getattr(a, k_set_axis_off())();
    }
    // A single column is returned flat. No sharey is passed, as no row has a second axes to share
    // with.
    if (cols == 1) {
        py::list out;
        py::object top = add_subplot(cell(grid, 0, 0));
        qn::getattr(top, k_set_ylabel())(row_titles[0]);
        out.append(top);
        for (py::ssize_t r = 1; r < rows; ++r) {
            py::object a = add_subplot(cell(grid, r, 0), "sharex"_a = top);
            qn::getattr(a, k_set_ylabel())(row_titles[static_cast<size_t>(r)]);
            out.append(a);
        }
        return std::move(out);
    }
    py::list out;
    // top_row[c] is the first row's axes in column c. The lead is pushed before the inner loop
    // runs, so index and column agree; another order would tie x axes across columns.
    std::vector<py::object> top_row;
    for (py::ssize_t r = 0; r < rows; ++r) {
        py::list row;
        py::object lead = r == 0 ? add_subplot(cell(grid, 0, 0))
                                 : add_subplot(cell(grid, r, 0), "sharex"_a = top_row[0]);
        qn::getattr(lead, k_set_ylabel())(row_titles[static_cast<size_t>(r)]);
        row.append(lead);
        if (r == 0) {
            top_row.push_back(lead);
        }
        py::object row_partner = sharey ? lead : py::object(py::none());
        for (py::ssize_t c = 1; c < cols; ++c) {
            // In a grid of two rows and three columns, the cell r = 1, c = 2 shares x with
            // top_row[2] and, if sharey is set, y with the lead of row 1.
            py::object a = r == 0 ? add_subplot(cell(grid, 0, c), "sharey"_a = row_partner)
                                  : add_subplot(cell(grid, r, c),
                                                "sharex"_a = top_row[static_cast<size_t>(c)],
                                                "sharey"_a = row_partner);
            row.append(a);
            if (r == 0) {
                top_row.push_back(a);
            }
        }
        out.append(row);
    }
    return std::move(out);
}
} // namespace

PYBIND11_MODULE(plotting, m) {
    qn::def_function(
        m, "axes_grid",
        {"ax", "col_titles: List[str]", "row_titles: List[str]", "sharey: bool"_p = true,
         qn::varkw("kwargs")},
        [](py::handle ax, qn::Exact<py::list> col_titles, qn::Exact<py::list> row_titles,
           py::object sharey, py::kwargs kwargs) {
            return axes_grid(ax, col_titles, row_titles, qn::truthy(sharey), kwargs);
        },
        qn::doc("Split an axes into a grid of titled sub-axes.\n\n"
                "The given axes is switched off and its region is split into one row per row "
                "title and one\ncolumn per column title; the new axes are added to its figure.\n\n"
                "Parameters\n----------\n"
                "ax : matplotlib.axes.Axes\n    A subplot (created on a grid of subplots).\n"
                "col_titles : list of str\n    The column titles; one column each.\n"
                "row_titles : list of str\n    The row titles; one row each, the y label of its "
                "first axes.\n"
                "sharey : bool, default True\n    Whether the axes of a row share their y axis.\n"
                "**kwargs\n    Passed to the split (`subgridspec`), such as `wspace` and "
                "`hspace`.\n\n"
                "Returns\n-------\nlist\n"
                "    One row: the flat list of the column axes. One column: the flat list of the "
                "row axes,\n    top to bottom. Otherwise the list of rows, each a list of "
                "axes.\n"));
}
