// quillane.testing.plotting.series: the original and synthetic series of each listed entity, one
// panel per entity and column. Binds pyplot when it loads.
#include <quillane/quillane.hpp>

#include <string>

using namespace qn::names;

namespace {

// One row: the whole grid becomes row 0, so cells[0][j] is panel j. One column: each axes is
// wrapped in a list of its own, so a flat [a, b, c] becomes [[a], [b], [c]] and cells[i][0] is
// panel i. A single panel falls under the one-row case, which is tested first.
py::list as_rows(py::object grid, py::ssize_t rows, py::ssize_t cols) {
    // the grid comes flat for one row or one column: give every case the same [row][col] shape
    py::list out;
    if (rows == 1) {
        out.append(grid);
    } else if (cols == 1) {
        for (py::handle a : grid) {
            py::list row;
            row.append(a);
            out.append(row);
        }
    } else {
        out = py::list(grid);
    }
    return out;
}

void plot_multi_index_dataframes(py::object dfs, py::object df_meta, py::object columns,
                                 py::object entities, py::object ax) {
    py::object df_orig = qn::get_item(dfs, py::int_(0));
    py::object df_synth = qn::get_item(dfs, py::int_(1));
    py::object id_idx = df_meta.attr("id_index");
    py::object time_idx = df_meta.attr("time_index");
    // The identifier and time columns select and order the rows rather than being series
    // themselves, so the default leaves them out.
    if (columns.is_none()) {
        py::list all;
        for (py::handle c : df_orig.attr("columns")) {
            if (!c.equal(id_idx) && !c.equal(time_idx)) {
                all.append(c);
            }
        }
        columns = all;
    }
    // Default entities come from the original frame, in order of first appearance; one that exists
    // only in the synthetic frame gets no row.
    if (entities.is_none()) {
        entities = qn::get_item(df_orig, id_idx).attr("unique")().attr("tolist")();
    }
    const auto n_cols = static_cast<py::ssize_t>(py::len(columns));
    const auto n_rows = static_cast<py::ssize_t>(py::len(entities));
    // Checked before a figure is made, so a call with nothing to plot leaves no empty figure
    // behind.
    if (n_cols == 0 || n_rows == 0) {
        qn::raise(PyExc_ValueError, "There is no entity or column to plot.");
    }
    py::object plt = py::reinterpret_borrow<py::object>(qn::imports().lib.pyplot());
    if (ax.is_none()) {
        // Two columns and three entities give a figure of 14 by 10 inches. subplots returns
        // (figure, axes), hence item 1 below.
        py::object made = plt.attr("subplots")(
            "figsize"_a = py::make_tuple(6 * n_cols + 2, 3 * n_rows + 1));
        ax = qn::get_item(made, py::int_(1));
    }
    py::list col_titles;
    for (py::handle c : columns) {
        col_titles.append(py::str(c));
    }
    py::list row_titles;
    for (py::handle e : entities) {
        row_titles.append(py::str(e));
    }
    py::object grid = qn::imports().kit.axes_grid()(ax, col_titles, row_titles, "sharey"_a = false);
    py::list cells = as_rows(grid, n_rows, n_cols);
    py::handle style = qn::imports().kit.testing_plotting_style();
    // Index 0 is the original and 1 the synthetic, here as in labels and series; the drawing loop
    // indexes the three with the same s.
    py::object colors = py::make_tuple(style.attr("COLOR_ORIG"), style.attr("COLOR_SYNTH"));
    const char *labels[] = {"orig", "synth"};
    py::ssize_t i = 0;
    for (py::handle entity : entities) {
        py::object row = qn::get_item(cells, py::int_(i));
        py::object series[2];
        int k = 0;
        for (py::handle df : {df_orig, df_synth}) {
            py::object mine = qn::get_item(df, qn::get_item(df, id_idx).attr("__eq__")(entity));
            if (!time_idx.is_none()) {
                // The line joins points in row order and the fills below copy from neighbouring
                // rows, so sorting by time has to come first.
                mine = mine.attr("sort_values")(time_idx);
            }
            series[k++] = mine;
        }
        py::ssize_t j = 0;
        for (py::handle column : columns) {
            py::object cell = qn::get_item(row, py::int_(j));
            for (int s = 0; s < 2; ++s) {
                // Forward fill first, then backward fill for a gap at the start: [NaN, 1, NaN, 3]
                // becomes [NaN, 1, 1, 3], then [1, 1, 1, 3]. A column without a single value stays
                // NaN.
                py::object y = qn::get_item(series[s], column).attr("ffill")().attr("bfill")();
                // Without a time column the x axis is the row position, 0 to len - 1, counted
                // afresh for each frame.
                py::object x = time_idx.is_none()
                                   ? py::object(qn::imports().numpy.module().attr("arange")(py::len(y)))
                                   : qn::get_item(series[s], time_idx).attr("to_numpy")();
                cell.attr("plot")(x, y.attr("to_numpy")(), "color"_a = qn::get_item(colors, py::int_(s)),
                                  "label"_a = labels[s]);
            }
            // dates are long: slanted, smaller labels keep neighbours apart
            cell.attr("tick_params")("axis"_a = "x", "labelrotation"_a = 30, "labelsize"_a = 7);
            // One legend, in the top right panel, serves the whole figure because the colours mean
            // the same in each panel.
            if (i == 0 && j == n_cols - 1) {
                cell.attr("legend")("loc"_a = "upper right");
            }
            ++j;
        }
        ++i;
    }
}

} // namespace

PYBIND11_MODULE(series, m) {
    m.attr("plt") = qn::imports().lib.pyplot();
    qn::def_function(
        m, "plot_multi_index_dataframes",
        {"dfs", "df_meta", "columns_to_plot"_p = py::none(),
         "categories_to_group_plots"_p = py::none(), "ax"_p = py::none()},
        [](py::object dfs, py::object df_meta, py::object columns, py::object entities,
           py::object ax) {
            plot_multi_index_dataframes(std::move(dfs), std::move(df_meta), std::move(columns),
                                        std::move(entities), std::move(ax));
        },
        qn::doc("Draw the original and the synthetic series of each entity over time, one panel "
                "per entity\n(row) and column.\n\n"
                "`dfs` is the pair (original, synthetic) in long form; `df_meta` names their "
                "identifier and\ntime columns. None plots every column and every entity of the "
                "original. The panels split\n`ax`, or the axes of a new figure."));
}
