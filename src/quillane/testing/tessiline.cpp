// quillane.testing.tessiline: ChronelAssessor, the visual comparison of the entity time series a
// ChronelSynthesizer learned from with a synthetic one.
#include <quillane/quillane.hpp>
#include <quillane/numeric_text.hpp>

#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

using namespace qn::names;

namespace {
QN_NAME(k_id_idx, "id_idx")
QN_NAME(k_time_idx, "time_idx")
QN_NAME(k_df_meta, "df_meta")
QN_NAME(k_df_orig, "df_orig")
QN_NAME(k_df_synth, "df_synth")
QN_NAME(k_categorical, "categorical")
QN_NAME(k_continuous, "continuous")
QN_NAME(k_identifiers, "identifiers")

py::object plt() { return py::reinterpret_borrow<py::object>(qn::imports().lib.pyplot()); }

// Pearson correlation of two windows; NaN for a constant window, as corrcoef gives.
double pearson(const double *a, const double *b, py::ssize_t n) {
    double ma = 0, mb = 0;
    for (py::ssize_t i = 0; i < n; ++i) {
        ma += a[i];
        mb += b[i];
    }
    // Two passes: the sums of products below need the finished means. n is the window length and
    // must be at least 1.
    ma /= static_cast<double>(n);
    mb /= static_cast<double>(n);
    double sab = 0, saa = 0, sbb = 0;
    for (py::ssize_t i = 0; i < n; ++i) {
        const double da = a[i] - ma;
        const double db = b[i] - mb;
        sab += da * db;
        saa += da * da;
        sbb += db * db;
    }
    const double denom = std::sqrt(saa * sbb);
    // A constant window has no deviation from its mean, so its sum of squares and the product are
    // 0; returning here avoids the division.
    if (denom == 0.0) {
        return std::nan("");
    }
    double r = sab / denom;
    // Rounding can push the quotient slightly past 1 or -1, so it is clamped. A NaN from the input
    // fails both comparisons and is returned as it is.
    return r > 1.0 ? 1.0 : (r < -1.0 ? -1.0 : r);
}

// Estimates the correlation of two series at lags 0 to L - 1. For each lag l it draws num_samples
// start points o, correlates x[o + l, o + l + window) with y[o, o + window), and averages over the
// samples. x is the later series, so swapping the arguments gives a different result. The returned
// array has L values, which can be fewer than lags.
py::object scaled_correlation(py::handle x_in, py::handle y_in, py::ssize_t window, py::ssize_t lags,
                              py::ssize_t num_samples) {
    py::module_ np = py::reinterpret_borrow<py::module_>(qn::imports().numpy.module());
    // One flat, contiguous block of doubles whatever the input type, so that the loop below can
    // walk it through a raw pointer.
    py::array_t<double, py::array::c_style | py::array::forcecast> x =
        np.attr("asarray")(x_in, "dtype"_a = "float64").attr("ravel")();
    py::array_t<double, py::array::c_style | py::array::forcecast> y =
        np.attr("asarray")(y_in, "dtype"_a = "float64").attr("ravel")();
    const py::ssize_t nx = x.size();
    const py::ssize_t ny = y.size();
    // Start points bounded by the shorter series, so no window runs past either end.
    const py::ssize_t len = nx < ny ? nx : ny;
    // The lag count is cut to what the shorter series allows. With 30 steps and window 5, 100
    // requested lags become 24 and 10 stay 10; with 6 steps or fewer the result is 0 or negative
    // and L is set to 0.
    py::ssize_t L = lags < len - window - 1 ? lags : len - window - 1;
    if (L < 0) {
        L = 0;
    }
    // The exclusive upper bound for start points at the largest lag. Whenever L is above 0 it is
    // at least 1, because L is at most len - window - 1, so randint gets a range that is not
    // empty.
    const py::ssize_t smallest = len - L - window;
    std::vector<std::vector<long long>> offsets(static_cast<size_t>(L));
    py::handle randint = qn::imports().numpy.randint();
    for (py::ssize_t k = 0; k < L; ++k) {
        py::array_t<long long, py::array::c_style | py::array::forcecast> draw =
            randint(0, smallest + k, "size"_a = num_samples);
        // Draws run from the largest lag down, and each smaller lag gains one more start point.
        // With len 30, window 5 and L 24, smallest is 1: lag 23 can start at 0 alone, lag 0
        // anywhere from 0 to 23. In both cases the x window ends at index 27 at the latest.
        auto &row = offsets[static_cast<size_t>(L - 1 - k)];
        row.assign(draw.data(), draw.data() + draw.size());
    }
    // One row per sample, one column per lag. With L at 0 the array has no columns, the loops do
    // nothing and the mean at the end is an empty array.
    py::array_t<double> corr({num_samples, L});
    double *res = corr.mutable_data();
    const double *xd = x.data();
    const double *yd = y.data();
    // The first constant window, as (sample, lag); its NaN is NumPy's to report.
    py::ssize_t flat_sample = -1, flat_lag = -1;
    {
        // The loop touches raw pointers and C++ vectors but no Python object, which is what allows
        // running it without the GIL. The data pointers are fetched before, and x, y and corr stay
        // alive in this frame.
        py::gil_scoped_release release;
        for (py::ssize_t n = 0; n < num_samples; ++n) {
            for (py::ssize_t l = 0; l < L; ++l) {
                const long long o = offsets[static_cast<size_t>(l)][static_cast<size_t>(n)];
                const double r = pearson(xd + o + l, yd + o, window);
                res[n * L + l] = r;
                // Remembering the first NaN is enough: Python cannot be called here, and one later
                // call stands for all of them.
                if (std::isnan(r) && flat_sample < 0) {
                    flat_sample = n;
                    flat_lag = l;
                }
            }
        }
    }
    // NumPy's own RuntimeWarnings, under the caller's warning filters and errstate: corrcoef of
    // a constant window, and nanmean of a lag without a single correlation.
    if (flat_sample >= 0) {
        const long long o =
            offsets[static_cast<size_t>(flat_lag)][static_cast<size_t>(flat_sample)];
        py::object xw = qn::get_item(x, qn::steal(PySlice_New(py::int_(o + flat_lag).ptr(),
                                                             py::int_(o + flat_lag + window).ptr(),
                                                             nullptr)));
        py::object yw = qn::get_item(
            y, qn::steal(PySlice_New(py::int_(o).ptr(), py::int_(o + window).ptr(), nullptr)));
        // Called for its warning; the result is dropped. The slices repeat the offsets of the
        // pearson call, so NumPy sees the same pair of windows.
        np.attr("corrcoef")(np.attr("stack")(py::make_tuple(xw, yw), "axis"_a = 0));
    }
    // NaN samples are skipped, not counted as zero: correlations 0.5, NaN and 0.7 at one lag
    // average to 0.6.
    return np.attr("nanmean")(corr, "axis"_a = 0);
}
} // namespace

