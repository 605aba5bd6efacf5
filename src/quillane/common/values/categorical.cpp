// quillane.common.values.categorical: CategoricalValue, the value of a categorical column: an
// embedding of its codes in, one logit per category slot out.
#include <quillane/quillane.hpp>

#include <quillane/values.hpp>

#include <cmath>

namespace {
// Turns the integer codes of one column into embedding rows on the way in, and a slice of one
// logit per slot back into codes on the way out. The input, loss and one-hot paths clean codes
// with the same slot count, so a code means the same table row, label and position in each. The
// frequencies weight plays no part in the loss; drawable_logits reads it to shut slots out before
// a code is picked. The constructor fixes the slot count and embedding width the other methods
// rely on, and get_config stores only what is needed to compute them again.
QN_NAME(k_num_categories, "num_categories")
QN_NAME(k_num_slots, "num_categories_with_nan")
QN_NAME(k_embedding_size, "embedding_size")
QN_NAME(k_categorical_weight, "categorical_weight")
QN_NAME(k_embeddings, "embeddings")
QN_NAME(k_frequencies, "frequencies")
QN_NAME(k_name_attr, "_name")

// A width that grows slowly with the number of categories.
long default_embedding_size(long slots) {
    // 11 slots give 1.6 * 11^0.56 = 6.13, so a width of 6; 1 slot gives 2, and 1000 slots give 77,
    // cut to 64 below. get_config does not store the computed width, so a change to this formula
    // changes the embedding table's shape in a rebuilt value, and weights saved earlier would no
    // longer fit it.
    const long w = static_cast<long>(std::lround(1.6 * std::pow(static_cast<double>(slots), 0.56)));
    return std::max(2L, std::min(w, 64L));
}

// The logits with every slot of share 0 shut out, and the missing slot 0 too when missing
// values are refused; a shutting that would leave nothing is not made (so a value never told
// its shares, or seen missing only, cannot end with nothing to draw).
py::object drawable_logits(py::handle self, py::handle y, bool produce_nans) {
    py::handle tf = qn::tf();
    py::object freq = qn::getattr(self, k_frequencies());
    // Shares of [0.2, 0, 0.8] give [true, false, true].
    py::object allowed = tf.attr("greater")(freq, 0.0);
    // If no share is above 0, the negated reduce_any is true and broadcasts over the slots, so all
    // of them are allowed.
    allowed = tf.attr("logical_or")(allowed,
                                    tf.attr("logical_not")(tf.attr("reduce_any")(allowed)));
    if (!produce_nans) {
        py::object slots = tf.attr("range")(tf.attr("size")(freq));
        // With [true, false, true] from above this leaves [false, false, true]. Shares of [1, 0,
        // 0] leave nothing here, which is the case the next step catches.
        py::object present = tf.attr("logical_and")(allowed, tf.attr("greater")(slots, 0));
        // A column seen missing only keeps its missing slot.
        allowed = tf.attr("where")(tf.attr("reduce_any")(present), present, allowed);
    }
    // A logit of -inf has softmax weight 0, so the remaining slots share the whole probability
    // without any rescaling, and argmax passes it over while a finite logit is there.
    py::object neg_inf = tf.attr("fill")(tf.attr("shape")(y), py::float_(-INFINITY));
    // One mask over the slots serves all leading axes. It lines up with the last axis of y, which
    // must therefore be num_categories_with_nan wide.
    py::object mask = tf.attr("broadcast_to")(allowed, tf.attr("shape")(y));
    return tf.attr("where")(mask, tf.attr("cast")(y, "dtype"_a = tf.attr("float32")), neg_inf);
}
} // namespace

