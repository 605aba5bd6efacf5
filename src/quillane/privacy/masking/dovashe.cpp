// quillane.privacy.masking.dovashe: DateShiftMask, which moves every date of one column by a
// random whole number of days from the secure random source, keeping on request the intervals or
// the order of the dates, over the whole column or within each entity.
#include <quillane/masks.hpp>

#include <pybind11/numpy.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

namespace py = pybind11;
using namespace qn::literals;
using namespace qn::names;
using namespace pybind11::literals;

namespace {
QN_NAME(k_upper_bound, "upper_bound")
QN_NAME(k_lower_bound, "lower_bound")
QN_NAME(k_maintain_diff, "maintain_diff")
QN_NAME(k_maintain_order, "maintain_order")
QN_NAME(k_entity_col, "entity_col")
QN_NAME(k_asi8, "asi8")
QN_NAME(k_unit, "unit")
QN_NAME(k_tz, "tz")
QN_NAME(k_view, "view")

constexpr std::int64_t k_missing = std::numeric_limits<std::int64_t>::min(); // NaT
// Used both by the constructor, for a bound that is none or 0, and by from_dict, for a missing
// key.
constexpr long k_default_upper = 5;

// Whole numbers drawn uniformly from the secure random source: words of secrets.token_bytes,
// fetched in batches, 32 bits for a range that fits them and 64 bits otherwise; each draw is
// unbiased (Lemire's multiply-and-reject for 32 bits, the remainder with rejection for 64).
// Draws run without the GIL; a refill takes it.
class SecureDraws {
  public:
    // `expected` counts 32-bit words, with 16 spare for rejected draws. Nothing is fetched until
    // the first draw, so constructing this needs no GIL.
    explicit SecureDraws(size_t expected) : batch_(expected + 16) {}

    // Both ends are included: lo = -3 and hi = 5 give span 8 and nine possible results. The 32-bit
    // path serves ranges up to 2^32 - 1 values, the rest go through next64.
    std::int64_t between(std::int64_t lo, std::int64_t hi) {
        // Reached when the bounds cross, for example upper_bound -3 with lower_bound 0. The
        // exception is a plain C++ one, so it can be thrown without the GIL.
        if (lo > hi) {
            throw py::index_error("Cannot choose from an empty sequence");
        }
        // Unsigned subtraction wraps instead of overflowing, so the span is right even from the
        // lowest to the highest int64. Adding a result to `base` wraps back in the same way.
        const std::uint64_t span = static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo);
        const std::uint64_t base = static_cast<std::uint64_t>(lo);
        // The comparison is strict because range is span + 1: a span of 2^32 - 1 would wrap it to
        // 0 in 32 bits.
        if (span < std::numeric_limits<std::uint32_t>::max()) {
            const std::uint32_t range = static_cast<std::uint32_t>(span) + 1;
            // The high half of the product is the result and the low half decides on rejection.
            // For range 6 the word 3000000000 gives 18000000000, whose high half is 4.
            std::uint64_t m = std::uint64_t(next32()) * range;
            // The threshold is always below range, so a low half of at least range needs no
            // division. For range 6 the threshold is 4, and low halves 0 to 3 are drawn again.
            if (static_cast<std::uint32_t>(m) < range) {
                const std::uint32_t threshold = (0u - range) % range; // 2^32 mod range
                while (static_cast<std::uint32_t>(m) < threshold) {
                    m = std::uint64_t(next32()) * range;
                }
            }
            return static_cast<std::int64_t>(base + (m >> 32));
        }
        // Here span + 1 would wrap to 0 and the remainder below would divide by zero. Every 64-bit
        // word is a valid result, so one is used as it is.
        if (span == std::numeric_limits<std::uint64_t>::max()) {
            return static_cast<std::int64_t>(base + next64());
        }
        const std::uint64_t range = span + 1;
        const std::uint64_t threshold = (0 - range) % range; // 2^64 mod range: the biased tail
        // Words below the threshold are dropped so that the number left is a multiple of range.
        // They are less than half of all words, so the loop takes fewer than two tries on average.
        for (;;) {
            const std::uint64_t r = next64();
            if (r >= threshold) {
                return static_cast<std::int64_t>(base + r % range);
            }
        }
    }

