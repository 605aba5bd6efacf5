// quillane.api: the high-level road of the command line. `validate_config` checks a parameter
// document and `synthesize` runs it: masks, annotations, meta and model overrides, learning,
// rules and rebalancing, then generation.
#include <quillane/brief.hpp>
#include <quillane/finite.hpp>
#include <quillane/numeric_text.hpp>
#include <quillane/quillane.hpp>
#include <quillane/snake_case.hpp>

#include <pybind11/numpy.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string>
#include <unordered_set>
#include <vector>

namespace {
QN_NAME(k_get_registry, "get_registry")
QN_NAME(k_learn_attr, "learn")
QN_NAME(k_synthesize_attr, "synthesize")
QN_NAME(k_create_masks, "create_masks")
QN_NAME(k_copy, "copy")
QN_NAME(k_set_meta, "set_meta")
QN_NAME(k_parameters, "parameters")
QN_NAME(k_dunder_dataclass_fields, "__dataclass_fields__")
QN_NAME(k_date_format, "date_format")
QN_NAME(k_transformers, "transformers")
QN_NAME(k_to_dict_attr, "to_dict")
QN_NAME(k_head, "head")
QN_NAME(k_apply, "apply")
QN_NAME(k_repr, "repr")
QN_NAME(k_filter, "filter")
QN_NAME(k_reset_index, "reset_index")
QN_NAME(k_Comparator, "Comparator")
QN_NAME(k_parse_date_values, "parse_date_values")
QN_NAME(k_nunique, "nunique")
using qn::k_max_count;
constexpr size_t k_max_depth = qn::k_config_max_depth;

const char *const k_top_keys[] = {"out_file", "annotations", "meta", "model", "masking",
                                  "rules", "learn", "synthesize"};
const char *const k_learn_keys[] = {"num_steps", "latent_size", "batch_size"};
const char *const k_synthesize_keys[] = {"num_rows", "produce_nans", "rebalance"};
const char *const k_annotation_kinds[] = {"person", "address", "bank", "company"};
const char *const k_annotation_keys[] = {"name", "labels", "locales"};
const char *const k_rebalance_keys[] = {"column", "marginals"};
const char *const k_rules_keys[] = {"filter", "expressions"};

template <size_t N> std::string listing(const char *const (&keys)[N]) {
    std::string out;
    for (size_t i = 0; i < N; ++i) {
        out += (i ? ", " : "") + std::string(keys[i]);
    }
    return out;
}

template <size_t N> bool one_of(py::handle key, const char *const (&keys)[N]) {
    if (!PyUnicode_Check(key.ptr())) {
        return false;
    }
    const std::string k = qn::text(key);
    for (const char *candidate : keys) {
        if (k == candidate) {
            return true;
        }
    }
    return false;
}

std::string child(const std::string &path, py::handle key) {
    const std::string k = qn::brief(qn::text(key), 60);
    return path.empty() ? k : path + "." + k;
}
std::string index(const std::string &path, size_t i) {
    return path + "[" + std::to_string(i) + "]";
}

// repr(o), bounded in time and length whatever o holds.
std::string shown(py::handle o) {
    py::object bounded = py::module_::import("reprlib").attr("Repr")();
    bounded.attr("maxstring") = 60;
    bounded.attr("maxother") = 60;
    bounded.attr("maxlevel") = 3;
    return qn::brief(qn::text(qn::getattr(bounded, k_repr())(o)), 120);
}

// An error's message on one line and of a readable length.
std::string reason(py::error_already_set &e) { return qn::brief(qn::text(e.value()), 300); }

[[noreturn]] void refuse(const std::string &path, const std::string &expected, py::handle got) {
    qn::raise(PyExc_ValueError, "Configuration key '" + path + "' must be " + expected + ". Got " +
                                    shown(got) + " instead.");
}

[[noreturn]] void unknown(const std::string &path, py::handle key, const std::string &expected) {
    qn::raise(PyExc_ValueError, "Configuration key '" + child(path, key) +
                                    "' is not known. Expected " + expected + ".");
}

bool is_int(py::handle o) { return PyLong_CheckExact(o.ptr()); }
bool is_text(py::handle o) { return PyUnicode_Check(o.ptr()); }
bool is_mapping(py::handle o) { return PyDict_Check(o.ptr()); }
bool is_list(py::handle o) { return PyList_Check(o.ptr()); }

void require_mapping(py::handle o, const std::string &path) {
    if (!is_mapping(o)) {
        refuse(path, "a mapping", o);
    }
}
void require_list(py::handle o, const std::string &path) {
    if (!is_list(o)) {
        refuse(path, "a list", o);
    }
}
void require_text(py::handle o, const std::string &path) {
    if (!is_text(o)) {
        refuse(path, "a text", o);
    }
}
void require_int(py::handle o, const std::string &path, long low, bool none_ok) {
    if (none_ok && o.is_none()) {
        return;
    }
    int overflow = 0;
    const long long v = is_int(o) ? PyLong_AsLongLongAndOverflow(o.ptr(), &overflow) : 0;
    if (!is_int(o) || overflow != 0 || v < low || v > k_max_count) {
        refuse(path,
               "an integer from " + std::to_string(low) + " to " + std::to_string(k_max_count) +
                   (none_ok ? " or null" : ""),
               o);
    }
}

// Refuses values nested deeper than k_max_depth and lists or mappings met twice (shared or
// cyclic): the later walks then stay linear in the document's size.
void require_tree(py::handle o, const std::string &path, size_t depth,
                  std::unordered_set<PyObject *> &seen) {
    if (!is_mapping(o) && !is_list(o)) {
        return;
    }
    const std::string where =
        path.empty() ? "The configuration" : "Configuration key '" + path + "'";
    if (depth > k_max_depth) {
        qn::raise(PyExc_ValueError, where + " nests deeper than " + std::to_string(k_max_depth) +
                                        " levels; a configuration is a shallow tree.");
    }
    if (!seen.insert(o.ptr()).second) {
        qn::raise(PyExc_ValueError,
                  where + " holds a list or mapping that also appears elsewhere in it; a "
                          "configuration is a tree, without shared or cyclic parts.");
    }
    if (is_mapping(o)) {
        for (auto kv : py::reinterpret_borrow<py::dict>(o)) {
            require_tree(kv.second, child(path, kv.first), depth + 1, seen);
        }
    } else {
        size_t i = 0;
        for (py::handle item : o) {
            require_tree(item, index(path, i++), depth + 1, seen);
        }
    }
}

// ---- registries: classes are found by name, never by import path

py::dict meta_registry() {
    return qn::getattr(qn::imports().kit.Meta(), k_get_registry())();
}

// `base` and every subclass of it, by class name.
py::dict classes_by_name(py::handle base) {
    py::dict out;
    out[qn::getattr(base, k_dunder_name())] = base;
    for (py::handle cls : qn::imports().kit.get_all_subclasses()(base)) {
        out[qn::getattr(cls, k_dunder_name())] = cls;
    }
    return out;
}

// Rule classes by their snake_case names ("greater_than", "and", ...).
py::dict rule_classes() {
    py::dict out;
    for (auto kv : classes_by_name(qn::imports().kit.GenericRule())) {
        out[qn::snake_case(qn::text(kv.first))] = kv.second;
    }
    return out;
}

// The label record of an annotation meta: the configuration module's record named after it.
py::object labels_record(py::handle annotation_cls) {
    return qn::getattr(qn::imports().kit.config_module(), qn::Name(
        (qn::text(qn::getattr(annotation_cls, k_dunder_name())) + "Labels").c_str()));
}

// ---- validation

// A later entry for a column would silently take the place of the earlier one: refused,
// naming both keys. `first_key` maps each column to the key that named it first; `does` is
// what that key does ("names"), `one` what a column takes one of.
void name_once(py::dict &first_key, py::handle column, const std::string &key, const char *does,
               const char *one) {
    if (qn::contains(first_key, column)) {
        qn::raise(PyExc_ValueError,
                  "Configuration key '" + key + "' names column " + shown(column) + ", which '" +
                      qn::text(qn::get_item(first_key, column)) + "' " + does +
                      " already; expected one " + one + " per column.");
    }
    first_key[column] = py::str(key);
}

// `what_for` set: a column named by two entries is refused (name_once).
void validate_entries(py::handle section, const std::string &path, py::handle known,
                      const char *what, const char *what_for = nullptr) {
    require_mapping(section, path);
    py::dict first_key; // column -> the key that named it first
    for (auto kv : py::reinterpret_borrow<py::dict>(section)) {
        if (!qn::contains(known, kv.first)) {
            unknown(path, kv.first, std::string("a ") + what);
        }
        const std::string p = child(path, kv.first);
        require_list(kv.second, p);
        size_t i = 0;
        for (py::handle entry : kv.second) {
            const std::string e = index(p, i++);
            require_mapping(entry, e);
            if (!qn::contains(entry, py::str("name"))) {
                qn::raise(PyExc_ValueError, "Configuration key '" + e + "' must hold 'name'.");
            }
            py::object name = qn::get_item(entry, py::str("name"));
            require_text(name, e + ".name");
            if (what_for != nullptr) {
                name_once(first_key, name, e + ".name", "names", what_for);
            }
        }
    }
}

void validate_annotations(py::handle section) {
    require_mapping(section, "annotations");
    py::dict registry = meta_registry();
    for (auto kv : py::reinterpret_borrow<py::dict>(section)) {
        if (!one_of(kv.first, k_annotation_kinds)) {
            unknown("annotations", kv.first, "one of " + listing(k_annotation_kinds));
        }
        const std::string p = child("annotations", kv.first);
        py::object record = labels_record(qn::get_item(registry, kv.first));
        py::object fields = qn::getattr(record, k_dunder_dataclass_fields());
        require_list(kv.second, p);
        size_t i = 0;
        for (py::handle entry : kv.second) {
            const std::string e = index(p, i++);
            require_mapping(entry, e);
            for (auto item : py::reinterpret_borrow<py::dict>(entry)) {
                if (!one_of(item.first, k_annotation_keys)) {
                    unknown(e, item.first, "one of " + listing(k_annotation_keys));
                }
            }
            if (!qn::contains(entry, py::str("name")) || !qn::contains(entry, py::str("labels"))) {
                qn::raise(PyExc_ValueError,
                          "Configuration key '" + e + "' must hold 'name' and 'labels'.");
            }
            require_text(qn::get_item(entry, py::str("name")), e + ".name");
            py::object labels = qn::get_item(entry, py::str("labels"));
            require_mapping(labels, e + ".labels");
            for (auto label : py::reinterpret_borrow<py::dict>(labels)) {
                if (!qn::contains(fields, label.first)) {
                    unknown(e + ".labels", label.first,
                            "a field of " + qn::text(qn::getattr(record, k_dunder_name())));
                }
                require_text(label.second, child(e + ".labels", label.first));
            }
            if (qn::contains(entry, py::str("locales"))) {
                py::object locales = qn::get_item(entry, py::str("locales"));
                if (!locales.is_none()) {
                    require_list(locales, e + ".locales");
                    for (py::handle l : locales) {
                        require_text(l, e + ".locales");
                    }
                }
            }
        }
    }
}

void validate_masking(py::handle section) {
    require_mapping(section, "masking");
    // The factory itself decides which techniques exist and what each reads: a dry run on an
    // empty frame holding the one column builds the mask, whose dictionary form then lists
    // the keys it knows.
    py::object factory = qn::imports().kit.MaskingFactory()();
    for (auto kv : py::reinterpret_borrow<py::dict>(section)) {
        const std::string p = child("masking", kv.first);
        require_text(kv.first, p);
        require_list(kv.second, p);
        size_t i = 0;
        for (py::handle entry : kv.second) {
            const std::string e = index(p, i++);
            require_mapping(entry, e);
            if (!qn::contains(entry, py::str("name"))) {
                qn::raise(PyExc_ValueError, "Configuration key '" + e + "' must hold 'name'.");
            }
            py::object name = qn::get_item(entry, py::str("name"));
            require_text(name, e + ".name");
            py::dict one;
            py::list entries;
            // a copy: a mask may adopt a value of its dictionary and add to it
            entries.append(qn::imports().std.deepcopy()(entry));
            one[kv.first] = entries;
            py::list columns;
            columns.append(name);
            py::object frame = qn::imports().pandas.DataFrame()("columns"_a = columns);
            py::object built;
            try {
                built = qn::getattr(factory, k_create_masks())(frame, one);
            } catch (py::error_already_set &err) {
                if (err.matches(PyExc_ValueError) || err.matches(PyExc_TypeError) ||
                    err.matches(PyExc_KeyError)) {
                    qn::raise(PyExc_ValueError, "Configuration key '" + e +
                                                    "' is not a valid mask: " + reason(err));
                }
                throw;
            }
            py::object mask = qn::get_item(qn::getattr(built, k_transformers()), py::int_(0));
            py::object known = qn::getattr(mask, k_to_dict_attr())();
            std::string expected;
            for (py::handle key : known) {
                if (qn::text(key) != "__class__") {
                    expected += (expected.empty() ? "" : ", ") + qn::text(key);
                }
            }
            for (auto item : py::reinterpret_borrow<py::dict>(entry)) {
                if (!qn::contains(known, item.first)) {
                    unknown(e, item.first, "one of " + expected);
                }
            }
        }
    }
}

void validate_tree(py::handle tree, const std::string &path, py::handle rules);

void validate_operand(py::handle o, const std::string &path, py::handle rules) {
    if (is_mapping(o)) {
        validate_tree(o, path, rules);
    } else if (is_list(o)) {
        size_t i = 0;
        for (py::handle item : o) {
            validate_operand(item, index(path, i++), rules);
        }
    }
}

void validate_tree(py::handle tree, const std::string &path, py::handle rules) {
    if (!is_mapping(tree) || qn::length(tree) != 1) {
        refuse(path, "a mapping of one rule name to its arguments", tree);
    }
    auto kv = *py::reinterpret_borrow<py::dict>(tree).begin();
    const std::string p = child(path, kv.first);
    const std::string name = is_text(kv.first) ? qn::text(kv.first) : "";
    if (name == "column") {
        require_text(kv.second, p);
    } else if (name == "value") {
        // any literal
    } else if (name == "interval") {
        if (!is_list(kv.second) || qn::length(kv.second) != 2 ||
            !is_text(qn::get_item(kv.second, py::int_(0))) ||
            !is_text(qn::get_item(kv.second, py::int_(1)))) {
            refuse(p, "a list of a column name and an interval text", kv.second);
        }
    } else if (qn::contains(rules, kv.first)) {
        require_list(kv.second, p);
        // A comparison's flags are no operands: a third one would be taken for `inclusive`,
        // which any rule node, being truthy, would turn on.
        py::handle comparator = qn::getattr(qn::imports().kit.comparator_module(), k_Comparator());
        if (PyObject_IsSubclass(qn::get_item(rules, kv.first).ptr(), comparator.ptr()) == 1 &&
            qn::length(kv.second) != 2) {
            qn::raise(PyExc_ValueError, "Configuration key '" + path + "' is not a valid rule: " +
                                            name + " compares exactly two operands; got " +
                                            std::to_string(qn::length(kv.second)) + ".");
        }
        validate_operand(kv.second, p, rules);
    } else {
        unknown(path, kv.first, "a rule name, 'column', 'value' or 'interval'");
    }
}

void validate_rules(py::handle section) {
    require_mapping(section, "rules");
    for (auto kv : py::reinterpret_borrow<py::dict>(section)) {
        if (!one_of(kv.first, k_rules_keys)) {
            unknown("rules", kv.first, "one of " + listing(k_rules_keys));
        }
    }
    if (qn::contains(section, py::str("filter"))) {
        py::object filter = qn::get_item(section, py::str("filter"));
        require_list(filter, "rules.filter");
        py::dict rules = rule_classes();
        size_t i = 0;
        for (py::handle tree : filter) {
            validate_tree(tree, index("rules.filter", i++), rules);
        }
    }
    if (qn::contains(section, py::str("expressions"))) {
        py::object expressions = qn::get_item(section, py::str("expressions"));
        require_mapping(expressions, "rules.expressions");
        for (auto kv : py::reinterpret_borrow<py::dict>(expressions)) {
            require_text(kv.first, "rules.expressions");
            require_text(kv.second, child("rules.expressions", kv.first));
        }
    }
}

void validate_learn(py::handle section) {
    require_mapping(section, "learn");
    for (auto kv : py::reinterpret_borrow<py::dict>(section)) {
        if (!one_of(kv.first, k_learn_keys)) {
            unknown("learn", kv.first, "one of " + listing(k_learn_keys));
        }
        const std::string key = qn::text(kv.first);
        // A missing step count runs to the stop, a missing latent size is taken from the table.
        require_int(kv.second, "learn." + key, key == "num_steps" ? 0 : 1, key != "batch_size");
    }
}

void validate_rebalance(py::handle rebalance) {
    require_list(rebalance, "synthesize.rebalance");
    size_t i = 0;
    py::dict first_key;
    const auto once = [&](py::handle column, const std::string &key) {
        name_once(first_key, column, key, "rebalances", "entry");
    };
    for (py::handle entry : rebalance) {
        const std::string e = index("synthesize.rebalance", i++);
        if (is_text(entry)) {
            once(entry, e);
            continue;
        }
        require_mapping(entry, e);
        for (auto kv : py::reinterpret_borrow<py::dict>(entry)) {
            if (!one_of(kv.first, k_rebalance_keys)) {
                unknown(e, kv.first, "one of " + listing(k_rebalance_keys));
            }
        }
        if (!qn::contains(entry, py::str("column")) ||
            !qn::contains(entry, py::str("marginals"))) {
            qn::raise(PyExc_ValueError,
                      "Configuration key '" + e + "' must hold 'column' and 'marginals'.");
        }
        require_text(qn::get_item(entry, py::str("column")), e + ".column");
        once(qn::get_item(entry, py::str("column")), e + ".column");
        py::object marginals = qn::get_item(entry, py::str("marginals"));
        require_list(marginals, e + ".marginals");
        size_t j = 0;
        double sum = 0.0;
        for (py::handle pair : marginals) {
            const std::string m = index(e + ".marginals", j++);
            if (!is_list(pair) || qn::length(pair) != 2) {
                refuse(m, "a list of a category and its probability", pair);
            }
            py::object p = qn::get_item(pair, py::int_(1));
            const bool number = is_int(p) || PyFloat_CheckExact(p.ptr());
            const double v = number ? PyFloat_AsDouble(p.ptr()) : 0.0;
            if (v == -1.0 && PyErr_Occurred()) {
                PyErr_Clear(); // an integer too large for a float: no probability
            }
            if (!number || !(v >= 0.0 && v <= 1.0)) {
                refuse(m + "[1]", "a probability from 0 to 1", p);
            }
            sum += v;
        }
        // the tolerance of the marginals' own check, which would fail only after training
        if (!(std::fabs(sum - 1.0) <= 1e-8 + 1e-5)) {
            qn::raise(PyExc_ValueError,
                      "Configuration key '" + e + ".marginals' holds probabilities that sum to " +
                          qn::text(py::str("{:.6g}").format(sum)) + "; expected a sum of 1.");
        }
    }
}

void validate_synthesize(py::handle section) {
    require_mapping(section, "synthesize");
    for (auto kv : py::reinterpret_borrow<py::dict>(section)) {
        if (!one_of(kv.first, k_synthesize_keys)) {
            unknown("synthesize", kv.first, "one of " + listing(k_synthesize_keys));
        }
        const std::string key = qn::text(kv.first);
        if (key == "num_rows") {
            require_int(kv.second, "synthesize.num_rows", 1, true);
        } else if (key == "produce_nans") {
            if (!PyBool_Check(kv.second.ptr())) {
                refuse("synthesize.produce_nans", "a boolean", kv.second);
            }
        } else {
            validate_rebalance(kv.second);
        }
    }
}

void validate_config(py::handle config) {
    if (!is_mapping(config)) {
        qn::raise(PyExc_ValueError,
                  std::string("The configuration must be a mapping of sections") +
                      (config.is_none() ? " (the document is empty)" : "") + ". Got " +
                      shown(config) + " instead.");
    }
    std::unordered_set<PyObject *> seen;
    require_tree(config, "", 0, seen);
    for (auto kv : py::reinterpret_borrow<py::dict>(config)) {
        if (!one_of(kv.first, k_top_keys)) {
            unknown("", kv.first, "one of " + listing(k_top_keys));
        }
    }
    auto get = [&](const char *key) -> py::object {
        py::str k(key);
        return qn::contains(config, k) ? qn::get_item(config, k) : py::object();
    };
    if (py::object v = get("out_file"); v && !v.is_none()) {
        require_text(v, "out_file");
    }
    if (py::object v = get("annotations")) {
        validate_annotations(v);
    }
    if (py::object v = get("meta")) {
        validate_entries(v, "meta", meta_registry(), "meta type name", "meta");
    }
    if (py::object v = get("model")) {
        validate_entries(v, "model", classes_by_name(qn::imports().kit.Model()),
                         "model class name");
    }
    if (py::object v = get("masking")) {
        validate_masking(v);
    }
    if (py::object v = get("rules")) {
        validate_rules(v);
    }
    if (py::object v = get("learn")) {
        validate_learn(v);
    }
    if (py::object v = get("synthesize")) {
        validate_synthesize(v);
    }
}

// ---- the run

py::object section(py::handle params, const char *key) {
    py::str k(key);
    if (qn::contains(params, k)) {
        py::object v = qn::get_item(params, k);
        if (!v.is_none()) {
            return v;
        }
    }
    return py::dict();
}

py::object get_or_none(py::handle mapping, const char *key) {
    py::str k(key);
    return qn::contains(mapping, k) ? qn::get_item(mapping, k) : py::object(py::none());
}

// The entry's keywords without "name".
py::dict keywords_of(py::handle entry) {
    py::dict kw;
    for (auto kv : py::reinterpret_borrow<py::dict>(entry)) {
        if (qn::text(kv.first) != "name") {
            kw[kv.first] = kv.second;
        }
    }
    return kw;
}

// ---- checks against the table, all made before anything learns

// `name` must be a column of `columns`; `path` is the key that names it.
void require_column(py::handle columns, py::handle name, const std::string &path) {
    if (!qn::contains(columns, name)) {
        qn::raise(PyExc_ValueError, "Configuration key '" + path + "' names no column of the " +
                                        "table: " + shown(name) + ".");
    }
}

// Runs make(), turning a failure of the kit's constructors into the key's error.
template <class F> py::object built(const std::string &path, const char *what, F &&make) {
    try {
        return make();
    } catch (py::error_already_set &err) {
        if (err.matches(PyExc_Exception)) {
            qn::raise(PyExc_ValueError,
                      "Configuration key '" + path + "' is not a valid " + what + ": " +
                          reason(err));
        }
        throw;
    }
}

void require_entry_columns(py::handle section, const std::string &path, py::handle columns) {
    for (auto kv : py::reinterpret_borrow<py::dict>(section)) {
        const std::string p = child(path, kv.first);
        size_t i = 0;
        for (py::handle entry : kv.second) {
            const std::string e = index(p, i++);
            require_column(columns, qn::get_item(entry, py::str("name")), e + ".name");
        }
    }
}

// The person model resolves its locales, each a locale or a country, only when it generates:
// one it cannot resolve would end the run after training.
void require_person_locales(py::handle locales, const std::string &path) {
    auto &kit = qn::imports().kit;
    py::object kind = kit.Provider().attr("PERSON");
    size_t i = 0;
    for (py::handle locale : locales) {
        py::list one;
        one.append(locale);
        try {
            kit.get_country_to_provder_map()(one, kind);
        } catch (py::error_already_set &err) {
            if (!err.matches(PyExc_LookupError) && !err.matches(PyExc_ValueError)) {
                throw;
            }
            qn::raise(PyExc_ValueError,
                      "Configuration key '" + index(path, i) + "' names " + shown(locale) +
                          ", which is neither a locale nor a country that persons are "
                          "generated for: " + reason(err));
        }
        ++i;
    }
}

py::list annotation_metas(py::handle annotations, py::handle columns) {
    py::dict registry = meta_registry();
    py::list out;
    for (auto kv : py::reinterpret_borrow<py::dict>(annotations)) {
        const std::string p = child("annotations", kv.first);
        py::object cls = qn::get_item(registry, kv.first);
        py::object record = labels_record(cls);
        size_t i = 0;
        for (py::handle entry : kv.second) {
            const std::string e = index(p, i++);
            py::dict labels =
                py::reinterpret_borrow<py::dict>(qn::get_item(entry, py::str("labels")));
            for (auto label : labels) {
                require_column(columns, label.second, child(e + ".labels", label.first));
            }
            py::object locales = get_or_none(entry, "locales");
            if (qn::text(kv.first) == "person" && !locales.is_none()) {
                require_person_locales(locales, e + ".locales");
            }
            out.append(built(e, "annotation", [&] {
                return cls(qn::get_item(entry, py::str("name")), "labels"_a = record(**labels),
                           "locales"_a = locales);
            }));
        }
    }
    return out;
}

// An OrderedString takes the order of its categories from an ordered categorical column, which
// a CSV file does not make: without `categories` its extraction fails with no word of why.
void require_order(py::handle override_meta, py::handle df, const std::string &path) {
    py::handle ordered_string =
        qn::get_item(meta_registry(), py::str("OrderedString"));
    if (!qn::is_instance(override_meta, ordered_string) ||
        !qn::getattr(override_meta, k_categories_attr()).is_none()) {
        return;
    }
    py::object name = qn::getattr(override_meta, k_name());
    py::object dtype = qn::getattr(qn::get_item(df, name), k_dtype());
    if (qn::is_instance(dtype, qn::imports().pandas.CategoricalDtype()) &&
        qn::truthy(dtype.attr("ordered"))) {
        return;
    }
    qn::raise(PyExc_ValueError,
              "Configuration key '" + path + "' describes column " + shown(name) +
                  " as OrderedString, whose categories have an order, but the column declares "
                  "none; expected 'categories' listing them in their order.");
}

py::list meta_overrides(py::handle meta, py::handle columns, py::handle df) {
    py::dict registry = meta_registry();
    py::list out;
    for (auto kv : py::reinterpret_borrow<py::dict>(meta)) {
        const std::string p = child("meta", kv.first);
        py::object cls = qn::get_item(registry, kv.first);
        size_t i = 0;
        for (py::handle entry : kv.second) {
            const std::string e = index(p, i++);
            py::object name = qn::get_item(entry, py::str("name"));
            require_column(columns, name, e + ".name");
            out.append(built(e, "meta", [&] { return cls(name, **keywords_of(entry)); }));
            require_order(out[out.size() - 1], df, e);
        }
    }
    return out;
}

// Runs body() without pandas' warning that it parses dates one by one: a date override on a
// column it cannot read gives one per parse, and the check of the override says what is wrong
// on the one line a refusal takes.
template <class F> void without_format_warnings(F &&body) {
    py::handle warnings = qn::imports().std.warnings();
    qn::with_context(warnings.attr("catch_warnings")(), [&](py::handle) {
        warnings.attr("filterwarnings")("ignore", "message"_a = "Could not infer format",
                                        "category"_a = py::handle(PyExc_UserWarning));
        body();
    });
}

// Pure C++: marks the values of a float64 buffer that are numbers (`whole`: whole numbers).
void mark_numbers(const double *x, py::ssize_t n, bool whole, bool *read) {
    for (py::ssize_t i = 0; i < n; ++i) {
        read[i] = !std::isnan(x[i]) &&
                  (!whole || (std::isfinite(x[i]) && x[i] == std::floor(x[i])));
    }
}

long long count_true(py::handle mask) {
    return qn::getattr(mask, k_sum())().cast<long long>();
}

// Up to five of the distinct values where `mask` holds, then "+ N more".
std::string some_values(py::handle column, py::handle mask) {
    py::list distinct =
        qn::getattr(qn::getattr(qn::get_item(column, mask), k_unique())(), k_tolist())();
    std::string out;
    const size_t n = distinct.size();
    for (size_t i = 0; i < n && i < 5; ++i) {
        out += (i ? ", " : "") + shown(distinct[i]);
    }
    return n > 5 ? out + " + " + std::to_string(n - 5) + " more" : out;
}

// How a column of labels that a `Bool` override cannot read (yes and no, say) is modelled
// without it, so that the refusal tells the user the override is not needed to keep them:
// empty for a column of other values.
std::string modelled_without(py::handle column, py::handle name) {
    py::object present = qn::get_item(column, qn::getattr(column, k_notna())());
    py::object kind = qn::imports().pandas.module().attr("api").attr("types").attr("infer_dtype")(
        present, "skipna"_a = true);
    if (qn::text(kind) != "string") {
        return "";
    }
    py::object natural;
    without_format_warnings([&] {
        natural = qn::get_item(
            qn::getattr(qn::imports().kit.MetaExtractor(), k_extract())(column.attr("to_frame")()),
            name);
    });
    const std::string as = " Without the override the column is described as " +
                           qn::type_name(natural);
    if (!qn::is_instance(natural, qn::get_item(meta_registry(), py::str("String")))) {
        return as + ".";
    }
    const long long labels = qn::getattr(present, k_nunique())().cast<long long>();
    return as + ": its " + std::to_string(labels) + (labels == 1 ? " label is" : " labels are") +
           " modelled as categories, in their shares, and come back as they are written.";
}

// An override describes its column by a value type that the column may not hold: `Bool` makes
// every text and every number but 0 True, `Integer` or `DateTime` reads no text of labels, and
// an integer or bool reading merges distinct numbers into one category, which fails when
// learning starts. Each override is tried on the table. One that reads fewer than one in ten
// of the column's values as what they are is refused, naming the column, the meta and a few of
// the other values; so is a `Bool` that would turn any value into a truth value it is not. A
// number or date meta takes the texts it cannot read as missing values, as the extractor
// does while they are fewer than a quarter of the values: then with a warning that counts
// them, and from a quarter on it is refused.
void require_meta_reads(py::handle meta, py::handle df, py::handle df_meta) {
    for (auto kv : py::reinterpret_borrow<py::dict>(meta)) {
        const std::string p = child("meta", kv.first);
        size_t i = 0;
        for (py::handle entry : kv.second) {
            const std::string e = index(p, i++);
            py::object name = qn::get_item(entry, py::str("name"));
            py::object column = qn::get_item(df, name);
            if (!qn::is_instance(column, qn::imports().pandas.Series()) ||
                !qn::contains(df_meta, name)) {
                continue; // a label the table holds more than once, or one an annotation joins
            }
            py::object described = qn::get_item(df_meta, name);
            py::object dtype = py::getattr(described, k_dtype(), py::none());
            const std::string type = is_text(dtype) ? qn::text(dtype) : "";
            py::object present_mask = qn::getattr(column, k_notna())();
            const long long present = count_true(present_mask);
            if (present == 0) {
                continue;
            }
            py::object read_mask;    // the values read as what the meta describes
            py::object missing_mask; // the texts the meta takes as missing values
            std::string as;
            const std::string kind =
                qn::text(qn::getattr(qn::getattr(column, k_dtype()), k_kind()));
            if (type == "bool") {
                py::list truths;
                truths.append(py::bool_(true));
                truths.append(py::bool_(false));
                read_mask = qn::getattr(column, k_isin())(truths);
                as = "truth values (True, False, 0 or 1)";
            } else if (type == "int64" || type == "float64") {
                py::object numeric = qn::to_numeric_coerce(column);
                py::array_t<double, py::array::c_style | py::array::forcecast> x =
                    qn::getattr(numeric, k_to_numpy())("dtype"_a = "float64");
                py::array_t<bool> read(x.size());
                {
                    const double *v = x.data();
                    bool *r = read.mutable_data();
                    const py::ssize_t n = x.size();
                    const bool whole = type == "int64";
                    py::gil_scoped_release nogil;
                    mark_numbers(v, n, whole, r);
                }
                read_mask = qn::imports().pandas.Series()(
                    read, "index"_a = qn::getattr(column, k_index()));
                missing_mask = qn::getattr(numeric, k_isna())();
                as = type == "int64" ? "whole numbers" : "numbers";
            } else if (type.rfind("datetime64", 0) == 0) {
                // numbers would be read as nanoseconds since 1970, which no date column holds
                if (kind == "b" || kind == "i" || kind == "u" || kind == "f") {
                    read_mask = qn::binary(PyNumber_And, present_mask, py::bool_(false));
                } else {
                    without_format_warnings([&] {
                        py::object parsed = qn::getattr(described, k_parse_date_values())(df);
                        read_mask = qn::getattr(qn::get_item(parsed, name), k_notna())();
                    });
                    missing_mask = qn::steal(PyNumber_Invert(read_mask.ptr()));
                }
                as = "dates";
            } else {
                continue;
            }
            missing_mask = missing_mask ? qn::binary(PyNumber_And, missing_mask, present_mask)
                                        : py::object();
            const long long read = count_true(qn::binary(PyNumber_And, read_mask, present_mask));
            const long long missing = missing_mask ? count_true(missing_mask) : 0;
            const std::string describes = "Configuration key '" + e + "' describes column " +
                                          shown(name) + " as " + qn::type_name(described);
            // a number or date meta reads its texts as missing, so only a bool changes values
            // it does not read
            if (read * 10 < present || (type == "bool" && read < present)) {
                py::object others = qn::binary(
                    PyNumber_And, present_mask, qn::steal(PyNumber_Invert(read_mask.ptr())));
                qn::raise(PyExc_ValueError,
                          describes + ", but only " + std::to_string(read) + " of its " +
                              std::to_string(present) + " values read as " + as +
                              "; the others hold " + some_values(column, others) + "." +
                              (type == "bool" ? modelled_without(column, name) : ""));
            }
            if (missing == 0) {
                continue;
            }
            const std::string counted = std::to_string(missing) + " of its " +
                                        std::to_string(present) + " values read as no " +
                                        as.substr(0, as.size() - 1) + " (" +
                                        some_values(column, missing_mask) + ")";
            if (missing * 4 >= present) {
                qn::raise(PyExc_ValueError, describes + ", but " + counted +
                                                "; expected fewer than a quarter, which are "
                                                "taken as missing values.");
            }
            qn::imports().std.warnings().attr("warn")(
                py::str(describes + ": " + counted + ", taken as missing values."),
                py::handle(PyExc_UserWarning));
        }
    }
}

py::list model_overrides(py::handle model, py::handle df_meta, py::handle columns) {
    py::dict classes = classes_by_name(qn::imports().kit.Model());
    py::list out;
    for (auto kv : py::reinterpret_borrow<py::dict>(model)) {
        const std::string p = child("model", kv.first);
        py::object cls = qn::get_item(classes, kv.first);
        size_t i = 0;
        for (py::handle entry : kv.second) {
            const std::string e = index(p, i++);
            py::object name = qn::get_item(entry, py::str("name"));
            require_column(columns, name, e + ".name");
            py::object meta = qn::get_item(df_meta, name);
            py::object model = built(e, "model", [&] {
                return cls("meta"_a = meta, **keywords_of(entry));
            });
            // A continuous model reads bounds and offsets that only number and date metas
            // have: on another meta it would fail at learning, after the checks.
            if (qn::is_instance(model, qn::imports().kit.ContinuousModel()) &&
                !qn::is_instance(meta, qn::imports().kit.Affine())) {
                qn::raise(PyExc_ValueError,
                          "Configuration key '" + e + "' is not a valid model: " +
                              qn::text(kv.first) + " models number and date columns, and " +
                              "column " + shown(name) + " is described as " +
                              qn::text(meta.get_type().attr("__name__")) + ".");
            }
            out.append(model);
        }
    }
    return out;
}

// Every column a rule tree names is a column of the table.
void require_rule_columns(py::handle o, const std::string &path, py::handle columns) {
    if (is_list(o)) {
        size_t i = 0;
        for (py::handle item : o) {
            require_rule_columns(item, index(path, i++), columns);
        }
        return;
    }
    if (!is_mapping(o)) {
        return;
    }
    auto kv = *py::reinterpret_borrow<py::dict>(o).begin();
    const std::string name = qn::text(kv.first);
    if (name == "column") {
        require_column(columns, kv.second, child(path, kv.first));
    } else if (name == "interval") {
        require_column(columns, qn::get_item(kv.second, py::int_(0)),
                       child(path, kv.first) + "[0]");
    } else if (name != "value") {
        require_rule_columns(kv.second, child(path, kv.first), columns);
    }
}

py::object build_rule(py::handle tree, py::handle rules, py::handle df_meta);

py::object build_operand(py::handle o, py::handle rules, py::handle df_meta) {
    if (is_mapping(o)) {
        return build_rule(o, rules, df_meta);
    }
    if (is_list(o)) {
        py::list out;
        for (py::handle item : o) {
            out.append(build_operand(item, rules, df_meta));
        }
        return out;
    }
    return py::reinterpret_borrow<py::object>(o);
}

py::object build_rule(py::handle tree, py::handle rules, py::handle df_meta) {
    auto &kit = qn::imports().kit;
    auto kv = *py::reinterpret_borrow<py::dict>(tree).begin();
    const std::string name = qn::text(kv.first);
    if (name == "column") {
        return kit.Column()(kv.second);
    }
    if (name == "value") {
        return kit.ValueNode()(kv.second);
    }
    if (name == "interval") {
        py::object column = qn::get_item(kv.second, py::int_(0));
        py::object text = qn::get_item(kv.second, py::int_(1));
        py::object meta = qn::get_item(df_meta, column);
        if (qn::is_instance(meta, kit.DateTime())) {
            return kit.parse_date_interval()(column, text, qn::getattr(meta, k_date_format()));
        }
        return kit.parse_float_interval()(column, text);
    }
    py::object cls = qn::get_item(rules, kv.first);
    py::list args = build_operand(kv.second, rules, df_meta);
    // A rule over a list of operands (And, Or, the functions) takes the list as one argument.
    py::object parameters = qn::getattr(qn::imports().std.signature()(cls), k_parameters());
    py::object first = py::none();
    for (py::handle p : parameters) { // the first parameter's name
        first = py::reinterpret_borrow<py::object>(p);
        break;
    }
    try {
        if (!first.is_none() && qn::text(first) == "arguments") {
            return cls(args);
        }
        return qn::steal(PyObject_CallObject(cls.ptr(), py::tuple(args).ptr()));
    } catch (py::error_already_set &err) {
        // A rule's check of its operands is an assertion without a message: its summary
        // says what it takes.
        if (!err.matches(PyExc_AssertionError) || !qn::text(err.value()).empty()) {
            throw;
        }
        py::object doc = py::getattr(cls, "__doc__", py::none());
        std::string takes =
            is_text(doc) ? qn::brief(qn::text(doc.attr("split")("\n\n")[py::int_(0)]), 200)
                         : "";
        if (!takes.empty()) {
            takes[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(takes[0])));
        }
        qn::raise(PyExc_ValueError,
                  name + " does not take these " + std::to_string(qn::length(args)) +
                      " operands" + (takes.empty() ? "." : "; expected " + takes));
    }
}

