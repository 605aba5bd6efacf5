// quillane.metadata.value.pellimor: JSON, the meta of a column of JSON object texts, whose
// children describe the leaf keys of the flattened objects ("<name>.<key>[.<sub-key>...]").
#include <quillane/fake.hpp>
#include <quillane/metadata.hpp>

#include <cmath>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {
// Turns a column of JSON object texts into one column per leaf key and packs such columns back
// into texts. Going down, each text is decoded, top-level keys become columns, and columns holding
// objects are expanded in place until leaves remain; convert then casts the ones the children name
// and puts them in the frame. Going back, revert builds a tree from the dotted child names and
// writes one text per row from it. The two share a naming rule, column name, full stop, key path,
// and the path is recovered by cutting and splitting names, so both sides must change together. In
// extract the children read the frame between convert and revert. The JSON class at the end mostly
// forwards to these functions.
QN_NAME(k_pd_dtype, "pd_dtype")
QN_NAME(k_get_loc, "get_loc")
QN_NAME(k_insert, "insert")
QN_NAME(k_infer_objects, "infer_objects")
QN_NAME(k_unpack_json, "unpack_json")
QN_NAME(k_scan_once, "scan_once")

py::handle na() { return qn::imports().pandas.NA(); }

// Raised where code needs a first element and there is none: no present cell to judge a column by,
// or a meta without children. The text is the one Python gives for indexing past the end of a
// list.
[[noreturn]] void raise_index_error() { qn::raise(PyExc_IndexError, "list index out of range"); }

// Shared by the checks that run before columns are added, so a name clash ends in this ValueError
// while the frame or column list still has its old content.
[[noreturn]] void raise_exists(py::handle name) {
    qn::raise(PyExc_ValueError, "cannot insert " + qn::text(name) + ", already exists");
}

// Both parts go through str first, so a key that is no string still gives a name: head "a" and key
// 1 make "a.1". A full stop inside a key is not escaped and looks like nesting afterwards.
py::str dotted(py::handle head, py::handle key) {
    return py::str(qn::binary(PyNumber_Add, qn::binary(PyNumber_Add, py::str(head), py::str(".")),
                              py::str(key)));
}

// ------------------------------------------------------------------ flattening

// One flattened column: its name and one cell per row (owned references; NaN where a row's
// object lacks the key).
struct Column {
    py::object name;
    py::list cells;
};

// An exact type test: an instance of a dict subclass is not plain, although expand accepts one
// through PyDict_Check.
bool is_plain_dict(PyObject *o) { return Py_TYPE(o) == &PyDict_Type; }

// _is_dict over cells: the first present value is a plain dict; IndexError when none is present.
bool cells_hold_dicts(const py::list &cells) {
    for (py::handle c : cells) {
        if (!qn::fake::is_missing(c.ptr())) {
            // The first present cell decides for the whole column. If it is a dict and a later
            // present cell is not, expand raises AttributeError; if it is not a dict, later dicts
            // stay in the column as they are.
            return is_plain_dict(c.ptr());
        }
    }
    raise_index_error();
}

// Expands one column of objects by one level: a column per key in order of first appearance
// over the rows, named name.key. A missing value counts as an empty object.
std::vector<Column> expand(const py::object &name, const py::list &cells) {
    std::vector<Column> out;
    // Maps each key to the index of its column in out, which keeps first-appearance order while
    // later rows find their column without a search. Rows {"b":1} and {"a":2,"b":3} give b at 0
    // and a at 1.
    py::dict slot;
    const py::ssize_t n = static_cast<py::ssize_t>(cells.size());
    py::object nan = py::float_(std::nan(""));
    for (py::ssize_t i = 0; i < n; ++i) {
        PyObject *v = PyList_GET_ITEM(cells.ptr(), i);
        if (qn::fake::is_missing(v)) {
            continue;
        }
        if (!PyDict_Check(v)) {
            qn::raise(PyExc_AttributeError,
                      "'" + qn::type_name(v) + "' object has no attribute 'keys'");
        }
        PyObject *key = nullptr;
        PyObject *value = nullptr;
        Py_ssize_t pos = 0;
        while (PyDict_Next(v, &pos, &key, &value)) {
            PyObject *at = PyDict_GetItemWithError(slot.ptr(), key);
            size_t j = 0;
            // A null result means either an absent key or a failed lookup, and only the error
            // indicator tells them apart.
            if (at == nullptr) {
                if (PyErr_Occurred()) {
                    throw py::error_already_set();
                }
                j = out.size();
                slot[py::handle(key)] = py::int_(j);
                // py::list(n) starts with empty slots, so each one is filled with NaN before the
                // list is used. SET_ITEM takes over a reference, hence the inc_ref for every row
                // on the one shared NaN object.
                Column column{dotted(name, key), py::list(n)};
                for (py::ssize_t r = 0; r < n; ++r) {
                    PyList_SET_ITEM(column.cells.ptr(), r, nan.inc_ref().ptr());
                }
                out.push_back(std::move(column));
            } else {
                j = py::reinterpret_borrow<py::int_>(at).cast<size_t>();
            }
            // PyDict_Next lends its value while PyList_SetItem takes a reference over, so one is
            // added first. SetItem, unlike the SET_ITEM macro above, also releases the NaN that
            // was in the slot.
            Py_INCREF(value);
            PyList_SetItem(out[j].cells.ptr(), i, value);
        }
    }
    return out;
}