  private:
    std::uint32_t next32() {
        if (pos_ == words_.size()) {
            refill();
        }
        return words_[pos_++];
    }

    // The language does not fix which call runs first; both halves are equally random, so the
    // result is uniform either way.
    std::uint64_t next64() { return (std::uint64_t(next32()) << 32) | next32(); }

    void refill() {
        // Declared before `raw` so that it is destroyed after it: the bytes object must give up
        // its reference while the GIL is still held.
        py::gil_scoped_acquire gil;
        py::bytes raw = qn::imports().std.token_bytes()(4 * batch_);
        // Will point into the storage of `raw`, which therefore has to live until the copy below
        // is done.
        char *data = nullptr;
        Py_ssize_t size = 0;
        if (PyBytes_AsStringAndSize(raw.ptr(), &data, &size) < 0) {
            throw py::error_already_set();
        }
        // Sized from the bytes received, in whole words. The copy uses the machine's own byte
        // order, which makes no difference to random words.
        words_.assign(static_cast<size_t>(size) / 4, 0);
        std::memcpy(words_.data(), data, words_.size() * 4);
        pos_ = 0;
        batch_ = 64; // the first batch covers one 32-bit draw per row; rejections need few more
    }

    // Counted in words, not bytes; refill multiplies by 4.
    size_t batch_;
    std::vector<std::uint32_t> words_;
    size_t pos_ = 0;
};

// Both ends are included, as SecureDraws::between takes them: bounds of 3 back and 5 forward
// become -3 and 5.
struct Range {
    std::int64_t lo; // -lower_bound
    std::int64_t hi; // upper_bound
};

// `row` is the position in the column and stays with the item through sorting, while walk_order
// reuses `key` for the date first and the group second.
struct Item {
    std::uint64_t key;
    size_t row;
};

// Stable LSD radix sort by key, 11 bits at a time, over only the bits some key has set.
void radix_sort(std::vector<Item> &items) {
    constexpr int bits = 11;
    constexpr size_t buckets = size_t(1) << bits;
    // The highest bit set in any key fixes the number of passes. With 5000 as the largest key, a
    // shift by 11 leaves 2 and one by 22 leaves 0, so two passes do. When all keys are 0 there is
    // no pass and the items stay as they are.
    std::uint64_t used = 0;
    for (const Item &it : items) {
        used |= it.key;
    }
    int passes = 0;
    // The width test has to come first, since shifting a 64-bit value by 64 or more is undefined.
    // Six passes cover a full key.
    while (passes * bits < 64 && (used >> (passes * bits)) != 0) {
        ++passes;
    }
    // One histogram per pass, all filled in a single scan. They stay valid between passes because
    // sorting moves the items without changing their digits.
    std::vector<size_t> counts(static_cast<size_t>(passes) * buckets, 0);
    for (const Item &it : items) {
        for (int p = 0; p < passes; ++p) {
            ++counts[static_cast<size_t>(p) * buckets + ((it.key >> (p * bits)) & (buckets - 1))];
        }
    }
    std::vector<Item> scratch(items.size());
    for (int p = 0; p < passes; ++p) {
        size_t *count = counts.data() + static_cast<size_t>(p) * buckets;
        if (std::find(count, count + buckets, items.size()) != count + buckets) {
            continue; // every key has the same digit here
        }
        // Turns counts into start positions: counts 3, 0, 2 become 0, 3, 3.
        size_t at = 0;
        for (size_t k = 0; k < buckets; ++k) {
            const size_t c = count[k];
            count[k] = at;
            at += c;
        }
        // Going forward and advancing the position after each write keeps items with equal digits
        // in their order. Later passes, and the second sort in walk_order, rely on this.
        for (const Item &it : items) {
            scratch[count[(it.key >> (p * bits)) & (buckets - 1)]++] = it;
        }
        // The result is always left in `items`, so a skipped pass needs no copy back.
        items.swap(scratch);
    }
}

