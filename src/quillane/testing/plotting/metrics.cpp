// quillane.testing.plotting.metrics: metric distances and matrices between real and synthetic
// frames, the standard metrics as bars, and one column's frequency distribution.
// Binds pyplot and seaborn when it loads.
#include <quillane/quillane.hpp>

#include <optional>
#include <string>

using namespace qn::names;

namespace {

PyObject *g_module = nullptr; // leaked: looked up at call time, like module globals

// Looks the name up again at each use, so replacing an attribute such as `plt` or `axes_grid` on
// the module takes effect with the next call. A deleted attribute raises AttributeError. The
// module init must have stored the module first.
py::object glob(const char *name) { return py::handle(g_module).attr(name); }
py::object plt() { return glob("plt"); }
py::object sns() { return glob("sns"); }
py::object np() { return glob("np"); }

// A result of -1.0 may be a real value, so it counts as a failure only together with a pending
// Python error. NaN passes through unchanged.
double as_float(py::handle v) {
    double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) {
        throw py::error_already_set();
    }
    return d;
}

// Marked noreturn because the raise leaves the function by exception; callers can go on using the
// name after their None check without an else branch.
[[noreturn]] void no_name(py::handle metric) {
    qn::raise(PyExc_ValueError, "Given metric " + py::str(metric).cast<std::string>() +
                                    " has no name.");
}

// The check is exact: a subclass of str is refused too. The functions that compute a metric make
// this check late, just before drawing, so a wrongly typed name is reported after the computation
// has run.
void require_str(py::handle v, const char *name) {
    if (!PyUnicode_CheckExact(v.ptr())) {
        qn::raise(PyExc_TypeError, std::string("Argument '") + name +
                                       "' has incorrect type (expected str, got " +
                                       Py_TYPE(v.ptr())->tp_name + ")");
    }
}

void debug(const std::string &what, py::handle name) {
    glob("logger").attr("debug")("Showing " + what + " (" + py::str(name).cast<std::string>() +
                                 ").");
}

// `y` and `x` are column names of `data`, one for the labels and one for the values. The value
// axis is held at 0 to 1 so that figures of different metrics can be compared by eye; a bar above
// 1 would be cut off at the edge.
void horizontal_bars(py::object data, const char *y, const char *x) {
    py::object g = sns().attr("barplot")("y"_a = y, "x"_a = x, "data"_a = data);
    g.attr("set_xlim")(0.0, 1.0);
}

// Expects a frame with one row per column name and its value in "metric_val". An empty result
// returns before a figure is opened, so no blank figure is left behind.
void plot_first_order_metric_distances(py::object result, py::handle metric_name) {
    require_str(metric_name, "metric_name");
    if (py::len(result) == 0) {
        return;
    }
    // Selecting with a list keeps a frame instead of a series. reset_index then moves the row
    // labels into a column, which is called "index" as long as the index has no name; the bars
    // below look for exactly that column.
    py::list cols;
    cols.append("metric_val");
    py::object df = qn::get_item(result, cols).attr("dropna")().attr("reset_index")();
    const auto n = static_cast<py::ssize_t>(py::len(df));
    // The height follows the number of bars by integer division: 7 bars give 7 / 2 + 2 = 5 inches.
    plt().attr("figure")("figsize"_a = py::make_tuple(8, n / 2 + 2));
    horizontal_bars(df, "index", "metric_val");
    plt().attr("title")(py::str(metric_name).attr("__add__")("s"));
}

// Maps the metric over the columns of both frames, reduces the values to their maximum and mean,
// and passes the full result on for drawing. The numbers are computed before the drawing starts,
// and missing values do not count towards either of them.
py::tuple show_first_order_metric_distances(py::object df_orig, py::object df_synth,
                                            py::object metric) {
    py::object name = metric.attr("name");
    if (name.is_none()) {
        no_name(metric);
    }
    debug("distances for first-order metric", name);
    py::object col_map = glob("TwoColumnMap")(metric);
    py::object result = col_map(df_orig, df_synth);
    // Covers a metric that produced nothing as well as one whose rows are all incomplete. Both
    // give (0.0, 0.0) without a figure, and the nan-aware functions below are spared an
    // all-missing input, for which they would return NaN.
    if (result.is_none() || py::len(result.attr("dropna")()) == 0) {
        return py::make_tuple(0.0, 0.0);
    }
    double dist_max = as_float(np().attr("nanmax")(result));
    double dist_avg = as_float(np().attr("nanmean")(result));
    plot_first_order_metric_distances(result, metric.attr("name"));
    return py::make_tuple(dist_max, dist_avg);
}