py::dict explicit_marginals(py::handle rebalance, py::handle df_meta, py::handle columns) {
    py::object float_meta = qn::get_item(meta_registry(), py::str("float"));
    py::dict out;
    size_t i = 0;
    for (py::handle entry : rebalance) {
        const std::string e = index("synthesize.rebalance", i++);
        const bool equal = is_text(entry); // equal shares of the column's categories
        py::object column = equal ? py::reinterpret_borrow<py::object>(entry)
                                  : qn::get_item(entry, py::str("column"));
        const std::string cp = equal ? e : e + ".column";
        require_column(columns, column, cp);
        py::object meta = qn::get_item(df_meta, column);
        py::object categories = py::getattr(meta, k_categories(), py::none());
        if (qn::is_instance(meta, float_meta) || categories.is_none()) {
            qn::raise(PyExc_ValueError, "Configuration key '" + cp + "' names column " +
                                            shown(column) +
                                            ", which holds no categories to rebalance; "
                                            "expected a categorical column.");
        }
        py::list known = qn::new_list(categories);
        py::list pairs;
        if (equal) {
            const py::ssize_t n = qn::length(known);
            if (n == 0) {
                qn::raise(PyExc_ValueError, "Column " + shown(column) +
                                                " has no categories to rebalance.");
            }
            for (py::handle c : known) {
                pairs.append(py::make_tuple(c, 1.0 / static_cast<double>(n)));
            }
        } else {
            size_t j = 0;
            py::set given; // known categories only, so hashable
            for (py::handle pair : qn::get_item(entry, py::str("marginals"))) {
                py::object category = qn::get_item(pair, py::int_(0));
                if (!qn::contains(known, category)) {
                    qn::raise(PyExc_ValueError,
                              "Configuration key '" + index(e + ".marginals", j) +
                                  "[0]' names no category of column " + shown(column) + ": " +
                                  shown(category) + ". Expected one of " + shown(known) + ".");
                }
                // A category given twice gets both shares, and the others none.
                if (given.contains(category)) {
                    qn::raise(PyExc_ValueError,
                              "Configuration key '" + index(e + ".marginals", j) +
                                  "[0]' names category " + shown(category) + " of column " +
                                  shown(column) + " a second time; each category is given once.");
                }
                given.add(category);
                ++j;
                pairs.append(py::make_tuple(category, qn::get_item(pair, py::int_(1))));
            }
        }
        out[column] = pairs;
    }
    return out;
}