// The rows in walk order: by group, then date with missing dates last, then position.
std::vector<Item> walk_order(const std::int64_t *v, const std::int64_t *group, size_t n) {
    std::vector<Item> items(n);
    // Stays at the maximum when all dates are missing; it is then never used, as such rows get key
    // 0.
    std::int64_t low = std::numeric_limits<std::int64_t>::max();
    size_t missing = 0;
    for (size_t i = 0; i < n; ++i) {
        if (v[i] == k_missing) {
            ++missing;
        } else {
            low = std::min(low, v[i]);
        }
    }
    for (size_t i = 0; i < n; ++i) {
        // Counted from the earliest date, so that only the bits the dates span are sorted on;
        // missing dates all get 0 and so keep their row order.
        const std::uint64_t key = v[i] == k_missing ? 0
                                                    : static_cast<std::uint64_t>(v[i]) -
                                                          static_cast<std::uint64_t>(low);
        items[i] = Item{key, i};
    }
    // For dates 100, missing, 97 the keys are 3, 0, 0, so this gives rows 1, 2, 0. The partition
    // below then moves the missing row last: 2, 0, 1.
    radix_sort(items);
    // The earliest date has key 0 as well, so the key cannot tell it from a missing one and the
    // dates themselves are consulted. The partition must be stable or it would undo the sort.
    if (missing > 0) {
        std::stable_partition(items.begin(), items.end(),
                              [v](const Item &it) { return v[it.row] != k_missing; });
    }
    // Sorting by group second, with a stable sort, leaves the date order intact inside each group.
    // The codes are not negative (`shifted` checks this), so the unsigned cast keeps their order.
    if (group != nullptr) {
        for (Item &it : items) {
            it.key = static_cast<std::uint64_t>(group[it.row]);
        }
        radix_sort(items);
    }
    return items;
}

// The order-keeping walk. In walk order, within a group, each row draws its shift from
// [max(lo, previous shift), hi], or, when it lies d >= 1 whole days after the row before it,
// from [max(lo, previous shift - d + 1), hi]. So the dates keep their order, a gap of a day or
// more stays one, and every shift stays in range.
void walk(const std::int64_t *v, const std::int64_t *group, size_t n, std::int64_t day,
          Range range, SecureDraws &draws, std::int64_t *shift) {
    const std::vector<Item> order = walk_order(v, group, n);
    std::int64_t previous = range.lo;
    for (size_t k = 0; k < n; ++k) {
        const size_t row = order[k].row;
        const size_t before = k > 0 ? order[k - 1].row : 0;
        // The test for k == 0 comes first because `before` is then just a placeholder.
        const bool first = k == 0 || (group != nullptr && group[before] != group[row]);
        // 128 bits wide, because subtracting a long gap from the previous shift could fall below
        // the int64 range before the clamp.
        __int128 low = first ? range.lo : previous;
        // A missing date still draws a shift, but add_days ignores it. As missing dates come last
        // in their group, that draw cannot narrow the range of a present date.
        if (!first && v[row] != k_missing && v[before] != k_missing) {
            // In order, so the gap is never negative; unsigned, so no span of dates overflows.
            const std::uint64_t days =
                (static_cast<std::uint64_t>(v[row]) - static_cast<std::uint64_t>(v[before])) /
                static_cast<std::uint64_t>(day);
            // With previous shift 4 and a gap of 3 days, low is 4 - 3 + 1 = 2, and a shift of 2
            // leaves 3 + 2 - 4 = 1 day. With a gap under one day low stays at the previous shift,
            // so the gap cannot shrink.
            if (days > 0) {
                low = static_cast<__int128>(previous) - static_cast<__int128>(days) + 1;
            }
        }
        // For range -3 to 5, previous shift -2 and a gap of 4 days, low would be -5 and is raised
        // to -3. The previous shift never exceeds hi, so what remains to draw from is not empty.
        if (low < range.lo) {
            low = range.lo;
        }
        previous = draws.between(static_cast<std::int64_t>(low), range.hi);
        // Written at the row's own position, so the shifts line up with the unsorted dates.
        shift[row] = previous;
    }
}

// v + shift days for every present date; false when a date leaves the representable range.
bool add_days(const std::int64_t *v, const std::int64_t *shift, size_t n, std::int64_t day,
              std::int64_t *out) {
    for (size_t i = 0; i < n; ++i) {
        // The missing marker is the lowest int64 and is copied through, never shifted.
        if (v[i] == k_missing) {
            out[i] = k_missing;
            continue;
        }
        // The shift in ticks: 2 days in seconds are 172800. A sum that lands on the missing marker
        // is refused too, as it would read as a missing date. On false, `out` is only partly
        // filled and must not be used.
        std::int64_t delta = 0;
        if (__builtin_mul_overflow(shift[i], day, &delta) ||
            __builtin_add_overflow(v[i], delta, &out[i]) || out[i] == k_missing) {
            return false;
        }
    }
    return true;
}

