// quillane.insight.dataset: descriptions of a data set before a synthesizer learns it: a table of
// its value metas, counts per meta class, the split into categorical and continuous columns, the
// frequency of a time-indexed frame and the reshaping of a long time series into a wide one.
#include <quillane/quillane.hpp>

#include <string>

namespace {
// Looks at frames through their extracted value metas or through their time index.
// describe_dataset counts the rows of the table that describe_dataset_values makes, and
// format_tessiline re-indexes at the alias that infer_freq picks. These calls, like the class
// lookups, go through the module's own names when they run, so a replaced attribute takes effect.
// Nothing is cached between calls: a frame is extracted again each time.
QN_NAME(k_class_name, "class_name")
QN_NAME(k_asfreq, "asfreq")
QN_NAME(k_iloc, "iloc")
QN_NAME(k_pivot, "pivot")
QN_NAME(k_swaplevel, "swaplevel")
QN_NAME(k_from_records, "from_records")
QN_NAME(k_groupby, "groupby")
QN_NAME(k_size, "size")
QN_NAME(k_reset_index, "reset_index")
QN_NAME(k_rename, "rename")
QN_NAME(k_T, "T")

qn::ModuleRef global; // this module: the functions find its names at call time

// The candidate aliases in the order they are tried, with the spelling the installed pandas
// reads without a deprecation warning.
struct Alias {
    // The name that infer_freq returns and that current_spelling searches for.
    const char *text;
    // The form that is handed to asfreq.
    const char *current;
};
// The order decides ties, since infer_freq changes its choice only for a strictly smaller count.
// "A" and "Y" both stand for "YE" and so always score the same; "A" comes first and is the one
// that can be returned.
constexpr Alias k_aliases[] = {
    {"B", "B"},      {"D", "D"},     {"W", "W"},     {"M", "ME"},     {"SM", "SME"},
    {"BM", "BME"},   {"MS", "MS"},   {"SMS", "SMS"}, {"BMS", "BMS"},  {"Q", "QE"},
    {"BQ", "BQE"},   {"QS", "QS"},   {"BQS", "BQS"}, {"A", "YE"},     {"Y", "YE"},
    {"BA", "BYE"},   {" BY", "BYE"}, {"AS", "YS"},   {"YS", "YS"},    {"BAS", "BYS"},
    {"BYS", "BYS"},  {"BH", "bh"},   {"H", "h"},
};

// The spelling to re-index with: the current one of a candidate alias, other values unchanged.
py::object current_spelling(py::handle alias) {
    // Anything but text, such as the None of a failed inference, skips the table and comes back as
    // it is.
    if (PyUnicode_Check(alias.ptr())) {
        const std::string text = qn::text(alias);
        for (const Alias &a : k_aliases) {
            // Matches the old name exactly: "M" becomes "ME", while "ME" itself matches no entry
            // and falls through unchanged.
            if (text == a.text) {
                return py::str(a.current);
            }
        }
    }
    return py::reinterpret_borrow<py::object>(alias);
}

// The one place where a frame becomes a meta; MetaExtractor is looked up in the module at each
// call.
py::object extract(py::handle df) {
    return qn::getattr(global("MetaExtractor"), k_extract())("df"_a = df);
}

// Raises AssertionError without a message, like a bare Python assert. PyErr_SetNone only sets the
// error; the throw carries it through the C++ frames back to Python.
[[noreturn]] void assertion_failed() {
    PyErr_SetNone(PyExc_AssertionError);
    throw py::error_already_set();
}

// "[a, b]": the categories' text forms, without quotes.
py::str render_categories(py::handle categories) {
    // Only a list is accepted; a tuple or None ends in AssertionError. An empty list gives "[]",
    // and ["a", "b"] gives "[a, b]".
    if (!PyList_Check(categories.ptr())) {
        assertion_failed();
    }
    std::string out = "[";
    bool first = true;
    for (py::handle c : categories) {
        if (!first) {
            out += ", ";
        }
        first = false;
        out += qn::text(c);
    }
    return py::str(out + "]");
}

// Turns each value meta into one record. Metas of different classes may have different keys;
// from_records makes a column for every key it meets and fills the gaps with NaN.
py::object describe_dataset_values(py::handle df) {
    py::object meta = extract(df);
    py::list records;
    for (py::handle value_meta : qn::getattr(meta, k_values())()) {
        py::dict record;
        // Copied into a new dictionary, so the class name and the rewritten categories below do
        // not end up in the object that to_dict returned.
        for (py::handle item : qn::getattr(qn::getattr(value_meta, k_to_dict())(), k_items())()) {
            record[item[py::int_(0)]] = item[py::int_(1)];
        }
        // Taken from the runtime type of the meta and written after the copy, so it replaces an
        // entry of the same name.
        record[py::str("class_name")] =
            py::handle(reinterpret_cast<PyObject *>(Py_TYPE(value_meta.ptr()))).attr("__name__");
        if (record.contains("categories")) {
            record["categories"] = render_categories(record["categories"]);
        }
        records.append(record);
    }
    return qn::getattr(qn::imports().pandas.DataFrame(), k_from_records())(records);
}

// Needs at least one value meta: a table made from no records has no class_name column to group
// by.
py::object describe_dataset(py::handle df) {
    py::object table = global("describe_dataset_values")(df);
    // Grouping sorts the class names, which fixes the order of the "num_" rows. Two metas of class
    // Affine and one of another class give the counts 2 and 1, and total_columns 3.
    py::object counts = qn::getattr(
        qn::getattr(qn::getattr(table, k_groupby())("class_name"), k_size())(), k_to_dict())();
    py::dict properties;
    // Adds up the class counts, so total_columns is the number of value metas and is not read from
    // the frame's own columns.
    py::object total = py::int_(0);
    for (auto item : py::dict(counts)) {
        properties[py::str("num_" + qn::text(item.first))] = item.second;
        total = qn::binary(PyNumber_Add, total, item.second);
    }
    properties["total_rows"] = py::int_(qn::length(df));
    properties["total_columns"] = total;
    py::list rows;
    rows.append(properties);
    py::object frame = qn::getattr(qn::imports().pandas.DataFrame(), k_from_records())(rows);
    // Transposing the one-row frame turns the property names into the index and the row label 0
    // into the only column; reset_index then moves the names into a column called "index". The
    // second key is the integer 0 because that label is an integer, and the text "0" would match
    // nothing.
    py::dict names;
    names["index"] = "property";
    names[py::int_(0)] = "value";
    return qn::getattr(qn::getattr(qn::getattr(frame, k_T()), k_reset_index())(), k_rename())(
        "columns"_a = names);
}

// A frame is extracted first, and anything else is taken to be a frame meta already.
py::tuple categorical_or_continuous_values(py::handle df_or_df_meta) {
    py::object meta = qn::is_instance(df_or_df_meta, qn::imports().pandas.DataFrame())
                          ? extract(df_or_df_meta)
                          : py::reinterpret_borrow<py::object>(df_or_df_meta);
    py::list categorical;
    py::list continuous;
    py::object Affine = global("Affine");
    // Affine is the only test: its subclasses count as continuous, and every other child goes to
    // the categorical list whatever its class.
    for (py::handle child : qn::getattr(meta, k_children())) {
        (qn::is_instance(child, Affine) ? continuous : categorical).append(child);
    }
    return py::make_tuple(categorical, continuous);
}

// Tries every alias and keeps the one with the fewest missing values. Three rows on a Monday,
// Tuesday and Wednesday give "B" with none missing; "D" scores the same and does not replace it.
// Friday to Monday is four rows, of which "B" keeps two and is skipped, so "D" wins.
py::object infer_freq(py::handle df) {
    const py::ssize_t rows = qn::length(df);
    py::object best = py::none();
    py::object smallest = py::none();
    for (const Alias &a : k_aliases) {
        py::object reindexed = qn::getattr(df, k_asfreq())(a.current);
        // Fewer rows than before means that the alias stepped over some of the original times.
        if (qn::length(reindexed) < rows) {
            continue;
        }
        // Only the first column is counted, so the frame needs at least one. Gaps that it had from
        // the start count too, not just those that re-indexing adds.
        py::object first = qn::get_item(
            qn::getattr(reindexed, k_iloc()),
            py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(0)));
        py::object count = qn::getattr(qn::getattr(first, k_isna())(), k_sum())();
        if (smallest.is_none() || qn::compare(count, smallest, Py_LT)) {
            best = py::str(a.text);
            smallest = count;
        }
    }
    qn::imports().std.print()(best);
    return best;
}