// Draws one heatmap, either on the given axes or, with None, on the current ones. The mask hides
// cells where it is true, and a mask of None shows the whole matrix.
void plot_second_order_metric_matrix(py::object matrix, std::optional<std::string> title,
                                     py::object ax, bool symmetric, bool divergent) {
    py::object mask = py::none();
    // In a symmetric matrix the upper half repeats the lower one, and the diagonal compares a
    // column with itself. The index pair covers both, so a 3 by 3 matrix shows just its 3 cells
    // below the diagonal.
    if (symmetric) {
        mask = np().attr("zeros_like")(matrix, "dtype"_a = py::bool_().get_type());
        py::object upper = np().attr("triu_indices_from")(mask);
        // The index is a pair of arrays, row numbers and column numbers, so a single assignment
        // marks all the cells at once.
        mask.attr("__setitem__")(upper, true);
    }
    py::object s = sns();
    // This changes seaborn's theme for the whole process, so figures made later also start from
    // the white style until something else sets it.
    s.attr("set")("style"_a = "white");
    py::object hm;
    // The divergent colours are tied to the range -1 to 1 with 0 in the middle, so equal colours
    // mean equal values across matrices. The other branch takes its range from the data, so there
    // a colour can be read within one matrix only.
    if (divergent) {
        py::object cmap = s.attr("diverging_palette")(220, 10, "as_cmap"_a = true);
        hm = s.attr("heatmap")(matrix, "mask"_a = mask, "cmap"_a = cmap, "vmin"_a = -1.0,
                               "vmax"_a = 1.0, "center"_a = 0, "square"_a = true,
                               "linewidths"_a = 0.5, "cbar"_a = false, "ax"_a = ax,
                               "annot"_a = true, "fmt"_a = ".2f");
    } else {
        py::object cmap = s.attr("light_palette")("color"_a = glob("COLOR_SYNTH"),
                                                  "as_cmap"_a = true);
        hm = s.attr("heatmap")(matrix, "mask"_a = mask, "cmap"_a = cmap, "square"_a = true,
                               "linewidths"_a = 0.5, "cbar"_a = false, "ax"_a = ax,
                               "annot"_a = true, "fmt"_a = ".2f");
    }
    // Both limits are read before either is changed. The y axis of a heatmap points down, so 4
    // rows go from (4, 0) to (4.5, -0.5), which adds half a cell at the top and bottom.
    // label_outer then hides tick labels between neighbouring axes of a grid.
    if (qn::truthy(ax)) {
        py::object first = qn::get_item(ax.attr("get_ylim")(), py::int_(0));
        py::object second = qn::get_item(ax.attr("get_ylim")(), py::int_(1));
        ax.attr("set_ylim")(first.attr("__add__")(0.5), second.attr("__sub__")(0.5));
        ax.attr("label_outer")();
    }
    if (title && !title->empty()) {
        hm.attr("set_title")(*title);
    }
}

// Lays out one figure with two heatmaps, sized after the real matrix, and delegates the drawing of
// each half. Both halves use the divergent scale, so their colours can be compared directly.
void plot_second_order_metric_matrices(py::object matrix_test, py::object matrix_synth,
                                       py::object metric_name, bool symmetric) {
    const auto n_cols = static_cast<double>(py::len(matrix_test.attr("columns")));
    // Filtering can remove all the columns, and a figure without cells has nothing to show.
    // Returning here also comes before pyplot creates the figure.
    if (n_cols == 0) {
        return;
    }
    const double title_height = 0.8;
    // Two inches of width per column serve the two matrices side by side, one inch each, and a row
    // takes one inch of height. A 5 by 5 matrix gives 10.1 by 5.9 inches, of which 0.8 is kept for
    // the title.
    const double width = 2 * n_cols + 0.1;
    const double height = static_cast<double>(py::len(matrix_test)) + 0.1 + title_height;
    py::object fig = plt().attr("figure")("figsize"_a = py::make_tuple(width, height));
    py::object ax = fig.attr("gca")();
    fig.attr("suptitle")(py::str(metric_name).attr("__add__")(" Matrices"),
                         "fontweight"_a = "bold", "fontsize"_a = 14);
    // One row title and two column titles ask for a grid of one row and two columns. The empty row
    // title still counts as a row.
    py::list row_titles;
    row_titles.append("");
    py::list col_titles;
    col_titles.append("Original");
    col_titles.append("Synthetic");
    py::object axes = glob("axes_grid")(ax, "row_titles"_a = row_titles,
                                        "col_titles"_a = col_titles, "wspace"_a = 0.1);
    // The two halves are addressed by position below, so a helper that returns another number of
    // axes is reported here rather than by an index error.
    if (py::len(axes) != 2) {
        qn::raise(PyExc_ValueError, "Expected two axes side by side.");
    }
    // Stretches the outer axes to the edges of the figure but leaves a strip at the top for the
    // title. For a height of 5.9 the upper edge is 1 - 0.8 / 5.9, about 0.86.
    ax.attr("get_gridspec")().attr("update")("left"_a = 0, "bottom"_a = 0, "right"_a = 1,
                                             "top"_a = 1 - title_height / height);
    // No title is passed for either half, because the column titles of the grid already name them.
    plot_second_order_metric_matrix(matrix_test, std::nullopt, qn::get_item(axes, py::int_(0)),
                                    symmetric, true);
    plot_second_order_metric_matrix(matrix_synth, std::nullopt, qn::get_item(axes, py::int_(1)),
                                    symmetric, true);
}