// One shift per group (codes 0..groups-1, in code order), or one for the whole column.
void per_group(const std::int64_t *group, size_t n, size_t groups, Range range,
               SecureDraws &draws, std::int64_t *shift) {
    // Without `group` the caller passes groups = 1 and drawn[0] serves all rows. An empty column
    // with codes has 0 groups, so nothing is drawn or read.
    std::vector<std::int64_t> drawn(groups);
    for (std::int64_t &s : drawn) {
        s = draws.between(range.lo, range.hi);
    }
    for (size_t i = 0; i < n; ++i) {
        shift[i] = group ? drawn[static_cast<size_t>(group[i])] : drawn[0];
    }
}

// One draw per row, missing dates included, with no regard to neighbours, so both order and
// intervals may change.
void independent(size_t n, Range range, SecureDraws &draws, std::int64_t *shift) {
    for (size_t i = 0; i < n; ++i) {
        shift[i] = draws.between(range.lo, range.hi);
    }
}

// -1 is a valid result, for instance the negated lower bound of 1, as well as the error mark, so
// the pending Python error decides. An integer too large for 64 bits raises.
std::int64_t as_int64(py::handle o) {
    const long long v = PyLong_AsLongLong(o.ptr());
    if (v == -1 && PyErr_Occurred()) {
        throw py::error_already_set();
    }
    return v;
}

// Must match the unit in which the ticks are stored: a day is 86400 in seconds and 86400000 in
// milliseconds. Units other than s, ms and us are taken as nanoseconds.
std::int64_t ticks_per_day(py::handle unit) {
    const std::string u = qn::text(unit);
    constexpr std::int64_t seconds = 86400;
    if (u == "s") {
        return seconds;
    }
    if (u == "ms") {
        return seconds * 1000;
    }
    if (u == "us") {
        return seconds * 1000 * 1000;
    }
    return seconds * 1000 * 1000 * 1000;
}

// With no format set, None is passed on and pandas infers the format itself.
py::object parsed(py::handle self, py::handle column) {
    return qn::imports().pandas.to_datetime()(column,
                                              "format"_a = qn::getattr(self, k_date_format()));
}

// The int64 ticks as a date-time series like `dates`: same unit, time zone, index and name.
py::object dates_like(py::handle dates, py::handle ticks, py::handle unit) {
    // A view relabels the integers without converting them, so `unit` has to be the one they were
    // counted in.
    py::object naive = qn::getattr(ticks, k_view())("M8[" + qn::text(unit) + "]");
    py::object out =
        qn::imports().pandas.Series()(naive, "index"_a = qn::getattr(dates, k_index()),
                                      "name"_a = qn::getattr(dates, k_name()), "copy"_a = false);
    py::object tz = qn::getattr(qn::getattr(dates, k_dt()), k_tz());
    if (!tz.is_none()) {
        // The ticks count from the epoch in UTC, whatever the zone shows.
        py::object dt = qn::getattr(out, k_dt());
        // Attaching the zone directly would take the ticks for local wall time and move them by
        // the zone's offset. A shifted day is therefore 24 hours, and the local hour can change
        // across a daylight saving switch.
        out = qn::getattr(qn::getattr(qn::getattr(dt, k_tz_localize())("UTC"), k_dt()),
                          k_tz_convert())(tz);
    }
    return out;
}

// Walk keeps the order within a sequence, Common gives a sequence one shared shift, and
// Independent ignores sequences.
enum class Mode { Walk, Common, Independent };

