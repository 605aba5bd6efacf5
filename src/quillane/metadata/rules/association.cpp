// quillane.metadata.rules.association: Association, the rule that lets only the value
// combinations seen together in the data be generated for categorical columns and for the
// missing-value state of other columns; its memory budget, binding dictionary and binding mask.
#include <quillane/distinct.hpp>
#include <quillane/metadata.hpp>

#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {
// Turns the value combinations seen in a data frame into a rule held on a Python object: a
// dictionary of values seen together and an int32 mask with one axis per column. Extraction finds
// the meta of each associated column, drops NaN columns without missing values, checks the memory
// budget, then builds the dictionary and last the mask. The steps share the instance's attributes
// and one working frame, which the mask step overwrites with category indices, so the dictionary
// has to be built first. Steps call each other through Python attribute lookup, so the names below
// must match the methods registered at the end.
QN_NAME(k_nan_associations, "nan_associations")
QN_NAME(k_binding_mask, "binding_mask")
QN_NAME(k_allocated_memory, "allocated_memory")
QN_NAME(k_parse_allocated_memory, "parse_allocated_memory")
QN_NAME(k_validate_memory, "_validate_sufficient_memory_for_association")
QN_NAME(k_get_binding_dict, "_get_binding_dict")
QN_NAME(k_get_binding_mask, "_get_binding_mask")
QN_NAME(k_get_allowable_nans, "_get_allowable_nan_associations")
QN_NAME(k_available, "available")
QN_NAME(k_bit_length, "bit_length")

constexpr const char k_overlap_message[] =
    "Cannot associate a column with its nan counterpart, we currently don't support the "
    "functionality where we associate a column A with B such that A_nan and B are also associated";
constexpr const char k_budget_message[] = "Memory must be (None or) a string comprising a "
                                          "positive number followed by b, kb, mb, gb, tb, "
                                          "kib, mib, gib, or tib";
constexpr const char k_no_nans_message[] =
    "The following columns have no NaNs so no nan_association rules are being applied to them: ";
// Splits where a digit or dot is followed, after optional blanks, by a letter that can begin a
// unit. "512 MiB" gives "512" and "MiB"; "8gb" is cut by an empty match between 8 and g; "1e3b"
// gives "1e3" and "b", because e is not among the letters.
constexpr const char k_budget_split[] = R"((?<=[\d\.])\s*(?=[bkmgtBKMGT]))";

struct Unit {
    const char *name;
    double factor; // every factor is exact in a double
};
// Names are in lower case because parse_budget lowers the unit first. They are compared whole, so
// the order of the entries has no effect.
constexpr Unit k_units[] = {
    {"kib", 1024.0}, {"mib", 1048576.0}, {"gib", 1073741824.0}, {"tib", 1099511627776.0},
    {"kb", 1e3},     {"mb", 1e6},        {"gb", 1e9},           {"tb", 1e12},
    {"b", 1.0}};

// Goes through Python's own comparison, so integers beyond 64 bits, floats and strings follow
// Python's rules. op is one of Py_LT, Py_LE, Py_EQ, Py_NE, Py_GT and Py_GE.
bool compare(py::handle a, py::handle b, int op) {
    return qn::truthy(qn::steal(PyObject_RichCompare(a.ptr(), b.ptr(), op)));
}

py::object item(py::handle container, py::handle key) {
    return qn::steal(PyObject_GetItem(container.ptr(), key.ptr()));
}

// Uses the object's own item assignment rather than the dict API, so the same helper fills
// dictionaries and replaces data-frame columns.
void set_item(py::handle container, py::handle key, py::handle value) {
    if (PyObject_SetItem(container.ptr(), key.ptr(), value.ptr()) < 0) {
        throw py::error_already_set();
    }
}

// Gives a two-element list; check_memory collects these as [column, size] entries and prints them
// in its message.
py::object pair(py::handle a, py::handle b) {
    py::list p;
    p.append(a);
    p.append(b);
    return std::move(p);
}

// ------------------------------------------------------------------ memory budget

py::object available_memory() {
    // Read afresh at each call. The constructor stores the result, so an instance built without a
    // budget keeps the figure of that moment.
    py::object vm = py::handle(qn::imports().lib.virtual_memory())();
    return qn::steal(PyNumber_Float(qn::getattr(vm, k_available()).ptr()));
}

[[noreturn]] void bad_budget() { qn::raise(PyExc_ValueError, k_budget_message); }

// Turns the budget argument into a positive float of bytes. "512 MiB" splits into "512" and "MiB",
// the unit is lowered to "mib", and 512 * 1048576 gives 536870912.0. None skips the parsing and
// takes the memory available now.
py::object parse_budget(py::handle allocated_memory) {
    qn::require_exact(allocated_memory, &PyUnicode_Type, "allocated_memory", true);
    if (allocated_memory.is_none()) {
        return available_memory();
    }
    // Python's own regex and float(): \d, \s and the number grammar are Unicode-aware there.
    py::handle split = qn::imports().std.re_split();
    py::list pieces = split(py::str(k_budget_split), allocated_memory);
    // Exactly one cut is accepted. "12" and "gb" stay in one piece, and "1b2b" falls into three,
    // so they end in the ValueError.
    if (pieces.size() != 2) {
        bad_budget();
    }
    const std::string unit = qn::text(qn::getattr(pieces[1], k_lower())());
    const Unit *found = nullptr;
    for (const Unit &u : k_units) {
        if (unit == u.name) {
            found = &u;
            break;
        }
    }
    if (found == nullptr) {
        bad_budget();
    }
    PyObject *number = PyFloat_FromString(py::object(pieces[0]).ptr());
    // A malformed number such as "1.2.3" raises ValueError in Python, which is swapped for the
    // budget message; other exceptions pass through unchanged.
    if (number == nullptr) {
        if (PyErr_ExceptionMatches(PyExc_ValueError)) {
            PyErr_Clear();
            bad_budget();
        }
        throw py::error_already_set();
    }
    // The double is read out before the reference is dropped, since the float object may be freed
    // by the next line.
    const double bytes = found->factor * PyFloat_AS_DOUBLE(number);
    Py_DECREF(number);
    // A sign survives the split, so "-5gb" arrives here as -5e9, and "0b" as 0; neither is a
    // usable budget.
    if (bytes <= 0.0) {
        bad_budget();
    }
    return py::float_(bytes);
}