// An empty series also counts as all missing, since `all` over nothing is true.
bool all_missing(py::handle values) {
    return qn::truthy(values.attr("isna")().attr("all")());
}

// Computes the metric matrix and removes labels in two stages: first those without any value,
// then, if the labels fall cleanly into row labels and column labels, the empty side of each. The
// matrix must start with the same labels on both axes, as rows are looked up by column name.
py::object filtered_metric_matrix(py::object df, py::object metric) {
    py::object metric_matrix = glob("CorrMatrix")(metric);
    py::object matrix = metric_matrix(df);
    if (matrix.is_none()) {
        qn::raise(PyExc_ValueError,
                  "Unable to compute " + py::str(metric_matrix.attr("name")).cast<std::string>());
    }
    py::slice all{py::none(), py::none(), py::none()};
    // The lookups go through `loc` again on each call, so they see the matrix as it is after
    // earlier drops. Holding on to a row or column from before would show labels that are gone.
    auto column = [&](py::handle c) { return qn::get_item(matrix.attr("loc"), py::make_tuple(all, c)); };
    auto row = [&](py::handle c) { return qn::get_item(matrix.attr("loc"), py::make_tuple(c, all)); };
    // `axis` becomes the keyword itself, so the call reads drop(columns=[c]) or drop(index=[c]).
    // Dropping in place keeps `matrix` the same object for the lookups above.
    auto drop = [&](py::handle c, const char *axis) {
        py::list labels;
        labels.append(c);
        py::dict kwargs;
        kwargs[axis] = labels;
        kwargs["inplace"] = true;
        matrix.attr("drop")(**kwargs);
    };
    // Iterates over a copy of the column labels, because the loop body removes columns. A label
    // goes if both its column and its row are empty; one filled side is enough to keep it.
    for (py::handle c : py::list(matrix.attr("columns"))) {
        if (all_missing(column(c)) && all_missing(row(c))) {
            drop(c, "columns");
            drop(c, "index");
        }
    }
    // `a` gathers the labels with an empty column, `b` those with a filled row. Both follow the
    // column order, so comparing the lists compares their contents too.
    py::list a;
    py::list b;
    for (py::handle c : py::list(matrix.attr("columns"))) {
        if (all_missing(column(c))) {
            a.append(c);
        }
        if (!all_missing(row(c))) {
            b.append(c);
        }
    }
    // Equality means that each remaining label is filled on exactly one side. With city and age,
    // and a value at row city, column age alone, both lists are [city]: column city and row age
    // go, leaving one cell. A lower triangle over x, y and z gives [z] against [y, z], so it stays
    // square.
    if (a.equal(b)) {
        for (py::handle c : py::list(matrix.attr("columns"))) {
            if (all_missing(column(c))) {
                drop(c, "columns");
            } else if (all_missing(row(c))) {
                drop(c, "index");
            }
        }
    }
    return matrix;
}

