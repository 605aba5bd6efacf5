// quillane.insight.latent: a data set seen through the latent space of a single-table synthesizer:
// its latent encoding, how much each latent dimension is used, how far the latent densities of
// new data lie from those of the original, and how that score grows chunk by chunk.
#include <quillane/columns.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {
// The scoring path starts from an encoding frame with columns "m_<d>" and "s_<d>" per latent
// dimension; latent_dimension_usage ranks the dimensions, and latent_kl_difference compares two
// such frames over the top-ranked ones. That comparison turns each column pair into grid sums,
// folds two sums into one number, and gathers floating-point events to be raised as Python
// warnings afterwards. The chunk functions call these steps through the module's own names, so the
// module object must be bound before any function runs. Heavy loops work on raw buffers with the
// interpreter lock released, after lengths have been checked.
QN_NAME(k_learn, "learn")
QN_NAME(k_encode, "_encode")
QN_NAME(k_iloc, "iloc")
QN_NAME(k_mean, "mean")
QN_NAME(k_std, "std")
QN_NAME(k_sort_values, "sort_values")
QN_NAME(k_reset_index, "reset_index")

qn::ModuleRef global; // this module: the functions find its names at call time

constexpr double k_two_pi = 6.283185307179586; // 2π as Python's 2 * math.pi
// The grid runs from -5 to -5 + 0.02 · 499 = 4.98. kl_term multiplies by the same step, so the
// count, start and step must change together to keep the sum an approximation of the integral.
constexpr std::int64_t k_grid_points = 500;
constexpr double k_grid_start = -5.0;
constexpr double k_grid_step = 0.02;
// exp(-746) is below half the smallest subnormal: such a term is exactly 0.
constexpr double k_zero_exponent = 746.0;

// exp(e) for e <= 0 (or NaN) without a library call, so that the loops over it vectorise: e split
// into k·ln 2 + r with |r| <= ln 2 / 2, exp(r) by its Taylor series to r^13 / 13! (within an
// ulp of the library's), and 2^k applied in two halves so that subnormal results keep their
// exponent. Below -746 the value is 0, as the correctly rounded one is.
inline double exp_nonpositive(double e) {
    // The trick relies on round-to-nearest and on the compiler keeping (x + shifter) - shifter as
    // written; value-changing optimisations such as -ffast-math would cancel the shifter and leave
    // kd unrounded.
    constexpr double shifter = 6755399441055744.0; // 1.5 · 2^52: adding it rounds to an integer
    constexpr double log2e = 1.4426950408889634;
    constexpr double ln2_hi = 0.6931471803691238; // 32 significant bits: kd · ln2_hi is exact
    constexpr double ln2_lo = 1.9082149292705877e-10;
    constexpr double two52 = 4503599627370496.0;
    // The clamp also bounds kd at -1076, which keeps both exponent fields below in the normal
    // range. At e = -746, r is about -0.17 and p about 0.84, so the product 0.84 · 2^-1076 rounds
    // to 0.
    e = e < -k_zero_exponent ? -k_zero_exponent : e; // NaN stays NaN
    // For e = -1, e · log2e is -1.44 and kd is -1, so r is -1 + 0.693 = -0.307. The series gives
    // about 0.736, and halving it gives 0.368, which is exp(-1).
    const double kd = (e * log2e + shifter) - shifter;
    // Subtracting ln 2 in two parts keeps the low bits of r, which a single rounded product would
    // lose when kd is large.
    const double r = (e - kd * ln2_hi) - kd * ln2_lo;
    // Horner's scheme from the highest power down: each line multiplies by r and adds the next
    // coefficient, ending with the 1 of the series' constant term.
    double p = 1.0 / 6227020800.0;
    p = p * r + 1.0 / 479001600.0;
    p = p * r + 1.0 / 39916800.0;
    p = p * r + 1.0 / 3628800.0;
    p = p * r + 1.0 / 362880.0;
    p = p * r + 1.0 / 40320.0;
    p = p * r + 1.0 / 5040.0;
    p = p * r + 1.0 / 720.0;
    p = p * r + 1.0 / 120.0;
    p = p * r + 1.0 / 24.0;
    p = p * r + 1.0 / 6.0;
    p = p * r + 0.5;
    p = p * r + 1.0;
    p = p * r + 1.0;
    // 2^k1 and 2^k2 built in their exponent fields: y + 2^52 holds the integer y in its mantissa.
    const double k1 = (kd * 0.5 + shifter) - shifter;
    // Adding 2^52 makes the last mantissa bit worth 1, so the low bits of y1 are the biased
    // exponent itself. For k1 = 0 they hold 1023, and the shift by 52 pushes out the old exponent
    // and leaves the bit pattern of 1.0.
    const double y1 = (k1 + 1023.0) + two52;
    // The second half takes what the first left, so that k1 + k2 is kd exactly even when kd is
    // odd: kd = -1 splits into 0 and -1.
    const double y2 = ((kd - k1) + 1023.0) + two52;
    std::uint64_t b1 = 0;
    std::uint64_t b2 = 0;
    // memcpy reads the bits without breaking the aliasing rules, and compilers turn it into a
    // register move.
    std::memcpy(&b1, &y1, sizeof b1);
    std::memcpy(&b2, &y2, sizeof b2);
    b1 <<= 52;
    b2 <<= 52;
    double s1 = 0.0;
    double s2 = 0.0;
    std::memcpy(&s1, &b1, sizeof s1);
    std::memcpy(&s2, &b2, sizeof s2);
    // The order matters: p · s1 is still a normal number, so only the last multiplication can
    // round into the subnormal range. Multiplying s1 · s2 first would lose 2^-1076 altogether.
    return p * s1 * s2;
}