// Column name -> the type name under which a `get_config` mapping lists it.
py::dict type_of_columns(py::handle config) {
    py::dict out;
    for (auto kv : py::reinterpret_borrow<py::dict>(config)) {
        for (py::handle entry : kv.second) {
            out[qn::get_item(entry, py::str("name"))] = kv.first;
        }
    }
    return out;
}

// A section of meta or model entries without those that describe a masked column otherwise
// than the mask's output is described; each one left out adds a note. `same` tells whether a
// type name of the section means the masked column's own.
template <class Same>
py::dict follow_mask(py::handle entries, const char *path, const char *verb,
                     py::handle masked_types, Same same, std::vector<std::string> &notes) {
    py::dict out;
    for (auto kv : py::reinterpret_borrow<py::dict>(entries)) {
        const std::string p = child(path, kv.first);
        py::list kept;
        size_t i = 0;
        for (py::handle entry : kv.second) {
            const std::string e = index(p, i++);
            py::object name = qn::get_item(entry, py::str("name"));
            if (qn::contains(masked_types, name)) {
                py::object own = qn::get_item(masked_types, name);
                if (!same(kv.first, own)) {
                    notes.push_back(e + " " + verb + " column " + shown(name) + " as " +
                                    qn::text(kv.first) + ", but its mask makes it " +
                                    qn::text(own) + "; the column's " + path +
                                    " follows the mask.");
                    continue;
                }
            }
            kept.append(entry);
        }
        out[kv.first] = kept;
    }
    return out;
}

