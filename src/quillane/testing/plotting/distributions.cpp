// quillane.testing.plotting.distributions: real against synthetic columns, one figure per frame,
// and the joint counts of two columns as heatmaps. Binds pyplot and seaborn when it loads.
#include <quillane/quillane.hpp>
#include <quillane/numeric_text.hpp>

#include <cmath>
#include <optional>
#include <string>

using namespace qn::names;

namespace {

// Set once while the module loads, before any bound function can be called. The density plot
// borrows it to report a column that cannot be drawn.
PyObject *g_logger = nullptr; // leaked: outlives interpreter shutdown order

// Takes a new reference of its own, so the returned object can be kept or dropped without touching
// the one held by the import record.
py::object pyplot() { return py::reinterpret_borrow<py::object>(qn::imports().lib.pyplot()); }
py::object seaborn() { return py::reinterpret_borrow<py::object>(qn::imports().lib.seaborn()); }

py::handle plotting_style() {
    return qn::imports().kit.testing_plotting_style();
}

// Turns a Python argument into a double and names that argument in the error. Ints, bools and
// numpy scalars pass; None and text do not, so "0.1" raises a TypeError rather than being parsed.
double to_float_arg(py::handle o, const char *name) {
    if (!PyNumber_Check(o.ptr()) || PyUnicode_Check(o.ptr())) {
        qn::raise(PyExc_TypeError, std::string("Argument '") + name +
                                       "' has incorrect type (expected float, got " +
                                       Py_TYPE(o.ptr())->tp_name + ")");
    }
    double v = PyFloat_AsDouble(o.ptr());
    // -1.0 is both a legal value and the C API's error marker, so a pending exception has to
    // confirm the failure. Testing the value alone would reject a genuine -1.0.
    if (v == -1.0 && PyErr_Occurred()) {
        throw py::error_already_set();
    }
    return v;
}

// Picks a target dtype name per column for a later astype. Nullable Int64 without gaps gives
// "int64", the same column with one missing value gives "float64", and a categorical column raises
// ValueError. show_distributions computes the map from the synthetic frame and applies it to both
// frames.
py::dict df_numpy_dtypes(py::handle df) {
    auto &pd = qn::imports().pandas;
    py::dict dtypes;
    for (py::handle col : df.attr("columns")) {
        py::object series = qn::get_item(df, col);
        py::object dtype = series.attr("dtype");
        // Columns that already have a plain numpy dtype keep their name, so the later astype
        // leaves their type as it is. The branches below deal with extension dtypes alone.
        if (!qn::truthy(pd.is_extension_array_dtype()(series))) {
            dtypes[col] = dtype.attr("name");
        } else if (qn::truthy(pd.is_numeric_dtype()(series))) {
            // Numpy integers and booleans have no way to hold a missing value, whereas float64 can
            // store it as NaN. Choosing the integer dtype here would make the conversion fail on
            // such a column.
            if (qn::truthy(series.attr("hasnans"))) {
                dtypes[col] = py::str("float64");
            } else {
                dtypes[col] = dtype.attr("numpy_dtype").attr("name");
            }
        } else if (qn::truthy(pd.is_string_dtype()(series))) {
            dtypes[col] = py::str("object");
        } else {
            qn::raise(PyExc_ValueError, "Cannot handle column " + py::str(col).cast<std::string>() +
                                            " with dtype: " +
                                            py::str(dtype.attr("name")).cast<std::string>());
        }
    }
    return dtypes;
}

void y_ticks(py::handle ax) {
    ax.attr("tick_params")("y", "length"_a = 3, "width"_a = 1, "which"_a = "major",
                           "color"_a = "#D7E0FE");
}

// The position is given in axes coordinates, where (0.5, 0.5) is the centre whatever the data
// limits are. Without the transform the text would land at the data point 0.5, 0.5.
void plot_text_only(const std::string &text, py::object ax) {
    if (ax.is_none()) {
        ax = pyplot().attr("gca")();
    }
    ax.attr("text")(0.5, 0.5, text, "horizontalalignment"_a = "center",
                    "verticalalignment"_a = "center", "transform"_a = ax.attr("transAxes"));
}

// Cleans a column in two rounds. The first dropna removes values missing from the start, the
// second those the conversion could not read: with dates, "2020-13-45" becomes NaT and goes too.
// The result can therefore be shorter than the input, or empty.
py::object coerce(py::object col, bool dates) {
    col = col.attr("dropna")();
    col = dates ? qn::imports().pandas.to_datetime()(col, "errors"_a = "coerce")
                : qn::to_numeric_coerce(col);
    return col.attr("dropna")();
}

// Cleans, samples and trims both columns, then draws one density curve for each on the same axes.
// The order matters: the bounds come from the sampled real column, and both columns are then cut
// to them. A plotting failure is logged rather than passed on, so one difficult column does not
// stop a figure made of many.
void continuous_distribution_plot(py::object col_test, py::object col_synth, double remove_outliers,
                                  py::handle sample_size, py::object ax) {
    auto &pd = qn::imports().pandas;
    py::module_ np = py::reinterpret_borrow<py::module_>(qn::imports().numpy.module());
    if (!qn::truthy(ax)) {
        ax = pyplot().attr("gca")();
    }
    plotting_style().attr("set_plotting_style")();
    // One datetime column is enough to have both parsed as dates. Treating them separately could
    // put timestamps and plain numbers on the same x axis.
    const bool dates = qn::truthy(pd.is_datetime64_any_dtype()(col_test)) ||
                       qn::truthy(pd.is_datetime64_any_dtype()(col_synth));
    col_test = coerce(col_test, dates);
    col_synth = coerce(col_synth, dates);
    // With nothing left on one side there is no comparison to draw. The axes stay without curves
    // and without a legend, which is why show_distributions tests for a missing legend.
    if (py::len(col_test) == 0 || py::len(col_synth) == 0) {
        return;
    }
    // pandas refuses to draw more rows than exist without replacement, so the size is capped by
    // the column: a limit of 10000 on 300 values takes 300. The two columns are capped separately
    // and may differ in size. The draw is random, and no seed is set here.
    auto sample = [&](py::object col) {
        py::object n = py::module_::import("builtins").attr("min")(sample_size, py::len(col));
        return col.attr("sample")(n);
    };
    col_test = sample(col_test);
    col_synth = sample(col_synth);
    py::list percentiles;
    // The fraction to cut is split evenly between the two tails. With 0.1 the percentiles are 5
    // and 95; with 0 they are 0 and 100, the minimum and maximum of the sampled real column.
    percentiles.append(remove_outliers * 100 * 0.5);
    percentiles.append(100 - remove_outliers * 100 * 0.5);
    py::object clip = np.attr("percentile")(col_test, percentiles);
    py::object lo = qn::get_item(clip, py::int_(0));
    py::object hi = qn::get_item(clip, py::int_(1));
    // When one value dominates, both percentiles can coincide. For 98 zeros plus 7 and 9, the 5th
    // and 95th percentiles are both 0, which would leave nothing but zeros; the fallback widens
    // the range to 0 to 9. For a constant column the bounds stay equal.
    if (qn::truthy(lo.attr("__eq__")(hi))) {
        lo = col_test.attr("min")();
        hi = col_test.attr("max")();
        clip = py::make_tuple(lo, hi);
    }
    // Both ends are inclusive, so a constant real column, whose bounds are equal, keeps its
    // values. The synthetic column is measured against the real column's bounds and may lose many
    // rows, even all of them.
    auto within = [&](py::object col) {
        py::object keep = col.attr("__ge__")(lo).attr("__and__")(col.attr("__le__")(hi));
        return qn::get_item(col, keep);
    };
    col_test = within(col_test);
    col_synth = within(col_synth);
    py::dict kde_kws;
    const bool test_dates = qn::truthy(pd.is_datetime64_any_dtype()(col_test));
    // The clip ends the curves at the bounds instead of letting the smoothing run past them. It is
    // passed for numbers with at least two distinct values on both sides, counted after trimming;
    // dates and constant columns are drawn without it.
    if (!test_dates && col_test.attr("nunique")().cast<py::ssize_t>() >= 2 &&
        col_synth.attr("nunique")().cast<py::ssize_t>() >= 2) {
        kde_kws["clip"] = clip;
    }
    py::handle style = plotting_style();
    py::object kdeplot = seaborn().attr("kdeplot");
    // Both curves share one try block: if the real column fails, the synthetic one is not
    // attempted, and the steps after the block still run.
    try {
        kdeplot(col_test, "lw"_a = 1, "alpha"_a = 0.5, "fill"_a = true,
                "color"_a = style.attr("COLOR_ORIG"), "label"_a = "orig", "ax"_a = ax, **kde_kws);
        kdeplot(col_synth, "lw"_a = 1, "alpha"_a = 0.5, "fill"_a = true,
                "color"_a = style.attr("COLOR_SYNTH"), "label"_a = "synth", "ax"_a = ax,
                **kde_kws);
    } catch (py::error_already_set &e) {
        // KeyboardInterrupt and SystemExit do not derive from Exception, so they are thrown on and
        // the user can still stop a long run. Ordinary errors end up in the log with the column's
        // name.
        if (!e.matches(PyExc_Exception)) {
            throw;
        }
        py::str text(e.value());
        py::handle(g_logger).attr("error")(py::str("Column {} cant be shown :: {}")
                                   .attr("format")(col_test.attr("name"), text));
    }
    // Setting the ticks to their present positions pins them before the labels are replaced.
    // Labels set on a moving locator could end up beside the wrong dates.
    if (test_dates) {
        ax.attr("set_xticks")(ax.attr("get_xticks")());
        ax.attr("set_xticklabels")(ax.attr("get_xticklabels")(), "rotation"_a = 45, "ha"_a = "right");
    }
    y_ticks(ax);
    // This addresses pyplot's current axes, not `ax` itself. Inside show_distributions the two are
    // the same, because add_subplot has just made the new subplot current.
    pyplot().attr("legend")();
}

// Draws the same count bars twice, first as a translucent fill and then as a solid outline over
// it. Both frames contribute the same number of rows, so the heights of neighbouring bars can be
// compared directly.
void categorical_distribution_plot(py::object col_test, py::object col_synth,
                                   py::handle sample_size, py::object ax) {
    auto &pd = qn::imports().pandas;
    col_test = col_test.attr("dropna")();
    col_synth = col_synth.attr("dropna")();
    py::handle style = plotting_style();
    style.attr("set_plotting_style")();
    if (py::len(col_test) == 0 || py::len(col_synth) == 0) {
        return;
    }
    py::object df_col_test = col_test.attr("to_frame")();
    py::object df_col_synth = col_synth.attr("to_frame")();
    // The smallest of the three numbers is used for both sides: a limit of 10000 with 8000 real
    // and 500 synthetic values takes 500 rows from each. Separate sizes would make the larger
    // frame's bars taller for no other reason than its length.
    py::object n = py::module_::import("builtins")
                       .attr("min")(sample_size, py::len(col_test), py::len(col_synth));
    py::list parts;
    // The tag is added before the frames are joined; afterwards it is the one thing that tells a
    // real row from a synthetic one, and the bars are grouped by it.
    parts.append(df_col_test.attr("assign")("dataset"_a = "orig").attr("sample")(n));
    parts.append(df_col_synth.attr("assign")("dataset"_a = "synth").attr("sample")(n));
    py::object concatenated = pd.concat()(parts);
    py::object x = col_test.attr("name");
    py::object orig = style.attr("COLOR_ORIG");
    py::object synth = style.attr("COLOR_SYNTH");
    py::dict palette;
    palette["orig"] = orig;
    palette["synth"] = synth;
    py::object countplot = seaborn().attr("countplot");
    ax = countplot("data"_a = concatenated, "x"_a = x, "hue"_a = "dataset", "lw"_a = 1,
                   "alpha"_a = 0.7, "palette"_a = palette, "ax"_a = ax);
    // Matplotlib leaves labels that begin with an underscore out of the legend. Renaming "orig" to
    // "_orig" for the outline pass thus avoids a second pair of legend entries; the outline
    // palette has to use the prefixed names as well.
    py::cpp_function prefixed([](py::handle v) { return py::str("_").attr("__add__")(v); });
    concatenated =
        concatenated.attr("assign")("dataset"_a = concatenated["dataset"].attr("apply")(prefixed));
    py::dict outline;
    outline["_orig"] = orig;
    outline["_synth"] = synth;
    ax = countplot("data"_a = concatenated, "x"_a = x, "hue"_a = "dataset", "linewidth"_a = 1,
                   "palette"_a = outline, "fill"_a = false, "ax"_a = ax);
    py::list labels;
    for (py::handle label : ax.attr("get_xticklabels")()) {
        std::string text = label.attr("get_text")().cast<std::string>();
        py::str full(text);
        // Slicing the Python string counts characters, not bytes, so a long label is cut to 25
        // characters without splitting a multi-byte one. Shorter labels pass unchanged.
        labels.append(qn::get_item(full, py::slice(py::none(), py::int_(25), py::none())));
    }
    // The tick positions are pinned first so that the shortened labels stay with their own bars.
    ax.attr("set_xticks")(ax.attr("get_xticks")());
    ax.attr("set_xticklabels")(labels, "rotation"_a = 15, "ha"_a = "right");
    y_ticks(ax);
    pyplot().attr("legend")();
}

// Walks the column models and hands each drawable column to the categorical or the continuous
// plot, in a grid filled row by row. `n` counts the subplots drawn so far and also serves as grid
// position and masked title, so it moves on after a subplot is done and not for a skipped model.
void show_distributions(py::object df_orig, py::object df_synth, py::object df_model,
                        double remove_outliers, py::object figsize, py::ssize_t cols,
                        py::handle sample_size, bool mask_cols, py::handle pdf_stream) {
    auto &kit = qn::imports().kit;
    // Without a model, one is built from the real frame. This happens before the dtype conversion
    // below, so the metadata sees the columns as the caller passed them.
    if (df_model.is_none()) {
        py::object df_meta = kit.MetaExtractor().attr("extract")(df_orig);
        df_model = kit.ModelFactory()()(df_meta);
    }
    // Both frames get the dtypes of the synthetic one, which makes their columns comparable. The
    // real frame must have all of these columns, or astype raises KeyError, and its values must
    // fit: an integer dtype is refused where the real column has gaps.
    py::dict dtypes = df_numpy_dtypes(df_synth);
    df_orig = df_orig.attr("astype")(dtypes);
    df_synth = df_synth.attr("astype")(dtypes);
    // Has to come before the grid arithmetic: the floating-point division below would give
    // infinity or NaN, and the integer division and remainder further down are undefined in C++
    // for zero.
    if (cols == 0) {
        qn::raise(PyExc_ZeroDivisionError, "division by zero");
    }
    // Rounds up so that the last, partly filled row exists: 5 models in 2 columns need 3 rows.
    // Skipped models are included in the count, so the grid can have spare cells at the end but
    // does not run out of them.
    const auto n_models = static_cast<py::ssize_t>(py::len(df_model));
    const py::ssize_t rows = static_cast<py::ssize_t>(
        std::ceil(static_cast<double>(n_models) / static_cast<double>(cols)));
    // An empty tuple counts as no size. The default grows with the grid: 2 columns and 3 rows give
    // 14 by 17 inches.
    if (figsize.is_none() || py::len(figsize) == 0) {
        figsize = py::make_tuple(6 * cols + 2, 5 * rows + 2);
    }
    py::object fig = pyplot().attr("figure")("figsize"_a = figsize);
    py::object gs = fig.attr("add_gridspec")("nrows"_a = rows, "ncols"_a = cols, "left"_a = 0.05,
                                             "bottom"_a = 0.05, "right"_a = 0.95, "top"_a = 0.95,
                                             "wspace"_a = 0.2, "hspace"_a = 0.3);
    py::handle discrete = kit.DiscreteModel();
    py::handle continuous = kit.ContinuousModel();
    py::ssize_t n = 0;
    py::object ax = py::none();
    for (py::handle item : df_model.attr("items")()) {
        py::object col = qn::get_item(item, py::int_(0));
        py::object model = qn::get_item(item, py::int_(1));
        py::object legend = py::none();
        py::object title = mask_cols ? py::object(py::str("col_" + std::to_string(n))) : col;
        // A failed instance check returns -1, which the comparison with 1 turns into false. The
        // pending Python error is therefore looked up after both checks; otherwise the model would
        // be skipped silently and the error would surface at some later call. A model that is both
        // kinds counts as discrete.
        const bool is_discrete = PyObject_IsInstance(model.ptr(), discrete.ptr()) == 1;
        const bool is_continuous =
            !is_discrete && PyObject_IsInstance(model.ptr(), continuous.ptr()) == 1;
        if (PyErr_Occurred()) {
            throw py::error_already_set();
        }
        if (!is_discrete && !is_continuous) {
            continue;
        }
        // Quotient and remainder place the subplot: with 2 columns, n = 3 goes to row 1, column 1,
        // both counted from zero.
        ax = fig.attr("add_subplot")(qn::get_item(gs, py::make_tuple(n / cols, n % cols)));
        ax.attr("set_title")(title);
        if (is_discrete) {
            if (py::len(model.attr("categories")) == 0) {
                plot_text_only("NaN", ax);
            } else {
                categorical_distribution_plot(qn::get_item(df_orig, col),
                                              qn::get_item(df_synth, col), sample_size, ax);
            }
        } else {
            continuous_distribution_plot(qn::get_item(df_orig, col), qn::get_item(df_synth, col),
                                         remove_outliers, sample_size, ax);
        }
        // The plots add a legend to their own axes, which is removed here in favour of the one for
        // the whole figure. It is None when a plot returned early or the cell holds the "NaN"
        // text.
        legend = ax.attr("get_legend")();
        ax.attr("set_xlabel")("");
        ++n;
        if (!legend.is_none()) {
            legend.attr("remove")();
        }
    }
    // Without a drawn subplot `ax` is still None, and the legend code below would fail with a less
    // helpful error.
    if (n == 0) {
        qn::raise(PyExc_ValueError,
                  "No column could be drawn: no column model is discrete or continuous.");
    }
    // The last subplot supplies the entries for the whole figure. Removing its legend took away
    // the box but not the labelled artists, so their handles can still be collected.
    py::object handles_labels = ax.attr("get_legend_handles_labels")();
    py::dict prop;
    prop["size"] = 14;
    fig.attr("legend")(qn::get_item(handles_labels, py::int_(0)),
                       qn::get_item(handles_labels, py::int_(1)), "loc"_a = "upper left",
                       "prop"_a = prop);
    // Appends the figure as one page. Neither the stream nor the figure is closed here, so the
    // caller can add more pages or still show the figure.
    if (qn::truthy(pdf_stream)) {
        pdf_stream.attr("savefig")(fig);
    }
}

// Needs integer counts, because the cells are written with the "d" format, which rejects floats.
void plot_cross_table(py::object counts, const std::string &title, py::object ax) {
    py::module_ np = py::reinterpret_borrow<py::module_>(qn::imports().numpy.module());
    py::object sns = seaborn();
    sns.attr("set")("style"_a = "white");
    py::object cmap = sns.attr("diverging_palette")(220, 10, "as_cmap"_a = true);
    py::object vmax = np.attr("max")(counts.attr("values"));
    // The range is mirrored around zero, so that an empty cell gets the neutral middle of the
    // diverging palette: a largest count of 40 gives -40 to 40. The logarithmic scale keeps small
    // counts visible beside large ones, and the linear stretch around zero makes zero itself
    // drawable.
    py::object norm = qn::imports().lib.SymLogNorm()("linthresh"_a = 0.1,
                                                      "vmin"_a = vmax.attr("__neg__")(),
                                                      "vmax"_a = vmax, "clip"_a = true);
    py::object drawn = sns.attr("heatmap")(counts, "cmap"_a = cmap, "norm"_a = norm,
                                           "square"_a = true, "linewidths"_a = 0.5,
                                           "cbar"_a = false, "ax"_a = ax, "annot"_a = true,
                                           "fmt"_a = "d");
    // Adds half a cell of room at both ends. A heatmap's y axis runs downwards, so three rows have
    // the limits (3, 0), which become (3.5, -0.5); that is why the first value grows and the
    // second shrinks.
    if (qn::truthy(ax)) {
        py::object lim = ax.attr("get_ylim")();
        py::object first = qn::get_item(lim, py::int_(0));
        py::object second = qn::get_item(lim, py::int_(1));
        ax.attr("set_ylim")(first.attr("__add__")(0.5), second.attr("__sub__")(0.5));
    }
    if (!title.empty()) {
        drawn.attr("set_title")(title);
    }
}

// Missing values stay out of the shared categories: their rows drop out of the counts rather than
// breaking the sort or the ordered categorical.
py::object shared_categories(py::handle df_test, py::handle df_synth, py::handle col) {
    // Collects the values of both frames before removing duplicates: "a", "b" in one and "b", "c"
    // in the other give a, b, c.
    py::list both;
    both.append(qn::get_item(df_test, col));
    both.append(qn::get_item(df_synth, col));
    py::object values = qn::imports().pandas.concat()(both, "ignore_index"_a = true);
    py::object categories = values.attr("dropna")().attr("unique")();
    // unique may return a pandas array instead of a numpy one; the conversion gives an array that
    // sorts in place. It holds the result of unique, so the frames keep their order. The values
    // must be comparable with one another: text mixed with numbers raises TypeError.
    categories = py::module_::import("numpy").attr("asarray")(categories);
    categories.attr("sort")();
    return categories;
}

// Counts the pairs of values in each frame over one common set of categories, so that a cell at
// the same place in both heatmaps stands for the same pair.
void plot_cross_tables(py::object df_test, py::object df_synth, const std::string &col_a,
                       const std::string &col_b, double width, double height) {
    auto &pd = qn::imports().pandas;
    py::str a(col_a);
    py::str b(col_b);
    py::object categories_a = shared_categories(df_test, df_synth, a);
    py::object categories_b = shared_categories(df_test, df_synth, b);
    py::object plt = pyplot();
    py::object fig_axes = plt.attr("subplots")(1, 2, "figsize"_a = py::make_tuple(width, height),
                                               "sharex"_a = true, "sharey"_a = true);
    py::object fig = qn::get_item(fig_axes, py::int_(0));
    py::object axes = qn::get_item(fig_axes, py::int_(1));
    py::object ax1 = qn::get_item(axes, py::int_(0));
    py::object ax2 = qn::get_item(axes, py::int_(1));
    auto counts = [&](py::handle frame) {
        // A row needs a value in both columns to be counted, so the totals in the title can be
        // lower than the frame lengths.
        py::object df = frame.attr("dropna")("subset"_a = py::make_tuple(a, b));
        py::object cat_a =
            pd.Categorical()(qn::get_item(df, a), categories_a, "ordered"_a = true);
        py::object cat_b =
            pd.Categorical()(qn::get_item(df, b), categories_b, "ordered"_a = true);
        // Keeping empty categories gives both tables the same shape. A value of `col_a` found in
        // the synthetic frame alone appears as a row of zeros in the real table; without this the
        // row would vanish and the heatmaps would no longer line up.
        return pd.crosstab()(cat_a, cat_b, "dropna"_a = false);
    };
    py::object original = counts(df_test);
    py::object synthetic = counts(df_synth);
    // Each heatmap carries its own title, so the pair's name goes over the whole figure. The
    // cells are counts: with the rows counted beside them, frames of different sizes can still
    // be read against each other.
    auto total = [](py::handle table) {
        return qn::text(table.attr("to_numpy")().attr("sum")());
    };
    fig.attr("suptitle")(col_a + ":" + col_b + " Cross Table, counts of rows (Original: " +
                         total(original) + " rows, Synthetic: " + total(synthetic) + " rows)");
    plot_cross_table(original, "Original", ax1);
    plot_cross_table(synthetic, "Synthetic", ax2);
    // The categoricals carry no column names, so crosstab labels its axes with placeholders. The
    // real names replace them here: rows come from `col_a`, hence the y axis.
    for (py::handle ax : {ax1, ax2}) {
        ax.attr("set_xlabel")(b);
        ax.attr("set_ylabel")(a);
    }
}

// Accepts lists and other iterables as well as tuples. The items are borrowed from `seq`, which
// has to live until both are converted. The text "12" passes the length check but is then refused
// by to_float_arg.
std::pair<double, double> figsize_pair(py::handle figsize) {
    py::object seq = py::reinterpret_steal<py::object>(PySequence_Fast(figsize.ptr(), ""));
    if (!seq) {
        // The interpreter's own error is cleared first, so that the message naming the argument
        // takes its place.
        PyErr_Clear();
        qn::raise(PyExc_TypeError, "Argument 'figsize' must be a sequence of two numbers.");
    }
    // The item macro below does no bounds check, so the length has to be settled before it is
    // used.
    if (PySequence_Fast_GET_SIZE(seq.ptr()) != 2) {
        qn::raise(PyExc_ValueError, "Argument 'figsize' must hold exactly two numbers.");
    }
    return {to_float_arg(PySequence_Fast_GET_ITEM(seq.ptr(), 0), "figsize"),
            to_float_arg(PySequence_Fast_GET_ITEM(seq.ptr(), 1), "figsize")};
}

} // namespace