// sums[g] += f · exp(-(grid[g] - m)² / v) for g in [from, to): one row's Gaussian term at a run
// of grid points. Built for the widest vector unit the processor has.
__attribute__((target_clones("avx512f", "avx2", "default"), optimize("O3"))) void
add_row(const double *grid, std::int64_t from, std::int64_t to, double m, double v, double f,
        double *sums) {
    // Each pass touches a different sums[g], so vectorising over g leaves the order in which one
    // sum receives its rows unchanged. The caller keeps from and to within the grid.
    for (std::int64_t g = from; g < to; ++g) {
        const double d = grid[g] - m;
        // No factor of 2 divides the exponent; density uses the same form, so the two must stay
        // alike if their values are to be compared.
        sums[g] += f * exp_nonpositive(-(d * d) / v);
    }
}

// The grid sums Σ_i (2πv_i)^(-1/2) · exp(-(x_g - m_i)² / v_i) of one set of rows, row by row, so
// that every sum adds its terms in row order. A row is skipped at the grid points where its term
// is exactly 0; one whose mean or variance is not a positive finite number is added everywhere, so
// that it spoils the sums as the formula says.
std::vector<double> grid_sums(const double *m, const double *v, std::int64_t n) {
    std::vector<double> grid(static_cast<size_t>(k_grid_points));
    for (std::int64_t g = 0; g < k_grid_points; ++g) {
        // Each point is computed from its index, not by adding the step repeatedly, so that
        // rounding errors do not build up along the grid.
        grid[static_cast<size_t>(g)] = k_grid_start + k_grid_step * static_cast<double>(g);
    }
    std::vector<double> sums(static_cast<size_t>(k_grid_points), 0.0);
    for (std::int64_t i = 0; i < n; ++i) {
        const double mi = m[i];
        const double vi = v[i];
        // A variance of 0 makes f infinite. The finiteness test below then keeps the full grid,
        // and infinity times 0 puts NaN into the sums.
        const double f = std::pow(k_two_pi * vi, -0.5);
        std::int64_t from = 0;
        std::int64_t to = k_grid_points;
        // Only rows passing this test may be narrowed, because the reach below needs a finite mean
        // and a positive finite variance.
        if (std::isfinite(mi) && std::isfinite(f) && vi > 0.0 && std::isfinite(vi)) {
            // A margin of a grid step on either side: points just outside are 0 all the same.
            const double reach = std::sqrt(k_zero_exponent * vi) + k_grid_step;
            // With mi = 0 and vi = 0.0001, reach is 0.273 + 0.02 = 0.293, so lo is ceil(235.3) =
            // 236 and hi is floor(264.7) + 1 = 265: 29 points are visited instead of 500.
            const double lo = std::ceil((mi - reach - k_grid_start) / k_grid_step);
            const double hi = std::floor((mi + reach - k_grid_start) / k_grid_step) + 1.0;
            // Clamping comes before the cast because converting a double outside the integer's
            // range is undefined. It also turns a row whose reach misses the grid into an empty
            // range, such as 500 to 500.
            from = static_cast<std::int64_t>(std::clamp(lo, 0.0, double(k_grid_points)));
            to = static_cast<std::int64_t>(std::clamp(hi, 0.0, double(k_grid_points)));
        }
        if (from < to) {
            add_row(grid.data(), from, to, mi, vi, f, sums.data());
        }
    }
    // The sums are not yet divided by the number of rows; kl_term does that, since the two sets
    // differ in length.
    return sums;
}