// The flattened columns of the texts, or false when they cannot be flattened (a value that is
// no text, or a text of something other than an object, null or an empty array).
bool flatten(py::handle sr, py::handle name, std::vector<Column> &columns) {
    // The array stays in a local because v points into its cells for the whole loop.
    py::array values = qn::fake::object_cells(sr);
    const py::ssize_t n = values.shape(0);
    PyObject **v = qn::fake::cells_of(values);
    py::list decoded(n);
    py::handle loads = qn::imports().std.json_loads();
    // The standard decoder's own scanner, called straight for a text that starts with no blank
    // and ends where the value does; every other text (and every error) goes through loads.
    py::object scan =
        qn::getattr(py::module_::import("json").attr("_default_decoder"), k_scan_once());
    py::int_ zero(0);
    for (py::ssize_t i = 0; i < n; ++i) {
        PyObject *value = v[i];
        // One cell that is no text, such as a NaN, makes the whole series unflattenable. The
        // columns argument is still untouched here, since it is assigned only after every row has
        // been decoded.
        if (!PyUnicode_Check(value) && !PyBytes_Check(value) && !PyByteArray_Check(value)) {
            return false;
        }
        py::object d;
        if (PyUnicode_Check(value) && PyUnicode_GET_LENGTH(value) > 0 &&
            !Py_UNICODE_ISSPACE(PyUnicode_READ_CHAR(value, 0))) {
            // scan_once takes a text and a start offset and returns the value with the offset
            // where it ended. A failure is cleared because d stays unset and loads then meets the
            // same text and reports the error itself.
            PyObject *hit = PyObject_CallFunctionObjArgs(scan.ptr(), value, zero.ptr(), nullptr);
            if (hit == nullptr) {
                PyErr_Clear();
            } else {
                py::tuple pair = py::reinterpret_steal<py::tuple>(hit);
                // The end offset must equal the length, as the scanner stops after the first value
                // and ignores the rest. For "{} " it returns 2 against a length of 3, so loads
                // decides: it accepts trailing blanks but raises on other trailing text.
                if (PyTuple_GET_SIZE(pair.ptr()) == 2 &&
                    PyLong_AsSsize_t(PyTuple_GET_ITEM(pair.ptr(), 1)) ==
                        PyUnicode_GET_LENGTH(value)) {
                    d = pair[0];
                }
            }
        }
        if (!d) {
            d = loads(py::handle(value));
        }
        // JSON null and an empty array are both turned into None, which expand treats as a row
        // without keys. The row itself is kept, so the flattened columns stay aligned with the
        // series.
        if (d.is_none() || (PyList_Check(d.ptr()) && PyList_GET_SIZE(d.ptr()) == 0)) {
            d = py::none();
        } else if (!PyDict_Check(d.ptr())) {
            return false;
        }
        decoded[static_cast<size_t>(i)] = d;
    }
    columns = expand(py::reinterpret_borrow<py::object>(name), decoded);
    // Expand nested objects in place, depth first: the sub-keys take their key's place.
    py::set names;
    // names mirrors the names now in columns, so a clash is found when a nested key is expanded.
    // It has to be updated together with columns in the loop below.
    for (const Column &c : columns) {
        names.add(c.name);
    }
    size_t at = 0;
    while (at < columns.size()) {
        // Raises IndexError for a column whose cells are all missing, as there is no value to
        // judge it by.
        if (!cells_hold_dicts(columns[at].cells)) {
            ++at;
            continue;
        }
        // A copy that keeps the name and the cell list alive on its own, independent of the vector
        // element that is erased below.
        Column parent = columns[at];
        std::vector<Column> sub = expand(parent.name, parent.cells);
        if (PySet_Discard(names.ptr(), parent.name.ptr()) < 0) {
            throw py::error_already_set();
        }
        for (const Column &c : sub) {
            // Catches a literal dotted key that meets a nested one. With name "x" and the text
            // {"a.b":1,"a":{"b":2}}, the columns are x.a.b and x.a; expanding x.a yields x.a.b
            // again and is refused.
            if (names.contains(c.name)) {
                raise_exists(c.name);
            }
            names.add(c.name);
        }
        // at is not advanced, so the first sub-key is examined next and may be expanded in turn.
        // For {"a":{"b":{"c":1},"d":2},"e":3} under "x" the order becomes x.a.b.c, x.a.d, x.e.
        // Objects that are all empty give no sub-columns: their column vanishes and at already
        // points to the next one.
        columns.erase(columns.begin() + static_cast<std::ptrdiff_t>(at));
        columns.insert(columns.begin() + static_cast<std::ptrdiff_t>(at), sub.begin(), sub.end());
    }
    return true;
}

py::object frame_of(const std::vector<Column> &columns, py::handle index) {
    py::dict data;
    for (const Column &c : columns) {
        data[c.name] = qn::fake::object_cells(c.cells);
    }
    // The index is passed explicitly so the rows keep the labels of the series, and so that a
    // frame without any key column still has the right number of rows.
    py::object frame = qn::imports().pandas.DataFrame()(data, "index"_a = index);
    // The cells arrive as Python objects; infer_objects gives columns of one plain kind a proper
    // dtype, for example integers become an integer column and integers mixed with NaN a float
    // column.
    return qn::getattr(frame, k_infer_objects())();
}

