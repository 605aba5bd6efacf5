// quillane.common.generative.plexar_engine: PlexarEngine, the variational autoencoder of the
// single-table synthesizer: input projection, encoder, Gaussian latent layer, decoder and output
// projection over the engine columns' DataFrameValue, with its own training step.
#include <quillane/quillane.hpp>
#include <quillane/brief.hpp>
#include <quillane/stored.hpp>

#include <quillane/keras.hpp>
#include <quillane/layers.hpp>

#include <string>

namespace {
// Trains and runs a variational autoencoder over the columns of a data-frame value. A feed is
// joined into one input, projected and encoded to a mean and deviation; a code drawn from them is
// decoded to one output tensor that the data-frame value cuts up by column. Training goes through
// compute_losses, generation through generate, and both share decode_output. Random draws add an
// optional noise map and output bias, which traced generation graphs hold as constants, so
// set_noise empties the graph cache. Engines are stored as configuration plus weights, and a
// stored one is checked before it is rebuilt.
QN_NAME(k_df_value, "df_value")
QN_NAME(k_encoder, "encoder")
QN_NAME(k_decoder, "decoder")
QN_NAME(k_encoding, "encoding")
QN_NAME(k_linear_input, "linear_input")
QN_NAME(k_linear_output, "linear_output")
QN_NAME(k_latent_size, "latent_size")
QN_NAME(k_beta, "beta")
QN_NAME(k_regularization_weight, "regularization_weight")
QN_NAME(k_epsilon, "epsilon")
QN_NAME(k_custom_loss_fn, "_custom_loss_fn")
QN_NAME(k_custom_loss_weight, "_custom_loss_weight")
QN_NAME(k_trackers, "_loss_trackers")
QN_NAME(k_graphs, "_synthesis_graphs")
QN_NAME(k_engine, "_engine")
QN_NAME(k_compute_losses, "_compute_losses")
QN_NAME(k_synthesis_graph, "_synthesis_graph")
QN_NAME(k_unify_inputs, "unify_inputs")
QN_NAME(k_output_tensors, "output_tensors")
QN_NAME(k_loss, "loss")
QN_NAME(k_loss_metric, "loss_metric")
QN_NAME(k_update_state, "update_state")
QN_NAME(k_result, "result")
QN_NAME(k_child_values, "child_values")
QN_NAME(k_learned_input_size, "learned_input_size")
QN_NAME(k_learned_output_size, "learned_output_size")
QN_NAME(k_global_step, "global_step")
QN_NAME(k_assign_add, "assign_add")
QN_NAME(k_increase_beta_multiplier, "increase_beta_multiplier")
QN_NAME(k_kl_divergence, "diagonal_normal_kl_divergence")
QN_NAME(k_sample, "sample")
QN_NAME(k_optimizer, "optimizer")
QN_NAME(k_apply_gradients, "apply_gradients")
QN_NAME(k_gradient, "gradient")
QN_NAME(k_trainable_variables, "trainable_variables")
QN_NAME(k_set_weights, "set_weights")
QN_NAME(k_from_config_and_class, "from_config_and_class")
QN_NAME(k_from_config, "from_config")
QN_NAME(k_weights, "weights")
QN_NAME(k_warmup_steps, "warmup_steps")
QN_NAME(k_noise_map, "_noise_map")
QN_NAME(k_output_bias, "_output_bias")
QN_NAME(k_numpy, "numpy")

// Training steps over which the divergence weight rises from 0 to `beta`.
constexpr long k_default_warmup_steps = 500;

PyObject *g_engine = nullptr;      // PlexarEngine: from_dict always rebuilds this class
PyObject *g_loss_view = nullptr;   // the `ml_full` view class

// Each name must be a key that compute_losses writes, because epoch_logs looks every one of them
// up; their order is also the order in which metrics lists them.
constexpr const char *k_tracker_names[] = {"kl_loss", "regularization_loss", "custom_loss",
                                           "total_loss"};

py::handle tf() { return qn::tf(); }

py::object tf_call(const char *name, py::handle a) { return tf().attr(name)(a); }

// Gives pairs of column name and value. Their order fixes the order of the output slices, the logs
// and the metrics.
py::object value_items(py::handle df_value) {
    return qn::getattr(df_value, k_items())();
}

// layer(x, training=training): the flag reaches the batch normalisations inside the networks
// through the framework's call context.
py::object apply(py::handle layer, py::handle x, py::handle training) {
    py::dict kw;
    kw["training"] = training;
    return qn::call_layer(layer, x, kw);
}

// The engine input of a feed: the columns' input slices joined, (rows, 1, width).
py::object engine_input(py::handle self, py::handle feed) {
    return qn::getattr(qn::getattr(self, k_df_value()), k_unify_inputs())(feed);
}

// Posterior mean and standard deviation of a feed, each (rows, 1, latent size).
std::pair<py::object, py::object> posterior(py::handle self, py::handle feed, py::handle training) {
    // The widths go from the columns' joined input to the encoder's input, then to the encoder's
    // output, and last to the latent size; the constructor sizes the projection and the latent
    // layer to fit.
    py::object h = apply(qn::getattr(self, k_linear_input()), engine_input(self, feed), training);
    h = apply(qn::getattr(self, k_encoder()), h, training);
    py::object pair = apply(qn::getattr(self, k_encoding()), h, training);
    // VariationalEncoding returns the mean first and the deviation second.
    return {qn::get_item(pair, py::int_(0)), qn::get_item(pair, py::int_(1))};
}

// The engine output of latent codes z, (rows, 1, learned output size).
py::object decode_output(py::handle self, py::handle z, py::handle training) {
    // Training and generation both decode here, so a change to the path from z to the output slots
    // affects the two alike.
    py::object h = apply(qn::getattr(self, k_decoder()), z, training);
    return apply(qn::getattr(self, k_linear_output()), h, training);
}

// The output slices of y by column name, in column order.
py::dict output_slices(py::handle self, py::handle y) {
    py::object df_value = qn::getattr(self, k_df_value());
    py::list names, widths;
    for (py::handle item : value_items(df_value)) {
        names.append(item[py::int_(0)]);
        // The widths have to add up to the last axis of y, which linear_output is built to: widths
        // 2 and 3 split a (rows, 1, 5) output into (rows, 1, 2) and (rows, 1, 3).
        widths.append(qn::getattr(item[py::int_(1)], k_learned_output_size())());
    }
    py::dict out;
    // A data-frame value without columns leaves nothing to split.
    if (names.empty()) {
        return out;
    }
    py::object parts = tf().attr("split")(y, widths, "axis"_a = -1);
    // Names and parts were collected in the same order, so the position ties them together.
    for (size_t i = 0; i < names.size(); ++i) {
        out[names[i]] = qn::get_item(parts, py::int_(i));
    }
    return out;
}

// The column outputs as 1-D tensors keyed by the transformer's output columns: every value's
// own column, then its child columns. A child (a date's hour, weekday, day and month) has no
// output slice of its own and the inverse transform drops it, so it is given the code of an
// unknown part.
py::dict flat_outputs(py::handle self, py::handle outputs) {
    py::handle tf = ::tf();
    py::dict result;
    py::object minus_one = py::make_tuple(-1);
    for (py::handle item : value_items(qn::getattr(self, k_df_value()))) {
        py::object name = item[py::int_(0)];
        py::object value = item[py::int_(1)];
        py::object t = qn::get_item(outputs, name);
        // Where a value gives a tuple of tensors, only its first element counts as the column's
        // output.
        if (PyTuple_Check(t.ptr())) {
            t = qn::get_item(t, py::int_(0));
        }
        // Drops the middle axis: a (rows, 1) output becomes (rows,).
        t = tf.attr("reshape")(t, minus_one);
        result[name] = t;
        if (py::hasattr(value, k_child_values())) {
            for (py::handle child : py::iter(qn::getattr(value, k_child_values()))) {
                // The zeros take their length from the parent column, so that a child entry also
                // has one number per row.
                result[qn::getattr(child, k_name())] =
                    tf.attr("zeros_like")(t, "dtype"_a = tf.attr("int64"));
            }
        }
    }
    return result;
}

// The shared last part of call, decode and synthesize: decode z, add noise and bias if this is a
// draw, let the data-frame value turn the slots into column outputs, and flatten them. The decoder
// runs outside training mode whatever the caller does. sample has to be a plain Python bool, since
// it is branched on here while a graph may be being traced.
py::dict generate(py::handle self, py::handle z, py::handle sample, py::handle rules,
                  bool produce_nans = true) {
    py::object y = decode_output(self, z, py::bool_(false));
    // A draw adds the decoder's own error: standard normal draws mapped by the noise map onto
    // the number columns' output slots, with the error's covariance between the columns.
    py::object noise = py::getattr(self, k_noise_map(), py::none());
    // With sample false neither the noise nor the bias is added, so y depends on z and the weights
    // alone.
    if (qn::truthy(sample) && !noise.is_none()) {
        py::handle tf = ::tf();
        // Each output row gets one draw per row of the noise map. For y of shape (4, 1, 6) and a
        // (2, 6) map, the draws are (4, 1, 2) and their product with the map is (4, 1, 6) again.
        // The shape is read in the graph because the row count may be unknown while tracing.
        py::object shape = tf.attr("concat")(
            py::make_tuple(qn::get_item(tf.attr("shape")(y), py::slice(0, -1, 1)),
                           py::make_tuple(qn::get_item(tf.attr("shape")(noise), py::int_(0)))),
            "axis"_a = 0);
        py::object eps = tf.attr("random").attr("normal")(shape, "dtype"_a = y.attr("dtype"));
        y = qn::binary(PyNumber_Add, y, tf.attr("tensordot")(eps, noise, "axes"_a = 1));
    }
    // And the categories' logits are shifted so that the drawn shares are the learnt ones.
    py::object bias = py::getattr(self, k_output_bias(), py::none());
    if (qn::truthy(sample) && !bias.is_none()) {
        // The bias has one number per slot and broadcasts over the rows.
        y = qn::binary(PyNumber_Add, y, bias);
    }
    py::object df_value = qn::getattr(self, k_df_value());
    // The keyword is passed only when missing values are refused; otherwise output_tensors is left
    // to its own default.
    py::object outputs =
        produce_nans
            ? qn::getattr(df_value, k_output_tensors())(y, "sample"_a = sample,
                                                       "association_rules"_a = rules)
            : qn::getattr(df_value, k_output_tensors())(y, "sample"_a = sample,
                                                       "association_rules"_a = rules,
                                                       "produce_nans"_a = false);
    return flat_outputs(self, outputs);
}

// Sum of squares of every weight registered for regularisation, halved.
py::object regularization(py::handle self) {
    // Reads regularization_losses, which lists weights here, from the five layers in turn. l2_loss
    // is half the sum of squares, so weights 3 and 4 add 12.5 before the regularization weight and
    // 1.25e-5 after it at the default 1e-6.
    py::handle tf = ::tf();
    py::list parts;
    for (const qn::Name *layer : {&k_linear_input(), &k_encoder(), &k_encoding(), &k_decoder(),
                                  &k_linear_output()}) {
        for (py::handle w : py::iter(qn::getattr(qn::getattr(self, *layer),
                                                 k_regularization_losses()))) {
            parts.append(tf.attr("nn").attr("l2_loss")(w));
        }
    }
    // add_n does not accept an empty list, and the loss has to exist for the sum and the logs.
    if (parts.empty()) {
        return tf.attr("constant")(0.0, "dtype"_a = tf.attr("float32"));
    }
    return qn::binary(PyNumber_Multiply,
                      tf.attr("cast")(qn::getattr(self, k_regularization_weight()),
                                      tf.attr("float32")),
                      tf.attr("add_n")(parts));
}

// The named losses of one feed: one per column ("<column>-loss"), the weighted divergence, the
// regularisation, the weighted custom loss and their sum "total_loss".
// With `fixed_noise` the posterior draws come from one fixed seed, so that the losses of the
// same rows under the same weights are the same number: a held-out loss compared epoch to epoch
// then moves with the weights alone.
py::dict compute_losses(py::handle self, py::handle feed, py::handle training,
                        bool fixed_noise = false) {
    py::handle tf = ::tf();
    auto [mean, stddev] = posterior(self, feed, training);
    // The stateless form depends only on its seed and shape, so a batch of the same size gets the
    // same numbers each time, while the other form draws anew on every run.
    py::object eps = fixed_noise
                         ? tf.attr("random").attr("stateless_normal")(
                               tf.attr("shape")(mean), "seed"_a = py::make_tuple(29, 1),
                               "dtype"_a = tf.attr("float32"))
                         : tf.attr("random").attr("normal")(tf.attr("shape")(mean),
                                                            "dtype"_a = tf.attr("float32"));
    // The noise is drawn apart from the parameters and then scaled and shifted, which lets
    // gradients reach both the mean and the deviation through z.
    py::object z = qn::binary(PyNumber_Add, mean, qn::binary(PyNumber_Multiply, stddev, eps));
    py::object y = decode_output(self, z, training);
    py::object df_value = qn::getattr(self, k_df_value());
    // The data-frame value returns a dictionary keyed by column name plus "-loss", and the
    // engine's own losses are added to that same dictionary. The hyphen keeps a column named
    // total, whose key is total-loss, apart from the engine's total_loss.
    py::dict losses = qn::getattr(df_value, k_loss())(y, feed);

    py::object encoding = qn::getattr(self, k_encoding());
    // Taken against the standard normal, as no second mean or deviation is passed. The result is
    // one scalar for the whole batch.
    py::object kl = qn::getattr(encoding, k_kl_divergence())(mean, stddev);
    // Without a registered step there is no warm-up: the divergence has its full weight.
    py::object multiplier = qn::getattr(encoding, k_global_step()).is_none()
                                ? py::object(py::float_(1.0))
                                : qn::getattr(encoding, k_increase_beta_multiplier())(
                                      0, qn::getattr(self, k_warmup_steps()));
    py::object beta = tf.attr("cast")(qn::getattr(encoding, k_beta()), tf.attr("float32"));
    // For a divergence of 4, a beta of 0.5 and step 125 of 500 this gives 4 * 0.5 * 0.25 = 0.5.
    // Held-out losses use the same multiplier, so their totals compare between epochs only while
    // it stands still.
    losses["kl_loss"] =
        qn::binary(PyNumber_Multiply, qn::binary(PyNumber_Multiply, kl, beta), multiplier);
    losses["regularization_loss"] = regularization(self);

    py::object fn = qn::getattr(self, k_custom_loss_fn());
    if (fn.is_none()) {
        // The key is needed even without a custom loss, because epoch_logs reads it.
        losses["custom_loss"] = tf.attr("constant")(0.0, "dtype"_a = tf.attr("float32"));
    } else {
        // The function gets the feed as it was passed in and the decoder's raw output slices,
        // before output_tensors has turned them into column values. In training it runs under the
        // gradient tape, so it has to be built from TensorFlow operations for its loss to move the
        // weights.
        py::object per_row = fn(feed, output_slices(self, y), df_value);
        py::object weight =
            tf.attr("cast")(qn::getattr(self, k_custom_loss_weight()), tf.attr("float32"));
        // The losses per row are averaged first and weighted afterwards, so the custom loss does
        // not grow with the batch size.
        losses["custom_loss"] = qn::binary(
            PyNumber_Multiply, weight,
            tf_call("reduce_mean", tf.attr("cast")(per_row, tf.attr("float32"))));
    }
    py::list terms;
    // Whatever the dictionary holds at this point becomes part of the training objective, with its
    // weight already applied. A value added only for information has to come after this loop;
    // total_loss itself stays out of the sum because it is written last.
    for (auto kv : losses) {
        terms.append(kv.second);
    }
    losses["total_loss"] = tf.attr("add_n")(terms);
    return losses;
}

// The batch of a data set as the values' dtype (float32), so that code columns read as numbers.
py::dict as_feed(py::handle data) {
    py::handle tf = ::tf();
    py::dict feed;
    for (py::handle key : py::iter(data)) {
        // The caller's dictionary stays as it is. float32 holds whole numbers exactly up to 2^24 =
        // 16777216, so larger codes would be rounded.
        feed[key] = tf.attr("cast")(qn::get_item(data, key), tf.attr("float32"));
    }
    return feed;
}

py::dict epoch_logs(py::handle self, py::dict losses);

// Handles one batch in a fixed order: losses under the tape, gradients, optimizer, step counter,
// logs. The counter moves after the losses have been computed, so a counter that starts at 0 gives
// the first batch a multiplier of 0 and hence no divergence loss.
py::dict train_step(py::handle self, py::handle data) {
    py::handle tf = ::tf();
    py::dict feed = as_feed(data);
    py::object tape = tf.attr("GradientTape")();
    py::dict losses;
    // Only the forward pass is recorded. The tape is not persistent and allows a single gradient
    // call.
    qn::with_context(tape, [&](py::handle) { losses = compute_losses(self, feed, py::bool_(true)); });
    py::object variables = qn::getattr(self, k_trainable_variables());
    // Gradients are taken of total_loss alone; the other entries count only through their share in
    // it.
    py::object grads = qn::getattr(tape, k_gradient())(losses["total_loss"], variables);
    py::list pairs;
    py::ssize_t i = 0;
    for (py::handle v : py::iter(variables)) {
        // Gradients come in the order of the variables, so the index must advance for the skipped
        // ones too.
        py::object g = qn::get_item(grads, py::int_(i++));
        if (!g.is_none()) { // a slot no column reaches (an unused date part) has no gradient
            pairs.append(py::make_tuple(g, v));
        }
    }
    qn::getattr(qn::getattr(self, k_optimizer()), k_apply_gradients())(pairs);
    // The divergence warm-up reads this step; nothing else advances it.
    py::object step = qn::getattr(qn::getattr(self, k_encoding()), k_global_step());
    if (!step.is_none()) {
        qn::getattr(step, k_assign_add())(1);
    }

    // These losses were computed with the weights from before the update.
    return epoch_logs(self, losses);
}

// The running means of the losses over the epoch (or the evaluation), one per column and one
// per engine loss.
py::dict epoch_logs(py::handle self, py::dict losses) {
    // Updates the metrics as a side effect, so it has to run once per batch: after total losses of
    // 2 and then 4, the second call logs 3. The metrics keep their sums until they are reset,
    // which is why the metrics property has to list all of them.
    py::dict logs;
    for (py::handle item : value_items(qn::getattr(self, k_df_value()))) {
        py::object metric = qn::getattr(item[py::int_(1)], k_loss_metric());
        // Must be spelled as the data-frame value spells its loss keys, or the lookup below fails.
        py::object key = py::str(item[py::int_(0)]) + py::str("-loss");
        qn::getattr(metric, k_update_state())(losses[key]);
        logs[key] = qn::getattr(metric, k_result())();
    }
    py::object trackers = qn::getattr(self, k_trackers());
    for (const char *name : k_tracker_names) {
        py::object metric = qn::get_item(trackers, py::str(name));
        qn::getattr(metric, k_update_state())(losses[name]);
        logs[name] = qn::getattr(metric, k_result())();
    }
    return logs;
}

// Losses of held-out rows, without dropout-like training behaviour and with fixed draws.
py::dict test_step(py::handle self, py::handle data) {
    // Takes the same path as training, but with the training flag off and fixed_noise on; no
    // weight is updated and the step does not advance.
    py::dict losses = compute_losses(self, as_feed(data), py::bool_(false), true);
    return epoch_logs(self, losses);
}

// Takes the pair of class name and configuration that layer_entry writes, so the two have to
// change together.
py::object kit_layer(py::handle stored) {
    return qn::getattr(qn::imports().kit.Transformation(), k_from_config_and_class())(stored);
}

py::dict layer_entry(py::handle layer) {
    py::dict d;
    // The name comes from the object's real type, so a subclass is stored under its own name and
    // must be findable by that name when the engine is rebuilt.
    py::handle tp(reinterpret_cast<PyObject *>(Py_TYPE(layer.ptr())));
    d["class_name"] = qn::getattr(tp, k_dunder_name());
    d["config"] = qn::getattr(layer, k_get_config())();
    return d;
}

// ---------------------------------------------------------------- stored engines

using qn::stored::is_size;
using qn::stored::shown;

// The checks below go on using a value right after testing it, so they depend on this never
// returning.
[[noreturn]] void refuse_stored(const std::string &message) { qn::stored::refuse(message); }

// The activations each stored network class computes; any other name fails at its first call.
bool known_activation(const std::string &cls, py::handle name) {
    static const char *const resnet[] = {"relu", "leaky_relu", "softplus", "tanh"};
    // An activation that is not stored arrives here as None and is refused, like every other value
    // that is not exactly a str.
    if (!PyUnicode_CheckExact(name.ptr())) {
        return false;
    }
    const std::string n = qn::text(name);
    // Only MlpTransformation takes "none"; for ResnetTransformation the name goes on to the list
    // below and is refused.
    if (cls == "MlpTransformation" && n == "none") {
        return true;
    }
    for (const char *a : resnet) {
        if (n == a) {
            return true;
        }
    }
    return false;
}

// The entries of a stored encoder or decoder that its layers are built from: sizes are whole
// positive numbers, flags are flags and the activation is one the network computes.
void check_network(const char *which, py::handle entry) {
    const std::string where = std::string("The stored engine's ") + which;
    // Types are settled before anything is read from the entry, so that a malformed one gives a
    // clear message and not an error from a lookup.
    if (!PyDict_CheckExact(entry.ptr())) {
        refuse_stored(where + " is " + qn::type_name(entry) + ", not a dict.");
    }
    py::dict e = py::reinterpret_borrow<py::dict>(entry);
    // An absent key becomes None, which fails the type test below like any other wrong value.
    py::object cls = e.contains("class_name") ? py::object(e["class_name"]) : py::none();
    py::object config = e.contains("config") ? py::object(e["config"]) : py::none();
    if (!PyUnicode_CheckExact(cls.ptr()) || !PyDict_CheckExact(config.ptr())) {
        refuse_stored(where + " needs a class name and a config dict.");
    }
    const std::string name = qn::text(cls);
    if (name != "ResnetTransformation" && name != "MlpTransformation") {
        return; // a network of the caller's own, which checks its own configuration
    }
    py::dict c = py::reinterpret_borrow<py::dict>(config);
    // Absent and None look the same through this helper; where the difference matters, the check
    // asks c.contains as well.
    auto get = [&](const char *key) {
        return c.contains(key) ? py::object(c[key]) : py::object(py::none());
    };
    py::object input_size = get("input_size");
    py::object sizes = get("layer_sizes");
    // The order of the tests ensures that a length is taken only from an exact list. The sizes
    // [128, 64] pass, while an empty list is refused.
    bool ok = is_size(input_size) && PyList_CheckExact(sizes.ptr()) && qn::length(sizes) > 0;
    // If the first test failed, sizes may not be a list at all, so the loop then runs over an
    // empty one.
    for (py::handle v : ok ? py::reinterpret_borrow<py::list>(sizes) : py::list()) {
        ok = ok && is_size(v);
    }
    if (!ok) {
        refuse_stored(where + " has the sizes " + shown(input_size) + " and " + shown(sizes) +
                      "; expected a positive int and a non-empty list of them.");
    }
    if (name == "ResnetTransformation") {
        py::object depths = get("depths");
        // Depths may be None, one number, or a list with exactly one entry per layer: with sizes
        // [64, 32] the depths [2, 1] pass and [2] does not.
        bool depths_ok = depths.is_none() || is_size(depths);
        if (PyList_CheckExact(depths.ptr())) {
            depths_ok = qn::length(depths) == qn::length(sizes);
            for (py::handle v : py::reinterpret_borrow<py::list>(depths)) {
                depths_ok = depths_ok && is_size(v);
            }
        }
        if (!depths_ok) {
            refuse_stored(where + " has the depths " + shown(depths) +
                          "; expected None, a positive int or one per layer.");
        }
    }
    py::object gullistor = get("gullistor");
    // The flag may be absent, but a stored None is refused, because the key is then present
    // without a bool.
    if (c.contains("gullistor") && !PyBool_Check(gullistor.ptr())) {
        refuse_stored(where + " has the batch-normalisation flag " + shown(gullistor) +
                      "; expected a bool.");
    }
    py::object activation = get("activation");
    if (!known_activation(name, activation)) {
        refuse_stored(where + " names the activation " + shown(activation) + ", which " + name +
                      " does not compute.");
    }
}

py::object engine_from_config(py::handle config) {
    // The two linear projections and the latent layer have no entries of their own: the
    // constructor derives their sizes from the data-frame value and the networks. The keys read
    // here have to match those that get_config writes.
    py::object df_value = qn::getattr(qn::imports().kit.DataFrameValue(), k_from_config())(
        qn::get_item(config, py::str("df_value")));
    return py::handle(g_engine)(
        "name"_a = qn::get_item(config, py::str("name")), "df_value"_a = df_value,
        "encoder"_a = kit_layer(qn::get_item(config, py::str("encoder"))),
        "decoder"_a = kit_layer(qn::get_item(config, py::str("decoder"))),
        "beta"_a = qn::get_item(config, py::str("beta")),
        "regularization_weight"_a = qn::get_item(config, py::str("regularization_weight")));
}
} // namespace