// The number of decimal digits of a positive int of any size (str() refuses very long ones).
std::int64_t decimal_digits(py::handle n) {
    // Estimates the exponent from the bit length, then corrects it with exact integer powers. For
    // n = 1000 there are 10 bits, 9 * log10(2) is about 2.7, so k starts at 2; 10^3 <= 1000 raises
    // it to 3 and the result is 4 digits. n must be positive.
    const auto bits = qn::getattr(n, k_bit_length())().cast<std::int64_t>();
    auto k =
        static_cast<std::int64_t>(std::floor(static_cast<double>(bits - 1) * std::log10(2.0)));
    auto power = [](std::int64_t e) {
        return qn::steal(PyNumber_Power(py::int_(10).ptr(), py::int_(e).ptr(), Py_None));
    };
    // Steps back if rounding in the double arithmetic put the estimate too high; the next loop
    // handles one that is too low. Afterwards 10^k <= n < 10^(k+1).
    while (k > 0 && compare(power(k), n, Py_GT)) {
        --k;
    }
    while (compare(power(k + 1), n, Py_LE)) {
        ++k;
    }
    return k + 1;
}

// bytes / 2^30 written as ".2E"; a count too large for a double shows its order of magnitude.
std::string gigabytes_text(py::handle bytes) {
    // Python divides big integers exactly before rounding, and raises OverflowError only when the
    // quotient itself does not fit a double. 8589934592 bytes give 8.0, shown as "8.00E+00".
    PyObject *q = PyNumber_TrueDivide(bytes.ptr(), py::int_(1073741824).ptr());
    if (q != nullptr) {
        return qn::text(qn::steal(PyObject_Format(qn::steal(q).ptr(), py::str(".2E").ptr())));
    }
    // Only the overflow has a fallback; another exception, such as a type error, is passed on.
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) {
        throw py::error_already_set();
    }
    PyErr_Clear();
    return "1.0E+" + std::to_string(decimal_digits(bytes));
}

// Estimates the mask's size as 8 bytes times the product of the axis sizes and compares it with
// the budget: silent up to a sixteenth, a warning up to the whole, MemoryError beyond. Columns
// with 9 and 4 categories plus one NaN column give 10 * 5 * 2 = 100 cells, so 800 bytes; with a
// budget of 8000 bytes that passes the sixteenth, 500, and warns.
void check_memory(py::handle self, py::handle association_metas) {
    py::list shape;
    // Exact integers: ten columns of a hundred categories already pass 64 bits.
    py::object cells = py::int_(1);
    py::object associations = qn::getattr(self, k_associations());
    const py::ssize_t n_associations = qn::length(associations);
    py::ssize_t i = 0;
    for (py::handle meta : py::iter(association_metas)) {
        // find_meta returns None for a name it does not find, and extract passes that on, so this
        // is where an unknown column is reported. The position replaces the name when the caller
        // hands over more metas than the rule has associations.
        if (meta.is_none()) {
            std::string column = i < n_associations
                                     ? qn::text(py::repr(item(associations, py::int_(i))))
                                     : std::string("at position ") + std::to_string(i);
            qn::raise(PyExc_ValueError, "The associated column " + column +
                                            " has no meta in the data-frame meta, so its "
                                            "categories are unknown.");
        }
        // One more than the categories, for slot 0, which stands for a missing or unknown value.
        // binding_mask computes its untrimmed axis sizes the same way.
        py::int_ size(qn::length(qn::getattr(meta, k_categories())) + 1);
        shape.append(pair(meta, size));
        cells = qn::steal(PyNumber_Multiply(cells.ptr(), size.ptr()));
        ++i;
    }
    py::int_ two(2);
    // A missing-value indicator has two states. The list is read from the instance, so extract
    // must already have stored the reduced one or dropped columns would still double the estimate.
    for (py::handle name : py::iter(qn::getattr(self, k_nan_associations()))) {
        shape.append(pair(name, two));
        cells = qn::steal(PyNumber_Multiply(cells.ptr(), two.ptr()));
    }
    // The estimate lies above what binding_mask allocates for the same columns: that array has
    // 4-byte cells and leaves out slot 0 of the associated axes.
    py::object required = qn::steal(PyNumber_Multiply(py::int_(8).ptr(), cells.ptr()));
    py::object budget = qn::getattr(self, k_allocated_memory());
    py::object sixteenth = qn::steal(PyNumber_TrueDivide(budget.ptr(), py::int_(16).ptr()));
    if (compare(required, sixteenth, Py_LE)) {
        return;
    }
    const std::string head = "The memory required for the association " +
                             qn::text(py::repr(self)) + " is more than " +
                             gigabytes_text(required) + " gb";
    const std::string tail =
        ". Removing a column from the input list of associations will reduce "
        "the memory requirement by the corresponding factor from the array: " +
        qn::text(shape);
    // Tested before the warning is issued, so a request that does not fit raises without warning
    // first.
    if (compare(required, budget, Py_GT)) {
        qn::raise(PyExc_MemoryError,
                  head + ", where only " + gigabytes_text(budget) + " gb are allocated" + tail);
    }
    // A negative result means that the active warning filters turned the warning into an
    // exception, which then has to reach the caller.
    if (PyErr_WarnEx(PyExc_RuntimeWarning, (head + tail).c_str(), 1) < 0) {
        throw py::error_already_set();
    }
}