// The column's dates plus the shifts the mode draws, as a new series of the same index. `codes`
// numbers the entities (none: the whole column is one sequence).
py::object shifted(py::handle self, py::handle dates, py::handle codes, Mode mode) {
    // Checked first because the `dt` accessor and the integer ticks read below exist only for
    // date-time data.
    if (!qn::truthy(qn::imports().pandas.is_datetime64_any_dtype()(dates))) {
        qn::raise(PyExc_TypeError, "The column of " + qn::text(py::repr(self)) +
                                       " does not hold date-time values once parsed.");
    }
    py::object unit = qn::getattr(qn::getattr(dates, k_dt()), k_unit());
    const std::int64_t day = ticks_per_day(unit);
    using Int64s = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;
    // `ensure` gives an empty handle instead of raising, so the result is tested further down
    // before it is used.
    Int64s values = Int64s::ensure(qn::getattr(qn::getattr(dates, k_array()), k_asi8()));
    Int64s groups;
    // Without codes the whole column is one group, the count per_group needs to draw a single
    // shift.
    size_t n_groups = 1;
    if (!codes.is_none()) {
        groups = Int64s::ensure(codes);
        n_groups = 0;
        // The number of groups is the highest code plus one: codes 0, 2, 1 make 3. The test of
        // `groups` skips the loop after a failed conversion, which is reported below.
        for (py::ssize_t i = 0; groups && i < groups.size(); ++i) {
            // A negative code would index outside the drawn shifts in per_group and sort last as
            // an unsigned key.
            if (groups.data()[i] < 0) {
                qn::raise(PyExc_ValueError, "Entity codes must not be negative.");
            }
            n_groups = std::max(n_groups, static_cast<size_t>(groups.data()[i]) + 1);
        }
    }
    // The loops below run both arrays to the same n, so a shorter code array would be read past
    // its end.
    if (!values || (!codes.is_none() && (!groups || groups.size() != values.size()))) {
        qn::raise(PyExc_ValueError, "The dates and the entities of " + qn::text(py::repr(self)) +
                                        " must have one value per row.");
    }
    // The negation is done on the Python integer, which cannot overflow; as_int64 then raises if
    // the result does not fit.
    const Range range{as_int64(qn::steal(PyNumber_Negative(
                          qn::getattr(self, k_lower_bound()).ptr()))),
                      as_int64(qn::getattr(self, k_upper_bound()))};
    const size_t n = static_cast<size_t>(values.size());
    std::vector<std::int64_t> days(n);
    Int64s moved(static_cast<py::ssize_t>(n));
    // Plain pointers are taken while the GIL is held, so that the work below touches no Python
    // object except in a refill.
    const std::int64_t *v = values.data();
    const std::int64_t *g = codes.is_none() ? nullptr : groups.data();
    std::int64_t *out = moved.mutable_data();
    bool in_range = true;
    {
        // The release ends with this block. The outcome is carried out in `in_range`, because
        // raising needs the GIL back.
        py::gil_scoped_release nogil;
        // Sizes the first batch: Common draws once per group, the other modes once per row.
        SecureDraws draws(mode == Mode::Common ? n_groups : n);
        if (mode == Mode::Walk) {
            walk(v, g, n, day, range, draws, days.data());
        } else if (mode == Mode::Common) {
            per_group(g, n, n_groups, range, draws, days.data());
        } else {
            independent(n, range, draws, days.data());
        }
        in_range = add_days(v, days.data(), n, day, out);
    }
    if (!in_range) {
        qn::raise(PyExc_OverflowError, "Shifting the dates of " + qn::text(py::repr(self)) +
                                           " leaves the range of date-time values.");
    }
    return dates_like(dates, moved, unit);
}

// maintain_diff takes precedence: one shared shift keeps the order as well as the intervals.
Mode sequence_mode(py::handle self) {
    return qn::truthy(qn::getattr(self, k_maintain_diff())) ? Mode::Common : Mode::Walk;
}

// Treats the column as one sequence whatever entity_col and maintain_order say; only maintain_diff
// is consulted.
py::object shift_by_bound(py::handle self, py::handle df) {
    py::object name = qn::getattr(self, k_name());
    py::object dates = parsed(self, qn::get_item(df, name));
    qn::masks::set_column(df, name, dates);
    qn::masks::set_column(df, name, shifted(self, dates, py::none(), sequence_mode(self)));
    return py::reinterpret_borrow<py::object>(df);
}

