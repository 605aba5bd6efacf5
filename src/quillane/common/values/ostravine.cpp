// quillane.common.values.ostravine: DataFrameValue, the value of a whole frame: a read-only
// mapping from column name to column value that joins the columns' inputs into one engine input
// and splits the engine output back into column outputs and losses.
#include <quillane/quillane.hpp>

#include <quillane/layers.hpp>
#include <quillane/values.hpp>

namespace {
// Combines the values of all columns into one that the engine can use as a unit. The ordered
// dictionary held in _values is the shared state: nearly every method walks it, so its order fixes
// where each column sits in the joined input and in the engine output. On the way in, column
// inputs are looked up by name, unified and concatenated; on the way out, the engine output is
// split by the columns' output widths and each slice goes to its own value. Sums and rebuilds go
// through a class pointer that is filled at the end of module setup.
QN_NAME(k_values_attr, "_values")
QN_NAME(k_identifier_value, "identifier_value")
QN_NAME(k_identifier_label, "identifier_label")
QN_NAME(k_learned_input_size, "learned_input_size")
QN_NAME(k_learned_output_size, "learned_output_size")
QN_NAME(k_unify_inputs, "unify_inputs")
QN_NAME(k_output_tensors, "output_tensors")
QN_NAME(k_input_tensors, "input_tensors")
QN_NAME(k_loss, "loss")
QN_NAME(k_pass_x_to_y, "pass_x_to_y")
QN_NAME(k_loss_metric, "loss_metric")
QN_NAME(k_from_config_and_class, "from_config_and_class")
QN_NAME(k_update, "update")
QN_NAME(k_shape, "shape")
QN_NAME(k_dow, "dow")

PyObject *g_frame_value = nullptr; // DataFrameValue: sums and rebuilds are always of this class

// As the ** expansion of a Python call reports a non-mapping operand.
void require_mapping(py::handle o) {
    // Checked by hand because the operand is read from C++ and not expanded by a real Python call.
    // Without the check, a non-mapping would fail later with a less clear error.
    if (!PyMapping_Check(o.ptr())) {
        PyErr_Format(PyExc_TypeError, "argument after ** must be a mapping, not %.200s",
                     Py_TYPE(o.ptr())->tp_name);
        // PyErr_Format has already set the Python error, and this exception carries it out through
        // the C++ frames.
        throw py::error_already_set();
    }
}

py::object column_values(py::handle self) { return qn::getattr(self, k_values_attr()); }

// (name, value) pairs in column order.
py::list column_items(py::handle self) {
    // The pairs are copied into a list, so callers can index and count them and loop without
    // holding a live view of the dictionary.
    return qn::new_list(qn::getattr(column_values(self), k_items())());
}

long sum_sizes(py::handle self, const qn::Name &method) {
    long n = 0;
    // An empty frame gives 0, which unify_inputs treats as the case with nothing to join.
    for (py::handle item : column_items(self)) {
        n += qn::getattr(item[py::int_(1)], method)().cast<long>();
    }
    return n;
}

py::list output_widths(py::handle self) {
    py::list widths;
    // One width per column, including zeros, so that index i in the split result still belongs to
    // column i.
    for (py::handle item : column_items(self)) {
        widths.append(qn::getattr(item[py::int_(1)], k_learned_output_size())());
    }
    return widths;
}

py::dict split_output(py::handle self, py::handle y) {
    // The widths must add up to the last axis of y. For widths 1 and 4 and a last axis of 5, the
    // first column gets position 0 and the second positions 1 to 4.
    py::object ys = qn::tf_attr("split")("value"_a = y, "num_or_size_splits"_a = output_widths(self),
                                         "axis"_a = -1);
    py::dict y_dict;
    py::list items = column_items(self);
    for (size_t i = 0; i < items.size(); ++i) {
        // Pairing by index is correct because the widths and the items come from the same
        // dictionary in the same order. Insertion order then carries the column order into the
        // result.
        y_dict[items[i][py::int_(0)]] = qn::get_item(ys, py::int_(i));
    }
    return y_dict;
}

// Finds a part's tensor under the part's own name, so the hour of the column "born" is read from
// inputs["born_hour"], the name that DateValue gave its child.
py::object date_input(py::handle inputs, py::handle value, const qn::Name &part) {
    return qn::get_item(inputs, qn::getattr(qn::getattr(value, part), k_name()));
}

py::object unify_inputs(py::handle self, py::handle inputs) {
    py::handle tf = qn::tf();
    // With no columns, or only columns of width zero, there would be nothing to concatenate, and
    // tf.concat does not accept an empty list. The placeholder has a fixed batch of 1 and no
    // features.
    if (sum_sizes(self, k_learned_input_size()) == 0) {
        return tf.attr("zeros")(py::make_tuple(1, 0));
    }
    py::handle date_value = qn::imports().kit.DateValue();
    py::list parts;
    for (py::handle item : column_items(self)) {
        py::object name = item[py::int_(0)];
        py::object value = item[py::int_(1)];
        py::object unify = qn::getattr(value, k_unify_inputs());
        // A date is the one value here whose unify_inputs takes five tensors instead of a single
        // xs, hence the separate call. All five keys must be present in inputs.
        if (qn::is_instance(value, date_value)) {
            py::object x = qn::get_item(inputs, name);
            py::object x_hour = date_input(inputs, value, k_hour());
            py::object x_dow = date_input(inputs, value, k_dow());
            py::object x_day = date_input(inputs, value, k_day());
            py::object x_month = date_input(inputs, value, k_month());
            parts.append(unify("x"_a = x, "x_hour"_a = x_hour, "x_dow"_a = x_dow,
                               "x_day"_a = x_day, "x_month"_a = x_month));
        } else if (qn::getattr(value, k_learned_input_size())().cast<long>() > 0) {
            // Columns of width zero are skipped before their input is looked up, so they need no
            // entry in inputs and add no empty tensor to the join.
            parts.append(unify("xs"_a = qn::get_item(inputs, name)));
        }
    }
    // The joined width equals the sum of the learned input sizes only while each value returns
    // exactly the width it reports. compute_output_signature relies on the same sum.
    return tf.attr("concat")("values"_a = parts, "axis"_a = -1);
}

py::dict output_tensors(py::handle self, py::handle y, py::handle identifier, py::handle sample,
                        py::handle rules, bool produce_nans) {
    py::dict result;
    // Returns before the identifier is considered, so a frame without columns gives an empty
    // dictionary even when an identifier was passed.
    if (qn::length(column_values(self)) == 0) {
        return result;
    }
    py::dict y_dict = split_output(self, y);
    if (!rules.is_none()) {
        for (py::handle rule : py::iter(rules)) {
            // Each rule sees the slices of all columns and returns entries for those it covers. As
            // update overwrites, a column covered by two rules keeps the later rule's entry.
            result.attr("update")(qn::imports().kit.output_association_tensors()(rule, y_dict));
        }
    }
    if (!identifier.is_none()) {
        // The label is written after the rules, so it replaces a rule's entry of the same name. If
        // the label is also a column name, that column is not drawn from its slice below.
        py::object label = qn::getattr(self, k_identifier_label());
        if (!label.is_none()) {
            result[label] = py::make_tuple(identifier);
        }
    }
    py::object values = column_values(self);
    for (auto kv : y_dict) {
        // Skipping filled columns keeps the joint draws intact; drawing again would break the
        // association between them. The result therefore lists rule columns first, then the label,
        // then the remaining columns in column order.
        if (result.contains(kv.first)) {
            continue;
        }
        py::object value = qn::get_item(values, kv.first);
        // The rules' joint draws never give the missing slot; the other columns are told.
        result[kv.first] =
            produce_nans
                ? qn::getattr(value, k_output_tensors())(kv.second, "sample"_a = sample)
                : qn::getattr(value, k_output_tensors())(kv.second, "sample"_a = sample,
                                                         "produce_nans"_a = false);
    }
    return result;
}

py::dict losses(py::handle self, py::handle y, py::handle inputs, py::handle per_entry) {
    py::dict out;
    py::list items = column_items(self);
    // Without columns there are no widths to split by, so the result is an empty dictionary.
    if (items.empty()) {
        return out;
    }
    py::object ys = qn::tf_attr("split")("value"_a = y, "num_or_size_splits"_a = output_widths(self),
                                         "axis"_a = -1);
    for (size_t i = 0; i < items.size(); ++i) {
        py::object name = items[i][py::int_(0)];
        py::object value = items[i][py::int_(1)];
        // inputs must hold an entry for every column name, including columns that unify_inputs
        // skipped. A column "age" reports under "age-loss". The losses stay separate here, so
        // adding them up is left to the caller.
        out[py::str(name) + py::str("-loss")] = qn::getattr(value, k_loss())(
            "y"_a = qn::get_item(ys, py::int_(i)), "xs"_a = qn::get_item(inputs, name),
            "per_entry"_a = per_entry);
    }
    return out;
}
} // namespace