// What the element-wise numerics met, raised as the warnings an array library gives for them.
struct FloatingEvents {
    // The flags are only ever set, so one instance passed through all dimensions of a comparison
    // records whether a kind of event happened, not how often. They are plain bools, which lets
    // kl_term set them without the interpreter lock.
    bool divide_by_zero = false;
    bool invalid_divide = false;
    bool log_of_zero = false;
    bool invalid_multiply = false;
};

// Needs the interpreter lock. Each kind is reported at most once per call; when Python's filters
// turn warnings into errors, the first one throws and the later ones are not raised.
void warn_events(const FloatingEvents &e) {
    py::handle warn = qn::imports().std.warn();
    const auto say = [&](bool happened, const char *text) {
        if (happened) {
            warn(text, py::handle(PyExc_RuntimeWarning), "stacklevel"_a = 2);
        }
    };
    say(e.divide_by_zero, "divide by zero encountered in divide");
    say(e.invalid_divide, "invalid value encountered in divide");
    say(e.log_of_zero, "divide by zero encountered in log");
    say(e.invalid_multiply, "invalid value encountered in multiply");
}

// step · Σ_g Y_g · ln(Y_g / Y2_g) of the two mixtures' grid densities.
double kl_term(const std::vector<double> &sums, std::int64_t n, const std::vector<double> &sums2,
               std::int64_t n2, FloatingEvents &events) {
    // No grid point is left out, so a single NaN term makes the whole result NaN, as it would in
    // array arithmetic.
    double total = 0.0;
    for (std::int64_t g = 0; g < k_grid_points; ++g) {
        // Dividing by the row count turns the sums into average densities, which makes sets of
        // different lengths comparable.
        const double y = sums[static_cast<size_t>(g)] / static_cast<double>(n);
        const double y2 = sums2[static_cast<size_t>(g)] / static_cast<double>(n2);
        if (y2 == 0.0) {
            (y == 0.0 || std::isnan(y) ? events.invalid_divide : events.divide_by_zero) = true;
        }
        // With y = 0.2 and y2 = 0.1 the term is 0.2 · ln 2 = 0.139, adding 0.0028 after the step.
        // With y2 = 0 and a positive y the ratio is infinite, and so is the term.
        const double ratio = y / y2;
        if (ratio == 0.0) {
            events.log_of_zero = true;
        }
        const double l = std::log(ratio);
        // A point with y = 0 and y2 > 0 comes here: the logarithm is minus infinity, and 0 times
        // that is NaN. Both the logarithm's and the multiplication's flags are then set.
        if ((y == 0.0 && std::isinf(l)) || (std::isinf(y) && l == 0.0)) {
            events.invalid_multiply = true;
        }
        total += y * l;
    }
    return k_grid_step * total;
}

py::object column(py::handle df, const std::string &name) {
    return qn::get_item(df, py::str(name));
}