// The masked columns' meta and model entries follow the masks' output: an entry written for
// the column before it was masked (as `-g` writes them) would describe numbers where the mask
// leaves labels, digests or nothing, and the run would fail in training or after it.
std::pair<py::object, py::object> follow_masks(py::handle masking, py::handle df_masked,
                                               py::object meta, py::object model,
                                               std::vector<std::string> &notes) {
    auto &kit = qn::imports().kit;
    py::list masked;
    for (auto kv : py::reinterpret_borrow<py::dict>(masking)) {
        for (py::handle entry : kv.second) {
            py::object name = qn::get_item(entry, py::str("name"));
            if (!qn::contains(masked, name)) {
                masked.append(name);
            }
        }
    }
    if (masked.empty()) {
        return {meta, model};
    }
    py::object masked_meta =
        qn::getattr(kit.MetaExtractor(), k_extract())(qn::get_item(df_masked, masked));
    py::dict meta_types = type_of_columns(qn::getattr(masked_meta, k_get_config())());
    py::dict model_types =
        type_of_columns(qn::getattr(kit.ModelFactory()()(masked_meta), k_get_config())());
    py::dict registry = meta_registry();
    meta = follow_mask(meta, "meta", "describes", meta_types,
                       [&](py::handle given, py::handle own) {
                           return qn::get_item(registry, given).is(qn::get_item(registry, own));
                       },
                       notes);
    model = follow_mask(model, "model", "models", model_types,
                        [](py::handle given, py::handle own) {
                            return qn::compare(given, own, Py_EQ);
                        },
                        notes);
    return {meta, model};
}