// Computes one matrix per frame and draws them next to each other. The filtering runs separately
// for the two frames, so they may end up with different labels. Nothing is returned, unlike the
// functions for distances.
void show_second_order_metric_matrices(py::object df_orig, py::object df_synth, py::object metric) {
    py::object name = metric.attr("name");
    if (name.is_none()) {
        no_name(metric);
    }
    debug("matrices for second-order metric", name);
    py::object matrix_orig = filtered_metric_matrix(df_orig, metric);
    py::object matrix_synth = filtered_metric_matrix(df_synth, metric);
    // A metric without this attribute is treated as not symmetric, which shows the full matrix.
    // Assuming symmetry would hide cells that may hold values of their own.
    bool is_symmetric = qn::truthy(py::getattr(metric, "symmetric", py::bool_(false)));
    require_str(name, "metric_name");
    plot_second_order_metric_matrices(matrix_orig, matrix_synth, name, is_symmetric);
}

// Expects one row per pair, with the label in "column" and the number in "distance". The default
// height uses integer division: 45 pairs, as from 10 columns, give 45 / 6 + 2 = 9 inches.
void plot_second_order_metric_distances(py::object df, py::handle metric_name, py::object figsize) {
    if (figsize.is_none()) {
        figsize = py::make_tuple(10, static_cast<py::ssize_t>(py::len(df)) / 6 + 2);
    }
    plt().attr("figure")("figsize"_a = figsize);
    plt().attr("title")(metric_name);
    horizontal_bars(df, "column", "distance");
}

// Flattens the matrix of differences into one record per pair of columns, then takes maximum and
// mean from these records and draws them as bars.
py::tuple show_second_order_metric_distances(py::object df_orig, py::object df_synth,
                                             py::object metric) {
    py::object name = metric.attr("name");
    if (name.is_none()) {
        no_name(metric);
    }
    debug("distances for second-order metric", name);
    py::object diff = glob("DiffCorrMatrix")(metric);
    // The direction of a difference does not matter here. With the sign left in, differences of
    // -0.4 and 0.1 would report 0.1 as the maximum and partly cancel in the mean.
    py::object distances = np().attr("abs")(diff(df_orig, df_synth));
    py::list result;
    py::object index = distances.attr("index");
    py::object iloc = distances.attr("iloc");
    py::handle notna = qn::imports().pandas.module().attr("notna");
    const auto rows = static_cast<py::ssize_t>(py::len(index));
    py::slice all{py::none(), py::none(), py::none()};
    for (py::ssize_t i = 0; i < rows; ++i) {
        const auto n_cols = static_cast<py::ssize_t>(py::len(distances.attr("columns")));
        // Starting at i + 1 visits the cells above the diagonal, so a pair is taken once and a
        // column is not paired with itself: 4 columns give 6 pairs. Values below the diagonal do
        // not enter the result.
        for (py::ssize_t j = i + 1; j < n_cols; ++j) {
            py::object cell = qn::get_item(iloc, py::make_tuple(i, j));
            // Pairs the metric could not compare are left out altogether, so they neither get a
            // bar nor weigh on the mean.
            if (!qn::truthy(notna(cell))) {
                continue;
            }
            py::object row_name = qn::get_item(index, py::int_(i));
            // Cells are addressed by position and labels are fetched separately: the row's from
            // the index, the column's from the name of the selected series. This works for labels
            // of any type, integers included, which are not mistaken for positions.
            py::object col_name = qn::get_item(iloc, py::make_tuple(all, j)).attr("name");
            py::dict record;
            record["column"] = py::str("{} / {}").attr("format")(row_name, col_name);
            record["distance"] = cell;
            result.append(record);
        }
    }
    // No usable pair, for example with a single column, gives zeros and no figure. It also avoids
    // building a frame that would lack the "distance" column read below.
    if (py::len(result) == 0) {
        return py::make_tuple(0.0, 0.0);
    }
    py::object df = qn::imports().pandas.DataFrame().attr("from_records")(result);
    py::object dist = df["distance"];
    double dist_max = as_float(np().attr("nanmax")(dist));
    double dist_avg = as_float(np().attr("nanmean")(dist));
    require_str(name, "metric_name");
    plot_second_order_metric_distances(df, name, py::none());
    return py::make_tuple(dist_max, dist_avg);
}