// The steps depend on each other: the times are converted before the pivot so that they form a
// time index, and the frequency is inferred from the pivoted frame because asfreq works on the
// index.
py::object format_tessiline(py::handle df, py::handle identifier, py::handle time_index) {
    if (!time_index.is_none()) {
        py::object times = qn::imports().pandas.to_datetime()(qn::get_item(df, time_index));
        // Writes to the caller's own frame, which keeps the converted column after the call.
        if (PyObject_SetItem(df.ptr(), time_index.ptr(), times.ptr()) < 0) {
            throw py::error_already_set();
        }
    }
    py::object frame = py::reinterpret_borrow<py::object>(df);
    // Without an identifier there is no pivot, and the frame's existing index must already be one
    // of times for asfreq.
    if (!identifier.is_none()) {
        py::object pivot = qn::getattr(df, k_pivot());
        // With no time column the pivot keeps the existing index. pandas raises ValueError when
        // one time holds the same entity twice, since two values would compete for one cell.
        frame = time_index.is_none() ? pivot("columns"_a = identifier)
                                     : pivot("index"_a = time_index, "columns"_a = identifier);
        // The pivot puts the value column above the entity in the column labels; the swap puts the
        // entity first. It needs those two levels and changes the labels only, not the order of
        // the columns.
        frame = qn::getattr(frame, k_swaplevel())(0, 1, "axis"_a = 1);
    }
    py::object alias = global("infer_freq")(frame);
    // infer_freq reports the older name, so "M" has to become "ME" before pandas is asked again.
    return qn::getattr(frame, k_asfreq())(current_spelling(alias));
}
} // namespace