namespace {

// The cast happens while identifier and time are still ordinary columns, and set_indices is handed
// the cast copy, not the caller's frame.
py::object indexed(py::handle df, py::handle dtypes, py::handle meta) {
    return meta.attr("set_indices")(df.attr("astype")(dtypes).attr("copy")());
}

void init(py::handle self, py::handle synth, py::handle df_orig, py::handle df_synth,
          std::optional<qn::Exact<py::list>> identifiers, qn::Defining d) {
    py::object id_idx = synth.attr("id_idx");
    py::object time_idx = synth.attr("time_idx");
    qn::setattr(self, k_id_idx(), id_idx);
    qn::setattr(self, k_time_idx(), time_idx);
    py::object meta = synth.attr("df_meta");
    // The meta object is written to, not copied here. id_index has to be in place before indexed()
    // calls set_indices on it; time_index is assigned after both frames are done, so set_indices
    // runs with the time_index the meta already had.
    meta.attr("id_index") = id_idx;
    qn::setattr(self, k_df_meta(), meta);
    // Taken from the synthetic frame and applied to both, so that the two frames are compared with
    // the same column types.
    py::object dtypes = py::module_::import("quillane.testing.plotting.distributions")
                            .attr("df_numpy_dtypes")(df_synth);
    qn::setattr(self, k_df_orig(), indexed(df_orig, dtypes, meta));
    qn::setattr(self, k_df_synth(), indexed(df_synth, dtypes, meta));
    meta.attr("time_index") = time_idx;
    py::list categorical;
    py::list continuous;
    py::object children = synth.attr("df_model_tessiline").attr("children");
    // Children are sorted by model kind into two lists that keep their order; a child of neither
    // kind appears in neither. show_auto_associations accepts the continuous names alone.
    for (py::handle child : children) {
        if (PyObject_IsInstance(child.ptr(), qn::imports().kit.DiscreteModel().ptr()) == 1) {
            categorical.append(child.attr("name"));
        }
    }
    for (py::handle child : children) {
        if (PyObject_IsInstance(child.ptr(), qn::imports().kit.ContinuousModel().ptr()) == 1) {
            continuous.append(child.attr("name"));
        }
    }
    qn::setattr(self, k_categorical(), categorical);
    qn::setattr(self, k_continuous(), continuous);
    py::list ids;
    // A given list is used as it stands. Otherwise the entities present in both frames are taken:
    // identifiers 1, 2, 3 and 2, 3, 4 leave 2 and 3. They pass through a set, so their order is
    // not that of the frames. The raw frames are read because the identifier is still a column
    // there.
    if (identifiers) {
        ids = *identifiers;
    } else {
        py::handle unique = qn::imports().pandas.unique();
        py::set a(unique(qn::get_item(df_orig, id_idx)));
        py::set b(unique(qn::get_item(df_synth, id_idx)));
        ids = py::list(a.attr("intersection")(b));
    }
    qn::setattr(self, k_identifiers(), qn::imports().pandas.Index()(ids, "name"_a = id_idx));
    qn::super(d, self).attr("__init__")("df_meta"_a = meta);
}

void plot_series(py::object y, py::object x, py::object ax, py::kwargs kwargs) {
    // A missing axes means pyplot's current one, which gca creates if there is none.
    if (!qn::truthy(ax)) {
        ax = plt().attr("gca")();
    }
    py::object xs = x.is_none() ? qn::imports().numpy.module().attr("arange")(0, py::len(y), 1)
                                : x.attr("values");
    y = qn::to_numeric_coerce(y);
    // A line needs two points; a shorter series draws nothing and leaves the ticks alone.
    if (py::len(y) < 2) {
        return;
    }
    ax.attr("plot")(xs, y.attr("values"), **kwargs);
    // matplotlib accepts the text properties only together with labels, so the current ticks and
    // labels are read back and set again. This comes after the plot call, when the ticks fit the
    // drawn data, and it fixes them at these positions.
    ax.attr("set_xticks")(ax.attr("get_xticks")(), ax.attr("get_xticklabels")(), "rotation"_a = 45,
                          "fontsize"_a = 5, "ha"_a = "right");
}

void show_series(py::handle self, std::optional<qn::Exact<py::list>> columns, py::object figsize) {
    py::object ax = py::none();
    // With a figsize, one new axes is made for the panels to split. Without it ax stays None and
    // the plotting function sizes a figure from the number of panels.
    if (!figsize.is_none()) {
        ax = qn::get_item(plt().attr("subplots")("figsize"_a = figsize), py::int_(1));
    }
    // The frames are held with an index, while the plotting function looks up identifier and time
    // as columns; reset_index turns the index levels back into columns.
    py::object dfs = py::make_tuple(self.attr("df_orig").attr("reset_index")(),
                                    self.attr("df_synth").attr("reset_index")());
    py::object cols = columns ? py::object(*columns) : py::object(py::none());
    // The identifiers are passed explicitly, since None would draw every entity of the original,
    // including ones the synthetic frame lacks.
    py::module_::import("quillane.testing.plotting.series")
        .attr("plot_multi_index_dataframes")(dfs, self.attr("df_meta"), "columns_to_plot"_a = cols,
                                             "categories_to_group_plots"_a =
                                                 self.attr("identifiers").attr("to_list")(),
                                             "ax"_a = ax);
}

// An entity series of at most window + 1 steps has no lag to correlate, and its empty stems
// cannot be drawn: such entities (in either frame) are left out, with a warning that names them.
py::list entities_long_enough(py::list ids, py::object (&frames)[2], py::handle columns,
                              py::handle index_slice, py::ssize_t window) {
    // Without a column there is nothing to measure or draw, and columns[0] would fail.
    if (py::len(columns) == 0) {
        return ids;
    }
    // One column is enough to measure length: the columns of a frame share its rows.
    py::handle column = columns[py::int_(0)];
    py::list kept, short_ones;
    for (py::handle e : ids) {
        bool enough = true;
        for (auto &frame : frames) {
            py::object sel = qn::get_item(frame.attr("loc"),
                                          py::make_tuple(qn::get_item(index_slice, e), column));
            // scaled_correlation gets len - window - 1 lags at most, so one lag needs window + 2
            // steps. With window 5, 7 steps give one lag and 6 give none. An entity has to pass in
            // both frames.
            enough = enough && static_cast<py::ssize_t>(py::len(sel)) >= window + 2;
        }
        (enough ? kept : short_ones).append(e);
    }
    const std::string steps = std::to_string(window + 2);
    // An error only when there were entities and none is long enough; an empty list of entities
    // passes through and is returned empty.
    if (py::len(short_ones) != 0 && py::len(kept) == 0) {
        qn::raise(PyExc_ValueError,
                  "No entity has at least " + steps + " steps (window + 2) in both frames; "
                  "got window=" + std::to_string(window) + ", give a smaller window.");
    }
    if (py::len(short_ones) != 0) {
        const auto n = py::len(short_ones);
        // At most five names are spelled out: eight short entities show as a list of five followed
        // by " + 3 more".
        std::string shown = qn::text(py::repr(n > 5 ? py::list(short_ones[py::slice(0, 5, 1)])
                                                    : short_ones));
        if (n > 5) shown += " + " + std::to_string(n - 5) + " more";
        const std::string msg = "The entities " + shown + " have fewer than " + steps +
                                " steps (window + 2) in the original or the synthetic frame "
                                "and are left out of the auto-associations.";
        // A negative result means the warning filters turned the warning into an exception, which
        // is already set and has to be thrown on.
        if (PyErr_WarnEx(PyExc_UserWarning, msg.c_str(), 1) < 0) {
            throw py::error_already_set();
        }
    }
    return kept;
}

void show_auto_associations(py::handle self, std::optional<qn::Exact<py::list>> columns_in,
                            py::ssize_t max_diff, py::ssize_t window, py::ssize_t num_samples) {
    py::list continuous = self.attr("continuous");
    // None and an empty list both mean every continuous column.
    py::list columns = columns_in && py::len(*columns_in) > 0 ? py::list(*columns_in) : continuous;
    for (py::handle c : columns) {
        if (!continuous.contains(c)) {
            qn::raise(PyExc_ValueError, "The provided column '" + py::str(c).cast<std::string>() +
                                            "' is not a continuous column.");
        }
    }
    py::object index_slice = qn::imports().pandas.module().attr("IndexSlice");
    py::object frames[2] = {self.attr("df_orig"), self.attr("df_synth")};
    // Runs before the figure is made, so its error for a too large window leaves no empty figure
    // open.
    py::list ids = entities_long_enough(self.attr("identifiers").attr("to_list")(), frames,
                                        columns, index_slice, window);
    const auto rows = static_cast<py::ssize_t>(py::len(columns));
    // Eight inches per column plus three for margins. Two columns give 19, and the bottom at 1/19
    // and top at 17/19 keep one inch below and two above for the title, however many rows there
    // are.
    const double height = 8.0 * static_cast<double>(rows) + 3;
    py::object fig = plt().attr("figure")("figsize"_a = py::make_tuple(20, height));
    py::object gs = fig.attr("add_gridspec")("nrows"_a = rows, "ncols"_a = 1, "left"_a = 0.05,
                                             "bottom"_a = 1 / height, "right"_a = 0.95,
                                             "top"_a = (height - 2) / height, "wspace"_a = 0,
                                             "hspace"_a = 0.2);
    const auto n_ids = static_cast<py::ssize_t>(py::len(ids));
    py::object lag_positions = qn::imports().numpy.module().attr("arange")(max_diff);
    py::slice all{py::none(), py::none(), py::none()};
    py::ssize_t r = 0;
    for (py::handle column : columns) {
        py::object block = fig.attr("add_subplot")(qn::get_item(gs, py::make_tuple(r++, 0)));
        block.attr("set_title")(column, "fontsize"_a = 16, "pad"_a = 32);
        // Hides the block's own frame and ticks but not its title; the block just holds the grid
        // of entity panels.
        block.attr("set_axis_off")();
        // The entities label both directions: cell (i, j) pairs entity i with entity j.
        py::object grid = qn::imports().kit.axes_grid()(block, ids, ids, "wspace"_a = 0.0,
                                                        "hspace"_a = 0.0);
        // axes_grid flattens a single row or column; index every grid as [row][col]
        py::list cells;
        if (n_ids == 1) {
            py::list one;
            one.append(qn::get_item(grid, py::int_(0)));
            cells.append(one);
        } else {
            cells = py::list(grid);
        }
        // each entity's filled series, selected once per frame and column
        std::vector<py::object> series[2];
        // Each series is needed in a whole row and a whole column of cells, so it is selected and
        // filled here rather than inside the pair loop.
        for (int f = 0; f < 2; ++f) {
            for (py::handle e : ids) {
                py::object sel = qn::get_item(frames[f].attr("loc"),
                                              py::make_tuple(qn::get_item(index_slice, e), column));
                series[f].push_back(sel.attr("ffill")().attr("bfill")().attr("values"));
            }
        }
        for (py::ssize_t i = 0; i < n_ids; ++i) {
            for (py::ssize_t j = 0; j < n_ids; ++j) {
                py::object cell = qn::get_item(qn::get_item(cells, py::int_(i)), py::int_(j));
                const char *fmt[2] = {"C0-", "C1:"};
                for (int f = 0; f < 2; ++f) {
                    // The row entity is x, the later one: cell (i, j) relates its values to those
                    // of the column entity l steps earlier. Cells (i, j) and (j, i) therefore
                    // differ, and the diagonal holds the autocorrelations.
                    py::object corr = scaled_correlation(series[f][static_cast<size_t>(i)],
                                                         series[f][static_cast<size_t>(j)], window,
                                                         max_diff, num_samples);
                    // Short series return fewer lags than max_diff, and stem needs positions and
                    // heights of equal length. With 12 steps and window 5 there are 6
                    // correlations, so the positions are cut to 0 to 5.
                    const py::ssize_t n = std::min<py::ssize_t>(max_diff, py::len(corr));
                    py::slice head{py::none(), py::int_(n), py::none()};
                    py::object at = qn::get_item(lag_positions, head);
                    if (f == 1) {
                        // The synthetic stems are shifted by 0.2 so that they stand beside the
                        // original ones instead of covering them.
                        at = at.attr("__add__")(0.2);
                    }
                    cell.attr("stem")(at, qn::get_item(corr, head), "linefmt"_a = fmt[f]);
                }
                // Tick labels stay on the outer cells alone; the cells touch, as both spacings are
                // 0.
                cell.attr("label_outer")();
            }
        }
    }
    plt().attr("suptitle")("Autocorrelation", "fontweight"_a = "bold", "fontsize"_a = 24);
}

} // namespace