// The dimensions are chosen by the original encoding alone, and both encodings are then read at
// those same dimensions. The terms are added up dimension by dimension, each treated as a
// one-dimensional mixture with one component per row.
double latent_kl_difference(py::handle synth, py::handle df_latent_orig, py::handle new_data,
                            std::int64_t num_dims) {
    // Looked up through the module, so replacing the module's function changes this ranking too.
    // The table is ascending by usage, which is why the slice below takes its tail.
    py::object table = global("latent_dimension_usage")(df_latent_orig, "mean");
    py::list dims = qn::new_list(qn::get_item(table, py::str("dimension")));
    // Python's slice from -num_dims to the end, reversed: most-used first.
    py::list chosen = qn::new_list(qn::steal(PySequence_GetSlice(
        dims.ptr(), static_cast<Py_ssize_t>(-num_dims), PY_SSIZE_T_MAX)));
    if (PyList_Reverse(chosen.ptr()) < 0) {
        throw py::error_already_set();
    }
    // The synthesizer must be in the state that produced df_latent_orig, since the same dimension
    // number is compared in both frames.
    py::object df_latent_new = qn::getattr(synth, k_encode())(new_data);

    std::vector<std::string> labels;
    for (py::handle d : chosen) {
        labels.push_back(qn::text(d));
    }
    // The four column sets as the frames give them, so a missing dimension fails before any sum.
    std::vector<qn::f64_array> mean_new, sd_new, mean_orig, sd_orig;
    // Dimension 3 is read from "m_3" and "s_3" in each frame. The vectors hold the arrays for the
    // whole calculation, so the raw pointers taken later stay valid.
    for (const std::string &d : labels) {
        mean_new.emplace_back(qn::float_values(column(df_latent_new, "m_" + d)));
        sd_new.emplace_back(qn::float_values(column(df_latent_new, "s_" + d)));
        mean_orig.emplace_back(qn::float_values(column(df_latent_orig, "m_" + d)));
        sd_orig.emplace_back(qn::float_values(column(df_latent_orig, "s_" + d)));
    }
    const std::int64_t n = qn::length(df_latent_new);
    const std::int64_t n2 = qn::length(df_latent_orig);
    double total = 0.0;
    FloatingEvents events;
    for (size_t k = 0; k < labels.size(); ++k) {
        // The loops below index the raw buffers by n and n2 with no further check, so a column of
        // another length has to be refused here, while the lock is still held for raising.
        if (mean_new[k].size() != n || sd_new[k].size() != n || mean_orig[k].size() != n2 ||
            sd_orig[k].size() != n2) {
            qn::raise(PyExc_ValueError, "The latent columns of dimension " + labels[k] +
                                            " do not have one value per row.");
        }
        const double *m = mean_new[k].data();
        const double *s = sd_new[k].data();
        const double *m2 = mean_orig[k].data();
        const double *s2 = sd_orig[k].data();
        // The lock is taken back when this loop body ends, so the next pass can raise again and
        // the warnings after the loop can call Python.
        py::gil_scoped_release nogil; // the four buffers and local vectors only
        std::vector<double> v(static_cast<size_t>(n));
        std::vector<double> v2(static_cast<size_t>(n2));
        for (std::int64_t i = 0; i < n; ++i) {
            // The frames hold standard deviations while grid_sums takes variances.
            v[static_cast<size_t>(i)] = s[i] * s[i];
        }
        for (std::int64_t i = 0; i < n2; ++i) {
            v2[static_cast<size_t>(i)] = s2[i] * s2[i];
        }
        const std::vector<double> sums = grid_sums(m, v.data(), n);
        const std::vector<double> sums2 = grid_sums(m2, v2.data(), n2);
        total += kl_term(sums, n, sums2, n2, events);
    }
    // Warnings wait until all dimensions are done, because the calculation itself runs without the
    // interpreter lock.
    warn_events(events);
    return total;
}

// Σ (2πv)^(-1/2) · exp(-(x - m)² / v) over the broadcast elements of the three arguments.
double density(py::handle x, py::handle m, py::handle v) {
    // Unlike the grid path, this evaluates each element with the library's exp and skips none, so
    // it suits single values and small arrays. For x = m = 0 and v = 1 it returns 0.399; three
    // such x values give 1.197.
    py::handle np = qn::imports().numpy.module();
    py::list parts;
    for (py::handle a : {x, m, v}) {
        parts.append(np.attr("asarray")(a, "dtype"_a = "float64"));
    }
    // broadcast_arrays returns views that may repeat one element through zero strides. Raveling
    // them gives flat runs of equal length, which the pointer loop needs; three scalars become
    // arrays of one element.
    py::list broadcast = qn::new_list(np.attr("broadcast_arrays")(*parts));
    std::vector<qn::f64_array> flat;
    for (py::handle a : broadcast) {
        flat.emplace_back(np.attr("ravel")(a));
    }
    const py::ssize_t n = flat[0].size();
    if (flat[1].size() != n || flat[2].size() != n) {
        qn::raise(PyExc_ValueError, "The arguments of density could not be broadcast together.");
    }
    const double *px = flat[0].data();
    const double *pm = flat[1].data();
    const double *pv = flat[2].data();
    double total = 0.0;
    {
        py::gil_scoped_release nogil; // px, pm, pv and n only
        for (py::ssize_t i = 0; i < n; ++i) {
            const double d = px[i] - pm[i];
            total += std::pow(k_two_pi * pv[i], -0.5) * std::exp(-(d * d) / pv[i]);
        }
    }
    return total;
}

