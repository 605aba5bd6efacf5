// quillane.common.values.date: DateValue, the value of a date column: its day number beside the
// embedded hour, weekday, day and month in, the day number alone out.
#include <quillane/quillane.hpp>

#include <quillane/values.hpp>

namespace {
// Models a date column as one learned number plus four calendar parts that serve only as extra
// input. The constructor builds a ContinuousValue for the number and a CategoricalValue for each
// row of the parts table, then keeps them as attributes that the other methods look up again.
// Input methods visit the number first and the parts in table order, so sizes, placeholders and
// joined tensors line up. Output, loss and target layout are handed to the number's value alone.
// The configuration methods store the two settings records, from which the constructor can build
// the children again.
QN_NAME(k_continuous, "continuous")
QN_NAME(k_child_values, "child_values")
QN_NAME(k_categorical_config, "categorical_config")
QN_NAME(k_continuous_config, "continuous_config")
QN_NAME(k_learned_input_size, "learned_input_size")
QN_NAME(k_learned_output_size, "learned_output_size")
QN_NAME(k_unify_inputs, "unify_inputs")
QN_NAME(k_output_tensors, "output_tensors")
QN_NAME(k_input_tensors, "input_tensors")
QN_NAME(k_loss, "loss")
QN_NAME(k_pass_x_to_y, "pass_x_to_y")

// The calendar parts: attribute, column suffix, number of categories.
struct Part {
    const char *attr;
    const char *suffix;
    int categories;
};
// Row order is a contract: the constructor, the size sum and unify_inputs all walk this table by
// index, and the latter pairs row i with its i-th part argument. Reordering rows changes the
// layout of the engine input. The loops and the name array below are written for exactly four
// rows.
constexpr Part k_parts[] = {
    {"hour", "_hour", 24}, {"dow", "_dow", 7}, {"day", "_day", 31}, {"month", "_month", 12}};

// The parts' attribute names, interned once.
const qn::Name &part_attr(size_t i) {
    // The function-local static is filled on the first call and reused afterwards, so repeated
    // attribute lookups build no new names. The index is not checked, so i must stay below 4.
    static const qn::Name names[] = {qn::Name(k_parts[0].attr), qn::Name(k_parts[1].attr),
                                     qn::Name(k_parts[2].attr), qn::Name(k_parts[3].attr)};
    return names[i];
}

// Calls the named method without arguments and converts its result to a C++ long; a result that
// does not convert raises instead of counting as zero.
long size_of(py::handle value, const qn::Name &method) {
    return qn::getattr(value, method)().cast<long>();
}
} // namespace