PYBIND11_MODULE(ostravine, m) {
    py::handle tf = qn::tf();
    py::handle scoped = qn::imports().kit.tensorflow_name_scoped();
    py::object Value = py::reinterpret_borrow<py::object>(qn::imports().kit.Value());
    m.attr("tf") = tf;
    m.attr("Value") = Value;
    m.attr("Association") = qn::imports().kit.Association();
    m.attr("output_association_tensors") = qn::imports().kit.output_association_tensors();
    py::object typing = py::module_::import("typing");
    // Builds typing.Mapping[str, Value] as the second base. Mapping derives helpers such as get
    // and the in operator from __getitem__, __iter__ and __len__, which are defined below.
    py::object mapping = typing.attr("Mapping")[py::make_tuple(py::type::of(py::str()), Value)];

    py::object DataFrameValue =
        qn::ClassBuilder(m, "DataFrameValue", py::make_tuple(Value, mapping))
            .doc("The value of a whole frame: an ordered, read-only mapping from column name to "
                 "the column's\nValue.\n\n"
                 "The column order fixes the layout of the engine input, the order of the output "
                 "slices, of\nthe losses (\"<column>-loss\") and of the stored configuration. "
                 "Association rules given to\noutput_tensors draw their columns jointly.\n\n"
                 "Parameters\n----------\n"
                 "name : str\n    The frame value's name.\n"
                 "values : dict\n    Column name to Value, in column order.\n")
            .def("__init__", {"self", "name: str", "values: Dict[str, Value]"},
                 [](qn::Defining cls, py::handle self, qn::Exact<py::str> name,
                    qn::Exact<py::dict> values) {
                     // Keyword expansion, as dict(**values): a key that is not a string fails.
                     py::object copy = qn::steal(PyObject_Call(
                         reinterpret_cast<PyObject *>(&PyDict_Type), py::tuple().ptr(),
                         values.ptr()));
                     qn::setattr(self, k_values_attr(), copy);
                     qn::getattr(qn::super(cls, self), k_dunder_init())(name);
                     qn::setattr(self, k_identifier_value(), py::none());
                 })
            .def("__hash__", {"self", "-> int"},
                 [](py::handle self) {
                     // The hash is taken over the column values in order, so every one of them
                     // must be hashable; otherwise the call raises.
                     py::tuple t(qn::new_list(qn::getattr(column_values(self), k_values())()));
                     return py::int_(py::hash(t));
                 })
            .def("__eq__", {"self", "other", "-> bool"},
                 [](py::handle self, py::handle other) {
                     // Compares the full instance dictionaries, so every attribute set on the two
                     // objects counts, not just the columns.
                     return py::bool_(qn::compare(qn::getattr(self, k_dunder_dict()),
                                                  qn::getattr(other, k_dunder_dict()), Py_EQ));
                 })
            .def("__add__", {"self", "other", "-> DataFrameValue"},
                 [](py::handle self, py::handle other) {
                     py::dict merged = qn::plain_dict(column_values(self));
                     py::object theirs = qn::getattr(other, k_values_attr());
                     require_mapping(theirs);
                     // On a shared name the right operand's value wins but the left one's position
                     // stays. Columns a, b plus columns b, c give a, b, c, with b taken from the
                     // right.
                     merged.attr("update")(theirs);
                     // The sum takes its name from the left operand, and its class is
                     // DataFrameValue even when self belongs to a subclass.
                     return py::handle(g_frame_value)("name"_a = qn::getattr(self, k_name()),
                                                      "values"_a = merged);
                 })
            .def("__radd__", {"self", "other", "-> DataFrameValue"},
                 [](py::handle self, py::handle other) {
                     // Python calls this for other + self, yet the addition runs as self + other.
                     // The frame value's own columns and name therefore come first, although it
                     // stood on the right.
                     return qn::binary(PyNumber_Add, self, other);
                 })
            .def("__repr__", {"self", "-> str"},
                 [](py::handle self) {
                     py::handle tp(reinterpret_cast<PyObject *>(Py_TYPE(self.ptr())));
                     return py::str(qn::getattr(tp, k_dunder_name())) + py::str("(name=") +
                            py::str(qn::getattr(self, k_name())) + py::str(")");
                 })
            .def("__getitem__", {"self", "k: str", "-> Value"},
                 [](py::handle self, qn::Exact<py::str> k) {
                     return qn::get_item(column_values(self), k);
                 })
            .def("__iter__", {"self"},
                 [](py::handle self) { return py::iter(column_values(self)); })
            .def("__len__", {"self", "-> int"},
                 [](py::handle self) { return py::int_(qn::length(column_values(self))); })
            .def(
                "columns", {"self", "-> List[str]"},
                [](py::handle self) {
                    py::list out;
                    for (py::handle item : column_items(self)) {
                        // A value may report several column names, so the list can be longer than
                        // the frame's number of entries.
                        qn::extend(out, qn::getattr(item[py::int_(1)], k_columns())());
                    }
                    return out;
                },
                qn::doc("Every column value's columns, in column order."))
            .def("learned_input_size", {"self", "-> int"},
                 [](py::handle self) { return py::int_(sum_sizes(self, k_learned_input_size())); })
            .def("learned_output_size", {"self", "-> int"},
                 [](py::handle self) {
                     return py::int_(sum_sizes(self, k_learned_output_size()));
                 })
            .def(
                "input_tensors", {"self", "-> Dict[str, tf.Tensor]"},
                [](py::handle self) {
                    py::dict out;
                    for (py::handle item : column_items(self)) {
                        // The entries are merged into one flat dictionary, where an equal key from
                        // a later column replaces the earlier one. Placeholder names must be
                        // unique across columns.
                        out.attr("update")(qn::getattr(item[py::int_(1)], k_input_tensors())());
                    }
                    return out;
                },
                qn::doc("The input placeholders of every column, in column order."))
            .def(
                "pass_inputs_to_y", {"self", "inputs: Dict[str, tf.Tensor]", "-> tf.Tensor"},
                [](py::handle self, qn::Exact<py::dict> inputs) {
                    py::list parts;
                    for (py::handle item : column_items(self)) {
                        // Uses only the tensor under the column's own name, so a date contributes
                        // its number and not its calendar parts. The parts are joined in the order
                        // that split_output and loss expect.
                        parts.append(qn::getattr(item[py::int_(1)], k_pass_x_to_y())(
                            qn::get_item(inputs, item[py::int_(0)])));
                    }
                    return qn::tf_attr("concat")("values"_a = parts, "axis"_a = -1);
                },
                qn::doc("Every column's inputs in the layout of the engine output, joined on the "
                        "last axis."))
            .def_property(
                "metrics",
                [](py::handle self) {
                    // A new list is built on each access, so changing it does not alter the frame
                    // value; the metric objects in it are the columns' own.
                    py::list out;
                    for (py::handle item : column_items(self)) {
                        out.append(qn::getattr(item[py::int_(1)], k_loss_metric()));
                    }
                    return out;
                },
                nullptr, "Every column value's loss metric, in column order.")
            .def(
                "unify_inputs", {"self", "inputs: Dict[str, tf.Tensor]", "-> tf.Tensor"},
                [](py::handle self, qn::Exact<py::dict> inputs) {
                    return unify_inputs(self, inputs);
                },
                qn::decorate(scoped),
                qn::doc("The engine input: the columns' input slices joined on the last axis; "
                        "a (1, 0) tensor of\nzeros when no column adds any width."))
            .def(
                "output_tensors",
                {"self", "y", "identifier"_p = py::none(), "sample"_p = true,
                 "association_rules"_p = py::none(), "produce_nans"_p = true},
                [](py::handle self, py::handle y, py::handle identifier, py::handle sample,
                   py::handle rules, py::handle produce_nans) {
                    return output_tensors(self, y, identifier, sample, rules,
                                          qn::truthy(produce_nans));
                },
                qn::decorate(scoped),
                qn::doc("The column outputs of the engine output y.\n\n"
                        "The columns of every association rule are drawn jointly (a later "
                        "rule's entry wins); with\nan identifier and `identifier_label` set, "
                        "the label maps to (identifier,); every other\ncolumn gives its own "
                        "value's output_tensors(slice, sample=sample), with\nproduce_nans=False "
                        "passed on when missing values are refused.\n"))
            .def(
                "loss", {"self", "y: tf.Tensor", "inputs: Dict[str, tf.Tensor]", qn::kw_only(),
                         "per_entry"_p = false, "-> Dict[str, tf.Tensor]"},
                [](py::handle self, py::handle y, qn::Exact<py::dict> inputs,
                   py::handle per_entry) { return losses(self, y, inputs, per_entry); },
                qn::decorate(scoped),
                qn::doc("One loss per column, keyed \"<column>-loss\", in column order: a "
                        "scalar each, or with\nper_entry one value per input entry (per entity "
                        "and step of a sequence)."))
            .def("compute_output_signature", {"self", "input_signature", "-> tf.TensorSpec"},
                 [](py::handle self, py::handle signature) {
                     py::handle tf = qn::tf();
                     // The signature may be nested, for example a dictionary of specs. Flattening
                     // it and taking the first leaf is enough, because only the batch size on axis
                     // 0 is read.
                     py::object first =
                         qn::get_item(tf.attr("nest").attr("flatten")(signature), py::int_(0));
                     py::object batch = qn::get_item(qn::getattr(first, k_shape()), py::int_(0));
                     // Describes a two-dimensional result of batch by total input width: columns
                     // of widths 1, 4 and 3 give (batch, 8).
                     return tf.attr("TensorSpec")(
                         "shape"_a = py::make_tuple(batch, sum_sizes(self, k_learned_input_size())),
                         "dtype"_a = tf.attr("float32"));
                 })
            .def("get_config", {"self", "-> dict"},
                 [](qn::Defining cls, py::handle self) {
                     py::object config = qn::getattr(qn::super(cls, self), k_get_config())();
                     py::dict values;
                     for (py::handle item : column_items(self)) {
                         py::handle value = item[py::int_(1)];
                         py::dict entry;
                         // The class name is stored beside each column's configuration because
                         // columns have different classes and from_config needs it to choose the
                         // right one.
                         entry["class_name"] = qn::class_name_of(value);
                         entry["config"] = qn::getattr(value, k_get_config())();
                         values[item[py::int_(0)]] = entry;
                     }
                     config[py::str("values")] = values;
                     return config;
                 })
            .def_classmethod(
                "from_config", {"cls", "d", "-> DataFrameValue"},
                [](py::handle cls, py::handle d) {
                    // The check comes first, so a bad argument is reported as a mapping error
                    // before any column is rebuilt.
                    require_mapping(d);
                    py::dict config = qn::plain_dict(d);
                    py::object stored = qn::get_item(d, py::str("values"));
                    py::dict values;
                    for (py::handle name : py::iter(stored)) {
                        // Iterating over the stored mapping keeps its order, so the rebuilt frame
                        // has the same input and output layout as the one that was saved.
                        values[name] = qn::getattr(cls, k_from_config_and_class())(
                            qn::get_item(stored, name));
                    }
                    // Replaces the stored descriptions with the rebuilt values, since the
                    // constructor expects Value objects. Every other key is passed on as a keyword
                    // and so must be a constructor parameter.
                    config["values"] = values;
                    return py::handle(g_frame_value)(**config);
                },
                qn::doc("A frame value from its configuration, each column rebuilt by class "
                        "name without weights."))
            .finish();
    // The extra reference keeps the class alive for as long as the raw pointer is in use. The
    // methods read the pointer when they are called, so setting it after finish is early enough.
    g_frame_value = DataFrameValue.inc_ref().ptr();
}