// The columns whose names contain `letter`, in the frame's order.
py::list columns_with(py::handle df, const char *letter) {
    // The test is for the letter anywhere in the name, not for a prefix, so an additional column
    // whose name holds an "m" or an "s" would be counted as a latent dimension.
    py::list out;
    py::str l(letter);
    for (py::handle c : qn::getattr(df, k_columns())) {
        if (qn::contains(c, l)) {
            out.append(c);
        }
    }
    return out;
}

// Scores each selected column, then numbers, sorts and ranks the results. A usage_type other than
// "mean" or "stddev" raises a ValueError that carries no message.
py::object latent_dimension_usage(py::handle df_latent, const std::string &usage_type) {
    py::object scores;
    if (usage_type == "stddev") {
        py::object selected = qn::get_item(df_latent, columns_with(df_latent, "s"));
        py::object squared = qn::binary(PyNumber_Multiply, selected, selected);
        // Rounding happens before the subtraction. A dimension whose standard deviations are all 1
        // scores 0, and one with all 0.5 scores 1 - 0.25 = 0.75.
        py::object mean = qn::getattr(qn::getattr(squared, k_mean())(), k_round())(3);
        scores = qn::binary(PyNumber_Subtract, py::float_(1.0), mean);
    } else if (usage_type == "mean") {
        py::object selected = qn::get_item(df_latent, columns_with(df_latent, "m"));
        // pandas divides by the row count less one, so means of 1 and 3 give 1.414, and a frame of
        // a single row gives NaN for each dimension.
        scores = qn::getattr(qn::getattr(selected, k_std())(), k_round())(3);
    } else {
        PyErr_SetNone(PyExc_ValueError);
        throw py::error_already_set();
    }
    py::handle np = qn::imports().numpy.module();
    py::object values = np.attr("asarray")(qn::getattr(scores, k_to_numpy())(), "dtype"_a = "float64");
    const py::ssize_t k = qn::length(values);
    py::dict data;
    // The number is the column's position in the selection, not parsed from its name.
    // latent_kl_difference builds "m_<d>" from it, so the columns must stand in the order 0, 1, 2
    // and so on without gaps.
    data["dimension"] = np.attr("arange")(k, "dtype"_a = "int64");
    data["usage"] = values;
    py::object table = qn::imports().pandas.DataFrame()(data);
    // Usages 0.5, 0.1, 0.9 come out as dimensions 1, 0, 2. The old row labels are dropped,
    // otherwise they would become a column and the rank would no longer match the position. pandas
    // puts NaN usages last.
    table = qn::getattr(qn::getattr(table, k_sort_values())("usage"), k_reset_index())("drop"_a = true);
    // Assigned after the sort, so that rank 0 is the least used dimension.
    table[py::str("rank")] = np.attr("arange")(k, "dtype"_a = "int64");
    return table;
}

double total_latent_space_usage(py::handle df_latent, py::handle usage_type) {
    py::object table =
        global("latent_dimension_usage")("df_latent"_a = df_latent, "usage_type"_a = usage_type);
    py::object sum = qn::getattr(qn::get_item(table, py::str("usage")), k_sum())();
    py::object rounded = py::module_::import("builtins").attr("round")(py::float_(sum), 3);
    return py::cast<double>(rounded);
}