// ------------------------------------------------------------------ rule lists

// The first entry that occurs more than once, in list order, or an empty handle.
py::object first_repeated(const py::list &names) {
    // Counts in a first pass and looks for the answer in a second, so that list order decides and
    // not which repeat completes first. For a, b, b, a the result is a, although b is the first to
    // be seen twice.
    py::dict counts;
    py::int_ one(1);
    for (py::handle name : names) {
        // The lookup returns a borrowed reference, and null both for an absent key and for a
        // failure. Only the error indicator tells them apart; an unhashable entry ends up in the
        // throw.
        PyObject *seen = PyDict_GetItemWithError(counts.ptr(), name.ptr());
        if (seen == nullptr && PyErr_Occurred()) {
            throw py::error_already_set();
        }
        counts[name] = seen == nullptr ? py::object(one) : qn::steal(PyNumber_Add(seen, one.ptr()));
    }
    // As many distinct keys as entries means that nothing repeats, which spares the second pass.
    if (static_cast<size_t>(qn::length(counts)) == names.size()) {
        return py::object();
    }
    for (py::handle name : names) {
        if (compare(counts[name], one, Py_GT)) {
            return py::reinterpret_borrow<py::object>(name);
        }
    }
    return py::object();
}

// Raises AssociatedRuleOverlap for the first repeated name and returns quietly otherwise. The
// message is joined by Python's own addition, so the name goes in as it is, without quotes.
void check_no_repeats(const py::list &names) {
    py::object repeated = first_repeated(names);
    if (!repeated) {
        return;
    }
    py::object text = qn::steal(PyNumber_Add(py::str("Column ").ptr(), repeated.ptr()));
    text = qn::steal(PyNumber_Add(
        text.ptr(),
        py::str(" occurs in more than one association which is currently not supported").ptr()));
    PyErr_SetObject(qn::imports().kit.AssociatedRuleOverlap().ptr(), text.ptr());
    throw py::error_already_set();
}

// Flattens the rules into two lists and checks each on its own. A column may therefore be in the
// associations of one rule and in the nan_associations of another, while a repeat within either
// kind of list is refused.
void validate_rules(const py::list &rules) {
    py::list names, nans;
    for (py::handle rule : rules) {
        for (py::handle name : py::iter(qn::getattr(rule, k_associations()))) {
            names.append(name);
        }
    }
    for (py::handle rule : rules) {
        for (py::handle name : py::iter(qn::getattr(rule, k_nan_associations()))) {
            nans.append(name);
        }
    }
    check_no_repeats(names);
    check_no_repeats(nans);
}

// ------------------------------------------------------------------ meta lookups

// Depth first, the node before its children.
py::object find_meta(py::handle meta, py::handle association) {
    // depth first, a node before its children, on a stack of its own: a meta tree may be nested
    // deeper than the C++ stack would follow
    std::vector<py::object> todo{py::reinterpret_borrow<py::object>(meta)};
    while (!todo.empty()) {
        py::object node = std::move(todo.back());
        todo.pop_back();
        // The root is tested like its descendants, so a tree whose own name matches returns
        // itself. The first match in depth-first order wins when names repeat.
        if (compare(qn::getattr(node, k_name()), association, Py_EQ)) {
            return node;
        }
        py::list children = qn::new_list(qn::getattr(node, k_children()));
        // Children are pushed last to first because the stack pops from its end. With children A
        // and B, A is popped next, and A's own children then go above B and are visited before it.
        for (size_t i = children.size(); i-- > 0;) {
            todo.push_back(py::reinterpret_borrow<py::object>(children[i]));
        }
    }
    return py::none();
}

// Numbers the categories from 1 in their listed order, so "x", "y" become 1 and 2. Index 0 stays
// free for missing or unknown values, which binding_mask relies on. A category listed twice keeps
// its later number.
py::dict categories_to_idx(const py::list &association_metas) {
    py::dict out;
    for (py::handle meta : association_metas) {
        py::dict mapping;
        Py_ssize_t i = 0;
        for (py::handle category : py::iter(qn::getattr(meta, k_categories()))) {
            mapping[category] = py::int_(++i);
        }
        set_item(out, qn::getattr(meta, k_name()), mapping);
    }
    return out;
}

// Keeps the names whose meta reports a missing frequency above zero, in their given order. The
// instance is not changed here; extract stores the result.
py::list allowable_nans(py::handle self, py::handle df_meta) {
    py::list given = qn::new_list(qn::getattr(self, k_nan_associations()));
    py::list kept;
    py::int_ zero(0);
    for (py::handle name : given) {
        if (compare(qn::getattr(item(df_meta, name), k_nan_freq()), zero, Py_GT)) {
            kept.append(name);
        }
    }
    if (kept.size() < given.size()) {
        // A set difference, so the printed names have no fixed order and a name given twice
        // appears once.
        py::object dropped = qn::steal(PyNumber_Subtract(py::set(given).ptr(), py::set(kept).ptr()));
        py::handle print = qn::imports().std.print();
        print(py::str(k_no_nans_message + qn::text(qn::new_list(dropped))));
    }
    return kept;
}

// ------------------------------------------------------------------ binding dictionary

// One column as positions into its distinct values (pandas `unique`: first appearance first,
// missing values included as the column holds them).
struct Coded {
    py::list keys;                // the distinct values as the column holds them
    py::list values;              // the same as plain values
    std::vector<std::int64_t> at; // row -> position in keys
    std::vector<char> missing;    // position -> the value is missing
    bool ok = false;              // false: the missing values could not be placed
};