// Splits the mapping into two parallel lists, which keeps the bars in the mapping's own order. The
// values must be numbers, since they are rounded for their captions.
void bar_plot_results(py::object current_result, py::object ax) {
    py::list keys;
    py::list values;
    for (py::handle k : current_result) {
        keys.append(k);
        values.append(qn::get_item(current_result, k));
    }
    // hue equal to x gives each bar its own colour of the palette without a legend
    py::object bars = sns().attr("barplot")("x"_a = keys, "y"_a = values, "hue"_a = keys,
                                            "legend"_a = false, "ax"_a = ax, "palette"_a = "Paired");
    py::object round = py::module_::import("builtins").attr("round");
    py::ssize_t i = 0;
    // Bars of a categorical axis sit at 0, 1, 2 and so on, so the running index is the x position
    // of the caption and the value its height. 0.12345 is written as 0.123, while the bar keeps
    // the full number.
    for (py::handle v : values) {
        py::object text = py::str(round(v, 3));
        bars.attr("text")(i, v, text, "color"_a = "black", "ha"_a = "center");
        ++i;
    }
    // With axes given, their own labels are turned. Without them seaborn has drawn on the current
    // axes, which pyplot's xticks then reaches.
    if (qn::truthy(ax)) {
        for (py::handle label : ax.attr("get_xticklabels")()) {
            label.attr("set_rotation")(10);
        }
    } else {
        plt().attr("xticks")("rotation"_a = 10);
    }
}

// Samples, describes and evaluates both frames, then condenses each resulting table to a mean and
// a maximum. The same dictionary is drawn and returned, so the bars and the numbers agree.
py::dict plot_standard_metrics(py::object df_test, py::object df_synth, py::object df_meta,
                               py::object ax, std::optional<py::ssize_t> sample_size) {
    // Sampling happens just where it shrinks a frame, because pandas refuses to draw more rows
    // than there are. The frames are tested one by one: with 1000, a frame of 5000 rows is cut and
    // one of 800 stays whole. The caller's frames are not modified.
    if (sample_size) {
        if (*sample_size < static_cast<py::ssize_t>(py::len(df_test))) {
            df_test = df_test.attr("sample")(*sample_size);
        }
        if (*sample_size < static_cast<py::ssize_t>(py::len(df_synth))) {
            df_synth = df_synth.attr("sample")(*sample_size);
        }
    }
    // The description is taken from the rows of both frames together, after sampling, so it covers
    // the same data that is evaluated below.
    if (df_meta.is_none()) {
        py::list both;
        both.append(df_test);
        both.append(df_synth);
        df_meta = glob("MetaExtractor").attr("extract")(qn::imports().pandas.concat()(both));
    }
    py::object df_model = glob("ModelFactory")()(df_meta);
    py::object standard = glob("calculate_evaluation_metrics")(df_test, df_synth,
                                                               "df_model"_a = df_model);
    py::dict result;
    for (py::handle item : standard.attr("items")()) {
        py::object name = qn::get_item(item, py::int_(0));
        py::object table = qn::get_item(item, py::int_(1));
        double x_avg = 0.0;
        double x_max = 0.0;
        // Passing None to `all` reduces the whole table to a single answer rather than one per
        // column. An empty or fully missing table keeps the zeros, where the nan-aware functions
        // would fail or return NaN.
        if (py::len(table) > 0 && !qn::truthy(table.attr("isna")().attr("all")(py::none()))) {
            py::object values = table.attr("to_numpy")();
            x_avg = as_float(np().attr("nanmean")(values));
            x_max = as_float(np().attr("nanmax")(values));
        }
        std::string key = py::str(name).cast<std::string>();
        // Mean and maximum are stored next to each other, and the "Paired" palette gives
        // neighbouring bars a light and a dark shade of one colour. A table with 0.1, NaN and 0.5
        // gives 0.3 and 0.5. Changing the order of insertion would break up these colour pairs.
        result[py::str(key + "_avg")] = x_avg;
        result[py::str(key + "_max")] = x_max;
    }
    bar_plot_results(result, ax);
    return result;
}