py::object unpack_json(py::handle sr, py::handle name) {
    std::vector<Column> columns;
    if (!flatten(sr, name, columns)) {
        // Texts that cannot be flattened are not an error here: the caller gets the same series
        // object back and has to tell it from a frame.
        return py::reinterpret_borrow<py::object>(sr);
    }
    return frame_of(columns, qn::getattr(sr, k_index()));
}

// ------------------------------------------------------------------ JSON texts

// Appends the JSON text of a value, as the standard encoder writes it by default.
class Writer {
  public:
    std::string out;

    // Recurses through lists and dicts, appending to out as it goes. An exception can leave a
    // partial text in out, so the content is usable only after a normal return.
    void value(PyObject *o) {
        if (Py_EnterRecursiveCall(" while writing a JSON text") != 0) {
            throw py::error_already_set();
        }
        // Declared after the check because a failed enter must not be matched by a leave. From
        // here on, the destructor balances the call on every exit, including exceptions from
        // nested values.
        struct Leave {
            ~Leave() { Py_LeaveRecursiveCall(); }
        } leave;
        // True and False are compared by identity before the integer test, since bool is a
        // subclass of int and would otherwise be written through the integer branch.
        if (o == Py_None) {
            out += "null";
        } else if (o == Py_True) {
            out += "true";
        } else if (o == Py_False) {
            out += "false";
        } else if (PyUnicode_Check(o)) {
            string(o);
        } else if (PyLong_Check(o)) {
            // Calls the repr of int itself, so a subclass with its own repr, such as an enum, is
            // still written as a plain number.
            append_text(qn::steal(PyLong_Type.tp_repr(o)));
        } else if (PyFloat_Check(o)) {
            number(PyFloat_AS_DOUBLE(o), o);
        } else if (PyList_Check(o) || PyTuple_Check(o)) {
            py::object seq = qn::steal(PySequence_Fast(o, "expected a sequence"));
            const Py_ssize_t k = PySequence_Fast_GET_SIZE(seq.ptr());
            out += '[';
            for (Py_ssize_t i = 0; i < k; ++i) {
                if (i > 0) {
                    out += ", ";
                }
                value(PySequence_Fast_GET_ITEM(seq.ptr(), i));
            }
            out += ']';
        } else if (PyDict_Check(o)) {
            out += '{';
            PyObject *key = nullptr;
            PyObject *v = nullptr;
            Py_ssize_t pos = 0;
            bool first = true;
            while (PyDict_Next(o, &pos, &key, &v)) {
                if (!first) {
                    out += ", ";
                }
                first = false;
                member_name(key);
                out += ": ";
                value(v);
            }
            out += '}';
        } else {
            qn::raise(PyExc_TypeError,
                      "Object of type " + qn::type_name(o) + " is not JSON serializable");
        }
    }

    // Object keys must be texts in JSON, so other scalars are written between quotes: 1 becomes
    // "1", None becomes "null" and 1.5 becomes "1.5". As in value, the constants are tested before
    // int because bool is an int.
    void member_name(PyObject *key) {
        if (PyUnicode_Check(key)) {
            string(key);
        } else if (key == Py_True || key == Py_False || key == Py_None) {
            out += key == Py_True ? "\"true\"" : key == Py_False ? "\"false\"" : "\"null\"";
        } else if (PyLong_Check(key) || PyFloat_Check(key)) {
            out += '"';
            if (PyFloat_Check(key)) {
                number(PyFloat_AS_DOUBLE(key), key);
            } else {
                append_text(qn::steal(PyLong_Type.tp_repr(key)));
            }
            out += '"';
        } else {
            qn::raise(PyExc_TypeError,
                      "keys must be str, int, float, bool or None, not " + qn::type_name(key));
        }
    }

    void string(PyObject *s) {
        if (PyUnicode_READY(s) < 0) {
            throw py::error_already_set();
        }
        const Py_ssize_t len = PyUnicode_GET_LENGTH(s);
        const int kind = PyUnicode_KIND(s);
        const void *data = PyUnicode_DATA(s);
        out += '"';
        for (Py_ssize_t i = 0; i < len; ++i) {
            const Py_UCS4 c = PyUnicode_READ(kind, data, i);
            switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            default:
                if (c >= ' ' && c <= '~') {
                    out += static_cast<char>(c);
                } else if (c >= 0x10000) {
                    const Py_UCS4 v = c - 0x10000;
                    unit(0xd800 | ((v >> 10) & 0x3ff));
                    unit(0xdc00 | (v & 0x3ff));
                } else {
                    unit(c);
                }
            }
        }
        out += '"';
    }

  private:
    void unit(Py_UCS4 c) {
        // The argument is at most 0xffff, so the result is six characters plus the terminating
        // zero and fits the eight bytes.
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
        out += buf;
    }

    void number(double x, PyObject *o) {
        // NaN and the infinities are spelled as the standard Python encoder spells them; they are
        // not valid in strict JSON, and Python's repr would give nan and inf instead.
        if (std::isnan(x)) {
            out += "NaN";
        } else if (std::isinf(x)) {
            out += x > 0 ? "Infinity" : "-Infinity";
        } else {
            append_text(qn::steal(PyFloat_Type.tp_repr(o)));
        }
    }

    void append_text(const py::object &text) {
        Py_ssize_t size = 0;
        const char *data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
        if (data == nullptr) {
            throw py::error_already_set();
        }
        out.append(data, static_cast<size_t>(size));
    }
};

