// quillane.common.losses.zentiloq: the pairwise joint-distribution loss: per row, the
// cross-entropy of the observed pair of categories under the predicted joint of two columns.
#include <quillane/quillane.hpp>

#include <quillane/keras.hpp>

#include <vector>

namespace {
// Scores, for each row, how probable the observed pair of codes is when the softmax distributions
// of two categorical columns are multiplied as if independent. zentiloq_loss collects the
// categorical columns of df_value, settles which pairs to use, runs pair_loss on each and averages
// the results. pair_loss passes its inputs through integer_codes before one-hot encoding them.
// When nothing can be paired, zero_result keeps the shape of one float32 per row. The ZentiloqLoss
// class only stores a pair list and forwards its calls to the same Python function.
QN_NAME(k_num_slots, "num_categories_with_nan")
QN_NAME(k_column_pairs, "column_pairs")

// Category codes as integers for one_hot. The engine feeds every column as float32, so a code
// may arrive as a float; a missing (NaN) code becomes -1, outside every column, and so counts 0.
py::object integer_codes(py::handle input) {
    py::handle tf = qn::tf();
    py::object x = tf.attr("convert_to_tensor")(input);
    py::object dtype = x.attr("dtype");
    // A tensor that is not floating cannot hold NaN, so it is returned with its dtype unchanged.
    if (!qn::truthy(dtype.attr("is_floating"))) {
        return x;
    }
    // NaN has to be replaced before the cast, since converting it to an integer has no defined
    // result. The constant takes x's dtype because tf.where needs both branches to agree.
    py::object missing = tf.attr("math").attr("is_nan")(x);
    x = tf.attr("where")(missing, tf.attr("constant")(-1.0, "dtype"_a = dtype), x);
    // The cast truncates, so rounding comes first: a code stored as 2.9999998 becomes 3, not 2.
    return tf.attr("cast")(tf.attr("round")(x), tf.attr("int64"));
}

// The one-hot product is 1 only at the observed cell, so the sum picks out one log probability.
// With p1(a) = 0.5 and p2(b) = 0.2 the row's loss is -ln(0.1 + 1e-8), about 2.303. A code outside
// its column's range, such as -1 for missing, gives an all-zero row and a loss of 0.
py::object pair_loss(py::handle input1, py::handle input2, py::handle output1,
                     py::handle output2, py::handle value1, py::handle value2) {
    py::handle tf = qn::tf();
    py::object k1 = qn::getattr(value1, k_num_slots());
    py::object k2 = qn::getattr(value2, k_num_slots());
    py::object reshape = tf.attr("reshape");
    py::object softmax = tf.attr("nn").attr("softmax");
    py::object einsum = tf.attr("einsum");
    // The outputs are unnormalised logits; -1 lets the batch size follow from the element count.
    py::object p1 = softmax(reshape(output1, py::make_tuple(-1, k1)), "axis"_a = -1);
    py::object p2 = softmax(reshape(output2, py::make_tuple(-1, k2)), "axis"_a = -1);
    // Outer product per row, of shape (batch, k1, k2), so memory grows with k1 * k2.
    py::object pred_joint = einsum("bi,bj->bij", p1, p2);
    py::object squeeze = tf.attr("squeeze");
    py::object one_hot = tf.attr("one_hot");
    // The inputs need a last axis of size 1. Without the squeeze, one_hot would return three axes
    // and the "bi" subscript below would not fit.
    py::object h1 = one_hot(squeeze(integer_codes(input1), "axis"_a = -1), "depth"_a = k1,
                            "dtype"_a = tf.attr("float32"));
    py::object h2 = one_hot(squeeze(integer_codes(input2), "axis"_a = -1), "depth"_a = k2,
                            "dtype"_a = tf.attr("float32"));
    py::object empirical = einsum("bi,bj->bij", h1, h2);
    // The small constant keeps the logarithm finite when a product underflows to 0, and limits a
    // row's loss to about 18.42.
    py::object log_pred = tf.attr("math").attr("log")(
        qn::binary(PyNumber_Add, pred_joint, py::float_(1e-8)));
    // Only the two category axes are summed; axis 0 stays, so the result is per row.
    py::list axes;
    axes.append(1);
    axes.append(2);
    return qn::steal(PyNumber_Negative(
        tf.attr("reduce_sum")(qn::binary(PyNumber_Multiply, empirical, log_pred), "axis"_a = axes)
            .ptr()));
}

py::object zero_result(py::handle input_dict) {
    py::handle tf = qn::tf();
    // A dict view cannot be indexed, hence the list. input_dict needs at least one entry, as the
    // batch size is read from the first.
    py::object first = qn::get_item(qn::new_list(qn::getattr(input_dict, k_values())()), py::int_(0));
    // tf.shape gives the size at run time, so this also works in a graph whose batch dimension is
    // unknown.
    py::object batch = qn::get_item(tf.attr("shape")(first), py::int_(0));
    return tf.attr("zeros")(py::make_tuple(batch), "dtype"_a = tf.attr("float32"));
}

py::object zentiloq_loss(py::handle input_dict, py::handle output_dict, py::handle df_value,
                         py::handle column_pairs) {
    py::handle categorical = qn::imports().kit.CategoricalValue();
    py::list categorical_cols;
    for (py::handle item : py::iter(qn::getattr(df_value, k_items())())) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(py::tuple(py::reinterpret_borrow<py::object>(item)));
        if (qn::is_instance(pair[1], categorical)) {
            categorical_cols.append(pair[0]);
        }
    }
    // This return comes before column_pairs is looked at, so malformed entries go unreported here.
    if (categorical_cols.size() < 2) {
        return zero_result(input_dict);
    }
    std::vector<std::pair<py::object, py::object>> pairs;
    if (column_pairs.is_none()) {
        for (size_t i = 0; i < categorical_cols.size(); ++i) {
            // Starting at i + 1 takes each unordered pair once and no column with itself: 4
            // columns give 3 + 2 + 1 = 6 pairs.
            for (size_t j = i + 1; j < categorical_cols.size(); ++j) {
                pairs.emplace_back(categorical_cols[i], categorical_cols[j]);
            }
        }
    } else {
        for (py::handle entry : column_pairs) {
            py::list names = qn::new_list(entry);
            // The length is checked before the names, so a malformed entry raises even if its
            // columns are not categorical.
            if (names.size() != 2) {
                qn::raise(PyExc_ValueError,
                          names.size() < 2 ? "not enough values to unpack (expected 2, got " +
                                                 std::to_string(names.size()) + ")"
                                           : "too many values to unpack (expected 2)");
            }
            // Pairs with a name that is not a categorical column are dropped silently. A pair
            // listed twice is kept twice and weighs double in the mean.
            if (qn::contains(categorical_cols, names[0]) &&
                qn::contains(categorical_cols, names[1])) {
                pairs.emplace_back(names[0], names[1]);
            }
        }
    }
    // Returning here also keeps the division at the end away from a count of 0.
    if (pairs.empty()) {
        return zero_result(input_dict);
    }
    py::object total;
    for (const auto &[c1, c2] : pairs) {
        py::object loss = pair_loss(qn::get_item(input_dict, c1), qn::get_item(input_dict, c2),
                                    qn::get_item(output_dict, c1), qn::get_item(output_dict, c2),
                                    qn::get_item(df_value, c1), qn::get_item(df_value, c2));
        // total starts as a null object, so the first loss is taken as it is.
        total = total ? qn::binary(PyNumber_Add, total, loss) : loss;
    }
    // Dividing by the pairs kept, not those requested, keeps the scale steady: losses 1.2, 0.6 and
    // 0.9 give 0.9.
    return qn::binary(PyNumber_TrueDivide, total, py::int_(pairs.size()));
}
} // namespace