// Works on how often values occur, not on the values themselves. Depending on how varied these
// frequencies are, it draws densities or count bars and picks the matching distance. The distance
// is computed from the complete counts in both cases, whatever was trimmed or sampled for the
// drawing.
double plt_dist_orig_snyth(py::object df_orig, py::object df_synth, const std::string &key,
                           py::ssize_t unique_threshold, py::object ax, py::ssize_t sample_size) {
    if (ax.is_none()) {
        // subplots returns the figure and its axes as a pair, and the axes are the second item.
        ax = qn::get_item(plt().attr("subplots")(1, 1), py::int_(1));
    }
    py::str k(key);
    // Gives one row per distinct value, holding its number of occurrences: a, a, b becomes 2 and
    // 1. Missing values are not counted. The column is renamed to the key so that the lookups
    // below do not depend on the name value_counts chose.
    auto frequencies = [&](py::handle df) {
        py::object table = qn::get_item(df, k).attr("value_counts")().attr("to_frame")();
        table.attr("columns") = py::make_tuple(k);
        return table;
    };
    py::object orig_vc = frequencies(df_orig);
    py::object synth_vc = frequencies(df_synth);
    py::object orig_counts = orig_vc[k];
    py::object synth_counts = synth_vc[k];
    py::object orig_color = glob("COLOR_ORIG");
    py::object synth_color = glob("COLOR_SYNTH");
    py::object distance;
    // Counts distinct frequencies in the real frame, not distinct values. A column of 500 values
    // that occur once each has a single distinct frequency and therefore gets count bars.
    const auto distinct = orig_counts.attr("nunique")("dropna"_a = false).cast<py::ssize_t>();
    if (distinct > unique_threshold) {
        // The bounds come from the frequencies of both frames together, the 1st to the 99th
        // percentile, so both histograms cover the same range.
        py::object all_vc = np().attr("concatenate")(
            py::make_tuple(orig_counts.attr("to_numpy")(), synth_counts.attr("to_numpy")()));
        py::list levels;
        levels.append(1.0);
        levels.append(100 - 1.0);
        py::object bounds = np().attr("percentile")(all_vc, levels);
        py::object start = qn::get_item(bounds, py::int_(0));
        py::object end = qn::get_item(bounds, py::int_(1));
        // Equal bounds arise when nearly all frequencies are the same, for example mostly ones.
        // The full range then replaces them, as the rarer frequencies would otherwise be cut away.
        if (qn::truthy(start.attr("__eq__")(end))) {
            start = all_vc.attr("min")();
            end = all_vc.attr("max")();
        }
        auto within = [&](py::object counts) {
            py::object keep = counts.attr("__ge__")(start).attr("__and__")(counts.attr("__le__")(end));
            return qn::get_item(counts, keep).attr("to_numpy")();
        };
        // a histogram with its density curve, drawn with the current call
        py::object hist = sns().attr("histplot");
        hist(within(orig_counts), "kde"_a = true, "stat"_a = "density", "color"_a = orig_color,
             "label"_a = "orig", "ax"_a = ax);
        hist(within(synth_counts), "kde"_a = true, "stat"_a = "density", "color"_a = synth_color,
             "label"_a = "synth", "ax"_a = ax);
        distance = glob("kolmogorov_smirnov_distance")(orig_counts, synth_counts);
    } else {
        // The rows here are distinct values, not rows of the frames: a limit of 10000 with 12
        // synthetic and 9 real values takes 9 from each side. Equal sizes keep the bars
        // comparable.
        py::object n = py::module_::import("builtins")
                           .attr("min")(sample_size, py::len(synth_vc), py::len(orig_vc));
        py::list parts;
        parts.append(orig_vc.attr("assign")("dataset"_a = "orig").attr("sample")(n));
        parts.append(synth_vc.attr("assign")("dataset"_a = "synth").attr("sample")(n));
        py::object concatenated = qn::imports().pandas.concat()(parts);
        py::dict palette;
        palette["orig"] = orig_color;
        palette["synth"] = synth_color;
        // The x axis shows the frequencies, and a bar's height tells how many distinct values
        // occur that often.
        ax = sns().attr("countplot")("x"_a = k, "hue"_a = "dataset", "data"_a = concatenated,
                                     "palette"_a = palette, "ax"_a = ax);
        distance = glob("earth_movers_distance")(orig_counts, synth_counts);
    }
    ax.attr("legend")();
    // A distance of None or zero yields 0.0. NaN is truthy in Python, so it is converted and
    // returned as NaN.
    return qn::truthy(distance) ? as_float(distance) : 0.0;
}

} // namespace