// The member paths of the children as a tree, members in order of first appearance.
struct Node {
    // members fixes the order in which keys are written, while index finds an existing member by
    // name; add fills both together. An inner node has members and column -1, a leaf has a column
    // and no members.
    std::vector<std::pair<py::str, size_t>> members; // member name -> node index
    std::unordered_map<std::string, size_t> index;
    // Indexes the arrays in Cells and equals the child's position in the meta, not its position in
    // the frame.
    py::ssize_t column = -1; // the child column of a leaf
};

struct Tree {
    // Node 0 is the root and exists from the start, so add and write_members can begin there even
    // before any path is known. Nodes refer to each other by index because growing the vector
    // moves them.
    std::vector<Node> nodes{Node()};

    void add(const std::vector<std::string> &parts, py::ssize_t column, const std::string &path) {
        size_t at = 0;
        for (const std::string &part : parts) {
            // Going below a node that already holds a column means that a shorter path was added
            // as a leaf earlier: "a" followed by "a.b" stops here.
            if (nodes[at].column >= 0) {
                conflict(path);
            }
            auto it = nodes[at].index.find(part);
            if (it == nodes[at].index.end()) {
                // The index is taken before emplace_back, and nodes[at] is looked up afresh
                // afterwards, because the growth may move the nodes and leave earlier references
                // and iterators dangling.
                const size_t made = nodes.size();
                nodes.emplace_back();
                nodes[at].index.emplace(part, made);
                nodes[at].members.emplace_back(py::str(part), made);
                at = made;
            } else {
                at = it->second;
            }
        }
        // The end node must be unused. This refuses the same path twice, through the column test,
        // and "a.b" followed by "a", through the members test.
        if (nodes[at].column >= 0 || !nodes[at].members.empty()) {
            conflict(path);
        }
        nodes[at].column = column;
    }

    [[noreturn]] static void conflict(const std::string &path) {
        qn::raise(PyExc_ValueError,
                  "The member path '" + path +
                      "' is both a value and an object: keys holding a full stop cannot be told "
                      "apart from nesting.");
    }
};

struct Cells {
    // Both vectors run parallel, one entry per child in child order, and are indexed by
    // Node::column. The arrays own their data, so the writer does not need the frame's columns any
    // more.
    std::vector<py::array> values;
    std::vector<py::array_t<bool>> missing;
};

// Writes the members of one object of row r that are present; false when there is none, so
// that an object without members is left out of its parent.
bool write_members(const Tree &tree, size_t node, const Cells &cells, py::ssize_t r, Writer &w) {
    bool any = false;
    for (const auto &member : tree.nodes[node].members) {
        const Node &child = tree.nodes[member.second];
        // The separator, name and value are written before it is known whether there is anything
        // to show, and out is cut back to this mark if not. With b missing in {"a":1,"b":…,"c":3},
        // the ', "b": ' is removed and the next separator still belongs to c.
        const size_t mark = w.out.size();
        if (any) {
            w.out += ", ";
        }
        w.string(member.first.ptr());
        w.out += ": ";
        bool present = false;
        if (child.column >= 0) {
            const auto c = static_cast<size_t>(child.column);
            // The mask was made as a contiguous bool array, so plain indexing by row is valid.
            if (!cells.missing[c].data()[r]) {
                PyObject *const *v = static_cast<PyObject *const *>(cells.values[c].data());
                w.value(v[r]);
                present = true;
            }
        } else {
            w.out += '{';
            // A nested object counts as present only if some leaf below it is. For a row where a.b
            // and a.c are both missing, the braces are cut away together with the name a.
            present = write_members(tree, member.second, cells, r, w);
            w.out += '}';
        }
        if (present) {
            any = true;
        } else {
            w.out.resize(mark);
        }
    }
    return any;
}

// Raises for a text with a lone surrogate, as that has no UTF-8 form.
std::string utf8(py::handle s) {
    Py_ssize_t size = 0;
    const char *data = PyUnicode_AsUTF8AndSize(s.ptr(), &size);
    if (data == nullptr) {
        throw py::error_already_set();
    }
    return std::string(data, static_cast<size_t>(size));
}

// Never returns an empty vector: an empty path gives one empty part, and "b..c" gives "b", "" and
// "c". Cutting at the byte is correct in UTF-8, whose multi-byte sequences contain no ASCII bytes.
std::vector<std::string> split_dots(const std::string &path) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t dot = path.find('.', start);
        parts.push_back(
            path.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) {
            return parts;
        }
        start = dot + 1;
    }
}

std::vector<py::object> child_names(py::handle self) {
    std::vector<py::object> out;
    for (py::handle k : py::iter(qn::getattr(self, k_keys())())) {
        out.push_back(py::reinterpret_borrow<py::object>(k));
    }
    return out;
}

// Raises when the label is absent. For a label that occurs more than once pandas returns a slice
// or a mask, which the cast to an integer refuses, so a result means a unique column.
py::ssize_t position(py::handle columns, py::handle name) {
    return qn::getattr(columns, k_get_loc())(name).cast<py::ssize_t>();
}