// Both columns are fetched and the dates parsed before the first write, so a missing column or an
// unreadable date raises with `df` still unchanged. With an entity column, maintain_order is not
// consulted and the rows of an entity are always treated as a sequence.
py::object transform(py::handle self, py::handle df) {
    py::object name = qn::getattr(self, k_name());
    py::object entity_col = qn::getattr(self, k_entity_col());
    py::object column = qn::get_item(df, name);
    py::object entities = entity_col.is_none() ? py::object(py::none())
                                               : qn::get_item(df, entity_col);
    py::object dates = parsed(self, column);
    qn::masks::set_column(df, name, dates);
    py::object result;
    if (!entities.is_none()) {
        // Rows whose entity is missing form one entity of their own rather than losing dates.
        py::tuple codes = qn::imports().pandas.factorize()(entities, "use_na_sentinel"_a = false);
        // Item 0 holds the code of each row, numbered from 0 with none negative, as `shifted`
        // requires; the list of distinct entities is not needed.
        result = shifted(self, dates, codes[0], sequence_mode(self));
    } else if (qn::truthy(qn::getattr(self, k_maintain_order()))) {
        // Also reached when just maintain_diff was requested, since the constructor then stores
        // maintain_order as true; sequence_mode picks the shared shift.
        result = shifted(self, dates, py::none(), sequence_mode(self));
    } else {
        result = shifted(self, dates, py::none(), Mode::Independent);
    }
    qn::masks::set_column(df, name, result);
    return py::reinterpret_borrow<py::object>(df);
}

py::object fit(qn::Defining cls, py::handle self, py::handle df) {
    // The inferred format is stored on the mask, so a second fit on other data keeps the first
    // format, and to_dict carries it along.
    if (qn::getattr(self, k_date_format()).is_none()) {
        qn::setattr(self, k_date_format(), qn::imports().kit.get_date_format()(
                                               qn::get_item(df, qn::getattr(self, k_name()))));
    }
    return qn::getattr(qn::super(cls, self), k_fit())(df);
}

constexpr const char k_doc[] =
    "Move every date of one column by a random whole number of days.\n\n"
    "Each shift lies between -`lower_bound` and `upper_bound` days, drawn uniformly from the\n"
    "operating system's secure random source; nothing is seeded or kept, so there is no\n"
    "inverse. With `maintain_diff` all dates of a sequence move together (intervals kept);\n"
    "otherwise, with `maintain_order`, the dates of a sequence keep their order and a gap of a\n"
    "day or more stays one; otherwise every date moves on its own. A sequence is the whole\n"
    "column, or with `entity_col` the rows of one entity (rows without an entity form one).\n"
    "Missing dates stay missing; the column comes back as date-time values.\n\n"
    "Parameters\n----------\n"
    "name : str\n    The date column.\n"
    "upper_bound : int, optional\n    Most days forward; 5 when none or 0.\n"
    "lower_bound : int, optional\n    Most days back; 0 when none.\n"
    "maintain_diff : bool, default False\n"
    "maintain_order : bool, default True\n    Stored as `maintain_diff` when false.\n"
    "entity_col : str, optional\n    The column naming the entities.\n"
    "date_format : str, optional\n    The strptime-style format of the values; `fit` infers it.\n";
} // namespace