PYBIND11_MODULE(dataset, m) {
    // Binds the module that the functions above search; the attributes set below are the names
    // they ask for, so removing one breaks the function that uses it.
    global.bind(m);
    py::module_ typing = py::module_::import("typing");
    for (const char *name : {"List", "Tuple", "Union"}) {
        m.attr(name) = typing.attr(name);
    }
    m.attr("pd") = py::reinterpret_borrow<py::object>(qn::imports().pandas.module());
    m.attr("DataFrameMeta") = py::module_::import("quillane").attr("DataFrameMeta");
    m.attr("Meta") = py::module_::import("quillane.metadata").attr("Meta");
    m.attr("Affine") = py::module_::import("quillane.metadata.base.brisvel").attr("Affine");
    m.attr("MetaExtractor") = py::module_::import("quillane.metadata.factory").attr("MetaExtractor");

    qn::def_function(m, "describe_dataset_values", {"df: pd.DataFrame", "-> pd.DataFrame"},
                     [](py::handle df) { return describe_dataset_values(df); },
                     qn::doc("A table with one row per value meta of the frame: the keys of its\n"
                             "dictionary form, its class name and its categories as one text."));
    qn::def_function(m, "describe_dataset", {"df: pd.DataFrame", "-> pd.DataFrame"},
                     [](py::handle df) { return describe_dataset(df); },
                     qn::doc("A \"property\"/\"value\" table: the number of value metas of each\n"
                             "class (\"num_\" + class name, in ascending order), \"total_rows\" and\n"
                             "\"total_columns\"."));
    qn::def_function(
        m, "categorical_or_continuous_values",
        {"df_or_df_meta: Union[pd.DataFrame, DataFrameMeta]", "-> Tuple[List[Meta], List[Affine]]"},
        [](py::handle df_or_df_meta) { return categorical_or_continuous_values(df_or_df_meta); },
        qn::doc("The value metas of a frame (extracted) or of a frame meta, split into the\n"
                "categorical and the continuous ones, each in column order."));
    qn::def_function(m, "infer_freq", {"df"}, [](py::handle df) { return infer_freq(df); },
                     qn::doc("The offset alias at which re-indexing the time-indexed frame keeps\n"
                             "every row and adds the fewest missing values to its first column;\n"
                             "printed and returned, None when no alias keeps every row."));
    qn::def_function(m, "format_tessiline", {"df", "identifier", "time_index"},
                     [](py::handle df, py::handle identifier, py::handle time_index) {
                         return format_tessiline(df, identifier, time_index);
                     },
                     qn::doc("A long time-series frame as a wide one: the time column converted in\n"
                             "place, the frame pivoted to one column per entity and value column,\n"
                             "re-indexed at the inferred frequency."));
}