void revert(py::handle self, py::handle df) {
    std::vector<py::object> children = child_names(self);
    if (children.empty()) {
        raise_index_error();
    }
    py::object name = qn::getattr(self, k_name());
    py::object columns = qn::getattr(df, k_columns());
    // The texts go where the first child's column is, in the order of the meta, which need not be
    // the leftmost child column in the frame.
    const py::ssize_t first = position(columns, children[0]);
    if (qn::contains(columns, name)) {
        raise_exists(name);
    }
    // Everything is computed before the frame changes, so a failure leaves it as it was.
    const std::string head = utf8(py::str(name));
    Tree tree;
    Cells cells;
    py::ssize_t before = 0;
    for (size_t c = 0; c < children.size(); ++c) {
        py::object column = qn::get_item(df, children[c]);
        // Counts the child columns to the left of first, since dropping them shifts the target.
        // For columns x, a.b, y, a.c and children a.c, a.b, first is 3 and before is 1; the drop
        // leaves x, y and the texts go in at 2.
        if (position(columns, children[c]) < first) {
            ++before;
        }
        cells.values.push_back(qn::fake::object_cells(column));
        cells.missing.push_back(py::array_t<bool, py::array::c_style | py::array::forcecast>(
            qn::getattr(qn::getattr(column, k_isna())(), k_to_numpy())("dtype"_a = "bool")));
        const std::string child = utf8(py::str(children[c]));
        // Relies on the child name starting with the column name and a full stop, without checking
        // it: "a.b.c" under "a" loses two bytes and leaves "b.c". Both sizes are UTF-8 byte
        // counts, so names outside ASCII are cut correctly too.
        const std::string path =
            child.size() > head.size() ? child.substr(head.size() + 1) : std::string();
        tree.add(split_dots(path), static_cast<py::ssize_t>(c), path);
    }
    const py::ssize_t n = qn::length(df);
    py::array texts = qn::fake::object_array(n);
    PyObject **dst = qn::fake::cells_of(texts);
    Writer w;
    for (py::ssize_t r = 0; r < n; ++r) {
        // One Writer serves all rows, and assign discards the previous row's text.
        w.out.assign("{");
        // The result is ignored at the root: a row whose children are all missing becomes the text
        // {} and not a missing value.
        write_members(tree, 0, cells, r, w);
        w.out += '}';
        qn::fake::put_new(
            dst + r, qn::steal(PyUnicode_DecodeASCII(
                                   w.out.data(), static_cast<Py_ssize_t>(w.out.size()), "strict"))
                         .release()
                         .ptr());
    }
    py::list drop;
    for (const py::object &c : children) {
        drop.append(c);
    }
    // The drop comes before the insert because first - before counts positions in the frame
    // without the child columns.
    qn::getattr(df, k_drop())("columns"_a = drop, "inplace"_a = true);
    qn::getattr(df, k_insert())(first - before, name, texts);
}

void convert(py::handle self, py::handle df) {
    py::object name = qn::getattr(self, k_name());
    py::object columns = qn::getattr(df, k_columns());
    const py::ssize_t at = position(columns, name);
    // The flattened frame is separate from df. Keys that no child describes are left out when the
    // children are picked from it below.
    py::object flat = unpack_json(qn::get_item(df, name), name);
    std::vector<py::object> children;
    for (py::handle child : qn::getattr(self, k_children())) {
        children.push_back(py::reinterpret_borrow<py::object>(child));
    }
    // Every column is made, and every name checked, before the frame changes.
    std::vector<std::pair<py::object, py::object>> made;
    for (const py::object &child : children) {
        py::object child_name = qn::getattr(child, k_name());
        py::object cast = qn::getattr(qn::get_item(flat, child_name),
                                      k_astype())(qn::getattr(child, k_pd_dtype()));
        // A child may bear the column's own name, since that column is deleted before the inserts.
        // Any other name already in the frame would make an insert fail halfway, so it is refused
        // here.
        if (!qn::compare(child_name, name, Py_EQ) && qn::contains(columns, child_name)) {
            raise_exists(child_name);
        }
        made.emplace_back(child_name, cast);
    }
    // Deleting first makes at the free place: with at = 2 and two children, they land at 2 and 3
    // and the columns behind them move along.
    if (PyObject_DelItem(df.ptr(), name.ptr()) < 0) {
        throw py::error_already_set();
    }
    py::object insert = qn::getattr(df, k_insert());
    for (size_t i = 0; i < made.size(); ++i) {
        insert(at + static_cast<py::ssize_t>(i), made[i].first, made[i].second);
    }
}

// ------------------------------------------------------------------ repacking

std::vector<std::string> parts_of(py::handle name) { return split_dots(utf8(py::str(name))); }

// count may exceed the number of parts, in which case the whole name is returned; get_dict needs
// this for names that end at the group level.
std::string joined(const std::vector<std::string> &parts, size_t count) {
    std::string out;
    for (size_t i = 0; i < count && i < parts.size(); ++i) {
        if (i > 0) {
            out += '.';
        }
        out += parts[i];
    }
    return out;
}