// Gives each row the position of its value among the column's distinct values, by merging two
// results: unique, which lists a missing value where it first appears, and factorize, which codes
// it as negative. For b, NaN, a, b the distinct values are b, NaN, a and the codes 0, -1, 1, 0;
// the merged positions are 0, 1, 2, 0. When the two cannot be reconciled, ok stays false.
std::unique_ptr<Coded> code_column(py::handle column) {
    auto c = std::make_unique<Coded>();
    py::object distinct = qn::distinct::unique(column);
    c->keys = qn::new_list(distinct);
    c->values = qn::getattr(distinct, k_tolist())();
    py::array_t<bool, py::array::c_style | py::array::forcecast> nulls =
        qn::imports().pandas.module().attr("isna")(distinct);
    const py::ssize_t n_keys = nulls.size();
    c->missing.assign(nulls.data(), nulls.data() + n_keys);
    const auto n_missing = std::count(c->missing.begin(), c->missing.end(), 1);
    // An object column can hold several kinds of missing value (None, NaN, NaT), which unique
    // keeps apart and factorize does not: such a column takes the literal path.
    if (n_missing > 1 || static_cast<py::ssize_t>(c->keys.size()) != n_keys) {
        return c;
    }
    // Without a missing value this equals n_keys, a position that does not exist; the final check
    // ignores it in that case.
    const auto missing_at = static_cast<std::int64_t>(
        std::find(c->missing.begin(), c->missing.end(), 1) - c->missing.begin());
    py::tuple factorized = qn::distinct::factorize(column);
    py::array_t<std::int64_t, py::array::c_style | py::array::forcecast> codes =
        py::object(factorized[0]);
    const std::int64_t *code = codes.data();
    const auto n = static_cast<size_t>(codes.size());
    c->at.resize(n);
    std::int64_t n_codes = 0, before_missing = -1;
    {
        py::gil_scoped_release nogil; // code, n and c->at only
        // Codes are numbered by first appearance, so the count of codes met before the first
        // missing row is the position of the missing value among the distinct ones. In the example
        // above that count is 1.
        for (size_t r = 0; r < n; ++r) {
            if (code[r] < 0) {
                if (before_missing < 0) {
                    before_missing = n_codes;
                }
            } else if (code[r] >= n_codes) {
                n_codes = code[r] + 1;
            }
        }
        // Missing rows sit at the position unique gave them, the codes after it shift by one.
        const std::int64_t gap = before_missing < 0 ? n_codes : before_missing;
        for (size_t r = 0; r < n; ++r) {
            c->at[r] = code[r] < 0 ? gap : (code[r] < gap ? code[r] : code[r] + 1);
        }
    }
    const bool has_missing_rows = before_missing >= 0;
    // Cross-checks both views before the positions are trusted as indices: the number of distinct
    // values agrees, both or neither saw a missing value, and they place it at the same position.
    // A mismatch sends the column to the filter path.
    c->ok = n_codes + static_cast<std::int64_t>(n_missing) == n_keys &&
            has_missing_rows == (n_missing == 1) &&
            (!has_missing_rows || before_missing == missing_at);
    return c;
}

// For every key of b (rows with a missing b join no group), the positions of a seen with it,
// in row order; flat, group g is out[offsets[g] .. offsets[g + 1]).
void first_seen_by_group(const std::int64_t *a, const std::int64_t *b, const char *b_missing,
                         size_t n, size_t na, size_t nb, std::vector<size_t> &offsets,
                         std::vector<std::int64_t> &out) {
    // A counting sort by the key of b. For a = 0, 1, 0, 1 and b = 1, 0, 1, 1 the group bounds
    // become 0, 1, 4 and the rows 1, 0, 2, 3. Group 0 then yields 1, group 1 yields 0 and 1, so
    // out is 1, 0, 1 with offsets 0, 1, 3.
    std::vector<size_t> start(nb + 1, 0);
    for (size_t r = 0; r < n; ++r) {
        if (!b_missing[b[r]]) {
            ++start[b[r] + 1];
        }
    }
    for (size_t g = 0; g < nb; ++g) {
        start[g + 1] += start[g];
    }
    std::vector<size_t> rows(start[nb]);
    // A moving write position for each group. It is a copy because start must keep the group
    // bounds for the last loop; the final element, the total, belongs to no group.
    std::vector<size_t> fill(start.begin(), start.end() - 1);
    for (size_t r = 0; r < n; ++r) {
        if (!b_missing[b[r]]) {
            rows[fill[b[r]]++] = r;
        }
    }
    // Holds the last group that emitted each position of a, so repeats are skipped without
    // clearing the vector between groups. The start value -1 matches no group.
    std::vector<std::int64_t> stamp(na, -1);
    offsets.assign(nb + 1, 0);
    out.clear();
    for (size_t g = 0; g < nb; ++g) {
        offsets[g] = out.size();
        for (size_t i = start[g]; i < start[g + 1]; ++i) {
            const std::int64_t pos = a[rows[i]];
            if (stamp[pos] != static_cast<std::int64_t>(g)) {
                stamp[pos] = static_cast<std::int64_t>(g);
                out.push_back(pos);
            }
        }
    }
    offsets[nb] = out.size();
}

// value of b -> the distinct values of a in the rows where b holds it.
py::dict values_seen_with(const Coded &a, const Coded &b) {
    std::vector<size_t> offsets;
    std::vector<std::int64_t> out;
    const size_t na = a.values.size(), nb = b.keys.size();
    {
        py::gil_scoped_release nogil; // the vectors of a and b only
        // The shorter of the two columns bounds the rows, so neither vector is read past its end.
        first_seen_by_group(a.at.data(), b.at.data(), b.missing.data(),
                            std::min(a.at.size(), b.at.size()), na, nb, offsets, out);
    }
    py::dict by_value;
    for (size_t g = 0; g < nb; ++g) {
        py::list seen(offsets[g + 1] - offsets[g]);
        for (size_t i = offsets[g]; i < offsets[g + 1]; ++i) {
            // A missing value of a is kept as one of the values seen; only rows with a missing b
            // are left out.
            seen[i - offsets[g]] = a.values[static_cast<size_t>(out[i])];
        }
        // A missing key of b has an empty group but still gets its entry. The filter path does the
        // same for NaN, which equals nothing and so selects no rows.
        set_item(by_value, b.keys[g], seen);
    }
    return by_value;
}