PYBIND11_MODULE(dovashe, m) {
    qn::ClassBuilder(m, "DateShiftMask", py::make_tuple(qn::imports().kit.Transformer()))
        .doc(k_doc)
        .def("__init__",
             {"self", "name: str", "upper_bound: Optional[int]"_p = py::none(),
              "lower_bound: Optional[int]"_p = py::none(), "maintain_diff: bool"_p = false,
              "maintain_order: bool"_p = true, "entity_col: Optional[str]"_p = py::none(),
              "date_format: Optional[str]"_p = py::none()},
             [](qn::Defining cls, py::handle self, qn::Exact<py::str> name,
                std::optional<qn::Exact<py::int_>> upper_bound,
                std::optional<qn::Exact<py::int_>> lower_bound, py::object maintain_diff,
                py::object maintain_order, std::optional<qn::Exact<py::str>> entity_col,
                std::optional<qn::Exact<py::str>> date_format) {
                 qn::getattr(qn::super(cls, self), k_dunder_init())("name"_a = name);
                 qn::setattr(self, k_entity_col(),
                             entity_col ? py::object(*entity_col) : py::object(py::none()));
                 // With maintain_order false and maintain_diff true this stores true, which leads
                 // transform to the sequence branch. With both false it stores false, and the
                 // dates move independently unless there is an entity column.
                 qn::setattr(self, k_maintain_order(),
                             qn::truthy(maintain_order) ? maintain_order : maintain_diff);
                 qn::setattr(self, k_maintain_diff(), maintain_diff);
                 // Zero counts as unset for both bounds.
                 const bool upper = upper_bound && qn::truthy(*upper_bound);
                 // For lower_bound this changes nothing, as the unset value is 0 too, whereas an
                 // upper_bound of 0 becomes 5. With neither given, shifts run from 0 to 5.
                 const bool lower = lower_bound && qn::truthy(*lower_bound);
                 qn::setattr(self, k_upper_bound(),
                             upper ? py::object(*upper_bound) : py::int_(k_default_upper));
                 qn::setattr(self, k_lower_bound(),
                             lower ? py::object(*lower_bound) : py::int_(0));
                 qn::setattr(self, k_date_format(),
                             date_format ? py::object(*date_format) : py::object(py::none()));
             })
        .def("__repr__", {"self", "-> str"}, qn::masks::text_form)
        .def("fit", {"self", "df: pd.DataFrame", "-> DateShiftMask"},
             [](qn::Defining cls, py::handle self, py::handle df) { return fit(cls, self, df); },
             qn::doc("Infer the column's date format when none is set; a set one is kept.\n\n"
                     "Returns\n-------\nDateShiftMask\n    The mask itself.\n"))
        .def(
            "transform", {"self", "df: pd.DataFrame", qn::varkw("kwargs"), "-> pd.DataFrame"},
            [](py::handle self, py::handle df, py::kwargs) { return transform(self, df); },
            qn::doc("Parse the column and shift its dates, in `df` itself, and return `df`; "
                    "every call draws afresh. Keyword arguments are ignored.\n"))
        .def("_shift_by_bound", {"self", "df: pd.DataFrame", "-> pd.DataFrame"}, shift_by_bound,
             qn::doc("Shift the column of `df` as one sequence (together with `maintain_diff`, "
                     "else keeping the order), in place; returns `df` with its row labels.\n"))
        .def(
            "to_dict", {"self", "-> Dict[str, object]"},
            [](py::handle self) {
                // These are the stored values, after the constructor's substitutions. Passing them
                // through the constructor again gives the same settings.
                return qn::masks::dict_form(self, {{"maintain_order", "maintain_order"},
                                                   {"maintain_diff", "maintain_diff"},
                                                   {"entity_col", "entity_col"},
                                                   {"upper_bound", "upper_bound"},
                                                   {"lower_bound", "lower_bound"},
                                                   {"date_format", "date_format"}});
            },
            qn::doc("The dictionary form: \"__class__\", \"name\", \"maintain_order\", "
                    "\"maintain_diff\", \"entity_col\", \"upper_bound\", \"lower_bound\", "
                    "\"date_format\".\n"))
        .def_classmethod(
            "from_dict", {"cls", "d: Dict[str, object]", "-> DateShiftMask"},
            [](py::handle, py::handle d) {
                using qn::masks::get;
                // Builds the kit's DateShiftMask whatever class it is called on, unlike from_meta.
                // Only "name" must be present.
                return qn::imports().kit.DateShiftMask()(
                    qn::get_item(d, py::str("name")),
                    "maintain_order"_a = get(d, "maintain_order", py::bool_(true)),
                    "maintain_diff"_a = get(d, "maintain_diff", py::bool_(false)),
                    "entity_col"_a = get(d, "entity_col"),
                    "upper_bound"_a = get(d, "upper_bound", py::int_(k_default_upper)),
                    "lower_bound"_a = get(d, "lower_bound", py::int_(0)),
                    "date_format"_a = get(d, "date_format"));
            },
            qn::doc("A DateShiftMask from d[\"name\"] and the optional settings of the "
                    "dictionary form; other keys are ignored.\n"))
        .def_classmethod(
            "from_meta", {"cls", "meta: DateTime", "-> DateShiftMask"},
            qn::masks::from_meta,
            qn::doc("A mask of the calling class, with every default, for the date column the "
                    "meta describes.\n"))
        .finish();
}