// Each group maps to the distinct names one level deeper. For a.b.c, a.b.d and a.e with key_index
// 1 the result is a.b: [a.b.c, a.b.d] and a.e: [a.e], the last because a.e has no third part.
py::dict get_dict(py::handle columns, py::ssize_t key_index) {
    std::vector<std::vector<std::string>> split;
    for (py::handle c : columns) {
        split.push_back(parts_of(c));
    }
    py::dict out;
    for (const auto &parts : split) {
        // One name with too few parts empties the whole result, which repack_json reads as nothing
        // to pack for that key.
        if (static_cast<py::ssize_t>(parts.size()) <= key_index) {
            return py::dict();
        }
    }
    const auto k = static_cast<size_t>(key_index);
    for (const auto &parts : split) {
        py::str group(joined(parts, k + 1));
        py::str entry(joined(parts, k + 2));
        if (!out.contains(group)) {
            out[group] = py::list();
        }
        py::list entries = out[group];
        if (!qn::contains(entries, entry)) {
            entries.append(entry);
        }
    }
    return out;
}

// key_index is the number of full stops expected in each key: 0 for "a", 1 for "a.b". The columns
// are read anew for every key, as packing the previous key has changed the frame.
void repack_json(py::handle df, py::handle keys, py::ssize_t key_index) {
    for (py::handle key : py::iter(keys)) {
        py::str prefix(qn::binary(PyNumber_Add, py::str(key), py::str(".")));
        py::list key_columns;
        for (py::handle c : py::iter(qn::getattr(df, k_columns()))) {
            // The -1 asks for a match at the start. The prefix ends in a full stop, so key "a"
            // does not pick up a column named "ab.c"; names that are not strings are passed over.
            if (PyUnicode_Check(c.ptr()) &&
                PyUnicode_Tailmatch(c.ptr(), prefix.ptr(), 0, PY_SSIZE_T_MAX, -1) == 1) {
                key_columns.append(c);
            }
        }
        py::dict groups = get_dict(key_columns, key_index + 1);
        // Also the way out for leaves handed down by the recursion: for the key a.e no column
        // starts with "a.e.", so there is nothing to group.
        if (groups.empty()) {
            continue;
        }
        bool direct = true;
        for (py::handle c : key_columns) {
            // Direct means that every column lies exactly one level below the key: at key_index 0,
            // a.b has two parts and qualifies, while a.b.c has three and does not.
            direct = direct && static_cast<py::ssize_t>(parts_of(c).size()) == key_index + 2;
        }
        if (!direct) {
            repack_json(df, qn::new_list(qn::getattr(groups, k_keys())()), key_index + 1);
            continue;
        }
        // key_columns follows frame order, so its first entry is the leftmost. Inserting there and
        // dropping afterwards therefore needs no correction for dropped columns, unlike in revert.
        const py::ssize_t at = position(qn::getattr(df, k_columns()), key_columns[0]);
        const py::ssize_t n = qn::length(df);
        std::vector<py::array> values;
        std::vector<py::array_t<bool>> missing;
        std::vector<py::str> members;
        for (py::handle c : key_columns) {
            py::object column = qn::get_item(df, c);
            values.push_back(qn::fake::object_cells(column));
            missing.push_back(py::array_t<bool, py::array::c_style | py::array::forcecast>(
                qn::getattr(qn::getattr(column, k_isna())(), k_to_numpy())("dtype"_a = "bool")));
            members.emplace_back(parts_of(c).back());
        }
        py::array packed = qn::fake::object_array(n);
        PyObject **dst = qn::fake::cells_of(packed);
        for (py::ssize_t r = 0; r < n; ++r) {
            py::dict object;
            for (size_t j = 0; j < values.size(); ++j) {
                if (!missing[j].data()[r]) {
                    // Missing cells leave their member out of the row's dict, and a row with no
                    // member left becomes NA below instead of an empty dict.
                    object[members[j]] =
                        py::handle(static_cast<PyObject *const *>(values[j].data())[r]);
                }
            }
            if (object.empty()) {
                qn::fake::put(dst + r, na().ptr());
            } else {
                qn::fake::put_new(dst + r, object.release().ptr());
            }
        }
        qn::getattr(df, k_insert())(at, key, packed);
        qn::getattr(df, k_drop())("columns"_a = key_columns, "inplace"_a = true);
    }
}

// ------------------------------------------------------------------ extraction

py::list sorted_if_comparable(py::list values) {
    try {
        return qn::imports().std.sorted()(values);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_TypeError)) {
            throw;
        }
        return values;
    }
}

py::object extract(py::handle self, py::handle df) {
    if (child_names(self).empty()) {
        raise_index_error(); // nothing to put the column back from: refused before any change
    }
    py::object name = qn::getattr(self, k_name());
    py::object column = qn::get_item(df, name);
    // Presets given to the constructor are kept. Both statistics are taken from the caller's
    // column before the texts are written anew at the end, so they describe the data as it came
    // in.
    if (qn::getattr(self, k_categories_attr()).is_none()) {
        py::list present =
            qn::new_list(qn::getattr(qn::getattr(column, k_dropna())(), k_unique())());
        qn::setattr(self, k_categories_attr(), sorted_if_comparable(present));
    }
    if (qn::getattr(self, k_nan_freq_attr()).is_none()) {
        const py::ssize_t n = qn::length(df);
        const double missing =
            qn::getattr(qn::getattr(column, k_isna())(), k_sum())().cast<double>();
        // An empty frame gets a share of 0.0, which avoids dividing by zero.
        qn::setattr(self, k_nan_freq_attr(),
                    py::float_(n == 0 ? 0.0 : missing / static_cast<double>(n)));
    }
    // The children read a split shallow copy; the caller's frame changes once, at the end.
    py::object copy = qn::getattr(df, k_copy())("deep"_a = false);
    // The order matters: the children find their key columns only after convert, and revert must
    // follow their extraction so that the packed texts reflect what the children left in the copy.
    convert(self, copy);
    for (py::handle child : qn::getattr(self, k_children())) {
        qn::getattr(child, k_extract())(copy);
    }
    revert(self, copy);
    // The values go over as an array, without an index to align on.
    qn::fake::set_column(df, name, qn::getattr(qn::get_item(copy, name), k_to_numpy())());
    qn::setattr(self, k_num_rows(), py::int_(qn::length(df)));
    return qn::self_ref(self);
}