// The start frame of a quality-by-chunk frame, or the frame of the scored chunks.
py::object quality_frame(const std::vector<std::int64_t> &rows, const std::vector<double> &quality) {
    // The two vectors run in step, one quality for each row count, and are copied into arrays that
    // the frame can own after the vectors are gone.
    py::handle np = qn::imports().numpy.module();
    py::array_t<std::int64_t> index(static_cast<py::ssize_t>(rows.size()));
    std::copy(rows.begin(), rows.end(), index.mutable_data());
    py::object idx =
        qn::imports().pandas.Index()(index, "dtype"_a = "int64", "name"_a = "num_rows");
    // With no chunk scored, the frame has the named index but no "quality" column.
    if (rows.empty()) {
        return qn::imports().pandas.DataFrame()("index"_a = idx);
    }
    py::array_t<double> values(static_cast<py::ssize_t>(quality.size()));
    std::copy(quality.begin(), quality.end(), values.mutable_data());
    py::dict data;
    data["quality"] = values;
    return qn::imports().pandas.DataFrame()(data, "index"_a = idx);
}

// An exception from the callback is not caught, so a caller can stop a long run by raising in it.
void report(py::handle progress_callback, std::int64_t percent) {
    if (!progress_callback.is_none()) {
        progress_callback(py::int_(percent));
    }
}

// Chunks longer than the frame would score empty prefixes: refused before any work.
void require_chunks_fit(py::handle df, std::int64_t n) {
    // A positive n that passes guarantees a chunk size of at least 1, so that no prefix is empty.
    // Zero and negative values pass too: chunk_size raises for the first, and the scoring loops do
    // not run for the second.
    const std::int64_t rows = qn::length(df);
    if (n > rows) {
        qn::raise(PyExc_ValueError, "Cannot cut a frame of " + std::to_string(rows) +
                                        " rows into n=" + std::to_string(n) +
                                        " chunks: n must not exceed the number of rows.");
    }
}

// Both classes are found through the module at call time. The result is untrained; callers run
// learn on it before encoding.
py::object new_synthesizer(py::handle df) {
    py::object meta = qn::getattr(global("MetaExtractor"), k_extract())(df);
    return global("PlexarSynthesizer")("df_meta"_a = meta);
}

// Rows left over by the division belong to no chunk: 10 rows with n = 3 give a size of 3 and
// prefixes of 3, 6 and 9 rows.
std::int64_t chunk_size(py::handle df, std::int64_t n) {
    // Raised explicitly, because integer division by zero is undefined in C++ and would not reach
    // Python as an exception.
    if (n == 0) {
        qn::raise(PyExc_ZeroDivisionError, "integer division or modulo by zero");
    }
    const std::int64_t rows = qn::length(df);
    std::int64_t size = rows / n;
    // C++ truncates toward zero where Python rounds down. For 10 rows and n = -3 the quotient is
    // -3 with remainder 1, and the signs differ, so it becomes -4.
    if ((rows % n != 0) && ((rows < 0) != (n < 0))) {
        --size; // floor division, as the interpreter's
    }
    return size;
}

py::object rows_of(py::handle df, std::int64_t from, std::int64_t to) {
    // Selection is by position, so the frame's own index labels play no part, and an end beyond
    // the last row is cut off as in any Python slice.
    return qn::get_item(qn::getattr(df, k_iloc()), py::slice(from, to, 1));
}

// The synthesizer is fixed before the loop, so scores differ only through the rows in each prefix.
// The whole frame is encoded once as the reference, while each pass encodes its prefix anew inside
// latent_kl_difference.
py::object dataset_quality_by_chunk(py::handle df, std::int64_t n, py::object synth,
                                    py::handle progress_callback) {
    require_chunks_fit(df, n);
    report(progress_callback, 0);
    // A synthesizer passed in is used as it stands, without training; it must be able to encode
    // the frame already.
    if (synth.is_none()) {
        synth = new_synthesizer(df);
        qn::getattr(synth, k_learn())("df_train"_a = df, "num_iterations"_a = py::none());
    }
    report(progress_callback, 50);
    const std::int64_t size = chunk_size(df, n);
    py::object df_latent = qn::getattr(synth, k_encode())("df_encode"_a = df);
    std::vector<std::int64_t> rows;
    std::vector<double> quality;
    py::object kl = global("latent_kl_difference");
    for (std::int64_t i = 0; i < n; ++i) {
        py::object cumulative = rows_of(df, 0, (i + 1) * size);
        // Compares up to 16 dimensions, more than the function's default of 10; an encoding with
        // fewer has all of them compared, since the slice there is cut to the list.
        py::object q = kl("synth"_a = synth, "df_latent_orig"_a = df_latent,
                          "new_data"_a = cumulative, "num_dims"_a = 16);
        rows.push_back((i + 1) * size);
        quality.push_back(py::cast<double>(q));
        // Multiplying before dividing keeps the integer steps even: n = 4 reports 62, 75, 87 and
        // 100.
        report(progress_callback, 50 + (i + 1) * 50 / n);
    }
    return quality_frame(rows, quality);
}