// The same, one column filter per value of b.
py::dict values_seen_with_by_filter(py::handle column_a, py::handle column_b) {
    // Compares the whole column once per distinct value, which costs far more than the grouped
    // path, but needs no positions and so handles columns that mix kinds of missing values.
    py::dict by_value;
    for (py::handle value : py::iter(qn::distinct::unique(column_b))) {
        py::object rows = qn::steal(PyObject_RichCompare(column_b.ptr(), value.ptr(), Py_EQ));
        py::object distinct = qn::distinct::unique(item(column_a, rows));
        set_item(by_value, value, qn::getattr(distinct, k_tolist())());
    }
    return by_value;
}

// Builds, for each ordered pair of different metas, the values of the first column seen with each
// value of the second. The frame must still hold the original values, not the indices that
// binding_mask writes.
py::dict binding_dict(const py::list &metas, py::handle frame) {
    const size_t k = metas.size();
    std::vector<std::unique_ptr<Coded>> coded(k);
    // Codes a column on first use and keeps the result, so a column paired with several others is
    // factorized once. With a single meta there are no pairs and nothing is coded.
    auto coded_at = [&](size_t i) -> const Coded & {
        if (!coded[i]) {
            coded[i] = code_column(item(frame, qn::getattr(metas[i], k_name())));
        }
        return *coded[i];
    };
    py::dict out;
    for (size_t i = 0; i < k; ++i) {
        py::handle meta_a = metas[i];
        py::object name_a = qn::getattr(meta_a, k_name());
        py::dict by_other;
        set_item(out, name_a, by_other);
        for (size_t j = 0; j < k; ++j) {
            py::handle meta_b = metas[j];
            // Metas are compared by Python's own inequality, which skips a column paired with
            // itself as well as any meta that counts as equal to it.
            if (!compare(meta_b, meta_a, Py_NE)) {
                continue;
            }
            py::object name_b = qn::getattr(meta_b, k_name());
            set_item(by_other, name_b, py::dict());
            const Coded &a = coded_at(i);
            const Coded &b = coded_at(j);
            // One column without reliable positions is enough to send the pair to the slower path,
            // since the grouping needs both.
            py::dict by_value = a.ok && b.ok ? values_seen_with(a, b)
                                             : values_seen_with_by_filter(item(frame, name_a),
                                                                          item(frame, name_b));
            set_item(by_other, name_b, by_value);
        }
    }
    return out;
}

// ------------------------------------------------------------------ binding mask

struct BadIndex {
    // mark_rows runs without the GIL and cannot raise a Python exception there, so it leaves the
    // details here and binding_mask raises the IndexError afterwards. value is the index as given,
    // before a negative one is wrapped.
    bool set = false;
    std::int64_t value = 0, size = 0;
    size_t axis = 0;
};

// Marks the cell of every row in a C-contiguous mask whose axes below `trimmed` have lost their
// slot 0: a row holding 0 on such an axis marks nothing. Axes past the indexed ones are marked
// whole (`block` cells), as a short index tuple marks a whole sub-array.
void mark_rows(const std::vector<const std::int64_t *> &cols,
               const std::vector<std::int64_t> &full, const std::vector<std::int64_t> &stride,
               size_t trimmed, std::int64_t block, size_t n, std::int32_t *mask, BadIndex &bad) {
    // Adds up index times stride for each row. With full sizes 3 and 2 and the first axis trimmed,
    // the mask is 2 by 2 with strides 2 and 1: row (2, 1) marks cell (2 - 1) * 2 + 1 = 3, and row
    // (0, 1) marks nothing.
    const size_t m = cols.size();
    for (size_t r = 0; r < n; ++r) {
        std::int64_t flat = 0;
        bool marks = true;
        for (size_t k = 0; k < m; ++k) {
            const std::int64_t given = cols[k][r];
            // Negative indices count from the end, as in numpy. Both the wrap and the range check
            // use the size with slot 0, because the incoming indices are numbered that way.
            const std::int64_t v = given < 0 ? given + full[k] : given;
            if (v < 0 || v >= full[k]) {
                bad = {true, given, full[k], k};
                return;
            }
            if (k < trimmed) {
                if (v == 0) {
                    // The loop goes on instead of leaving the row, so the remaining columns still
                    // have their range checked.
                    marks = false;
                } else {
                    flat += (v - 1) * stride[k];
                }
            } else {
                flat += v * stride[k];
            }
        }
        if (marks) {
            std::fill(mask + flat, mask + flat + block, 1);
        }
    }
}