PYBIND11_MODULE(plexar_engine, m) {
    py::handle tf = qn::tf();
    m.attr("tf") = tf;
    py::object Generative =
        py::module_::import("quillane.common.generative.generative").attr("Generative");
    m.attr("Generative") = Generative;
    py::object LinearTransformation =
        py::module_::import("quillane.common.transformations.linear").attr("LinearTransformation");
    py::object VariationalEncoding =
        py::module_::import("quillane.common.encodings.variational").attr("VariationalEncoding");
    // Loaded so that the networks are found by class name when an engine is rebuilt.
    py::module_::import("quillane.common.transformations");
    py::module_::import("quillane.common.values");
    py::handle Mean = qn::imports().tensorflow.Mean();
    py::handle function = tf.attr("function");
    py::handle partial = qn::imports().std.partial();
    // The bodies are C++ that never branch on a tensor: AutoGraph has nothing to convert in them
    // or in the layer methods they call.
    py::object do_not_convert = tf.attr("autograph").attr("experimental").attr("do_not_convert");

    py::object LossView =
        qn::ClassBuilder(m, "PlexarLosses")
            .doc("The losses of an engine on a feed dictionary, without training.")
            .def("__init__", {"self", "engine"},
                 [](py::handle self, py::object engine) { qn::setattr(self, k_engine(), engine); })
            .def(
                "compute_loss", {"self", "feed: Dict[str, tf.Tensor]", "-> Dict[str, tf.Tensor]"},
                [](py::handle self, qn::Exact<py::dict> feed) {
                    // Draws fresh noise on every call, as fixed_noise keeps its default, so two
                    // calls on one feed usually give different losses. No metric is updated.
                    return compute_losses(qn::getattr(self, k_engine()), as_feed(feed),
                                          py::bool_(false));
                },
                qn::doc("Loss name to scalar tensor for one feed dictionary, as the training "
                        "step computes them."))
            .finish();
    // Each read of ml_full calls this class to make a new view, which holds its engine by
    // reference.
    g_loss_view = LossView.inc_ref().ptr();

    py::object PlexarEngine =
        qn::ClassBuilder(m, "PlexarEngine", py::make_tuple(Generative))
            .doc("The variational autoencoder of the single-table synthesizer.\n\n"
                 "The columns' joined input is projected to the encoder's width, encoded, "
                 "mapped to a diagonal\nnormal posterior of the decoder's input width, decoded "
                 "and projected to the columns' output\nslices. Its training step minimises the "
                 "column losses, the divergence from the standard normal\n(times `beta` and the "
                 "warm-up multiplier), the weight regularisation and the weighted custom\nloss, "
                 "whose sum is logged as \"total_loss\"; every loss is logged as its running "
                 "mean over the\nepoch.\n\n"
                 "Parameters\n----------\n"
                 "name : str, default \"vae\"\n"
                 "df_value : DataFrameValue\n    The values of the engine columns.\n"
                 "encoder, decoder : Transformation\n    The two networks; the decoder's input "
                 "width is the latent size.\n"
                 "beta : float, default 1.0\n    The divergence weight.\n"
                 "regularization_weight : float, default 1e-6\n    Weight of the halved sum of "
                 "squared registered weights.\n")
            .def("__init__",
                 {"self", "name"_p = "vae", "df_value"_p = py::none(), "encoder"_p = py::none(),
                  "decoder"_p = py::none(), "beta"_p = 1.0, "regularization_weight"_p = 1e-6},
                 [Mean, LinearTransformation, VariationalEncoding](
                     qn::Defining cls, py::handle self, qn::Exact<py::str> name,
                     py::object df_value, py::object encoder, py::object decoder, double beta,
                     double regularization_weight) {
                     // The three have None as their default but are required, because the layers
                     // below take their sizes from them.
                     if (df_value.is_none() || encoder.is_none() || decoder.is_none()) {
                         qn::raise(PyExc_TypeError,
                                   "PlexarEngine needs 'df_value', 'encoder' and 'decoder'.");
                     }
                     // The base constructor also stores df_value, and Keras needs it to run before
                     // layers are attached.
                     qn::getattr(qn::super(cls, self), k_dunder_init())(name, df_value);
                     // The latent size has no argument of its own: a decoder with input width 32
                     // gives codes of 32 numbers.
                     py::object latent = qn::getattr(decoder, k_input_size());
                     qn::setattr(self, k_latent_size(), latent);
                     qn::setattr(self, k_regularization_weight(), py::float_(regularization_weight));
                     // With 40 learned input numbers and an encoder input width of 128, this layer
                     // maps 40 to 128. Plain attribute setting lets the framework track the layer
                     // and its weights, in contrast to the untracked members below. The order of
                     // attachment also sets the order of the weight list, which from_dict relies
                     // on when it sets stored weights.
                     qn::setattr(self, k_linear_input(),
                                 LinearTransformation(
                                     "name"_a = "linear_input",
                                     "input_size"_a = qn::getattr(df_value, k_learned_input_size())(),
                                     "output_size"_a = qn::getattr(encoder, k_input_size())));
                     qn::setattr(self, k_encoder(), encoder);
                     // The layer reads the default summary step while it is built, so the step
                     // must be registered before the engine is constructed for a warm-up to take
                     // place.
                     qn::setattr(self, k_encoding(),
                                 VariationalEncoding(
                                     "input_size"_a = qn::getattr(encoder, k_output_size()),
                                     "encoding_size"_a = latent, "beta"_a = beta));
                     qn::setattr(self, k_decoder(), decoder);
                     // The output has one slot per learned output number, the width that
                     // output_slices splits and set_noise checks against.
                     qn::setattr(self, k_linear_output(),
                                 LinearTransformation(
                                     "name"_a = "linear_output",
                                     "input_size"_a = qn::getattr(decoder, k_output_size()),
                                     "output_size"_a =
                                         qn::getattr(df_value, k_learned_output_size())()));
                     // Holds one running mean per engine loss; the column losses have their
                     // metrics on the values themselves.
                     py::dict trackers;
                     for (const char *tracker : k_tracker_names) {
                         trackers[tracker] = Mean("name"_a = tracker);
                     }
                     // Kept past the framework's tracking: the metrics are reached through
                     // `metrics`, so they are reset at every epoch.
                     qn::store_untracked(self, k_trackers(), trackers);
                     // Traced generation graphs, keyed by the rules and the refusal of missing
                     // values; synthesize fills this and set_noise empties it.
                     qn::store_untracked(self, k_graphs(), py::dict());
                     qn::store_untracked(self, k_noise_map(), py::none());
                     qn::store_untracked(self, k_output_bias(), py::none());
                     // The custom loss is not part of get_config, so a rebuilt engine starts
                     // without one.
                     qn::setattr(self, k_custom_loss_fn(), py::none());
                     qn::setattr(self, k_custom_loss_weight(), py::float_(1.0));
                     qn::setattr(self, k_epsilon(), py::none());
                 })
            .def_property(
                "beta",
                [](py::handle self) { return qn::getattr(qn::getattr(self, k_encoding()), k_beta()); },
                nullptr, "The divergence weight of the latent layer.")
            .def_property(
                "metrics",
                [](py::handle self) {
                    // The column values' running losses, then the engine's own: the fit loop
                    // resets every one of them at the start of an epoch.
                    py::list out;
                    // Columns come first, in the same order in which epoch_logs updates them.
                    for (py::handle item : value_items(qn::getattr(self, k_df_value()))) {
                        out.append(qn::getattr(item[py::int_(1)], k_loss_metric()));
                    }
                    py::object trackers = qn::getattr(self, k_trackers());
                    for (const char *tracker : k_tracker_names) {
                        out.append(qn::get_item(trackers, py::str(tracker)));
                    }
                    return out;
                },
                nullptr, "The loss metrics the training step updates.")
            .def_property(
                "ml_full",
                [](py::handle self) { return py::handle(g_loss_view)(self); }, nullptr,
                "A view whose compute_loss(feed) gives the engine's losses on a feed.")
            .def(
                "set_custom_loss", {"self", "fn: Optional[Callable]", "weight: float", "-> None"},
                [](py::handle self, py::object fn, double weight) {
                    // Tested before either member changes, so a refused function leaves the former
                    // custom loss in place.
                    if (!fn.is_none() && !PyCallable_Check(fn.ptr())) {
                        qn::raise(PyExc_TypeError, "The custom loss must be callable or None, not " +
                                                       qn::type_name(fn) + ".");
                    }
                    // compute_losses reads both members while its body runs; a training graph that
                    // is already traced keeps what was read then. Set the loss before training
                    // starts.
                    qn::setattr(self, k_custom_loss_fn(), fn);
                    qn::setattr(self, k_custom_loss_weight(), py::float_(weight));
                },
                qn::doc("Set the custom loss fn(input_dict, output_dict, df_value), a loss per "
                        "row, and its weight;\nNone means no custom loss."))
            .def(
                "set_noise", {"self", "noise_map", "output_bias"_p = py::none(), "-> None"},
                [](py::handle self, py::object noise_map, py::object output_bias) {
                    py::handle tf = qn::tf();
                    // Both shape checks below compare with this width, as the noise and the bias
                    // are added slot by slot to the decoder's output.
                    py::object width = qn::getattr(qn::getattr(self, k_df_value()),
                                                   k_learned_output_size())();
                    py::handle np = qn::imports().numpy.module();
                    py::object bias = py::none();
                    if (!output_bias.is_none()) {
                        // Converting first means that a number too large for float32 becomes
                        // infinite and is caught by the finite test.
                        bias = np.attr("asarray")(output_bias, "dtype"_a = "float32");
                        // The number of axes is tested before the first size is read. For 6 slots
                        // only the shape (6,) passes.
                        if (qn::length(bias.attr("shape")) != 1 ||
                            !qn::compare(qn::get_item(bias.attr("shape"), py::int_(0)), width,
                                         Py_EQ) ||
                            !qn::truthy(np.attr("isfinite")(bias).attr("all")())) {
                            qn::raise(PyExc_ValueError,
                                      "The output bias must be finite, one number per output "
                                      "slot (" + qn::text(py::repr(width)) + "). Got the shape " +
                                          qn::text(py::repr(bias.attr("shape"))) + " instead.");
                        }
                        // A constant, not a variable: it is neither trained nor listed among the
                        // weights, so to_dict has to store it on its own.
                        bias = tf.attr("constant")(bias);
                    }
                    // Graphs traced so far hold the former bias. They are dropped here, ahead of
                    // the early return below, so that taking away the noise map drops them too.
                    qn::getattr(self, k_graphs()).attr("clear")();
                    qn::store_untracked(self, k_output_bias(), bias);
                    // Without a map the bias still takes effect, as generate applies each of the
                    // two on its own.
                    if (noise_map.is_none()) {
                        qn::store_untracked(self, k_noise_map(), py::none());
                        return;
                    }
                    py::object m = qn::imports().numpy.module().attr("asarray")(
                        noise_map, "dtype"_a = "float32");
                    py::object shape = m.attr("shape");
                    // The number of rows is free, since it only sets how many draws an output row
                    // takes. For 6 slots the shape (2, 6) passes and (6, 2) does not.
                    if (qn::length(shape) != 2 ||
                        !qn::compare(qn::get_item(shape, py::int_(1)), width, Py_EQ) ||
                        !qn::truthy(qn::imports().numpy.module().attr("isfinite")(m).attr("all")())) {
                        qn::raise(PyExc_ValueError,
                                  "The noise map must be a finite matrix of one row per noise "
                                  "draw and " + qn::text(py::repr(width)) +
                                      " columns, one per output slot. Got the shape " +
                                      qn::text(py::repr(shape)) + " instead.");
                    }
                    qn::store_untracked(self, k_noise_map(), tf.attr("constant")(m));
                    // Traced generation graphs hold the former map as a constant.
                    qn::getattr(self, k_graphs()).attr("clear")();
                },
                qn::doc("Set the map from standard normal draws (one row each) to the output "
                        "slots that a drawn\nrow adds to the decoder's output, and a shift of "
                        "every slot a drawn row adds too; None\ndraws without them."))
            .def("_compute_losses", {"self", "feed", "training"_p = false},
                 [](py::handle self, py::handle feed, py::handle training) {
                     // Unlike train_step and test_step, this does not convert the feed, so its
                     // tensors are used in the dtypes they come with.
                     return compute_losses(self, feed, training);
                 })
            .def(
                "train_step", {"self", "data"},
                [](py::handle self, py::handle data) { return train_step(self, data); },
                qn::decorate(do_not_convert),
                qn::doc("One optimisation step on a batch of feed dictionaries; the epoch means "
                        "of the losses."))
            .def(
                "test_step", {"self", "data"},
                [](py::handle self, py::handle data) { return test_step(self, data); },
                qn::decorate(do_not_convert),
                qn::doc("The losses of a batch of held-out rows with fixed posterior draws; the "
                        "means over the\nevaluation."))
            .def(
                "call",
                {"self", "inputs", "deterministic"_p = false, "training"_p = py::none(),
                 "produce_nans"_p = true},
                [](py::handle self, py::handle inputs, bool deterministic, py::handle training,
                   bool produce_nans) {
                    py::handle tf = qn::tf();
                    py::object feed = as_feed(inputs);
                    // The flag reaches only the layers up to the posterior; generate decodes
                    // outside training mode in any case.
                    py::object train = training.is_none() ? py::object(py::bool_(false))
                                                          : py::reinterpret_borrow<py::object>(training);
                    auto [mean, stddev] = posterior(self, feed, train);
                    py::object z = mean;
                    // The same switch is handed to generate as sample, so a deterministic call
                    // also leaves out the noise map and the bias.
                    if (!deterministic) {
                        py::object eps = tf.attr("random").attr("normal")(
                            tf.attr("shape")(mean), "dtype"_a = tf.attr("float32"));
                        z = qn::binary(PyNumber_Add, mean,
                                       qn::binary(PyNumber_Multiply, stddev, eps));
                    }
                    return generate(self, z, py::bool_(!deterministic), py::none(),
                                    produce_nans);
                },
                qn::doc("The reconstruction of a feed dictionary, keyed as synthesize keys it; "
                        "with deterministic\nthe posterior mean and the most likely categories, "
                        "without any draw. With produce_nans false\nno category is the missing "
                        "one."))
            .def(
                "encode", {"self", "xs: Dict[str, tf.Tensor]", "-> Tuple[tf.Tensor, tf.Tensor]"},
                [](py::handle self, qn::Exact<py::dict> xs) {
                    auto [mean, stddev] = posterior(self, as_feed(xs), py::bool_(false));
                    py::handle tf = qn::tf();
                    py::object shape = py::make_tuple(-1, qn::getattr(self, k_latent_size()));
                    // Takes out the middle axis: (rows, 1, 32) becomes (rows, 32). decode expects
                    // that axis, so codes from here need it back before they go there.
                    return py::make_tuple(tf.attr("reshape")(mean, shape),
                                          tf.attr("reshape")(stddev, shape));
                },
                qn::doc("The posterior means and standard deviations of a feed dictionary, each "
                        "(rows, latent size)."))
            .def(
                "decode",
                {"self", "z: tf.Tensor", "produce_nans: bool"_p = true,
                 "-> Dict[str, tf.Tensor]"},
                [](py::handle self, py::handle z, bool produce_nans) {
                    // sample is true, so decoding the same z twice can give different rows.
                    return generate(self, z, py::bool_(true), py::none(), produce_nans);
                },
                qn::doc("The generated columns of latent codes z of shape (rows, 1, latent "
                        "size); with produce_nans\nfalse no category is drawn as the missing "
                        "one."))
            .def("_synthesis_graph", {"self", "n", "association_rules", "produce_nans"_p = true},
                 [](py::handle self, py::handle n, py::handle rules, bool produce_nans) {
                     py::handle tf = qn::tf();
                     py::object z = qn::getattr(qn::getattr(self, k_encoding()), k_sample())(n);
                     // The prior draw is (n, latent size), while the decoder is fed (rows, 1,
                     // latent size) in training.
                     z = tf.attr("expand_dims")(z, "axis"_a = 1);
                     return generate(self, z, py::bool_(true), rules, produce_nans);
                 },
                 qn::decorate(do_not_convert))
            .def(
                "synthesize",
                {"self", "n: tf.Tensor",
                 "association_rules: Optional[List[Association]]"_p = py::none(),
                 "produce_nans: bool"_p = true, "-> Dict[str, tf.Tensor]"},
                [function, partial](py::handle self, py::handle n, py::object rules,
                                    bool produce_nans) {
                    // Makes a new list, so that the caller may change its own afterwards without
                    // touching the cached entry.
                    py::list rule_list = rules.is_none() ? py::list() : qn::new_list(rules);
                    // One traced graph per set of rules and per refusal of missing values: both
                    // shape the graph, the row count is a tensor input.
                    py::list ids;
                    for (py::handle rule : rule_list) {
                        // Rules are told apart by identity and order: equal rules in two objects,
                        // or the same two rules swapped, make separate graphs.
                        ids.append(py::int_(reinterpret_cast<std::uintptr_t>(rule.ptr())));
                    }
                    if (!produce_nans) {
                        // A string cannot equal an integer id, so the key (id1, "no nans") cannot
                        // be taken for a pair of rules.
                        ids.append(py::str("no nans"));
                    }
                    // A tuple, because a list cannot be a dictionary key.
                    py::tuple key(ids);
                    py::object graphs = qn::getattr(self, k_graphs());
                    if (!qn::contains(graphs, key)) {
                        // partial fixes the rules and the flag, which leaves n as the only
                        // argument of the graph. Weights are variables and are read on each run,
                        // so further training needs no new graph; the noise map and the bias are
                        // constants, hence the clearing in set_noise.
                        py::object graph = function(partial(qn::getattr(self, k_synthesis_graph()),
                                                            "association_rules"_a = rule_list,
                                                            "produce_nans"_a = produce_nans));
                        // The rules stay alive beside their graph, so an id is never reused
                        // while its entry exists.
                        graphs[key] = py::make_tuple(graph, rule_list);
                    }
                    py::object graph = qn::get_item(qn::get_item(graphs, key), py::int_(0));
                    // As a tensor of one fixed dtype, a scalar n has the same input signature for
                    // every row count; a Python integer would trace a new graph for each value.
                    return graph(qn::tf().attr("cast")(n, qn::tf().attr("int64")));
                },
                qn::doc("n generated rows: a dictionary from every output column of the "
                        "transformer to a 1-D tensor,\nthe columns of each association rule "
                        "drawn jointly; with produce_nans false no category\nis drawn as "
                        "missing."))
            .def(
                "get_config", {"self"},
                [](py::handle self) {
                    // The configuration leaves out the weights, the noise map, the output bias and
                    // the custom loss; to_dict adds the first three.
                    py::dict config;
                    config["name"] = qn::getattr(self, k_name());
                    config["df_value"] =
                        qn::getattr(qn::getattr(self, k_df_value()), k_get_config())();
                    config["encoder"] = layer_entry(qn::getattr(self, k_encoder()));
                    config["decoder"] = layer_entry(qn::getattr(self, k_decoder()));
                    config["beta"] = qn::getattr(qn::getattr(self, k_encoding()), k_beta());
                    config["regularization_weight"] = qn::getattr(self, k_regularization_weight());
                    return config;
                },
                qn::doc("The engine's configuration: name, values, networks and weights of the "
                        "losses."))
            .def(
                "to_dict", {"self", "-> dict"},
                [](py::handle self) {
                    py::dict d;
                    d["class_name"] = "PlexarEngine";
                    d["config"] = qn::getattr(self, k_get_config())();
                    d["weights"] = qn::getattr(self, k_get_weights())();
                    // The two optional arrays get a key only if they are set, so from_dict can
                    // tell from the keys whether to call set_noise.
                    py::object noise = py::getattr(self, k_noise_map(), py::none());
                    if (!noise.is_none()) {
                        // Turned from a TensorFlow constant into a NumPy array, the type from_dict
                        // insists on.
                        d["noise_map"] = qn::getattr(noise, k_numpy())();
                    }
                    py::object bias = py::getattr(self, k_output_bias(), py::none());
                    if (!bias.is_none()) {
                        d["output_bias"] = qn::getattr(bias, k_numpy())();
                    }
                    return d;
                },
                qn::doc("The dictionary form: configuration and every weight."))
            .def_classmethod(
                "from_dict", {"cls", "d: dict", "-> PlexarEngine"},
                [](py::handle, qn::Exact<py::dict> d) {
                    // The configuration's type, both networks and the weights' values are checked
                    // before anything is built. Then come the construction and the weights, and
                    // last the noise, whose shape can only be compared with a finished engine.
                    py::object config = qn::get_item(d, py::str("config"));
                    py::object weights = qn::get_item(d, py::str("weights"));
                    if (!PyDict_CheckExact(config.ptr())) {
                        refuse_stored("The stored engine's config is " +
                                      qn::type_name(config) + ", not a dict.");
                    }
                    for (const char *which : {"encoder", "decoder"}) {
                        check_network(which, qn::get_item(config, py::str(which)));
                    }
                    qn::stored::check_finite(weights);
                    // The stored arrays fix every size: the construction may not allocate more
                    // than they hold, and stops at the first variable beyond them.
                    py::object engine = qn::stored::built_within(
                        weights, [&] { return engine_from_config(config); });
                    // Every variable exists once the engine is constructed, so the stored ones
                    // are set without a call or a compile.
                    qn::getattr(engine, k_set_weights())(weights);
                    // Either array may be stored without the other, since set_noise accepts None
                    // for both. If neither key exists, the engine keeps the None values from its
                    // constructor.
                    if (d.contains("noise_map") || d.contains("output_bias")) {
                        py::object noise = d.contains("noise_map") ? py::object(d["noise_map"])
                                                                   : py::object(py::none());
                        py::object bias = d.contains("output_bias")
                                              ? py::object(d["output_bias"])
                                              : py::object(py::none());
                        py::handle ndarray = qn::imports().numpy.ndarray();
                        // The weights set the upper limit: if they hold 1000 numbers, a noise
                        // array of 1200 is refused before it is converted.
                        const long long room = qn::stored::budget_of(weights).elements;
                        for (py::handle a : {noise, bias}) {
                            // The type is compared exactly, so subclasses of ndarray are refused,
                            // and the dtype and size are read only after that test has passed.
                            // Integer arrays fail on their kind.
                            if (!a.is_none() &&
                                (reinterpret_cast<PyObject *>(Py_TYPE(a.ptr())) != ndarray.ptr() ||
                                 qn::text(a.attr("dtype").attr("kind")) != "f" ||
                                 py::cast<long long>(a.attr("size")) > room)) {
                                refuse_stored("The stored engine's noise is " + shown(a) +
                                              "; expected a float array no larger than its "
                                              "weights.");
                            }
                        }
                        if (!noise.is_none()) {
                            qn::stored::check_float32_values(noise,
                                                             "The stored engine's noise map");
                        }
                        if (!bias.is_none()) {
                            qn::stored::check_float32_values(bias,
                                                             "The stored engine's output bias");
                        }
                        // set_noise compares the shapes with the engine's slots, so that test is
                        // not repeated here. Its ValueError becomes the same kind of refusal that
                        // the other checks give; other exceptions pass on unchanged.
                        try {
                            engine.attr("set_noise")(noise, bias);
                        } catch (py::error_already_set &e) {
                            if (!e.matches(PyExc_ValueError)) {
                                throw;
                            }
                            refuse_stored("The stored engine's noise map does not fit it: " +
                                          qn::text(py::str(e.value())));
                        }
                    }
                    return engine;
                },
                qn::doc("An engine with the stored configuration and weights, ready to generate "
                        "and encode."))
            .finish();
    // Read by the synthesizer too: early stopping ignores the epochs of the warm-up.
    qn::setattr(PlexarEngine, k_warmup_steps(), py::int_(k_default_warmup_steps));
    // Set once the class is complete. engine_from_config calls this pointer and ignores the class
    // from_dict was called on, so a subclass gets a plain PlexarEngine unless it has its own
    // from_dict. The added reference outlives the local object.
    g_engine = PlexarEngine.inc_ref().ptr();
    qn::skip_autograph(PlexarEngine, "call");
}