// `plt` and `sns` are published as attributes, but the functions above fetch both libraries from
// the import record. Replacing the attributes does not change what is drawn.
PYBIND11_MODULE(distributions, m) {
    m.attr("plt") = pyplot();
    m.attr("sns") = seaborn();
    py::object logger = qn::imports().std.getLogger()("quillane.testing.plotting.distributions");
    // The extra reference keeps the logger alive after the local object is gone, which makes the
    // bare pointer valid for the later error reports.
    g_logger = logger.inc_ref().ptr();
    m.attr("logger") = logger;

    qn::def_function(
        m, "df_numpy_dtypes", {"df: pd.DataFrame", "-> Dict[str, str]"},
        [](py::handle df) { return df_numpy_dtypes(df); },
        qn::doc("Map every column of a frame to the name of a plain numpy dtype.\n\n"
                "Nullable numbers become their numpy dtype (float64 when a value is missing), "
                "the string\ndtype becomes object; other extension dtypes raise ValueError."));
    qn::def_function(
        m, "show_distributions",
        {"df_orig: pd.DataFrame", "df_synth: pd.DataFrame",
         "df_model: Optional[DataFrameModel]"_p = py::none(), "remove_outliers: float"_p = 0.0,
         "figsize: Optional[Tuple[float, float]]"_p = py::none(), "cols: int"_p = 2,
         "sample_size: int"_p = 10000, "mask_cols"_p = false,
         "pdf_stream: Optional[PdfPages]"_p = py::none(), "-> None"},
        [](py::object df_orig, py::object df_synth, py::object df_model, py::handle remove_outliers,
           std::optional<qn::Exact<py::tuple>> figsize, py::ssize_t cols, py::ssize_t sample_size,
           py::handle mask_cols, py::handle pdf_stream) {
            // The argument arrives as a plain handle, so its conversion happens here and a wrong
            // type is reported under the argument's name.
            double outliers = to_float_arg(remove_outliers, "remove_outliers");
            py::object size = figsize ? py::object(*figsize) : py::object(py::none());
            show_distributions(std::move(df_orig), std::move(df_synth), std::move(df_model),
                               outliers, size, cols, py::int_(sample_size), qn::truthy(mask_cols),
                               pdf_stream);
        },
        qn::doc("Draw every column of the real frame against the synthetic one, one subplot "
                "each, with one\nfigure legend; on request the figure becomes a page of "
                "`pdf_stream`."));
    qn::def_function(
        m, "plot_text_only", {"text: str", "ax"_p = py::none(), "-> None"},
        [](std::string text, py::object ax) { plot_text_only(text, std::move(ax)); },
        qn::doc("Write `text` in the middle of the axes (pyplot's current axes when None)."));
    qn::def_function(
        m, "categorical_distribution_plot",
        {"col_test", "col_synth", "sample_size"_p = 10000, "ax"_p = py::none(), "-> None"},
        [](py::object col_test, py::object col_synth, py::object sample_size, py::object ax) {
            categorical_distribution_plot(std::move(col_test), std::move(col_synth), sample_size,
                                          std::move(ax));
        },
        qn::doc("Count bars of the real and the synthetic column, side by side per category."));
    qn::def_function(
        m, "continuous_distribution_plot",
        {"col_test", "col_synth", "remove_outliers: float"_p = 0.0, "sample_size"_p = 10000,
         "ax"_p = py::none(), "-> None"},
        [](py::object col_test, py::object col_synth, py::handle remove_outliers,
           py::object sample_size, py::object ax) {
            continuous_distribution_plot(std::move(col_test), std::move(col_synth),
                                         to_float_arg(remove_outliers, "remove_outliers"),
                                         sample_size, std::move(ax));
        },
        qn::doc("Two filled density curves of the real and the synthetic column, within the "
                "real column's\npercentile bounds (`remove_outliers` is the fraction cut)."));
    qn::def_function(
        m, "plot_cross_table", {"counts: pd.DataFrame", "title: str", "ax"_p = py::none(),
                                "-> None"},
        [](py::object counts, std::string title, py::object ax) {
            plot_cross_table(std::move(counts), title, std::move(ax));
        },
        qn::doc("Draw a table of counts as an annotated heatmap on a symmetric-log scale."));
    qn::def_function(
        m, "plot_cross_tables",
        {"df_test", "df_synth", "col_a: str", "col_b: str",
         "figsize: Tuple[float, float]"_p = py::make_tuple(15, 11), "-> None"},
        [](py::object df_test, py::object df_synth, std::string col_a, std::string col_b,
           py::handle figsize) {
            auto [w, h] = figsize_pair(figsize);
            plot_cross_tables(std::move(df_test), std::move(df_synth), col_a, col_b, w, h);
        },
        qn::doc("Heatmaps of the joint counts of two columns in the real (\"Original\") and the "
                "synthetic\n(\"Synthetic\") frame, over the same sorted categories."));
}