// Replaces the associated columns of frame by category indices, then marks each row's cell in a
// zeroed int32 array. The axes are the associated columns followed by the NaN indicators. The
// frame is changed in place, so callers must be finished with its original values.
py::object binding_mask(py::handle self, const py::list &metas, py::handle frame) {
    py::object current = qn::getattr(self, k_binding_mask());
    // A mask given to the constructor or learned earlier is returned untouched, and the frame is
    // then not converted either.
    if (!current.is_none()) {
        return current;
    }
    py::dict to_idx = categories_to_idx(metas);
    for (auto kv : to_idx) {
        // float64 first: a categorical column maps to a categorical that refuses the fill.
        py::object codes = qn::getattr(item(frame, kv.first), k_map())(kv.second);
        // Mapping leaves NaN where a value is missing or not among the categories. It has to
        // become 0 before the cast, since NaN has no int64 form; slot 0 is the one that marks
        // nothing.
        codes = qn::getattr(qn::getattr(codes, k_astype())("float64"), k_fillna())(0);
        set_item(frame, kv.first, qn::getattr(codes, k_astype())("int64"));
    }

    std::vector<std::int64_t> full;
    for (py::handle meta : metas) {
        full.push_back(static_cast<std::int64_t>(qn::length(qn::getattr(meta, k_categories()))) +
                       1);
    }
    const py::ssize_t n_nans = qn::length(qn::getattr(self, k_nan_associations()));
    full.insert(full.end(), static_cast<size_t>(n_nans), 2);
    const size_t ndim = full.size();
    const auto trimmed = static_cast<size_t>(qn::length(qn::getattr(self, k_associations())));
    if (trimmed > ndim) {
        qn::raise_instance(
            qn::imports().numpy.module().attr("exceptions").attr("AxisError")(ndim, ndim));
    }

    // full keeps slot 0 and is used to check indices; dims lacks it on the associated axes and is
    // the real shape. Values outside the categories thus have no cell in the finished mask.
    std::vector<std::int64_t> dims(full), stride(ndim, 1);
    for (size_t k = 0; k < trimmed; ++k) {
        --dims[k];
    }
    // Row-major strides in cells, built from the last axis backwards. Sizes 2, 4, 2 give strides
    // 8, 2, 1.
    for (size_t k = ndim; k-- > 1;) {
        stride[k - 1] = stride[k] * dims[k];
    }
    py::tuple shape(ndim);
    for (size_t k = 0; k < ndim; ++k) {
        shape[k] = py::int_(dims[k]);
    }
    py::array_t<std::int32_t> mask =
        qn::imports().numpy.module().attr("zeros")(shape, "dtype"_a = "int32");

    const auto n = static_cast<size_t>(qn::length(frame));
    // Owns the converted arrays, whose raw pointers are used below; it must outlive the marking
    // loop. Boolean indicators become 0 for present and 1 for missing here.
    std::vector<py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>> arrays;
    // Columns are matched to axes purely by position, so the frame must list the associated
    // columns in the order of the metas and then the indicators, which is how extract builds it.
    for (py::handle entry : py::iter(qn::getattr(frame, k_items())())) {
        py::object column = py::reinterpret_borrow<py::tuple>(entry)[1];
        arrays.emplace_back(qn::getattr(column, k_to_numpy())());
    }
    const size_t m = arrays.size();
    // With no rows nothing is indexed, so an empty frame gives an all-zero mask even if it has too
    // many columns.
    if (m > ndim && n > 0) {
        qn::raise(PyExc_IndexError, "too many indices for array: array is " +
                                        std::to_string(ndim) + "-dimensional, but " +
                                        std::to_string(m) + " were indexed");
    }
    std::vector<const std::int64_t *> cols;
    for (auto &a : arrays) {
        cols.push_back(a.data());
    }
    // The number of cells covered by axes without a column. They are the last ones, so in
    // row-major order they form one contiguous run; when each axis has a column the run is a
    // single cell.
    std::int64_t block = 1;
    for (size_t k = m; k < ndim; ++k) {
        block *= dims[k];
    }
    BadIndex bad;
    std::int32_t *cells = mask.mutable_data();
    {
        py::gil_scoped_release nogil; // cols, dims and cells only; the arrays outlive the block
        mark_rows(cols, full, stride, trimmed, block, n, cells, bad);
    }
    // Raised only here, with the GIL held again. The partly marked array is dropped with the
    // exception and never reaches the instance.
    if (bad.set) {
        qn::raise(PyExc_IndexError, "index " + std::to_string(bad.value) +
                                        " is out of bounds for axis " + std::to_string(bad.axis) +
                                        " with size " + std::to_string(bad.size));
    }
    return std::move(mask);
}

PyObject *g_integer_bool = nullptr; // filled at first use, never freed

/// Whether the column's values are categories (a nominal meta, or 0 and 1): the kit models such a
/// column by its categories whatever its size, a missing value being one of them, so it has no
/// missing-value indicator "<name>_nan" for a rule to associate.
bool keeps_missing_as_a_category(py::handle meta) {
    // A meta that is not Affine counts as categories straight away. IntegerBool needs its own
    // test, because the first one would let an Affine kind of it through as a plain number.
    return !qn::is_instance(meta, qn::imports().kit.Affine()) ||
           qn::is_instance(meta, qn::import_attr(&g_integer_bool, "quillane.metadata.value.bool",
                                                 "IntegerBool"));
}

/// Refuses a kept NaN column whose missing values are a category: generation would ask the
/// engine for an indicator column that it does not have.
void check_nan_columns(py::handle self, py::handle kept, py::handle df_meta) {
    // Looks only at the names that were kept, so a categorical column without missing values has
    // already been dropped and causes no error.
    for (py::handle name : kept) {
        py::object meta = item(df_meta, name);
        if (!keeps_missing_as_a_category(meta)) {
            continue;
        }
        // extract has not yet stored the reduced list at this point, so the message shows the rule
        // as the user wrote it.
        const std::string rule = qn::text(qn::steal(PyObject_Repr(self.ptr())));
        qn::raise(PyExc_ValueError,
                  "The association " + rule + " lists the column " + qn::text(py::repr(name)) +
                      " in nan_associations, but its values are categories (" +
                      qn::type_name(meta) + "), which keep a missing value as one of them and "
                      "have no missing-value indicator; nan_associations takes columns of "
                      "numbers or dates.");
    }
}

