// quillane.common.values.quellisant: joint sampling of the categorical columns of an association
// rule: per-column softmax, outer product, the rule's binding mask, one draw per row.
#include <quillane/quillane.hpp>

#include <quillane/values.hpp>

#include <string>
#include <vector>

namespace {
// Draws, for each row, one slot per column of an association rule, all columns together, so that
// the rule's binding mask governs the combination. output_association_tensors drives the work: it
// turns each column's output into probabilities, tf_joint_prob_tensor multiplies them into a
// tensor with one axis per column, and tf_masked_probs clears the cells that the mask excludes.
// That tensor is flattened, one cell per row is drawn, and unflatten_joint_sample turns the cell
// number back into one index per column. Column names, joint axes and mask axes share one order
// throughout and must stay in step.
QN_NAME(k_nan_associations, "nan_associations")
QN_NAME(k_binding_mask, "binding_mask")
QN_NAME(k_shape, "shape")

py::object tf_joint_prob_tensor(py::args args) {
    const py::ssize_t r = static_cast<py::ssize_t>(args.size());
    if (r == 0) {
        qn::raise(PyExc_IndexError, "tuple index out of range");
    }
    py::object expand = qn::tf_attr("expand_dims");
    py::object joint;
    for (py::ssize_t n = 0; n < r; ++n) {
        py::object p = args[static_cast<size_t>(n)];
        // Negative axes count from the end of the result, so -2 and then -3 put the new axes after
        // the batch axis and before the categories: (N, k) becomes (N, 1, k), then (N, 1, 1, k).
        for (py::ssize_t i = 0; i < n; ++i) {
            p = expand(p, "axis"_a = -(i + 2));
        }
        for (py::ssize_t i = 0; i < r - n - 1; ++i) {
            p = expand(p, "axis"_a = -1);
        }
        joint = n == 0 ? p : qn::binary(PyNumber_Multiply, joint, p);
    }
    return joint;
}

// Multiplies the joint by the mask and divides each row by what is left of its sum. Cells 0.5,
// 0.3, 0.2 under the mask 1, 0, 1 leave a sum of 0.7 and become about 0.71, 0 and 0.29.
py::object tf_masked_probs(py::handle jp, py::handle mask) {
    py::object jp_shape = qn::getattr(jp, k_shape());
    py::list dims = qn::new_list(py::iter(jp_shape));
    py::list tail;
    for (size_t i = 1; i < dims.size(); ++i) {
        py::object d = dims[i];
        tail.append(d.is_none() ? d : py::object(py::int_(d)));
    }
    py::tuple mask_shape = py::tuple(qn::new_list(py::iter(qn::getattr(mask, k_shape()))));
    // Compared exactly, because a mask of a different but broadcastable shape would multiply
    // without an error and bind the wrong cells. An unknown dimension stays None in the tail and
    // so does not equal a known mask size.
    if (!qn::compare(py::tuple(tail), mask_shape, Py_EQ)) {
        qn::raise(PyExc_ValueError,
                  "Mask shape doesn't match joint probability's shape (ignoring batch "
                  "dimension).");
    }
    py::handle tf = qn::tf();
    py::object m = tf.attr("cast")(mask, "dtype"_a = qn::getattr(jp, k_dtype()));
    py::object d = qn::binary(PyNumber_Multiply, jp, m);
    py::list axes;
    for (size_t i = 1; i < dims.size(); ++i) {
        axes.append(py::int_(i));
    }
    py::object total = tf.attr("reduce_sum")(d, "axis"_a = axes, "keepdims"_a = true);
    // A row whose allowed cells all underflowed to 0 would divide 0 by 0: it draws uniformly
    // among its allowed cells instead.
    py::object uniform = tf.attr("math").attr("divide_no_nan")(
        m, tf.attr("reduce_sum")(m, "keepdims"_a = true));
    py::object underflow = tf.attr("equal")(total, 0.0);
    // where computes both of its branches, so an underflowed row gets the divisor 1: its unused
    // quotient is then 0 / 1 instead of 0 / 0.
    py::object safe_total = tf.attr("where")(underflow, tf.attr("ones_like")(total), total);
    py::object probs = qn::binary(PyNumber_TrueDivide, d, safe_total);
    // uniform has the mask's shape, without a batch axis; adding it to zeros shaped like d repeats
    // it for each row.
    return tf.attr("where")(underflow, qn::binary(PyNumber_Add, tf.attr("zeros_like")(d), uniform),
                            probs);
}

// Reads a cell number as digits whose bases are the axis sizes, last axis first. For sizes (2, 3,
// 4) and cell 23: 23 mod 4 is 3, 23 // 4 = 5 and 5 mod 3 is 2, 23 // 12 = 1 and 1 mod 2 is 1, so
// the indices are (1, 2, 3).
py::list unflatten_joint_sample(py::handle flat, qn::Exact<py::tuple> sizes) {
    const py::ssize_t r = static_cast<py::ssize_t>(sizes.size());
    if (r == 0) {
        qn::raise(PyExc_IndexError, "tuple index out of range");
    }
    py::handle tf = qn::tf();
    py::object mod = tf.attr("math").attr("mod");
    py::object floordiv = tf.attr("math").attr("floordiv");
    py::list reversed;
    reversed.append(mod(flat, sizes[static_cast<size_t>(r - 1)]));
    for (py::ssize_t n = 1; n < r; ++n) {
        py::list last;
        for (py::ssize_t i = r - n; i < r; ++i) {
            last.append(sizes[static_cast<size_t>(i)]);
        }
        // The product of Python integers comes out as int32 while the drawn cells are int64;
        // floordiv needs both operands of one type.
        py::object p = tf.attr("cast")(tf.attr("reduce_prod")(last), "dtype"_a = tf.attr("int64"));
        reversed.append(mod(floordiv(flat, p), sizes[static_cast<size_t>(r - 1 - n)]));
    }
    py::list out;
    for (py::ssize_t i = r - 1; i >= 0; --i) {
        out.append(reversed[static_cast<size_t>(i)]);
    }
    return out;
}

py::dict output_association_tensors(py::handle rule, qn::Exact<py::dict> y_dict) {
    py::object mask = qn::getattr(rule, k_binding_mask());
    if (mask.is_none()) {
        qn::raise(PyExc_ValueError,
                  "Cannot apply an Association rule without a binding mask, please ensure the "
                  "Association object has called .extract(df)");
    }
    py::list associations = qn::new_list(qn::getattr(rule, k_associations()));
    py::list nan_associations = qn::new_list(qn::getattr(rule, k_nan_associations()));
    // Checked before a tensor is built, so a missing column is reported by name.
    for (py::handle name : associations) {
        if (!qn::contains(y_dict, name)) {
            py::object msg = py::str("Column name: ") + py::str(name) +
                             py::str(" in Association Rule not present in the output of the "
                                     "engine. Ensure the column name exists in the original "
                                     "data. If the problem persists use a type_override to "
                                     "ensure the PlexarSynthesizer models this variable "
                                     "appropriately.");
            PyErr_SetObject(PyExc_KeyError, msg.ptr());
            throw py::error_already_set();
        }
    }
    // This order decides which joint axis a column gets. The shape check in tf_masked_probs
    // notices a swap only where the two sizes differ.
    py::list names;
    for (py::handle name : associations) {
        names.append(name);
    }
    for (py::handle name : nan_associations) {
        names.append(py::str(name) + py::str("_nan"));
    }
    py::handle tf = qn::tf();
    py::object softmax = tf.attr("math").attr("softmax");
    py::object reshape = tf.attr("reshape");
    py::list probs;
    for (py::handle name : names) {
        py::object y = qn::get_item(y_dict, name);
        py::list dims = qn::new_list(py::iter(qn::getattr(y, k_shape())));
        const size_t rank = dims.size();
        py::object sliced;
        py::object all = py::reinterpret_steal<py::object>(PySlice_New(nullptr, nullptr, nullptr));
        py::object from_one =
            py::reinterpret_steal<py::object>(PySlice_New(py::int_(1).ptr(), nullptr, nullptr));
        if (rank == 3) {
            sliced = qn::get_item(y, py::make_tuple(all, all, from_one));
        } else {
            sliced = qn::get_item(y, py::make_tuple(all, from_one));
        }
        // Without slot 0, a column of 5 slots has width 4. The reshape also folds the first two
        // axes of a rank-3 output into one, so (N, T, 5) ends as (N * T, 4).
        const long long width = py::int_(dims[rank - 1]).cast<long long>() - 1;
        probs.append(softmax(reshape(sliced, "shape"_a = py::make_tuple(-1, width)), "axis"_a = -1));
    }
    py::object joint = tf_joint_prob_tensor(py::args(py::tuple(probs)));
    py::object masked = tf_masked_probs(joint, mask);
    py::list masked_dims = qn::new_list(py::iter(qn::getattr(masked, k_shape())));
    py::list cells;
    for (size_t i = 1; i < masked_dims.size(); ++i) {
        cells.append(masked_dims[i]);
    }
    py::object flattened =
        reshape(masked, py::make_tuple(-1, tf.attr("reduce_prod")(cells)));
    // categorical expects logarithms of probabilities. An excluded cell has log 0, minus infinity,
    // and is not drawn while its row has a cell above 0.
    py::object drawn = tf.attr("random").attr("categorical")(
        tf.attr("math").attr("log")(flattened), "num_samples"_a = 1);
    drawn = reshape(drawn, "shape"_a = py::make_tuple(-1));
    py::tuple mask_shape = py::tuple(qn::new_list(py::iter(qn::getattr(mask, k_shape()))));
    py::list indices = unflatten_joint_sample(drawn, qn::Exact<py::tuple>(mask_shape));
    py::dict result;
    // Indices count from 0 over the categories alone; adding 1 skips slot 0 again, so index 0
    // becomes slot 1.
    for (size_t i = 0; i < names.size(); ++i) {
        result[names[i]] = qn::binary(PyNumber_Add, indices[i], py::int_(1));
    }
    return result;
}
} // namespace