PYBIND11_MODULE(date, m) {
    py::handle scoped = qn::imports().kit.tensorflow_name_scoped();
    py::object Value = py::reinterpret_borrow<py::object>(qn::imports().kit.Value());
    py::object CategoricalValue =
        py::reinterpret_borrow<py::object>(qn::imports().kit.CategoricalValue());
    py::object ContinuousValue =
        py::reinterpret_borrow<py::object>(qn::imports().kit.ContinuousValue());
    py::object CatConfig = py::reinterpret_borrow<py::object>(qn::imports().kit.CategoricalConfig());
    py::object ContConfig = py::reinterpret_borrow<py::object>(qn::imports().kit.ContinuousConfig());
    m.attr("tf") = qn::tf();
    m.attr("Value") = Value;
    m.attr("CategoricalValue") = CategoricalValue;
    m.attr("ContinuousValue") = ContinuousValue;

    // The two default records are created once, while the module is being imported, so every
    // DateValue made without explicit configurations shares the same two objects.
    qn::ClassBuilder(m, "DateValue", py::make_tuple(Value))
        .doc("The value of a date column.\n\n"
             "A ContinuousValue learns the date's number; the child values `hour`, `dow`, `day` "
             "and\n`month` (CategoricalValues \"<name>_hour\", \"<name>_dow\", \"<name>_day\", "
             "\"<name>_month\" of 24,\n7, 31 and 12 categories) add the calendar parts to the "
             "engine input only, so the output\nslice and the loss are the number's.\n\n"
             "Parameters\n----------\n"
             "name : str\n    The column name.\n"
             "categorical_config : CategoricalConfig\n    For the four parts.\n"
             "continuous_config : ContinuousConfig\n    For the number.\n")
        .def("__init__",
             {"self", "name", "categorical_config"_p = CatConfig(),
              "continuous_config"_p = ContConfig()},
             [](qn::Defining cls, py::handle self, qn::Exact<py::str> name,
                py::object categorical_config, py::object continuous_config) {
                 qn::getattr(qn::super(cls, self), k_dunder_init())(name);
                 qn::setattr(self, k_categorical_config(), categorical_config);
                 qn::setattr(self, k_continuous_config(), continuous_config);
                 // The number's value takes the column's own name, without a suffix, so the plain
                 // column key belongs to the number and the suffixed keys to the parts.
                 qn::setattr(self, k_continuous(),
                             qn::imports().kit.ContinuousValue()("name"_a = name,
                                                                 "config"_a = continuous_config));
                 py::list children;
                 for (size_t i = 0; i < 4; ++i) {
                     const Part &p = k_parts[i];
                     // A column named "born" gets children "born_hour" with 24 categories,
                     // "born_dow" with 7, "born_day" with 31 and "born_month" with 12. They share
                     // one categorical configuration object.
                     py::object child = qn::imports().kit.CategoricalValue()(
                         "name"_a = name + py::str(p.suffix), "num_categories"_a = p.categories,
                         "config"_a = categorical_config);
                     // The same child is stored twice, under its attribute and in the child_values
                     // list, so replacing one reference later would leave the other pointing at
                     // the old child.
                     qn::setattr(self, part_attr(i), child);
                     children.append(child);
                 }
                 qn::setattr(self, k_child_values(), children);
                 qn::set_loss_metric(self, name);
             })
        .def("learned_input_size", {"self"},
             [](py::handle self) {
                 // This total has to equal the width that unify_inputs produces. With a number of
                 // width 1 and parts of widths 4, 2, 4 and 3, the result is 14.
                 long n = size_of(qn::getattr(self, k_continuous()), k_learned_input_size());
                 for (size_t i = 0; i < 4; ++i) {
                     n += size_of(qn::getattr(self, part_attr(i)), k_learned_input_size());
                 }
                 return py::int_(n);
             })
        .def("learned_output_size", {"self"},
             [](py::handle self) {
                 // The parts are left out because output_tensors and loss consume only the
                 // number's slice. Adding them here would make the frame reserve output columns
                 // that nothing reads.
                 return py::int_(
                     size_of(qn::getattr(self, k_continuous()), k_learned_output_size()));
             })
        .def(
            "input_tensors", {"self"},
            [](qn::Defining cls, py::handle self) {
                py::dict out;
                // The base class supplies the entry for the column itself and the loop adds those
                // of the parts. A later update replaces an equal key, so the distinct suffixes are
                // what keep all the placeholders.
                out.attr("update")(qn::getattr(qn::super(cls, self), k_input_tensors())());
                for (size_t i = 0; i < 4; ++i) {
                    out.attr("update")(
                        qn::getattr(qn::getattr(self, part_attr(i)), k_input_tensors())());
                }
                return out;
            },
            qn::doc("The date's placeholder and those of its four parts."))
        .def(
            "unify_inputs", {"self", "x", "x_hour", "x_dow", "x_day", "x_month"},
            [](py::handle self, py::object x, py::object x_hour, py::object x_dow,
               py::object x_day, py::object x_month) {
                py::list parts;
                parts.append(qn::getattr(qn::getattr(self, k_continuous()), k_unify_inputs())(
                    "xs"_a = x));
                // The argument order must follow the parts table, since index i selects both the
                // child and its tensor. Swapping two entries would feed, for example, weekday
                // codes to the hour embedding.
                py::object inputs[] = {x_hour, x_dow, x_day, x_month};
                for (size_t i = 0; i < 4; ++i) {
                    parts.append(qn::getattr(qn::getattr(self, part_attr(i)),
                                             k_unify_inputs())("xs"_a = inputs[i]));
                }
                // Joining on the last axis leaves batch and any step axes alone, so the inputs
                // must agree on every other axis. The number's slice comes first, then hour,
                // weekday, day and month.
                return qn::tf_attr("concat")("values"_a = parts, "axis"_a = -1);
            },
            qn::decorate(scoped),
            qn::doc("The number's input slice followed by the four part embeddings."))
        .def(
            "output_tensors", {"self", "y", qn::varkw("kwargs")},
            [](py::handle self, py::object y, py::kwargs kwargs) {
                // Keyword arguments such as sample or produce_nans pass through unchanged, so the
                // number's value decides what they mean.
                return qn::getattr(qn::getattr(self, k_continuous()), k_output_tensors())(
                    y, **kwargs);
            },
            qn::decorate(scoped), qn::doc("The reconstructed numbers of the dates."))
        .def(
            "loss", {"self", "y", "xs", qn::kw_only(), "per_entry"_p = false},
            [](py::handle self, py::object y, py::object xs, py::object per_entry) {
                // xs is the number's input only; the calendar parts have no target and add nothing
                // to the loss.
                return qn::getattr(qn::getattr(self, k_continuous()), k_loss())(
                    "y"_a = y, "xs"_a = xs, "per_entry"_a = per_entry);
            },
            qn::doc("The number's loss."))
        .def(
            "pass_x_to_y", {"self", "x"},
            [](py::handle self, py::object x) {
                return qn::getattr(qn::getattr(self, k_continuous()), k_pass_x_to_y())(x);
            },
            qn::doc("The numbers in the layout of the output slice."))
        .def("get_config", {"self"},
             [](qn::Defining cls, py::handle self) {
                 // The base configuration is extended with both records under the constructor's
                 // parameter names, which are also the keys that from_config lists with their
                 // record classes.
                 py::object config = qn::getattr(qn::super(cls, self), k_get_config())();
                 config[py::str("categorical_config")] =
                     qn::record_dict(qn::getattr(self, k_categorical_config()));
                 config[py::str("continuous_config")] =
                     qn::record_dict(qn::getattr(self, k_continuous_config()));
                 return config;
             })
        .def_classmethod("from_config", {"cls", "config"},
                         [](py::handle cls, py::handle config) {
                             // Each listed key is paired with the class its stored dictionary
                             // belongs to. A further record in get_config needs a pair here as
                             // well.
                             return qn::from_config_with_records(
                                 cls, config,
                                 {{"categorical_config", qn::imports().kit.CategoricalConfig()},
                                  {"continuous_config", qn::imports().kit.ContinuousConfig()}});
                         })
        .finish();
}