// Here the synthesizer keeps learning as the loop goes, so each score depends on the training of
// all earlier chunks, and the chunks must be taken in order. One passed in by the caller is
// trained further and stays changed.
py::object dataset_quality_by_chunk_old(py::handle df, std::int64_t n, py::object synth,
                                        py::handle progress_callback) {
    require_chunks_fit(df, n);
    report(progress_callback, 0);
    if (synth.is_none()) {
        synth = new_synthesizer(df);
    }
    report(progress_callback, 5);
    const std::int64_t size = chunk_size(df, n);
    std::vector<std::int64_t> rows;
    std::vector<double> quality;
    py::object usage = global("latent_dimension_usage");
    for (std::int64_t i = 0; i < n; ++i) {
        py::object chunk = rows_of(df, i * size, (i + 1) * size);
        // Training sees the new chunk alone, whereas the encoding below covers the whole prefix up
        // to and including it.
        qn::getattr(synth, k_learn())("df_train"_a = chunk, "num_iterations"_a = py::none());
        py::object cumulative = rows_of(df, 0, (i + 1) * size);
        py::object df_latent = qn::getattr(synth, k_encode())("df_encode"_a = cumulative);
        py::object ldu = usage(df_latent, "usage_type"_a = "mean");
        double q = 0.0;
        for (py::handle u : qn::get_item(ldu, py::str("usage"))) {
            const double value = py::cast<double>(u);
            // The comparison is strict and works on rounded usages: 0.05, 0.1, 0.4 and 0.9 add up
            // to 1.3. A NaN usage fails it and adds nothing.
            if (value > 0.1) {
                q += value;
            }
        }
        rows.push_back((i + 1) * size);
        quality.push_back(q);
        report(progress_callback, (i + 1) * 100 / n);
    }
    return quality_frame(rows, quality);
}
} // namespace