// The columns of `df` that a formula of `formulas` may read: those whose name it holds, as
// written or as the parser reads names (NFKC). The probe of the expressions then takes a
// trial's rows of these columns only, not of the whole table.
py::list read_columns(py::handle df, py::handle formulas) {
    py::list texts;
    for (auto kv : py::reinterpret_borrow<py::dict>(formulas)) {
        texts.append(kv.second);
        texts.append(qn::imports().std.normalize()("NFKC", kv.second));
    }
    py::list out;
    for (py::handle column : qn::getattr(df, k_columns())) {
        py::str name(column);
        for (py::handle t : texts) {
            if (PySequence_Contains(t.ptr(), name.ptr()) == 1) {
                out.append(column);
                break;
            }
        }
    }
    return out;
}

// Everything a run needs before learning: the whole document checked against the table.
struct Plan {
    py::object df;      // the masked copy of the input
    py::object df_meta; // its meta, with the annotations and overrides
    py::list models;
    py::dict record; // keywords of the configuration record
    py::list generic_rules;
    py::list expressions;
    py::dict marginals;
    std::vector<std::string> notes; // sizes that were capped to fit the table
};

Plan prepare(py::handle df_in, py::handle params) {
    validate_config(params);
    auto &kit = qn::imports().kit;
    Plan plan;
    const py::ssize_t rows = qn::length(df_in);
    if (rows == 0) {
        qn::raise(PyExc_ValueError, "The table has no rows; there is nothing to learn from.");
    }
    py::object columns = qn::getattr(df_in, k_columns());
    plan.df = qn::getattr(df_in, k_copy())();
    py::object masking = section(params, "masking");
    // A mask of a column the table lacks would be dropped without a word, leaving the data it
    // was meant to hide in the clear.
    require_entry_columns(masking, "masking", columns);
    if (qn::truthy(masking)) {
        py::object masks = built("masking", "set of masks for this table", [&] {
            py::object t = qn::getattr(kit.MaskingFactory()(), k_create_masks())(plan.df, masking);
            qn::getattr(t, k_fit())(plan.df);
            return qn::getattr(t, k_transform())(plan.df);
        });
        plan.df = masks;
    }
    py::object meta = section(params, "meta");
    py::object model = section(params, "model");
    // Checked first, so that an entry left out for its mask still names a column of the table.
    require_entry_columns(meta, "meta", columns);
    require_entry_columns(model, "model", columns);
    std::tie(meta, model) = follow_masks(masking, plan.df, meta, model, plan.notes);
    py::list annotations = annotation_metas(section(params, "annotations"), columns);
    py::list overrides = meta_overrides(meta, columns, plan.df);
    without_format_warnings([&] {
        plan.df_meta = qn::getattr(kit.MetaExtractor(), k_extract())(
            plan.df, "annotations"_a = annotations, "type_overrides"_a = overrides);
    });
    require_meta_reads(meta, plan.df, plan.df_meta);
    qn::require_finite_numbers(plan.df, plan.df_meta); // learn refuses them, after the checks
    plan.models = model_overrides(model, plan.df_meta, columns);

    py::object learn = section(params, "learn");
    const long long cells = static_cast<long long>(rows) * qn::length(columns);
    const struct {
        const char *key;
        long long limit;
        const char *why;
    } sizes[] = {{"batch_size", rows, " rows"}, {"latent_size", cells, " cells"}};
    for (const auto &size : sizes) {
        py::str k(size.key);
        if (!qn::contains(learn, k)) {
            continue;
        }
        py::object v = qn::get_item(learn, k);
        if (!v.is_none() && v.cast<long long>() > size.limit) {
            plan.notes.push_back("learn." + std::string(size.key) + " " + qn::text(v) +
                                 " is larger than the table's " + std::to_string(size.limit) +
                                 size.why + "; " + std::to_string(size.limit) + " is used.");
            v = py::int_(size.limit);
        }
        plan.record[k] = v;
    }

    py::object rules = section(params, "rules");
    if (qn::contains(rules, py::str("filter"))) {
        py::dict classes = rule_classes();
        size_t i = 0;
        for (py::handle tree : qn::get_item(rules, py::str("filter"))) {
            const std::string p = index("rules.filter", i++);
            require_rule_columns(tree, p, columns);
            plan.generic_rules.append(built(p, "rule", [&] {
                py::object rule = build_rule(tree, classes, plan.df_meta);
                qn::getattr(rule, k_set_meta())(plan.df_meta);
                // on the table's first row: a rule that gives no truth value per row fails
                // here, not after training
                qn::getattr(rule, k_filter())(qn::getattr(plan.df, k_head())(1));
                return rule;
            }));
        }
    }
    if (qn::contains(rules, py::str("expressions"))) {
        // Tried in order, as generation applies them, on as many rows as a generation trial
        // derives them for, cycled from the table's: a name the table lacks, a refused form or
        // a result past the size bounds (a column's texts together) for values like the
        // table's fails here, not after training. A filter or a rebalancing keeps only some
        // of a trial's rows, and the trials grow until they find enough, up to the most one
        // trial draws.
        py::object asked = get_or_none(section(params, "synthesize"), "num_rows");
        const long long wanted = asked.is_none() ? static_cast<long long>(rows)
                                                 : asked.cast<long long>();
        const bool filtered =
            qn::truthy(get_or_none(rules, "filter")) ||
            qn::truthy(get_or_none(section(params, "synthesize"), "rebalance"));
        const long long probe_rows =
            filtered ? qn::k_rows_per_trial : std::min(wanted, qn::k_rows_per_trial);
        py::dict formulas =
            py::reinterpret_borrow<py::dict>(qn::get_item(rules, py::str("expressions")));
        py::object positions = qn::binary(
            PyNumber_Remainder,
            qn::imports().numpy.module().attr("arange")(py::int_(probe_rows)), py::int_(rows));
        py::object probe =
            qn::getattr(qn::getattr(qn::get_item(plan.df, read_columns(plan.df, formulas)),
                                    k_take())(positions),
                        k_reset_index())("drop"_a = true);
        for (auto kv : formulas) {
            const std::string p = child("rules.expressions", kv.first);
            py::object expression = built(p, "expression", [&] {
                py::object made = kit.Expression()(kit.Column()(kv.first), kv.second);
                probe = qn::getattr(made, k_apply())(probe);
                return made;
            });
            plan.expressions.append(expression);
        }
    }
    py::object rebalance = get_or_none(section(params, "synthesize"), "rebalance");
    plan.marginals =
        explicit_marginals(rebalance.is_none() ? py::list() : rebalance, plan.df_meta, columns);
    return plan;
}