PYBIND11_MODULE(quellisant, m) {
    m.attr("tf") = qn::tf();
    m.attr("Association") = qn::imports().kit.Association();
    auto ann = [](const char *text) { return py::str(text); };

    qn::def_function(
        m, "output_association_tensors",
        {qn::annotated("association_rule", ann("Association")),
         qn::annotated("y_dict", ann("Dict[str, tf.Tensor]"))},
        [](py::handle rule, qn::Exact<py::dict> y_dict) {
            return output_association_tensors(rule, y_dict);
        },
        qn::doc("Draw the columns of one association rule jointly.\n\n"
                "Every rule column's output (slot 0 left out) becomes a softmax over its "
                "categories; their\nouter product, masked by the rule's binding mask and "
                "renormalised, gives one draw per row.\n\n"
                "Returns\n-------\ndict\n    Rule column name (an indicator as \"<name>_nan\") "
                "to the drawn slot numbers, int64,\n    1 to the column's number of "
                "categories.\n"));
    qn::def_function(
        m, "tf_joint_prob_tensor", {qn::varargs("args")},
        [](py::args args) { return tf_joint_prob_tensor(std::move(args)); },
        qn::doc("The joint of per-column probabilities (N, k_i): shape (N, k_1, ..., k_R)."));
    qn::def_function(
        m, "tf_masked_probs",
        {qn::annotated("jp", ann("tf.Tensor")), qn::annotated("mask", ann("tf.Tensor"))},
        [](py::handle jp, py::handle mask) { return tf_masked_probs(jp, mask); },
        qn::doc("The joint masked by the binding mask and renormalised per row."));
    qn::def_function(
        m, "unflatten_joint_sample",
        {qn::annotated("flattened_sample", ann("tf.Tensor")),
         qn::annotated("binding_mask_shape", ann("Tuple[int, ...]"))},
        [](py::handle flat, qn::Exact<py::tuple> sizes) {
            return unflatten_joint_sample(flat, std::move(sizes));
        },
        qn::doc("The per-axis indices of flat cell indices, last axis fastest."));
}