// Fills the module with the names that the functions look up at call time and those the signature
// texts mention, such as Optional, Axes or DataFrameMeta. Removing one that looks idle can break a
// lookup by string, which the compiler does not notice.
PYBIND11_MODULE(metrics, m) {
    g_module = m.ptr();
    py::module_ typing = py::module_::import("typing");
    m.attr("logging") = py::module_::import("logging");
    for (const char *name : {"Dict", "Optional", "Tuple", "Union"}) {
        m.attr(name) = typing.attr(name);
    }
    m.attr("plt") = qn::imports().lib.pyplot();
    m.attr("np") = qn::imports().numpy.module();
    m.attr("pd") = qn::imports().pandas.module();
    m.attr("sns") = qn::imports().lib.seaborn();
    // These classes come from the separate `insight` package. The similarly named quillane module
    // is loaded further down.
    py::module_ framework = py::module_::import("insight.metrics");
    for (const char *name :
         {"CorrMatrix", "DiffCorrMatrix", "EarthMoversDistance", "TwoColumnMap", "TwoColumnMetric"}) {
        m.attr(name) = framework.attr(name);
    }
    py::module_ axes = py::module_::import("matplotlib.axes");
    m.attr("Axes") = axes.attr("Axes");
    m.attr("SubplotBase") = axes.attr("SubplotBase");
    m.attr("SDKCheck") = qn::imports().kit.SDKCheck();
    m.attr("calculate_evaluation_metrics") =
        py::module_::import("quillane.insight.evaluation").attr("calculate_evaluation_metrics");
    py::module_ local = py::module_::import("quillane.insight.metrics");
    m.attr("KolmogorovSmirnovDistance") = local.attr("KolmogorovSmirnovDistance");
    // Both packages have a class called TwoColumnMetric. The local one is published under another
    // name, since the same name would overwrite the attribute set above.
    m.attr("LocalTwoColumnMetric") = local.attr("TwoColumnMetric");
    m.attr("DataFrameMeta") = py::module_::import("quillane.metadata").attr("DataFrameMeta");
    m.attr("MetaExtractor") = qn::imports().kit.MetaExtractor();
    m.attr("ModelFactory") = qn::imports().kit.ModelFactory();
    m.attr("axes_grid") = py::module_::import("quillane.util").attr("axes_grid");
    py::handle style = qn::imports().kit.testing_plotting_style();
    // The colours are copied when the module loads. A later change in the style module does not
    // reach the plots here, but setting the attribute on this module does.
    m.attr("COLOR_ORIG") = style.attr("COLOR_ORIG");
    m.attr("COLOR_SYNTH") = style.attr("COLOR_SYNTH");
    m.attr("logger") = qn::imports().std.getLogger()("quillane.testing.plotting.metrics");
    // Both distances are created once and shared by all later calls. They are built from
    // attributes set above, so these lines have to come after them.
    m.attr("kolmogorov_smirnov_distance") = m.attr("KolmogorovSmirnovDistance")();
    m.attr("earth_movers_distance") =
        m.attr("EarthMoversDistance")("check"_a = m.attr("SDKCheck")());

    qn::def_function(
        m, "plot_first_order_metric_distances", {"result: pd.DataFrame", "metric_name: str",
                                                 "-> None"},
        [](py::object result, py::object metric_name) {
            // The name is taken as any object and checked inside the function, so the error
            // message names the argument and the type that was passed.
            plot_first_order_metric_distances(std::move(result), metric_name);
        },
        qn::doc("Horizontal bars of a first-order metric's value per column, on an axis from 0 "
                "to 1."));
    qn::def_function(
        m, "show_first_order_metric_distances",
        {"df_orig: pd.DataFrame", "df_synth: pd.DataFrame",
         "metric: Union[TwoColumnMetric, LocalTwoColumnMetric]", "-> None"},
        [](py::object o, py::object s, py::object metric) {
            return show_first_order_metric_distances(std::move(o), std::move(s), std::move(metric));
        },
        qn::doc("Evaluate a first-order metric over every column, draw the values and return "
                "(maximum, mean)."));
    qn::def_function(
        m, "plot_second_order_metric_matrix",
        {"matrix: pd.DataFrame", "title: Optional[str]"_p = py::none(),
         "ax: Union[Axes, SubplotBase]"_p = py::none(), "symmetric: bool"_p = true,
         "divergent"_p = true, "-> None"},
        [](py::object matrix, std::optional<std::string> title, py::object ax, py::handle symmetric,
           py::handle divergent) {
            // The flags may be any Python object and are judged by truthiness, so numpy booleans
            // or 0 and 1 work as well.
            plot_second_order_metric_matrix(std::move(matrix), std::move(title), std::move(ax),
                                            qn::truthy(symmetric), qn::truthy(divergent));
        },
        qn::doc("Draw a metric matrix as an annotated heatmap; a symmetric one below its "
                "diagonal only."));
    qn::def_function(
        m, "plot_second_order_metric_matrices",
        {"matrix_test: pd.DataFrame", "matrix_synth: pd.DataFrame",
         "metric_name: Optional[str]"_p = py::none(), "symmetric"_p = true, "-> None"},
        [](py::object t, py::object s, std::optional<std::string> metric_name, py::handle symmetric) {
            py::object name = metric_name ? py::object(py::str(*metric_name)) : py::object(py::none());
            plot_second_order_metric_matrices(std::move(t), std::move(s), name, qn::truthy(symmetric));
        },
        qn::doc("The real (\"Original\") and the synthetic (\"Synthetic\") metric matrix side "
                "by side."));
    qn::def_function(
        m, "_filtered_metric_matrix", {"df: pd.DataFrame",
                                       "metric: Union[TwoColumnMetric, LocalTwoColumnMetric]",
                                       "-> pd.DataFrame"},
        [](py::object df, py::object metric) {
            return filtered_metric_matrix(std::move(df), std::move(metric));
        },
        qn::doc("The metric matrix of a frame without the labels that carry no value."));
    qn::def_function(
        m, "show_second_order_metric_matrices",
        {"df_orig: pd.DataFrame", "df_synth: pd.DataFrame",
         "metric: Union[TwoColumnMetric, LocalTwoColumnMetric]", "-> None"},
        [](py::object o, py::object s, py::object metric) {
            show_second_order_metric_matrices(std::move(o), std::move(s), std::move(metric));
        },
        qn::doc("Compute and draw a second-order metric's matrices of both frames."));
    qn::def_function(
        m, "plot_second_order_metric_distances", {"df: pd.DataFrame", "metric_name: str",
                                                  "figsize"_p = py::none(), "-> None"},
        [](py::object df, qn::Exact<py::str> metric_name, py::object figsize) {
            plot_second_order_metric_distances(std::move(df), metric_name, std::move(figsize));
        },
        qn::doc("Horizontal bars of the distance per pair of columns, on an axis from 0 to 1."));
    qn::def_function(
        m, "show_second_order_metric_distances",
        {"df_orig: pd.DataFrame", "df_synth: pd.DataFrame",
         "metric: Union[TwoColumnMetric, LocalTwoColumnMetric]", "-> Tuple[float, float]"},
        [](py::object o, py::object s, py::object metric) {
            return show_second_order_metric_distances(std::move(o), std::move(s), std::move(metric));
        },
        qn::doc("The absolute difference of a second-order metric per pair of columns, drawn; "
                "returns\n(maximum, mean)."));
    qn::def_function(
        m, "plot_standard_metrics",
        {"df_test: pd.DataFrame", "df_synth: pd.DataFrame",
         "df_meta: Optional[DataFrameMeta]"_p = py::none(),
         "ax: Optional[plt.Axes]"_p = py::none(), "sample_size: Optional[int]"_p = py::none()},
        [](py::object t, py::object s, py::object meta, py::object ax,
           std::optional<py::ssize_t> sample_size) {
            // An absent sample size stays an empty optional, which means all rows are used; it is
            // not replaced by a default number.
            return plot_standard_metrics(std::move(t), std::move(s), std::move(meta), std::move(ax),
                                         sample_size);
        },
        qn::doc("Run the standard evaluation, draw each metric's mean and maximum as bars and "
                "return them."));
    qn::def_function(
        m, "bar_plot_results", {"current_result",
                                "ax: Union[None, Axes, SubplotBase]"_p = py::none()},
        [](py::object current_result, py::object ax) {
            bar_plot_results(std::move(current_result), std::move(ax));
        },
        qn::doc("Bars of a mapping from label to number, each value written on its bar."));
    qn::def_function(
        m, "plt_dist_orig_snyth",
        {"df_orig: pd.DataFrame", "df_synth: pd.DataFrame", "key: str",
         "unique_threshold: int"_p = 30, "ax: Optional[plt.Axes]"_p = py::none(),
         "sample_size: int"_p = 10000},
        [](py::object o, py::object s, std::string key, py::ssize_t unique_threshold, py::object ax,
           py::ssize_t sample_size) {
            return plt_dist_orig_snyth(std::move(o), std::move(s), key, unique_threshold,
                                       std::move(ax), sample_size);
        },
        qn::doc("Compare the frequency distribution of one column and return its distance: "
                "densities with\nthe Kolmogorov-Smirnov distance above `unique_threshold` "
                "distinct counts, count bars\nwith the earth mover's distance otherwise."));
}