PYBIND11_MODULE(categorical, m) {
    py::handle tf = qn::tf();
    py::handle scoped = qn::imports().kit.tensorflow_name_scoped();
    py::object Value = py::reinterpret_borrow<py::object>(qn::imports().kit.Value());
    py::object Config = py::reinterpret_borrow<py::object>(qn::imports().kit.CategoricalConfig());
    m.attr("tf") = tf;
    m.attr("Value") = Value;
    m.attr("CategoricalConfig") = Config;

    qn::ClassBuilder(m, "CategoricalValue", py::make_tuple(Value))
        .doc("The value of a categorical column.\n\n"
             "Its codes are embedded into the engine input; its output slice holds one logit "
             "per slot:\nslot 0 for a missing, unseen or out-of-range category, slot c for "
             "category c (1 to\nnum_categories). `frequencies` holds the share of every slot "
             "(uniform until the\nsynthesizer assigns the observed shares); a slot of share 0 "
             "is never drawn.\n\n"
             "Parameters\n----------\n"
             "name : str\n    The column name.\n"
             "num_categories : int\n    The number of categories, the missing one not "
             "counted.\n"
             "config : CategoricalConfig\n    Loss weight and embedding width.\n")
        .def("__init__", {"self", "name", "num_categories", "config"_p = Config()},
             [](qn::Defining cls, py::handle self, qn::Exact<py::str> name,
                qn::Exact<py::int_> num_categories, py::object config) {
                 const long n = num_categories.cast<long>();
                 // 0 is accepted and leaves a single slot, the missing one.
                 if (n < 0) {
                     qn::raise(PyExc_ValueError,
                               "The 'num_categories' parameter of CategoricalValue must be at "
                               "least 0. Got " + std::to_string(n) + " instead.");
                 }
                 qn::getattr(qn::super(cls, self), k_dunder_init())(name);
                 py::handle tf = qn::tf();
                 const long slots = n + 1;
                 py::object width = qn::getattr(config, k_embedding_size());
                 // A width set in the config is used as it stands; the range of 2 to 64 holds only
                 // for the computed default.
                 const long emb =
                     width.is_none() ? default_embedding_size(slots) : width.cast<long>();
                 qn::setattr(self, k_num_categories(), num_categories);
                 qn::setattr(self, k_num_slots(), py::int_(slots));
                 // The default Config() is built once, when the module loads, not at each call, so
                 // changing it in place could reach more than one value.
                 qn::setattr(self, k_config(), config);
                 qn::setattr(self, k_embedding_size(), py::int_(emb));
                 qn::setattr(self, k_categorical_weight(),
                             qn::getattr(config, k_categorical_weight()));
                 py::object add_weight = qn::getattr(self, k_add_weight());
                 // The table has a trained row for slot 0 too, so a missing entry gets a learnt
                 // embedding like any category.
                 qn::setattr(self, k_embeddings(),
                             add_weight("name"_a = "embeddings",
                                        "shape"_a = py::make_tuple(slots, emb),
                                        "dtype"_a = tf.attr("float32"),
                                        "initializer"_a = "glorot_uniform", "trainable"_a = true));
                 // Not trainable, so gradient steps leave the shares alone. The start value is
                 // above 0 for each slot (1/11, about 0.091, for 10 categories), so
                 // drawable_logits shuts nothing out for lack of a share until other shares are
                 // assigned.
                 qn::setattr(
                     self, k_frequencies(),
                     add_weight("name"_a = "frequencies", "shape"_a = py::make_tuple(slots),
                                "dtype"_a = tf.attr("float32"),
                                "initializer"_a = qn::imports().tensorflow.Constant()(
                                    1.0 / static_cast<double>(slots)),
                                "trainable"_a = false));
                 qn::set_loss_metric(self, name);
             })
        .def("learned_input_size", {"self"},
             [](py::handle self) { return qn::getattr(self, k_embedding_size()); })
        .def("learned_output_size", {"self"},
             [](py::handle self) { return qn::getattr(self, k_num_slots()); })
        .def(
            "unify_inputs", {"self", "xs"},
            [](py::handle self, py::handle xs) {
                py::object codes =
                    qn::clean_codes(qn::first_input(xs), qn::getattr(self, k_num_slots()));
                return qn::tf_attr("gather")(qn::getattr(self, k_embeddings()), codes);
            },
            qn::decorate(scoped),
            qn::doc("The embedding of the codes: an input of shape S gives S + "
                    "(embedding_size,)."))
        .def(
            "output_tensors", {"self", "y", "sample"_p = true, qn::varkw("kwargs")},
            [](py::handle self, py::handle y, py::handle sample, py::kwargs kwargs) {
                py::handle tf = qn::tf();
                // Missing values may be drawn unless the caller passes produce_nans with a false
                // value; leaving the keyword out means true.
                const bool produce_nans =
                    !kwargs.contains("produce_nans") || qn::truthy(kwargs["produce_nans"]);
                py::object logits = drawable_logits(self, y, produce_nans);
                py::object codes;
                if (qn::truthy(sample)) {
                    // tf.random.categorical takes only a 2-D batch of logits, so the leading axes
                    // are merged for the draw: a slice of shape (32, 5, 11) becomes (160, 11), the
                    // draw is (160, 1), and the last reshape gives codes of shape (32, 5).
                    py::object flat = tf.attr("reshape")(
                        logits, py::make_tuple(-1, qn::getattr(self, k_num_slots())));
                    py::object drawn = tf.attr("random").attr("categorical")(
                        flat, "num_samples"_a = 1, "dtype"_a = tf.attr("int64"));
                    // This is shape(y)[:-1], read at run time so that unknown batch sizes work.
                    // PySlice_New returns a new reference, hence the steal.
                    py::object lead = qn::get_item(
                        tf.attr("shape")(y, "out_type"_a = tf.attr("int64")),
                        py::reinterpret_steal<py::object>(
                            PySlice_New(nullptr, py::int_(-1).ptr(), nullptr)));
                    codes = tf.attr("reshape")(drawn, lead);
                } else {
                    // The most likely code comes from the same masked logits, so the shut-out
                    // slots hold here as well.
                    codes = tf.attr("argmax")(logits, "axis"_a = -1,
                                              "output_type"_a = tf.attr("int64"));
                }
                return py::make_tuple(codes);
            },
            qn::decorate(scoped),
            qn::doc("The drawn code of every entry (the most likely one when sample is false): "
                    "a slice of\nshape S + (num_categories_with_nan,) gives one int64 tensor "
                    "of shape S. With the keyword\nproduce_nans=False the missing slot 0 is "
                    "never given, the others renormalised.\n"))
        .def(
            "loss", {"self", "y", "xs", qn::kw_only(), "per_entry"_p = false},
            [](py::handle self, py::handle y, py::handle xs, py::handle per_entry) {
                py::handle tf = qn::tf();
                py::object codes =
                    qn::clean_codes(qn::first_input(xs), qn::getattr(self, k_num_slots()));
                // The raw logits go in, not those of drawable_logits: at -inf, a label whose slot
                // has share 0 would cost infinity. Missing entries count as ordinary labels of
                // class 0. Three equal logits cost ln 3, about 1.10, for any label.
                py::object ce = tf.attr("nn").attr("sparse_softmax_cross_entropy_with_logits")(
                    "labels"_a = codes, "logits"_a = tf.attr("cast")(y, tf.attr("float32")));
                return qn::binary(PyNumber_Multiply,
                                  tf.attr("cast")(qn::getattr(self, k_categorical_weight()),
                                                  tf.attr("float32")),
                                  qn::truthy(per_entry) ? ce : tf.attr("reduce_mean")(ce));
            },
            qn::decorate(scoped),
            qn::doc("categorical_weight times the mean cross-entropy of the logits y against "
                    "the codes xs;\nwith per_entry, the weighted cross-entropy of every code, in "
                    "the codes' shape."))
        .def(
            "pass_x_to_y", {"self", "x"},
            [](py::handle self, py::handle x) {
                py::handle tf = qn::tf();
                py::object codes =
                    qn::clean_codes(qn::first_input(x), qn::getattr(self, k_num_slots()));
                // With 4 slots, code 2 becomes [0, 0, 1, 0].
                return tf.attr("one_hot")(codes, "depth"_a = qn::getattr(self, k_num_slots()),
                                          "dtype"_a = tf.attr("float32"));
            },
            qn::doc("The codes as one-hot rows in the layout of the output slice."))
        .def("get_config", {"self"},
             [](qn::Defining cls, py::handle self) {
                 py::object config = qn::getattr(qn::super(cls, self), k_get_config())();
                 // The count is stored without the missing slot, since the constructor adds that 1
                 // again. The shares are left out because they live in a weight, not in the
                 // config.
                 config[py::str("num_categories")] = qn::getattr(self, k_num_categories());
                 config[py::str("config")] = qn::record_dict(qn::getattr(self, k_config()));
                 return config;
             })
        .def_classmethod("from_config", {"cls", "config"},
                         [](py::handle cls, py::handle config) {
                             // The entry written by record_dict is named here with its class,
                             // because the constructor reads attributes from config and a plain
                             // dict has none of them.
                             return qn::from_config_with_records(
                                 cls, config, {{"config", qn::imports().kit.CategoricalConfig()}});
                         })
        .finish();
    (void)k_name_attr;
}