PYBIND11_MODULE(latent, m) {
    // Binding comes first because the functions resolve their helpers and classes through this
    // module.
    global.bind(m);
    py::module_ typing = py::module_::import("typing");
    for (const char *name : {"Callable", "Optional"}) {
        m.attr(name) = typing.attr(name);
    }
    m.attr("np") = py::reinterpret_borrow<py::object>(qn::imports().numpy.module());
    m.attr("pd") = py::reinterpret_borrow<py::object>(qn::imports().pandas.module());
    // This attribute and MetaExtractor are more than re-exports: new_synthesizer looks both up by
    // name, so removing or renaming either breaks every path that builds a synthesizer.
    m.attr("PlexarSynthesizer") =
        py::module_::import("quillane.complex.plexar").attr("PlexarSynthesizer");
    m.attr("MetaExtractor") = py::module_::import("quillane.metadata.factory").attr("MetaExtractor");

    qn::def_function(
        m, "get_latent_space", {"df: pd.DataFrame", "num_iterations"_p = 5000, "-> pd.DataFrame"},
        [](py::handle df, py::handle num_iterations) {
            py::object synth = new_synthesizer(df);
            qn::getattr(synth, k_learn())("df_train"_a = df, "num_iterations"_a = num_iterations);
            return qn::getattr(synth, k_encode())("df_encode"_a = df);
        },
        qn::doc("Train a new single-table synthesizer on the frame and return the frame's latent\n"
                "encoding: the means \"m_0\"... then the standard deviations \"s_0\"... of every\n"
                "latent dimension, one row per row."));
    qn::def_function(
        m, "get_data_quality",
        {"synthesizer: PlexarSynthesizer", "df_orig: Optional[pd.DataFrame]", "df_new: pd.DataFrame",
         qn::varkw("kwargs"), "-> float"},
        [](py::handle synthesizer, py::handle df_orig, py::handle df_new, py::kwargs kwargs) {
            // The training stays in the caller's synthesizer. Keywords are merged into the call,
            // so passing num_iterations or df_train again among them is a duplicate keyword error.
            qn::getattr(synthesizer, k_learn())("df_train"_a = df_new,
                                                "num_iterations"_a = py::none(), **kwargs);
            py::list frames;
            frames.append(df_orig);
            frames.append(df_new);
            // pandas drops None entries from the list, which is what lets df_orig be None; the
            // score then covers the new data alone.
            py::object both = qn::imports().pandas.concat()(frames, "axis"_a = 0);
            py::object df_latent = qn::getattr(synthesizer, k_encode())("df_encode"_a = both);
            return global("total_latent_space_usage")(df_latent, "usage_type"_a = "mean");
        },
        qn::doc("Train the synthesizer further on the new data (further keywords go to `learn`)\n"
                "and return the total latent-space usage of the old and new data together."));
    qn::def_function(
        m, "latent_dimension_usage",
        {"df_latent: pd.DataFrame", "usage_type: str"_p = "mean", "-> pd.DataFrame"},
        [](py::handle df_latent, std::string usage_type) {
            return latent_dimension_usage(df_latent, usage_type);
        },
        qn::doc("The usage of every latent dimension, ascending, with its \"dimension\", \"usage\"\n"
                "and \"rank\": the sample standard deviation of its means (\"mean\"), or 1 minus\n"
                "the mean square of its standard deviations (\"stddev\"), rounded to 3 decimals."));
    qn::def_function(
        m, "total_latent_space_usage", {"df_latent: pd.DataFrame", "usage_type: str"_p = "mean",
                                        "-> float"},
        [](py::handle df_latent, qn::Exact<py::str> usage_type) {
            return total_latent_space_usage(df_latent, usage_type);
        },
        qn::doc("The sum of the usages of all latent dimensions, rounded to 3 decimals."));
    qn::def_function(
        m, "density", {"x", "m", "v"},
        [](py::handle x, py::handle m, py::handle v) { return density(x, m, v); },
        qn::doc("Σ (2πv)^(-1/2) · exp(-(x - m)² / v) over the broadcast elements of x, m and v."));
    qn::def_function(
        m, "latent_kl_difference",
        {"synth: PlexarSynthesizer", "df_latent_orig: pd.DataFrame", "new_data: pd.DataFrame",
         "num_dims: int"_p = 10, "-> float"},
        [](py::handle synth, py::handle df_latent_orig, py::handle new_data,
           std::int64_t num_dims) {
            return latent_kl_difference(synth, df_latent_orig, new_data, num_dims);
        },
        qn::doc("The summed divergence, dimension by dimension over the `num_dims` most-used\n"
                "dimensions of the original encoding, of the new data's latent mixture density from\n"
                "the original's, as a Riemann sum over 500 points from -5 in steps of 0.02."));
    using ChunkScore = py::object (*)(py::handle, std::int64_t, py::object, py::handle);
    // One table drives both registrations, so the two functions share a signature and defaults and
    // differ only in the scoring function and text.
    const struct {
        const char *name;
        ChunkScore score;
        const char *doc;
    } chunk_functions[] = {
        {"dataset_quality_by_chunk_old", dataset_quality_by_chunk_old,
         "Train one synthesizer chunk by chunk and score each growing prefix by the summed\n"
         "usage of its latent dimensions used more than 0.1; indexed by \"num_rows\"."},
        {"dataset_quality_by_chunk", dataset_quality_by_chunk,
         "Score each growing prefix of the frame's n chunks by the latent divergence of its\n"
         "rows from the whole frame's, with one synthesizer trained once on the whole frame;\n"
         "indexed by \"num_rows\"."},
    };
    // The lambda copies the function pointer. Capturing f by reference would leave it pointing
    // into a local array that is gone once the module has been initialised.
    for (const auto &f : chunk_functions) {
        qn::def_function(
            m, f.name,
            {"df: pd.DataFrame", "n: int"_p = 10,
             "synth: Optional[PlexarSynthesizer]"_p = py::none(),
             "progress_callback: Optional[Callable[[int], None]]"_p = py::none(), "-> pd.DataFrame"},
            [score = f.score](py::handle df, std::int64_t n, py::object synth,
                              py::handle progress_callback) {
                return score(df, n, std::move(synth), progress_callback);
            },
            qn::doc(f.doc));
    }
}