// Runs the whole learning sequence and returns the same instance, so calls can be chained. The
// steps are called through attributes of self, which lets a subclass replace any one of them.
py::object extract(py::handle self, py::handle df, py::handle df_meta) {
    py::list metas;
    for (py::handle name : py::iter(qn::getattr(self, k_associations()))) {
        qn::require_exact(name, &PyUnicode_Type, "association");
        // Searches the whole meta tree, unlike the NaN columns, which are looked up directly in
        // df_meta. An unknown name adds None here and is reported by the memory check.
        metas.append(find_meta(df_meta, name));
    }
    py::object kept = qn::getattr(self, k_get_allowable_nans())("df_meta"_a = df_meta);
    check_nan_columns(self, kept, df_meta);
    // Stored before the later steps because the indicator loop, the memory check and the mask's
    // shape read this attribute; they have to agree on the number of axes.
    qn::setattr(self, k_nan_associations(), kept);
    // A copy, because binding_mask writes indices over the columns and the caller's data frame
    // must keep its values.
    py::object associated = qn::getattr(item(df, qn::getattr(self, k_associations())), k_copy())();
    py::str suffix("_nan");
    for (py::handle name : py::iter(qn::getattr(self, k_nan_associations()))) {
        py::object indicator = qn::getattr(item(df, name), k_isna())();
        // Appended behind the associated columns, which keeps the frame's column order equal to
        // the mask's axis order.
        set_item(associated, qn::steal(PyNumber_Add(name.ptr(), suffix.ptr())), indicator);
    }
    // Comes before the mask is allocated, so an oversized request fails with a clear message and
    // not in the allocation.
    qn::getattr(self, k_validate_memory())("association_metas"_a = metas);
    // Must run before the mask step, which replaces the values this dictionary is made of by
    // category indices.
    qn::setattr(self, k_binding_dict(),
                qn::getattr(self, k_get_binding_dict())("association_metas"_a = metas,
                                                        "df_associated"_a = associated));
    qn::setattr(self, k_binding_mask(),
                qn::getattr(self, k_get_binding_mask())("association_metas"_a = metas,
                                                        "df_associated"_a = associated));
    return qn::self_ref(self);
}
} // namespace