py::object children_metas(py::handle df_meta) { return qn::getattr(df_meta, k_children()); }

constexpr const char k_doc[] =
    "Describe a column of JSON object texts.\n\n"
    "Its children describe the leaves of the objects, each named by its path: the column's\n"
    "name, then \".\" and the key for every level (keys are not escaped). For the children the\n"
    "column is flattened into those key columns, and they are packed back into one JSON text\n"
    "per row.\n\n"
    "Parameters\n----------\n"
    "name : str\n    The column.\n"
    "children : sequence of Nominal, optional\n    The metas of the key columns.\n"
    "categories, nan_freq, num_rows : optional\n    Presets, as for Nominal.\n";
} // namespace

PYBIND11_MODULE(pellimor, m) {
    py::object Nominal = py::reinterpret_borrow<py::object>(qn::imports().kit.Nominal());
    m.attr("Nominal") = Nominal;
    py::module_::import("quillane.metadata.base.brisvel");
    py::handle str_type(reinterpret_cast<PyObject *>(&PyUnicode_Type));
    // The base class is Nominal parametrised with str for the values and Nominal for the children.
    py::object base = Nominal[py::make_tuple(str_type, Nominal)];

    qn::ClassBuilder(m, "JSON", py::make_tuple(base))
        .doc(k_doc)
        .attr("dtype", py::str("object"))
        .def("__init__",
             {"self", "name: str", "children: Optional[Sequence[ValueMeta]]"_p = py::none(),
              "categories: Optional[Sequence[str]]"_p = py::none(),
              "nan_freq: Optional[float]"_p = py::none(), "num_rows: Optional[int]"_p = py::none()},
             [](qn::Defining cls, py::handle self, py::object name, py::object children,
                py::object categories, py::object nan_freq, py::object num_rows) {
                 qn::forward_column_meta_init(cls, self, name, children, categories, nan_freq,
                                              num_rows);
             })
        .def_property(
            "params",
            [](py::handle self) {
                py::dict out;
                for (py::handle child : qn::getattr(self, k_children())) {
                    // The value is the text "None", not the None object; to_dict stores this
                    // mapping under "labels".
                    out[py::str(qn::getattr(child, k_name()))] = py::str("None");
                }
                return out;
            },
            nullptr, "Child name to the text \"None\", in child order.")
        .def_property(
            "labels",
            [](py::handle self) {
                py::list names = qn::new_list(qn::getattr(self, k_keys())());
                // A meta without children counts as not extracted, so reading the labels raises
                // instead of returning an empty list.
                if (names.empty()) {
                    PyErr_SetNone(qn::imports().kit.MetaNotExtractedError().ptr());
                    throw py::error_already_set();
                }
                return names;
            },
            nullptr, "The child names, in order.")
        .def(
            "extract", {"self", "df: pd.DataFrame", "-> JSON"},
            [](py::handle self, py::handle df) { return extract(self, df); },
            qn::doc("Describe the column: the sorted distinct texts, the share of missing\n"
                    "values, and every child on the flattened column. The column of df is then\n"
                    "the texts that the children pack; on a failure df is left as it was."))
        .def_staticmethod(
            "_is_dict", {"sr: pd.Series", "-> bool"},
            [](py::handle sr) {
                py::list cells(
                    qn::getattr(qn::getattr(sr, k_dropna())(), k_to_numpy())("dtype"_a = "object")
                        .attr("tolist")());
                if (cells.empty()) {
                    raise_index_error();
                }
                return is_plain_dict(cells[0].ptr());
            },
            qn::doc("Whether the first present value of sr is a dict."))
        .def_staticmethod(
            "_unpack_json", {"name: str", "col_index: int", "df: pd.DataFrame", "-> None"},
            [](qn::Exact<py::str> name, qn::Exact<py::int_> col_index, py::handle df) {
                py::list cells(qn::fake::object_cells(qn::get_item(df, name)).attr("tolist")());
                std::vector<Column> sub = expand(name, cells);
                py::object columns = qn::getattr(df, k_columns());
                // All new names are checked before the first insert, so a clash leaves df
                // unchanged.
                for (const Column &c : sub) {
                    if (qn::contains(columns, c.name)) {
                        raise_exists(c.name);
                    }
                }
                py::object insert = qn::getattr(df, k_insert());
                const auto at = col_index.cast<py::ssize_t>();
                for (size_t j = 0; j < sub.size(); ++j) {
                    // Here the inserts come before the delete and push the old column to the
                    // right. With col_index 2 and keys x and y, name.x lands at 2, name.y at 3 and
                    // the old column at 4, where it is then deleted by name.
                    insert(at + static_cast<py::ssize_t>(j), sub[j].name,
                           qn::fake::object_cells(sub[j].cells));
                }
                if (PyObject_DelItem(df.ptr(), name.ptr()) < 0) {
                    throw py::error_already_set();
                }
            },
            qn::doc("Expand the column of objects `name`, at position col_index of df, in place\n"
                    "by one level: a column name.key per key, at its place."))
        .def_staticmethod(
            "unpack_json", {"sr: pd.Series", "name: str", "-> Union[pd.DataFrame, pd.Series]"},
            [](py::handle sr, qn::Exact<py::str> name) { return unpack_json(sr, name); },
            qn::doc("The flattened key columns of a series of JSON object texts, named\n"
                    "\"<name>.<path>\", with the series' index; sr itself when its texts cannot\n"
                    "be flattened. sr is not changed."))
        .def(
            "convert_df_for_children", {"self", "df: pd.DataFrame", "-> None"},
            [](py::handle self, py::handle df) { convert(self, df); },
            qn::doc(
                "Replace the column of df, in place, by the children's key columns, each cast\n"
                "to its child's pd_dtype; on a failure df is left as it was."))
        .def_staticmethod(
            "_get_dict", {"columns", "key_index: int", "-> Dict[str, List[str]]"},
            [](qn::Exact<py::list> columns, qn::Exact<py::int_> key_index) {
                return get_dict(columns, key_index.cast<py::ssize_t>());
            },
            qn::doc("The dotted names grouped by their first key_index + 1 parts."))
        .def_staticmethod(
            "repack_json", {"df: pd.DataFrame", "keys", "key_index: int"_p = 0, "-> None"},
            [](py::handle df, qn::Exact<py::list> keys, qn::Exact<py::int_> key_index) {
                repack_json(df, keys, key_index.cast<py::ssize_t>());
            },
            qn::doc("Pack, in place, the columns of each key whose members are all leaves into\n"
                    "one column of objects named by the key; deeper keys are packed first."))
        .def(
            "revert_df_from_children", {"self", "df: pd.DataFrame", "-> None"},
            [](py::handle self, py::handle df) { revert(self, df); },
            qn::doc("Replace the children's key columns of df, in place, by the column of JSON\n"
                    "texts; on a failure df is left as it was."))
        .def("to_dict", {"self", "-> Dict[str, object]"},
             [](qn::Defining cls, py::handle self) {
                 py::dict d = qn::getattr(qn::super(cls, self), k_to_dict())();
                 // Replaces whatever the base class put under "labels" with the child mapping from
                 // params.
                 d["labels"] = py::getattr(self, "params");
                 return d;
             })
        .def_classmethod(
            "from_dict", {"cls", "d: dict", "-> JSON"},
            [](py::handle cls, qn::Exact<py::dict> d) {
                // The name is required, while the counts and categories may be absent and become
                // None. extract computes categories and the missing share only when they are None,
                // so restored values survive a later extraction.
                py::object name = qn::get_item(d, py::str("name"));
                py::object children = qn::getattr(cls, k_children_from_dict())(d);
                return py::reinterpret_borrow<py::object>(cls)(
                    "name"_a = name, "children"_a = children,
                    "num_rows"_a = qn::get_or_none(d, "num_rows"),
                    "nan_freq"_a = qn::get_or_none(d, "nan_freq"),
                    "categories"_a = qn::get_or_none(d, "categories"));
            },
            qn::doc("Rebuild a JSON meta from its dictionary form."))
        .def_classmethod(
            "from_series", {"cls", "sr: pd.Series", "-> JSON"},
            [](py::handle cls, py::handle sr) {
                py::str name(qn::getattr(sr, k_name()));
                // Called through cls, so a subclass that overrides unpack_json is respected.
                py::object flat = qn::getattr(cls, k_unpack_json())(sr, name);
                py::object df_meta =
                    qn::getattr(qn::imports().kit.MetaExtractor(), k_extract())(flat);
                return py::reinterpret_borrow<py::object>(cls)(name, "children"_a =
                                                                         children_metas(df_meta));
            },
            qn::doc("A JSON meta for a series of JSON object texts, its children extracted from\n"
                    "the flattened key columns."))
        .def_classmethod(
            "from_dataframe", {"cls", "name: str", "df: pd.DataFrame", "-> JSON"},
            [](py::handle cls, qn::Exact<py::str> name, py::handle df) {
                // The full stop belongs to the prefix, so the name "a" selects a.b but neither a
                // itself nor ab.c.
                py::str prefix(qn::binary(PyNumber_Add, name, py::str(".")));
                py::list keys;
                for (py::handle c : py::iter(qn::getattr(df, k_columns()))) {
                    if (PyUnicode_Check(c.ptr()) &&
                        PyUnicode_Tailmatch(c.ptr(), prefix.ptr(), 0, PY_SSIZE_T_MAX, -1) == 1) {
                        keys.append(c);
                    }
                }
                py::object df_meta = qn::getattr(qn::imports().kit.MetaExtractor(),
                                                 k_extract())(qn::get_item(df, keys));
                return py::reinterpret_borrow<py::object>(cls)(name, "children"_a =
                                                                         children_metas(df_meta));
            },
            qn::doc("A JSON meta for key columns that are already flattened: the columns of df\n"
                    "named \"<name>.<path>\"."))
        .finish();
}
