// quillane/missing_steps.hpp: the missing cells of a padded state-space synthesizer's own steps.
// Padding teaches every series column a missing category, so the engine's own missing draws say
// where an entity ends, not how often its steps miss a value. Learn keeps, from the entities' own
// steps, each series column's share of missing cells and the patterns of columns missing
// together; synthesis takes the values of the steps kept from the draw without missing
// categories and blanks them at those shares and in those patterns.
#pragma once

#include "quillane.hpp"
#include "statespace.hpp"
#include "stored.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <numeric>
#include <string>
#include <vector>

namespace qn::ss {

/// What the entities' own steps miss (a padding row holds no event value, which no row of a
/// padded frame's data does): per step, the rows, each event column's missing cells, and each
/// pattern of missing event columns with its rows and the entities that hold it.
struct MissingCounts {
    struct Pattern {
        std::vector<double> at_step;
        double total = 0;
        long entities = 0;
        std::int64_t last_entity = -1;
    };
    py::ssize_t steps = 0;
    std::vector<double> rows;                 // by step
    std::vector<std::vector<double>> missing; // by column, then step
    std::map<std::string, Pattern> patterns;  // '1' where the column is missing
    double total = 0;
};

inline MissingCounts count_missing(py::handle self, py::handle df) {
    MissingCounts mc;
    py::object index = getattr(df, k_index());
    py::object steps = index.attr("get_level_values")("_step");
    const py::ssize_t w = py::len(steps) == 0 ? 0 : steps.attr("max")().cast<py::ssize_t>() + 1;
    py::object events = py::handle(self).attr("event_cols");
    const py::ssize_t cols = static_cast<py::ssize_t>(py::len(events));
    if (w == 0 || cols == 0) {
        return mc;
    }
    using Cells = py::array_t<bool, py::array::c_style | py::array::forcecast>;
    using Codes = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;
    Cells cells = Cells::ensure(
        getattr(imports().pandas.isna()(get_item(df, events)), k_to_numpy())("dtype"_a = "bool"));
    // the entity of each row: windows of one entity (random windows) are one entity
    Codes entity = Codes::ensure(get_item(index.attr("codes"), py::int_(0)));
    if (!cells || !entity || cells.ndim() != 2 || cells.shape(1) != cols ||
        cells.shape(0) % w != 0 || entity.size() != cells.shape(0)) {
        raise(PyExc_ValueError, "The learnt frame's event columns could not be read by step.");
    }
    const py::ssize_t n = cells.shape(0);
    const bool *m = cells.data();
    const std::int64_t *e = entity.data();
    mc.steps = w;
    mc.rows.assign(w, 0.0);
    mc.missing.assign(cols, std::vector<double>(w, 0.0));
    {
        py::gil_scoped_release nogil;
        std::string key(cols, '0');
        for (py::ssize_t r = 0; r < n; ++r) {
            const bool *row = m + r * cols;
            if (std::all_of(row, row + cols, [](bool b) { return b; })) {
                continue;
            }
            const py::ssize_t k = r % w;
            mc.rows[k] += 1;
            mc.total += 1;
            for (py::ssize_t c = 0; c < cols; ++c) {
                key[c] = row[c] ? '1' : '0';
                mc.missing[c][k] += row[c] ? 1 : 0;
            }
            MissingCounts::Pattern &p = mc.patterns[key];
            if (p.at_step.empty()) p.at_step.assign(w, 0.0);
            p.at_step[k] += 1;
            p.total += 1;
            // an entity's rows stand together, so a new entity is one other than the last seen
            if (p.last_entity != e[r]) {
                p.last_entity = e[r];
                ++p.entities;
            }
        }
    }
    return mc;
}

/// A step that few entities reach leans on the share over all steps, so a handful of rows never
/// makes a column, or a pattern, always or never missing there.
constexpr double k_prior_rows = 10.0;

inline py::list leaned_shares(const MissingCounts &mc, const std::vector<double> &at_step,
                              double total) {
    const double overall = mc.total > 0 ? total / mc.total : 0.0;
    py::list out;
    for (py::ssize_t k = 0; k < mc.steps; ++k) {
        const double share = (at_step[k] + k_prior_rows * overall) / (mc.rows[k] + k_prior_rows);
        out.append(py::float_(share));
    }
    return out;
}

/// Per event column, its share of missing cells at each of the entities' own steps.
inline py::dict missing_shares(py::handle self, const MissingCounts &mc) {
    py::dict out;
    if (mc.steps == 0) {
        return out;
    }
    py::ssize_t c = 0;
    for (py::handle name : py::handle(self).attr("event_cols")) {
        const std::vector<double> &at_step = mc.missing[c++];
        const double total = std::accumulate(at_step.begin(), at_step.end(), 0.0);
        out[name] = leaned_shares(mc, at_step, total);
    }
    return out;
}

/// A pattern of missing columns that fewer entities hold is never drawn as such: the cells of
/// its rows go missing apart, each column on its own in any step, so its columns keep their
/// shares.
constexpr long k_pattern_entities = 5;

/// What a kept step's missing cells are drawn from: "together", the patterns seen often enough,
/// each with its columns and its share at each step (nothing is missing in the share that none
/// takes), and "apart", by event column, the chance per step that a cell the pattern left
/// complete goes missing, which gives the rare patterns' cells back.
inline py::dict missing_patterns(py::handle self, const MissingCounts &mc) {
    py::list together;
    py::dict apart;
    py::dict out("together"_a = together, "apart"_a = apart);
    if (mc.steps == 0) {
        return out;
    }
    py::list events = new_list(py::handle(self).attr("event_cols"));
    const size_t cols = static_cast<size_t>(py::len(events));
    std::vector<const std::pair<const std::string, MissingCounts::Pattern> *> kept;
    std::vector<std::vector<double>> rare(cols, std::vector<double>(mc.steps, 0.0));
    std::vector<std::vector<double>> held(cols, std::vector<double>(mc.steps, 0.0));
    for (const auto &item : mc.patterns) {
        const bool often = item.second.entities >= k_pattern_entities;
        if (often) kept.push_back(&item);
        for (size_t c = 0; c < cols; ++c) {
            if (item.first[c] == '1' && !often) {
                for (py::ssize_t k = 0; k < mc.steps; ++k) rare[c][k] += item.second.at_step[k];
            }
        }
    }
    // the most frequent first, so a draw stops early
    std::stable_sort(kept.begin(), kept.end(),
                     [](auto *a, auto *b) { return a->second.total > b->second.total; });
    for (auto *item : kept) {
        py::list missing;
        for (size_t c = 0; c < cols; ++c) {
            if (item->first[c] == '1') missing.append(events[c]);
        }
        if (py::len(missing) == 0) {
            continue; // complete rows: the share no pattern takes
        }
        py::list shares = leaned_shares(mc, item->second.at_step, item->second.total);
        for (size_t c = 0; c < cols; ++c) {
            for (py::ssize_t k = 0; item->first[c] == '1' && k < mc.steps; ++k) {
                held[c][k] += shares[k].cast<double>();
            }
        }
        together.append(py::dict("missing"_a = missing, "shares"_a = shares));
    }
    for (size_t c = 0; c < cols; ++c) {
        const double total = std::accumulate(rare[c].begin(), rare[c].end(), 0.0);
        if (total == 0) {
            continue;
        }
        py::list share = leaned_shares(mc, rare[c], total), chances;
        for (py::ssize_t k = 0; k < mc.steps; ++k) {
            // of the cells the patterns leave, so the column keeps its share at the step
            const double left = 1.0 - held[c][k];
            const double chance = left > 0 ? share[k].cast<double>() / left : 0.0;
            chances.append(py::float_(std::clamp(chance, 0.0, 1.0)));
        }
        apart[events[c]] = chances;
    }
    return out;
}

/// The length of a stored list of shares from 0 to 1, or -1 when it is no such list.
inline py::ssize_t share_list_length(py::handle list) {
    if (!PyList_CheckExact(list.ptr())) {
        return -1;
    }
    for (py::handle v : py::reinterpret_borrow<py::list>(list)) {
        const double x = PyFloat_CheckExact(v.ptr()) ? PyFloat_AS_DOUBLE(v.ptr()) : -1.0;
        if (!(x >= 0.0 && x <= 1.0)) { // NaN fails both
            return -1;
        }
    }
    return static_cast<py::ssize_t>(py::len(list));
}

/// A stored share of missing cells per step and event column, each from 0 to 1; a file without
/// them generates as files did before they were kept.
inline void restore_missing_shares(py::handle self, py::dict variables) {
    if (!variables.contains("missing_shares") || variables["missing_shares"].is_none()) {
        return;
    }
    py::object stored = variables["missing_shares"];
    py::object events = py::handle(self).attr("event_cols");
    bool ok = PyDict_CheckExact(stored.ptr());
    for (auto item : ok ? py::reinterpret_borrow<py::dict>(stored) : py::dict()) {
        ok = ok && PyUnicode_Check(item.first.ptr()) && contains(events, item.first) &&
             share_list_length(item.second) >= 0;
        if (!ok) {
            break;
        }
    }
    if (!ok) {
        qn::stored::refuse("The stored missing shares are " + qn::stored::shown(stored) +
                       ", not a dict of lists of shares from 0 to 1 by event column.");
    }
    py::handle(self).attr("missing_shares") = stored;
}

/// Stored patterns of missing columns: a dict of "together", a list of dicts of the "missing"
/// event columns and their "shares" by step, all lists of one length, summing to at most 1 at
/// each step; and "apart", the chances by step of single cells by event column. Shares and
/// chances run from 0 to 1. A file without them draws each column on its own at its missing
/// shares, as files did before they were kept.
inline void restore_missing_patterns(py::handle self, py::dict variables) {
    if (!variables.contains("missing_patterns") || variables["missing_patterns"].is_none()) {
        return;
    }
    py::object stored = variables["missing_patterns"];
    py::object events = py::handle(self).attr("event_cols");
    auto exactly = [](py::handle d, const char *a, const char *b) {
        return PyDict_CheckExact(d.ptr()) && py::len(d) == 2 &&
               py::reinterpret_borrow<py::dict>(d).contains(a) &&
               py::reinterpret_borrow<py::dict>(d).contains(b);
    };
    bool ok = exactly(stored, "together", "apart") &&
              PyList_CheckExact(py::object(stored["together"]).ptr()) &&
              PyDict_CheckExact(py::object(stored["apart"]).ptr());
    py::ssize_t steps = -1;
    std::vector<double> sums;
    for (py::handle o : ok ? py::list(stored["together"]) : py::list()) {
        ok = exactly(o, "missing", "shares") && PyList_CheckExact(py::object(o["missing"]).ptr());
        const py::ssize_t length = ok ? share_list_length(o["shares"]) : -1;
        ok = ok && length > 0 && (steps < 0 || length == steps);
        for (py::handle c : ok ? py::list(o["missing"]) : py::list()) {
            ok = ok && PyUnicode_Check(c.ptr()) && contains(events, c);
        }
        if (!ok) {
            break;
        }
        steps = length;
        sums.resize(steps, 0.0);
        py::list shares = o["shares"];
        for (py::ssize_t k = 0; k < steps; ++k) {
            sums[k] += PyFloat_AS_DOUBLE(shares[k].ptr());
            ok = ok && sums[k] <= 1.0 + 1e-9;
        }
        if (!ok) {
            break;
        }
    }
    for (auto item : ok ? py::dict(stored["apart"]) : py::dict()) {
        ok = ok && PyUnicode_Check(item.first.ptr()) && contains(events, item.first) &&
             share_list_length(item.second) > 0;
    }
    if (!ok) {
        qn::stored::refuse("The stored missing patterns are " + qn::stored::shown(stored) +
                       ", not a dict of 'together', event columns with their shares by "
                       "step summing to at most 1, and 'apart', chances by event column.");
    }
    py::handle(self).attr("missing_patterns") = stored;
}

/// Both of a file's records of missing cells, each checked as it is read.
inline void restore_missing(py::handle self, py::dict variables) {
    restore_missing_shares(self, variables);
    restore_missing_patterns(self, variables);
}

/// After training on a padded frame: the frame just learnt says how often its steps miss a
/// value, and which values go missing together.
inline void keep_missing(py::handle self) {
    if (truthy(py::getattr(self, "padded", py::bool_(false)))) {
        const MissingCounts counts = count_missing(self, py::handle(self).attr("df_processed"));
        py::handle(self).attr("missing_shares") = missing_shares(self, counts);
        py::handle(self).attr("missing_patterns") = missing_patterns(self, counts);
    }
}

/// The records of missing cells into a variables dictionary, None where none was kept.
inline void add_missing(py::handle out, py::handle self) {
    for (const char *k : {"missing_shares", "missing_patterns"}) {
        out.attr("__setitem__")(k, py::getattr(self, k, py::none()));
    }
}

/// Whether synthesis draws the missing cells of the own steps from what learn kept.
inline bool keeps_missing(py::handle self) {
    return truthy(py::getattr(self, "padded", py::bool_(false))) &&
           (PyDict_Check(py::getattr(self, "missing_shares", py::none()).ptr()) ||
            PyDict_Check(py::getattr(self, "missing_patterns", py::none()).ptr()));
}

/// What a padded synthesizer's synthesize docstring says of the steps it keeps.
inline constexpr const char *k_own_steps_doc =
    "the first generated step whose event columns are all missing is padding, and\nit and every "
    "later step are cut; the steps kept have missing values only at the shares\nand in the "
    "patterns of columns missing together that the entities' own steps had.";

/// `learn`: training as the base does, then keeping what the entities' own steps miss.
inline ClassBuilder &def_learn(ClassBuilder &b) {
    return b.def("learn",
                 {"self", "epochs: int"_p = 10, "steps_per_epoch: int"_p = 1000,
                  "df: Optional[pd.DataFrame]"_p = py::none(), "-> tf.keras.callbacks.History"},
                 [](Defining d, py::handle self, py::handle epochs, py::handle steps,
                    py::handle df) {
                     py::object history = qn::super(d, self).attr("learn")(epochs, steps, df);
                     keep_missing(self);
                     return history;
                 },
                 doc("Train as the base does; then keep, per event column and step, the share "
                     "of missing\ncells in the entities' own steps of the frame learnt, and the "
                     "patterns of columns missing\ntogether there, which synthesis draws from."));
}

/// A list of floats by step, read at step k; beyond its end, at its last entry.
using Steps = std::vector<double>;
inline double step_at(const Steps &s, py::ssize_t k) {
    const py::ssize_t last = static_cast<py::ssize_t>(s.size()) - 1;
    return s[static_cast<size_t>(std::min(k, last))];
}

inline Steps steps_of(py::handle list) {
    Steps out;
    for (py::handle v : list) out.push_back(v.cast<double>());
    return out;
}

/// Each column's cells on their own, at its share per step: what files without the patterns
/// of missing columns draw. Row k of `out` is step `from_step` + k of the entity.
inline void blank_at_shares(py::handle out, py::ssize_t keep, py::dict shares,
                            py::ssize_t from_step) {
    py::object columns = getattr(out, k_columns());
    for (auto item : shares) {
        py::list at_step = py::reinterpret_borrow<py::list>(item.second);
        const py::ssize_t steps = py::len(at_step);
        if (steps == 0 || !contains(columns, item.first)) {
            continue;
        }
        py::array_t<double> share(keep);
        double *p = share.mutable_data();
        for (py::ssize_t k = 0; k < keep; ++k) {
            // beyond the window: its last step
            p[k] = at_step[std::min(from_step + k, steps - 1)].cast<double>();
        }
        py::object drawn = imports().numpy.random_sample()(py::int_(keep));
        py::object blank = steal(PyObject_RichCompare(drawn.ptr(), share.ptr(), Py_LT));
        out.attr("__setitem__")(item.first, get_item(out, item.first).attr("where")(
                                                blank.attr("__invert__")()));
    }
}

/// One pattern per kept step, drawn at the patterns' shares at that step: the columns that went
/// missing together in the entities' own steps go missing together here. The cells it leaves go
/// missing apart at their chances. Row k of `out` is step `from_step` + k of the entity.
inline void blank_in_patterns(py::handle self, py::handle out, py::ssize_t keep,
                              py::dict patterns, py::ssize_t from_step) {
    py::list events = new_list(py::handle(self).attr("event_cols"));
    py::object columns = getattr(out, k_columns());
    const py::ssize_t cols = static_cast<py::ssize_t>(py::len(events));
    auto position = [&](py::handle name) { // in event_cols, -1 when out lacks it
        for (py::ssize_t c = 0; c < cols; ++c) {
            if (compare(events[c], name, Py_EQ)) return contains(columns, name) ? c : -1;
        }
        return py::ssize_t(-1);
    };
    struct Pattern {
        Steps shares;
        std::vector<py::ssize_t> missing;
    };
    std::vector<Pattern> together;
    for (py::handle o : py::list(patterns["together"])) {
        Pattern p{steps_of(o["shares"]), {}};
        for (py::handle c : o["missing"]) {
            if (position(c) >= 0) p.missing.push_back(position(c));
        }
        if (!p.shares.empty()) together.push_back(std::move(p));
    }
    std::vector<std::pair<py::ssize_t, Steps>> apart;
    for (auto item : py::dict(patterns["apart"])) {
        if (position(item.first) >= 0 && py::len(item.second) > 0) {
            apart.emplace_back(position(item.first), steps_of(item.second));
        }
    }
    using Floats = py::array_t<double, py::array::c_style | py::array::forcecast>;
    py::handle draw = imports().numpy.random_sample();
    Floats pick = Floats::ensure(draw(py::int_(keep)));
    Floats chance = Floats::ensure(draw(py::make_tuple(keep, cols)));
    if (!pick || !chance || pick.size() != keep || chance.size() != keep * cols) {
        raise(PyExc_ValueError, "The random draws of the missing cells have other sizes than "
                                "the steps kept.");
    }
    std::vector<std::uint8_t> blank(static_cast<size_t>(keep * cols), 0);
    {
        py::gil_scoped_release nogil;
        const double *u = pick.data(), *v = chance.data();
        for (py::ssize_t k = 0; k < keep; ++k) {
            const py::ssize_t step = from_step + k;
            double sum = 0.0;
            for (const Pattern &p : together) {
                sum += step_at(p.shares, step);
                if (u[k] < sum) {
                    for (py::ssize_t c : p.missing) blank[k * cols + c] = 1;
                    break;
                }
            } // past every pattern's share: a complete step
            for (const auto &[c, q] : apart) {
                blank[k * cols + c] = blank[k * cols + c] || v[k * cols + c] < step_at(q, step);
            }
        }
    }
    for (py::ssize_t c = 0; c < cols; ++c) {
        py::array_t<bool> kept(keep);
        bool *w = kept.mutable_data();
        bool any = false;
        for (py::ssize_t k = 0; k < keep; ++k) {
            w[k] = !blank[k * cols + c];
            any = any || !w[k];
        }
        if (any) {
            out.attr("__setitem__")(events[c], get_item(out, events[c]).attr("where")(kept));
        }
    }
}

/// The entity's own steps: the padding's missing cells, drawn in every event column at once,
/// mark where it ends. Padding taught every series column a missing category, so the values of
/// the steps kept come from the draw without it; with missing values asked for, the missing
/// cells of a step are drawn at the shares and in the patterns of the training entities' own
/// steps. The column `as_drawn` (None for none) keeps the engine's own missing draws; the first
/// generated row is step `from_step` of the entity.
inline py::object own_steps(py::handle self, py::handle data, py::handle produce_nans,
                            py::handle as_drawn, py::ssize_t from_step = 0) {
    py::object probe = series_frame(self, data, py::bool_(true));
    const py::ssize_t keep = entity_length(probe, py::handle(self).attr("event_cols"));
    py::object head = py::slice(py::int_(0), py::int_(keep), py::none());
    py::object clean = series_frame(self, data, py::bool_(false));
    py::object out = getattr(get_item(clean.attr("iloc"), head), k_copy())();
    if (!truthy(produce_nans)) {
        return out;
    }
    if (!as_drawn.is_none()) {
        out.attr("__setitem__")(as_drawn, get_item(get_item(probe, as_drawn).attr("iloc"), head));
    }
    py::object patterns = py::getattr(self, "missing_patterns", py::none());
    if (PyDict_Check(patterns.ptr())) {
        blank_in_patterns(self, out, keep, py::reinterpret_borrow<py::dict>(patterns), from_step);
    } else {
        blank_at_shares(out, keep,
                        py::reinterpret_borrow<py::dict>(
                            py::getattr(self, "missing_shares", py::dict())),
                        from_step);
    }
    return out;
}

} // namespace qn::ss