PYBIND11_MODULE(tessiline, m) {
    py::module_ plotting = py::module_::import("quillane.testing.plotting");
    // Loading the module already changes the plotting style of the process. The stem formats C0
    // and C1 rely on the palette set here.
    plotting.attr("set_plotting_style")();
    m.attr("COLOR_SYNTH") = py::str("#ff515e");
    m.attr("COLOR_ORIG") = py::str("#3a327b");
    m.attr("plt") = qn::imports().lib.pyplot();
    // The base class is looked up at load time, so quillane.testing has to define Assessor before
    // this module is imported.
    py::object assessor = py::module_::import("quillane.testing").attr("Assessor");
    qn::ClassBuilder(m, "ChronelAssessor", py::make_tuple(assessor))
        .doc("Compare the entity time series a ChronelSynthesizer learned from with synthetic "
             "ones: their\nseries side by side and their lagged auto-associations.")
        .def("__init__", {"self", "synth: ChronelSynthesizer", "df_orig: pd.DataFrame",
                          "df_synth: pd.DataFrame", "identifiers: Optional[list]"_p = py::none()},
             [](qn::Defining d, py::handle self, py::handle synth, py::handle o, py::handle s,
                std::optional<qn::Exact<py::list>> ids) { init(self, synth, o, s, ids, d); })
        .def_staticmethod("plot_series",
                          {"y: pd.Series", "x: Optional[pd.Series]"_p = py::none(),
                           "ax: Optional[plt.Axes]"_p = py::none(), qn::varkw("kwargs"),
                           "-> None"},
                          [](py::object y, py::object x, py::object ax, py::kwargs kw) {
                              plot_series(y, x, ax, kw);
                          })
        .def_staticmethod("scaled_correlation",
                          {"x", "y", "window"_p = 20, "lags"_p = 100, "num_samples"_p = 50},
                          [](py::handle x, py::handle y, py::ssize_t window, py::ssize_t lags,
                             py::ssize_t num_samples) {
                              return scaled_correlation(x, y, window, lags, num_samples);
                          })
        .def("show_series", {"self", "columns: Optional[List[str]]"_p = py::none(),
                             "figsize: Optional[Tuple[float, float]]"_p = py::none(), "-> None"},
             [](py::handle self, std::optional<qn::Exact<py::list>> columns, py::object figsize) {
                 show_series(self, columns, figsize);
             })
        .def("show_auto_associations",
             {"self", "columns"_p = py::none(), "max_diff"_p = 30, "window"_p = 5,
              "num_samples"_p = 50},
             [](py::handle self, std::optional<qn::Exact<py::list>> columns, py::ssize_t max_diff,
                py::ssize_t window, py::ssize_t num_samples) {
                 show_auto_associations(self, columns, max_diff, window, num_samples);
             })
        .finish();
}