void validate(py::handle config, py::handle df) {
    validate_config(config);
    if (!df.is_none()) {
        // on a copy: masks adopt values of their dictionaries and fill them when fitted
        prepare(df, qn::imports().std.deepcopy()(config));
    }
}

// Prints each new generation percentage on sys.stdout as it is at that call.
py::object progress_printer() {
    auto last = std::make_shared<long>(-1);
    return py::cpp_function([last](py::handle percent) {
        const long p = py::reinterpret_borrow<py::object>(percent).cast<long>();
        if (p != *last) {
            *last = p;
            qn::imports().std.print()(py::str("Generating rows: " + std::to_string(p) + "%"),
                                      "file"_a = qn::imports().std.sys().attr("stdout"));
        }
    });
}

py::object synthesize(py::handle df_in, py::handle params, long verbosity) {
    Plan plan = prepare(df_in, params);
    auto &kit = qn::imports().kit;
    if (verbosity >= 1) {
        for (const std::string &note : plan.notes) {
            qn::imports().std.print()(py::str(note),
                                      "file"_a = qn::imports().std.sys().attr("stdout"));
        }
    }
    py::object config = kit.PlexarConfig()(**plan.record);
    py::object synth = kit.PlexarSynthesizer()(
        plan.df_meta, "config"_a = config,
        "type_overrides"_a =
            qn::length(plan.models) ? py::object(plan.models) : py::object(py::none()));
    py::object learn = section(params, "learn");
    // A masked column's values are the mask's: the advice to mask a column of distinct texts
    // is not given for a column the parameters already mask.
    py::handle warnings = qn::imports().std.warnings();
    qn::with_context(warnings.attr("catch_warnings")(), [&](py::handle) {
        for (auto kv : py::reinterpret_borrow<py::dict>(section(params, "masking"))) {
            for (py::handle entry : kv.second) {
                py::object name = qn::get_item(entry, py::str("name"));
                warnings.attr("filterwarnings")(
                    "ignore", "message"_a = py::module_::import("re").attr("escape")(
                                  py::str("Column {!r} holds ").format(name)) +
                                              py::str("[0-9]+ distinct texts"),
                    "category"_a = py::handle(PyExc_UserWarning));
            }
        }
        qn::getattr(synth, k_learn_attr())(plan.df,
                                           "num_iterations"_a = get_or_none(learn, "num_steps"),
                                           "verbose"_a = verbosity);
    });

    py::object gen = section(params, "synthesize");
    py::object num_rows = get_or_none(gen, "num_rows");
    if (num_rows.is_none()) {
        num_rows = py::int_(qn::length(plan.df));
    }
    py::object produce_nans = get_or_none(gen, "produce_nans");
    if (produce_nans.is_none()) {
        produce_nans = py::bool_(true);
    }
    py::object callback = verbosity >= 1 ? progress_printer() : py::object(py::none());
    if (!qn::length(plan.generic_rules) && !qn::length(plan.expressions) &&
        !qn::length(plan.marginals)) {
        return qn::getattr(synth, k_synthesize_attr())(num_rows, "produce_nans"_a = produce_nans,
                                                       "progress_callback"_a = callback);
    }
    py::object sampler = kit.ConditionalSampler()(synth);
    return qn::getattr(sampler, k_synthesize_attr())(
        num_rows, "produce_nans"_a = produce_nans, "progress_callback"_a = callback,
        "explicit_marginals"_a = plan.marginals, "expression_rules"_a = plan.expressions,
        "generic_rules"_a = plan.generic_rules);
}
} // namespace

PYBIND11_MODULE(api, m) {
    qn::def_function(
        m, "validate_config", {"config", "df"_p = py::none()},
        [](py::handle config, py::handle df) { validate(config, df); },
        qn::doc("Check a configuration document of the command line.\n\n"
                "Raises ValueError naming the key path and what it expected: a top level that "
                "is no mapping, an unknown key, a value of the wrong type, or a type, "
                "technique or rule name that the kit does not know. With the table `df`, "
                "everything `synthesize` checks before it learns is checked too: the columns "
                "and categories the document names, overrides, rules and expressions."));
    qn::def_function(
        m, "synthesize", {"df", "params", "verbosity: int"_p = 1, "-> pd.DataFrame"},
        [](py::handle df, py::handle params, qn::Exact<py::int_> verbosity) {
            return synthesize(df, params, verbosity.cast<long>());
        },
        qn::doc("Learn `df` as `params` say and return the generated frame.\n\n"
                "Masks are fitted on and applied to a copy of `df` before anything learns from "
                "it; annotations and meta overrides shape the extracted meta, model overrides "
                "the synthesizer; with filter rules, expressions or rebalancing a "
                "ConditionalSampler generates over the synthesizer. At verbosity 1 the "
                "training progress and the generation percentage are printed."));
}