PYBIND11_MODULE(association, m) {
    py::module_ typing = py::module_::import("typing");
    m.attr("re") = py::module_::import("re");
    m.attr("warnings") = py::module_::import("warnings");
    m.attr("defaultdict") = py::module_::import("collections").attr("defaultdict");
    m.attr("prod") = py::module_::import("math").attr("prod");
    for (const char *name :
         {"TYPE_CHECKING", "Any", "Dict", "List", "Optional", "Union", "cast"}) {
        m.attr(name) = typing.attr(name);
    }
    m.attr("np") = py::reinterpret_borrow<py::object>(qn::imports().numpy.module());
    m.attr("pd") = py::reinterpret_borrow<py::object>(qn::imports().pandas.module());
    m.attr("psutil") = py::module_::import("psutil");
    // Only fetches the function, without calling it; available_memory adds the call that takes the
    // reading.
    qn::imports().lib.virtual_memory();
    m.attr("Meta") = py::module_::import("quillane.metadata.base.meta").attr("Meta");
    m.attr("AssociatedRuleOverlap") = qn::imports().kit.AssociatedRuleOverlap();

    qn::ClassBuilder(m, "Association")
        .doc(
            "Define a relationship between two categorical variables that the synthesizer must "
            "obey.\n\n"
            "Only the combinations of values of the associated columns, and of the missing-value\n"
            "state of the NaN-associated columns, that occur together in the data are "
            "generated.\n\n"
            "Parameters\n----------\n"
            "associations : list of str, optional\n    The associated categorical columns.\n"
            "nan_associations : list of str, optional\n"
            "    The columns whose missing-value indicators are associated.\n"
            "binding_mask : numpy.ndarray, optional\n"
            "    The allowed combinations; learned by extract when not given.\n"
            "allocated_memory : str, optional\n"
            "    The memory budget of the mask, such as \"8gb\" or \"512 MiB\"; the memory\n"
            "    available now when not given.\n")
        .def("__init__",
             {"self", "associations: Optional[List[str]]"_p = py::none(),
              "nan_associations: Optional[List[str]]"_p = py::none(),
              "binding_mask: Optional[np.ndarray]"_p = py::none(),
              "allocated_memory: Optional[str]"_p = py::none()},
             [](py::handle self, std::optional<qn::Exact<py::list>> associations,
                std::optional<qn::Exact<py::list>> nan_associations, py::object binding_mask,
                py::object allocated_memory) {
                 // Checked before an attribute is set, so a budget of the wrong type leaves the
                 // instance untouched.
                 qn::require_exact(allocated_memory, &PyUnicode_Type, "allocated_memory", true);
                 py::list names = associations ? py::list(*associations) : py::list();
                 py::list nans = nan_associations ? py::list(*nan_associations) : py::list();
                 qn::setattr(self, k_associations(), names);
                 qn::setattr(self, k_nan_associations(), nans);
                 // A set makes each overlap test a single lookup. The result is negative when the
                 // test itself fails, for example on an unhashable entry, and that error is passed
                 // on.
                 py::set named(names);
                 for (py::handle nan : nans) {
                     const int shared = PySet_Contains(named.ptr(), nan.ptr());
                     if (shared < 0) {
                         throw py::error_already_set();
                     }
                     if (shared == 1) {
                         qn::raise(qn::imports().kit.AssociatedRuleOverlap(), k_overlap_message);
                     }
                 }
                 qn::setattr(self, k_binding_mask(), binding_mask);
                 // Stores the budget as bytes, not as the text given. The lookup goes through
                 // self, so an overriding parser in a subclass is used.
                 qn::setattr(self, k_allocated_memory(),
                             qn::getattr(self, k_parse_allocated_memory())(allocated_memory));
             })
        .def("__repr__", {"self"},
             [](py::handle self) {
                 // Shows the two lists but neither budget nor mask; the error messages above quote
                 // this text to identify the rule.
                 return py::str("Association(associations=" +
                                qn::text(py::repr(qn::getattr(self, k_associations()))) +
                                ", nan_associations=" +
                                qn::text(py::repr(qn::getattr(self, k_nan_associations()))) + ")");
             })
        .def_staticmethod(
            "parse_allocated_memory", {"allocated_memory: Optional[str]", "-> float"},
            [](py::handle allocated_memory) { return parse_budget(allocated_memory); },
            qn::doc("The memory budget in bytes: the memory available now for None, otherwise a\n"
                    "positive number followed by b, kb, mb, gb, tb (powers of 1000) or kib, mib,\n"
                    "gib, tib (powers of 1024), in any case, with optional blanks between them."))
        .def(
            "extract", {"self", "df: pd.DataFrame", "df_meta: DataFrameMeta", "-> Association"},
            [](py::handle self, py::handle df, py::handle df_meta) {
                return extract(self, df, df_meta);
            },
            qn::doc("Learn the binding dictionary and the binding mask from df and its extracted\n"
                    "data-frame meta; returns the association.\n\n"
                    "Raises\n------\n"
                    "ValueError\n    A column of nan_associations that has missing values holds\n"
                    "    categories (texts, booleans, 0 and 1): it keeps a missing value as a\n"
                    "    category and has no missing-value indicator to associate. Nothing is\n"
                    "    changed then.\n"))
        .def(
            "_validate_sufficient_memory_for_association", {"self", "association_metas"},
            [](py::handle self, py::handle association_metas) {
                check_memory(self, association_metas);
            },
            qn::doc("Raise MemoryError when the binding mask would not fit in the memory budget;\n"
                    "warn when it takes more than a sixteenth of it."))
        .def(
            "_get_binding_dict", {"self", "association_metas", "df_associated: pd.DataFrame",
                                  "-> Dict[str, Dict[str, Dict[Any, Any]]]"},
            [](py::handle, qn::Exact<py::list> association_metas, py::handle df_associated) {
                return binding_dict(association_metas, df_associated);
            },
            qn::doc("column -> other column -> value of the other column -> the values of the\n"
                    "column seen with it, in order of first appearance."))
        .def(
            "_get_binding_mask", {"self", "association_metas", "df_associated: pd.DataFrame",
                                  "-> np.ndarray"},
            [](py::handle self, qn::Exact<py::list> association_metas, py::handle df_associated) {
                return binding_mask(self, association_metas, df_associated);
            },
            qn::doc("The int32 mask of the value combinations seen in df_associated, whose\n"
                    "associated columns it replaces by category indices."))
        .def(
            "_get_allowable_nan_associations", {"self", "df_meta: DataFrameMeta", "-> List[str]"},
            [](py::handle self, py::handle df_meta) { return allowable_nans(self, df_meta); },
            qn::doc("The NaN-associated columns that have missing values, in their order."))
        .def_staticmethod(
            "_validate_association_rules", {"association_rules: List[Association]"},
            [](qn::Exact<py::list> association_rules) { validate_rules(association_rules); },
            qn::doc("Raise AssociatedRuleOverlap when a column, or a NaN column, occurs in more\n"
                    "than one association."))
        .def(
            "to_dict", {"self", "-> Dict[str, Any]"},
            [](py::handle self) {
                py::dict d;
                // The lists are handed over as the instance holds them, not copied, so changing
                // them in the result changes the rule too.
                d["associations"] = qn::getattr(self, k_associations());
                d["nan_associations"] = qn::getattr(self, k_nan_associations());
                // Already a number of bytes, which from_dict restores without parsing.
                d["allocated_memory"] = qn::getattr(self, k_allocated_memory());
                py::object mask = qn::getattr(self, k_binding_mask());
                d["binding_mask"] =
                    mask.is_none() ? py::object(py::none()) : qn::getattr(mask, k_tolist())();
                return d;
            },
            qn::doc(
                "The dictionary form: the two lists, the budget in bytes and the mask as nested\n"
                "lists."))
        .def_classmethod(
            "from_dict", {"cls", "d: Dict[str, Any]", "-> Association"},
            [](py::handle cls, qn::Exact<py::dict> d) {
                // Absent lists read as None, which the constructor turns into empty lists. The
                // binding_mask key, in contrast, must be present, although its value may be None.
                py::object associations = qn::getattr(d, k_get())("associations");
                py::object nan_associations = qn::getattr(d, k_get())("nan_associations");
                py::object mask = item(d, py::str("binding_mask"));
                if (!mask.is_none()) {
                    mask = qn::imports().numpy.module().attr("array")(mask);
                }
                // A stored byte count is kept as it is, whatever the reading machine has.
                py::object budget = qn::getattr(d, k_get())("allocated_memory");
                // Text such as "8gb" is still accepted and parsed; a number is taken as bytes.
                if (PyUnicode_Check(budget.ptr())) {
                    budget = qn::getattr(cls, k_parse_allocated_memory())(budget);
                }
                // The budget is left out of the call because the constructor takes only text or
                // None. It first fills in the memory available now, and the stored value then
                // replaces that; without a stored value the constructor's figure stays.
                py::object rule =
                    cls("associations"_a = associations, "nan_associations"_a = nan_associations,
                        "binding_mask"_a = mask);
                if (!budget.is_none()) {
                    qn::setattr(rule, k_allocated_memory(), budget);
                }
                return rule;
            },
            qn::doc(
                "Rebuild an association from its dictionary form; it has no binding dictionary\n"
                "until it is extracted."))
        .finish();

    qn::def_function(
        m, "_create_categories_to_idx", {"association_metas", "-> Dict[str, Dict[str, int]]"},
        [](qn::Exact<py::list> association_metas) { return categories_to_idx(association_metas); },
        qn::doc("meta name -> category -> its position in the meta's categories plus one."));
    qn::def_function(
        m, "_find_meta", {"meta", "association: str", "-> Optional[Meta]"},
        [](py::handle meta, qn::Exact<py::str> association) {
            return find_meta(meta, association);
        },
        qn::doc("The first meta named association in the tree under meta, depth first, or None."));
}