PYBIND11_MODULE(zentiloq, m) {
    m.attr("tf") = qn::tf();
    m.attr("DataFrameValue") = qn::imports().kit.DataFrameValue();
    m.attr("CategoricalValue") = qn::imports().kit.CategoricalValue();
    auto ann = [](const char *t) { return py::str(t); };

    py::object fn = qn::def_function(
        m, "zentiloq_loss",
        {qn::annotated("input_dict", ann("Dict[str, tf.Tensor]")),
         qn::annotated("output_dict", ann("Dict[str, tf.Tensor]")),
         qn::annotated("df_value", ann("DataFrameValue")),
         qn::annotated("column_pairs"_p = py::none(), ann("Optional[List[Tuple[str, str]]]"))},
        [](qn::Exact<py::dict> input_dict, qn::Exact<py::dict> output_dict, py::handle df_value,
           std::optional<qn::Exact<py::list>> column_pairs) {
            return zentiloq_loss(input_dict, output_dict, df_value,
                                 column_pairs ? py::handle(*column_pairs) : py::handle(Py_None));
        },
        qn::doc("The per-row loss, mean over column pairs of -log(p1(a) * p2(b) + 1e-8) for the "
                "observed\ncodes a and b under the two columns' softmax distributions.\n\n"
                "Returns\n-------\ntf.Tensor\n    float32 of shape (batch,); zeros when fewer "
                "than two categorical columns or\n    no pair remain.\n"));
    qn::def_function(
        m, "_compute_pair_zentiloq_loss",
        {"input1", "input2", "output1", "output2", "value1", "value2"},
        [](py::handle i1, py::handle i2, py::handle o1, py::handle o2, py::handle v1,
           py::handle v2) { return pair_loss(i1, i2, o1, o2, v1, v2); },
        qn::doc("The per-row loss of one pair of categorical columns."));

    qn::ClassBuilder(m, "ZentiloqLoss")
        .doc("A configurable loss for specific column pairs that wraps zentiloq_loss.\n\n"
             "Parameters\n----------\n"
             "column_pairs : list of (str, str), optional\n    None means every pair of "
             "categorical columns.\n")
        .def("__init__", {"self", "column_pairs: Optional[List[Tuple[str, str]]]"_p = py::none()},
             [](py::handle self, std::optional<qn::Exact<py::list>> column_pairs) {
                 qn::setattr(self, k_column_pairs(),
                             column_pairs ? py::handle(*column_pairs) : py::handle(Py_None));
             })
        .def("__call__", {"self", "input_dict: Dict[str, tf.Tensor]",
                          "output_dict: Dict[str, tf.Tensor]", "df_value: DataFrameValue",
                          "-> tf.Tensor"},
             [fn](py::handle self, qn::Exact<py::dict> input_dict, qn::Exact<py::dict> output_dict,
                  py::handle df_value) {
                 // The pair list is read from the instance at each call, so reassigning the
                 // attribute affects the next call.
                 return fn(input_dict, output_dict, df_value, qn::getattr(self, k_column_pairs()));
             })
        .finish();
}
