// quillane.common.generative.vantorel: DeepStateSpaceModel, the recurrent deep state-space engine
// of the sequence synthesizers, and Cluster, the k-means grouping of entity values.
#include <quillane/quillane.hpp>

#include <quillane/keras.hpp>
#include <quillane/layers.hpp>
#include <quillane/stored.hpp>
#include <quillane/statespace.hpp>

#include <array>
#include <cmath>
#include <limits>
#include <string>

namespace {
// Trains and samples a variational recurrent model of per-entity sequences by driving TensorFlow
// and Keras objects from C++, and groups the values of one column by k-means. The constructor
// attaches the networks in a fixed order and build fixes the batch size and the recurrent input
// widths, so both come before loss_func. A training step runs identity encoder, prior LSTM,
// posterior LSTM and emission over whole sequences. Generation reuses the prior and the emission
// one step at a time and feeds each output back as the next input. Stored engines pass through
// checks, construction, build and weight loading in that order.
QN_NAME(k_df_value_id, "df_value_id")
QN_NAME(k_df_value_const, "df_value_const")
QN_NAME(k_df_value_tessiline, "df_value_tessiline")
QN_NAME(k_df_value_exog, "df_value_exog")
QN_NAME(k_capacity, "capacity")
QN_NAME(k_dropout_rate, "dropout_rate")
QN_NAME(k_latent_size, "latent_size")
QN_NAME(k_trainable_variables_attr, "_trainable_variables")
QN_NAME(k_trainable_variables, "trainable_variables")
QN_NAME(k_trainable_weights, "trainable_weights")
QN_NAME(k_regularization_weight, "regularization_weight")
QN_NAME(k_l2, "l2")
QN_NAME(k_initial_network, "initial_network")
QN_NAME(k_initial_network2, "initial_network2")
QN_NAME(k_id_encoder, "id_encoder")
QN_NAME(k_id_emission, "id_emission")
QN_NAME(k_id_linear, "id_linear")
QN_NAME(k_emission_network, "emission_network")
QN_NAME(k_transition_rnn, "transition_rnn")
QN_NAME(k_transition_network, "transition_network")
QN_NAME(k_inference_rnn, "inference_rnn")
QN_NAME(k_inference_network, "inference_network")
QN_NAME(k_built, "built")
QN_NAME(k_optimizer, "optimizer")
QN_NAME(k_id_capacity, "id_capacity")
QN_NAME(k_num_id_layers, "num_id_layers")
QN_NAME(k_num_time_layers, "num_time_layers")
QN_NAME(k_learning_rate, "learning_rate")
QN_NAME(k_clipnorm, "clipnorm")
QN_NAME(k_batch_size, "batch_size")
QN_NAME(k_max_time_steps, "max_time_steps")
QN_NAME(k_bs, "bs")
QN_NAME(k_learned_input_size, "learned_input_size")
QN_NAME(k_learned_output_size, "learned_output_size")
QN_NAME(k_unify_inputs, "unify_inputs")
QN_NAME(k_output_tensors, "output_tensors")
QN_NAME(k_loss, "loss")
QN_NAME(k_loss_func, "loss_func")
QN_NAME(k_transition_loop, "transition_loop")
QN_NAME(k_kl, "diagonal_normal_kl_divergence")
QN_NAME(k_forward_layer, "forward_layer")
QN_NAME(k_backward_layer, "backward_layer")
QN_NAME(k_get_initial_state, "get_initial_state")
QN_NAME(k_minimize, "minimize")
QN_NAME(k_from_config, "from_config")
QN_NAME(k_set_weights, "set_weights")
QN_NAME(k_update, "update")
QN_NAME(k_shape, "shape")
QN_NAME(k_idx, "idx")
QN_NAME(k_features, "features")
QN_NAME(k_codes, "codes")
QN_NAME(k_book, "book")
QN_NAME(k_custmap, "custmap")
QN_NAME(k_catmap, "catmap")
QN_NAME(k_groupby, "groupby")
QN_NAME(k_mean, "mean")
QN_NAME(k_agg, "agg")
QN_NAME(k_reset_index, "reset_index")
QN_NAME(k_encode, "encode")
QN_NAME(k_crc32, "crc32")

PyObject *g_engine = nullptr; // DeepStateSpaceModel: from_config builds this class, not a subclass

py::handle tf() { return qn::tf(); }

py::object attr(py::handle o, const qn::Name &n) { return qn::getattr(o, n); }

// Calls a size method of a column group and converts the result to a C++ integer. A count of 0 is
// a normal answer: it means the group contributes nothing on that side, and callers use it to
// leave the group out.
long size_of(py::handle value, const qn::Name &method) {
    return qn::getattr(value, method)().cast<long>();
}

// PySlice_New returns a new reference, so it is stolen rather than borrowed. With None for an end,
// the slice is open there: slice(None, -1) is everything but the last item.
py::object slice(py::handle start, py::handle stop) {
    return qn::steal(PySlice_New(start.ptr(), stop.ptr(), nullptr));
}
py::object all() { return slice(py::none(), py::none()); }

// The n items of a result unpacked into n names, or the ValueError such an unpacking raises.
py::list unpacked(py::handle result, size_t n) {
    // The whole result is turned into a list first, so any iterable works, not just tuples. Three
    // items for two names give "too many values to unpack (expected 2)", and one item gives "not
    // enough values to unpack (expected 2, got 1)".
    py::list items = qn::new_list(result);
    if (items.size() != n) {
        const std::string expected = std::to_string(n);
        qn::raise(PyExc_ValueError,
                  items.size() < n ? "not enough values to unpack (expected " + expected +
                                         ", got " + std::to_string(items.size()) + ")"
                                   : "too many values to unpack (expected " + expected + ")");
    }
    return items;
}

// Used mostly for a Gaussian head's mean and standard deviation. The pair holds its own
// references, so both values outlive the temporary list.
std::pair<py::object, py::object> two(py::handle pair) {
    py::list items = unpacked(pair, 2);
    return {items[0], items[1]};
}

std::tuple<py::object, py::object, py::object> three(py::handle triple) {
    py::list items = unpacked(triple, 3);
    return {items[0], items[1], items[2]};
}

// These go through Python's number protocol, so a tensor's own operators apply, with broadcasting,
// and a plain float may stand on either side.
py::object mul(py::handle a, py::handle b) { return qn::binary(PyNumber_Multiply, a, b); }
py::object add(py::handle a, py::handle b) { return qn::binary(PyNumber_Add, a, b); }

py::object concat(const py::list &parts, int axis) {
    return tf().attr("concat")("values"_a = parts, "axis"_a = axis);
}

// Standard normal draws in float32, since TensorFlow does not mix float types in arithmetic. Each
// call is a fresh draw, so two samples from the same mean and deviation differ.
py::object noise(py::handle shape) {
    return tf().attr("random").attr("normal")("shape"_a = shape, "mean"_a = 0.0, "stddev"_a = 1.0,
                                              "dtype"_a = tf().attr("float32"));
}

// mu + noise × sigma, the noise of sigma's shape.
py::object gaussian_sample(py::handle mu, py::handle sigma) {
    return add(mu, mul(noise(tf().attr("shape")(sigma)), sigma));
}

// A linear projection: the activation is switched off, so the start states and the constant
// outputs made with it can take any sign and size.
py::object dense(const char *name, py::handle input_size, py::handle output_size) {
    return qn::imports().kit.DenseTransformation()(
        "name"_a = name, "input_size"_a = input_size, "output_size"_a = output_size,
        "gullistor"_a = false, "activation"_a = "none");
}

py::object gaussian_encoder(const char *name, py::handle input_size, py::handle output_size,
                            py::handle capacity, py::handle num_layers) {
    return qn::imports().kit.GaussianEncoder()("input_size"_a = input_size,
                                               "output_size"_a = output_size,
                                               "capacity"_a = capacity,
                                               "num_layers"_a = num_layers, "name"_a = name);
}

// Creates every network from the four column groups and the configuration record. Most recurrent
// and head weights get their shapes later, in build_engine, because the widths depend on all the
// groups together.
void init_engine(qn::Defining cls, py::handle self, py::handle id, py::handle constant,
                 py::handle series, py::handle exog, py::handle config) {
    auto &kit = qn::imports().kit;
    // The base class receives one value that covers all columns. It starts from an empty value and
    // is joined with each group by Python's +, in the order identifier, constant, series,
    // exogenous.
    py::object combined = kit.DataFrameValue()("name"_a = "ostravine", "values"_a = py::dict());
    for (py::handle group : {id, constant, series, exog}) {
        combined = add(combined, group);
    }
    // The base constructor runs before anything is attached, because a Keras model accepts layers
    // as attributes only after its own initialisation.
    qn::getattr(qn::super(cls, self), k_dunder_init())("name"_a = "vantorel_model",
                                                       "df_value"_a = combined);
    qn::setattr(self, k_config(), config);
    py::object capacity = attr(config, k_capacity());
    // Only a Python int is tested here. With a capacity of 65 each direction would get 32 units
    // and the joined output would be 64 wide, one short of what the inference head expects.
    if (PyLong_Check(capacity.ptr()) && capacity.cast<long long>() % 2 != 0) {
        // Each direction of the posterior holds capacity // 2 units, and their joined output
        // must fill the inference head's capacity inputs.
        qn::raise(PyExc_ValueError,
                  "The 'capacity' field of the engine configuration must be even, so that the "
                  "two directions of the posterior fill it. Got " +
                      qn::text(py::repr(capacity)) + " instead.");
    }
    qn::setattr(self, k_capacity(), capacity);
    qn::setattr(self, k_dropout_rate(), attr(config, k_dropout_rate()));
    py::object latent = attr(config, k_latent_size());
    qn::setattr(self, k_latent_size(), latent);
    qn::setattr(self, k_trainable_variables_attr(), py::none());
    // A Keras regulariser, kept as a callable: loss_func applies it to each listed weight and gets
    // the configured factor times the sum of squares.
    qn::setattr(self, k_l2(),
                qn::imports().tensorflow.l2()(attr(config, k_regularization_weight())));
    // The attachment order below is the order of the stored weight list.
    qn::setattr(self, k_initial_network(), dense("id_init", latent, capacity));
    // The column values sit between the two start-state networks on purpose of order alone. Moving
    // any of these attachments shifts the weight list, and stored arrays would then land on other
    // variables or fail on their shapes.
    qn::setattr(self, k_df_value_id(), id);
    qn::setattr(self, k_df_value_const(), constant);
    qn::setattr(self, k_df_value_tessiline(), series);
    qn::setattr(self, k_df_value_exog(), exog);
    qn::setattr(self, k_initial_network2(), dense("id_init2", latent, capacity));
    // The identity encoder reads identifier and constant inputs side by side, so its width is
    // their sum: 8 identifier and 5 constant inputs give 13. loss_func must join the same two
    // parts.
    py::object id_in = py::int_(size_of(id, k_learned_input_size()) +
                                size_of(constant, k_learned_input_size()));
    qn::setattr(self, k_id_encoder(),
                gaussian_encoder("id_encoder", id_in, latent, attr(config, k_id_capacity()),
                                 attr(config, k_num_id_layers())));
    py::list sizes;
    sizes.append(capacity);
    sizes.append(capacity);
    // Decodes the constant columns in two stages, this residual network from the identity latent
    // to capacity, then id_linear from capacity to the constant outputs.
    qn::setattr(self, k_id_emission(),
                kit.ResnetTransformation()("name"_a = "id_emission", "input_size"_a = latent,
                                           "layer_sizes"_a = sizes, "depths"_a = 2,
                                           "gullistor"_a = false, "activation"_a = "relu"));
    qn::setattr(self, k_id_linear(),
                dense("id_linear", capacity, py::int_(size_of(constant, k_learned_output_size()))));
    // One emission network serves step latents, the seed step and the identity itself. That works
    // because the identity latent and the step latents share latent_size.
    qn::setattr(self, k_emission_network(),
                gaussian_encoder("emission", latent,
                                 py::int_(size_of(series, k_learned_output_size())), capacity,
                                 py::int_(1)));
    auto &keras = qn::imports().tensorflow;
    // With return_state the layer gives three results, the output sequence and the two LSTM
    // states. The callers unpack exactly three, so both flags have to stay on.
    qn::setattr(self, k_transition_rnn(),
                keras.LSTM()("units"_a = capacity, "return_sequences"_a = true,
                             "return_state"_a = true));
    py::object time_layers = attr(config, k_num_time_layers());
    qn::setattr(self, k_transition_network(),
                gaussian_encoder("transition", capacity, latent, capacity, time_layers));
    // Bidirectional joins its two directions by concatenation unless told otherwise, so a capacity
    // of 64 means 32 units each way and 64 outputs for the inference head.
    py::object half = qn::binary(PyNumber_FloorDivide, capacity, py::int_(2));
    qn::setattr(self, k_inference_rnn(),
                keras.Bidirectional()(
                    keras.LSTM()("units"_a = half, "return_sequences"_a = true)));
    qn::setattr(self, k_inference_network(),
                gaussian_encoder("inference", capacity, latent, capacity, time_layers));
    // Marks the recurrent part as not yet created. build_engine sets it to true at its end, and
    // get_trainable_variables reads it to choose how to collect the variables.
    qn::setattr(self, k_built(), py::bool_(false));
    py::object adam = qn::getattr(kit.Optimizers(), k_optimizer())("adam");
    qn::setattr(self, k_optimizer(),
                adam("learning_rate"_a = attr(config, k_learning_rate()),
                     "clipnorm"_a = attr(config, k_clipnorm())));
}

// Creates the recurrent weights once the group sizes are known. The batch size recorded here
// shapes the identity noise, the step noise and the dropout mask in loss_func, so training batches
// must hold exactly that many entities.
void build_engine(py::handle self, py::handle input_shape) {
    qn::setattr(self, k_bs(), qn::get_item(input_shape, py::int_(0)));
    py::object series = attr(self, k_df_value_tessiline());
    qn::getattr(series, k_build())(input_shape);
    py::object latent = attr(self, k_latent_size());
    py::object capacity = attr(self, k_capacity());
    const long series_in = size_of(series, k_learned_input_size());
    const long exog_in = size_of(attr(self, k_df_value_exog()), k_learned_input_size());
    // The prior reads series, identity and exogenous inputs, and the posterior reads the same plus
    // the prior's output. Widths of 20, 32 and 4 give 56 for the prior, and with a capacity of 64
    // the posterior takes 120. Any change to what loss_func concatenates must be made here too.
    const long prior = series_in + latent.cast<long>() + exog_in;
    const long posterior = prior + capacity.cast<long>();
    py::handle scope = tf().attr("name_scope");
    // The name scopes group the TensorFlow names of what is created inside them by the role of the
    // network.
    qn::with_context(scope("emission"), [&](py::handle) {
        qn::getattr(attr(self, k_emission_network()), k_build())(latent);
    });
    qn::with_context(scope("transition"), [&](py::handle) {
        // Batch and step dimensions are left open because LSTM weights depend on the last
        // dimension alone. The same weights therefore serve full training batches and generation
        // with one entity and one step at a time.
        qn::getattr(attr(self, k_transition_rnn()), k_build())(
            "input_shape"_a = py::make_tuple(py::none(), py::none(), prior));
        qn::getattr(attr(self, k_transition_network()), k_build())(capacity);
    });
    qn::with_context(scope("inference"), [&](py::handle) {
        qn::getattr(attr(self, k_inference_rnn()), k_build())(
            "input_shape"_a = py::make_tuple(py::none(), py::none(), posterior));
        qn::getattr(attr(self, k_inference_network()), k_build())(capacity);
    });
    qn::with_context(scope("init"), [&](py::handle) {
        // The identifier and constant groups are built without a shape, unlike the series group
        // above, which received the full input shape.
        qn::getattr(attr(self, k_df_value_id()), k_build())(py::none());
        qn::getattr(attr(self, k_df_value_const()), k_build())(py::none());
        qn::getattr(attr(self, k_initial_network()), k_build())(py::make_tuple(py::none(), latent));
        qn::getattr(attr(self, k_initial_network2()), k_build())(
            py::make_tuple(py::none(), latent));
    });
    qn::setattr(self, k_built(), py::bool_(true));
}

// Has a column group turn a dictionary of column tensors into the single tensor the networks read.
// The last axis is as wide as the group's learned input size, which the sums in build_engine rely
// on.
py::object unify(py::handle value, py::handle inputs) {
    return qn::getattr(value, k_unify_inputs())(inputs);
}

py::object learned_input(py::handle value) { return attr(value, k_learned_input_size())(); }

// Decides whether the exogenous part joins a concatenation. Prior and posterior inputs must answer
// this alike, because build_engine fixed both widths from the same size.
bool has_inputs(py::handle value) { return size_of(value, k_learned_input_size()) > 0; }

// The identity repeated over the steps: z_id × ones (B, T, 1).
py::object repeated(py::handle z_id, py::handle bs, py::handle steps) {
    // Broadcasting does the repetition: an identity of shape (B, 1, L) times ones of (B, T, 1)
    // gives (B, T, L) with the same latent at every step.
    return mul(z_id, tf().attr("ones")(py::make_tuple(bs, steps, 1)));
}

// One forward pass over a batch that returns a dictionary of loss terms, all brought to the shape
// [batch, steps]. The prior sees only earlier steps and the posterior sees the true ones, and
// their divergence teaches the prior to predict alone, as it must in transition_loop.
py::dict loss_func(py::handle self, py::handle input_dict) {
    py::handle tf = ::tf();
    py::object id = attr(self, k_df_value_id());
    py::object constant = attr(self, k_df_value_const());
    py::object series = attr(self, k_df_value_tessiline());
    py::object exog = attr(self, k_df_value_exog());

    py::object x_id = unify(id, input_dict);
    py::object x_id_cat = x_id;
    // Without constant inputs the identifier alone feeds the encoder, which matches the encoder
    // width computed at construction, where the constant part is then 0.
    if (size_of(constant, k_learned_input_size()) != 0) {
        py::list parts;
        parts.append(x_id);
        parts.append(unify(constant, input_dict));
        x_id_cat = concat(parts, -1);
    }
    auto [id_mu, id_sigma] = two(qn::call_layer(attr(self, k_id_encoder()), x_id_cat));
    py::object bs = attr(self, k_bs());
    py::object last = qn::get_item(attr(id_sigma, k_shape()), py::int_(-1));
    // One draw per entity, with a single step axis, so the whole sequence shares one identity.
    // Writing the sample as mean plus scaled noise lets gradients reach the encoder through both
    // the mean and the deviation.
    py::object z_id = add(id_mu, mul(id_sigma, noise(py::make_tuple(bs, 1, last))));

    // The first step is always generated from the identity, decoded and encoded again.
    auto [mu_theta_0, sigma_theta_0] = two(qn::call_layer(attr(self, k_emission_network()), z_id));
    py::object y_0 = add(mu_theta_0, mul(noise(tf.attr("shape")(sigma_theta_0)), sigma_theta_0));
    // The step axis is removed before the outputs are decoded and put back after they are encoded
    // again. Generation makes the same round trip in feed_back, so the first input looks alike in
    // training and sampling.
    py::object first = qn::getattr(series, k_output_tensors())(tf.attr("squeeze")(y_0, 1));
    py::object x_0 = tf.attr("expand_dims")(unify(series, first), 1);

    // The two start states of the prior LSTM, hidden then cell, each from its own network. The
    // step axis is squeezed away because an LSTM state has the shape (batch, capacity).
    py::list h_0;
    h_0.append(tf.attr("squeeze")(qn::call_layer(attr(self, k_initial_network()), z_id), 1));
    h_0.append(tf.attr("squeeze")(qn::call_layer(attr(self, k_initial_network2()), z_id), 1));

    py::object x = unify(series, input_dict);
    py::object steps = qn::get_item(attr(x, k_shape()), py::int_(1));
    py::list shifted;
    shifted.append(x_0);
    // Shifts the series right by one step. For true steps a, b, c, d the prior reads x_0, a, b, c,
    // so the state that predicts c has seen nothing past b. Without the shift the prior would read
    // the very step it should predict.
    shifted.append(qn::get_item(
        x, py::make_tuple(all(), slice(py::none(), py::int_(-1)), all())));
    py::object u = concat(shifted, 1);

    const bool with_exog = has_inputs(exog);
    py::object x_exog;
    py::list prior_parts;
    prior_parts.append(u);
    prior_parts.append(repeated(z_id, bs, steps));
    if (with_exog) {
        x_exog = unify(exog, input_dict);
        prior_parts.append(x_exog);
    }
    py::object trn_x = concat(prior_parts, -1);
    // A noise shape of (batch, steps, 1) makes one dropout decision per entity and step, so a
    // dropped step loses its whole input, identity and exogenous values included. TensorFlow
    // scales the kept steps by 1 / (1 - rate), which is 1.25 at a rate of 0.2.
    py::list noise_shape;
    noise_shape.append(bs);
    noise_shape.append(steps);
    noise_shape.append(1);
    trn_x = tf.attr("nn").attr("dropout")(trn_x, "rate"_a = attr(self, k_dropout_rate()),
                                          "noise_shape"_a = noise_shape);

    auto [prior_hs, state1, state2] = three(qn::getattr(self, k_transition_rnn())(
        "inputs"_a = trn_x, "initial_state"_a = h_0));
    // The prior's belief about each step's latent before that step is seen. During generation the
    // latents are drawn from this head, since the posterior has no true steps to read there.
    auto [mu_gamma, sigma_gamma] =
        two(qn::call_layer(attr(self, k_transition_network()), prior_hs));

    // The posterior sees every true step, unshifted and undropped, beside the prior's output.
    py::list to_concat;
    // The order is series, identity, exogenous, prior output. It is part of the meaning of the
    // posterior's weights, so swapping parts would spoil stored engines even where the total width
    // stays the same.
    to_concat.append(x);
    to_concat.append(repeated(z_id, bs, steps));
    if (has_inputs(exog)) {
        to_concat.append(x_exog);
    }
    to_concat.append(prior_hs);
    py::object inf_x = concat(to_concat, 2);
    py::object inference_rnn = attr(self, k_inference_rnn());
    py::list inf_h_0;
    // A bidirectional LSTM takes its start states as one flat list, the forward pair followed by
    // the backward pair. Each direction supplies its own, sized to half the capacity.
    for (const qn::Name *direction : {&k_forward_layer(), &k_backward_layer()}) {
        qn::extend(inf_h_0, qn::getattr(attr(inference_rnn, *direction), k_get_initial_state())(inf_x));
    }
    py::object posterior_hs = inference_rnn(inf_x, "initial_state"_a = inf_h_0);
    auto [mu_phi, sigma_phi] =
        two(qn::call_layer(attr(self, k_inference_network()), posterior_hs));
    py::object sigma_shape = attr(sigma_phi, k_shape());
    // The latent comes from the posterior, not from the prior, with an independent draw for each
    // entity and step. The prior is trained through the divergence term below.
    py::object z = add(mu_phi, mul(noise(py::make_tuple(bs, qn::get_item(sigma_shape, py::int_(1)),
                                                        qn::get_item(sigma_shape, py::int_(2)))),
                                   sigma_phi));
    auto [mu_theta, sigma_theta] = two(qn::call_layer(attr(self, k_emission_network()), z));
    // The reconstruction terms are computed on a sampled output, not on the mean, so the
    // emission's deviation takes part in the loss as well.
    py::object y = add(mu_theta, mul(noise(tf.attr("shape")(sigma_theta)), sigma_theta));
    py::object id_logits = qn::call_layer(
        attr(self, k_id_linear()), qn::call_layer(attr(self, k_id_emission()), z_id));

    py::dict losses;
    py::object kl = attr(self, k_kl());
    // The posterior is the first argument and the prior the second. The divergence is not
    // symmetric, so exchanging them would change the objective. Summing over the latent axis
    // leaves one number per entity and step.
    py::object kl_loss = mul(py::float_(1.0), kl("mu_1"_a = mu_phi, "stddev_1"_a = sigma_phi,
                                                 "mu_2"_a = mu_gamma, "stddev_2"_a = sigma_gamma));
    losses["kl_loss"] = kl_loss;
    // Terms of a whole entity or of the model are repeated over [B, T], so that the training step
    // can add every term element by element.
    auto ones = [&]() { return tf.attr("ones")(tf.attr("shape")(losses["kl_loss"])); };
    py::list minus_one_one;
    minus_one_one.append(-1);
    minus_one_one.append(1);
    // The identity divergence is one number per entity. Reshaped to (B, 1) and multiplied by ones
    // of (B, T), it repeats along the steps: for 2 entities and 3 steps, values 0.5 and 0.7 become
    // rows of three 0.5s and three 0.7s.
    losses["id_kl_loss"] =
        mul(tf.attr("reshape")(kl(id_mu, id_sigma, 0.0, 1.0), py::make_tuple(-1, 1)), ones());
    py::list penalties;
    py::object l2 = attr(self, k_l2());
    // The property gathers the list of weights anew on each access, so the penalty covers the
    // variables that exist at this moment. The result of each regulariser call is a scalar, and
    // add_n needs them all of one shape.
    for (py::handle w : attr(self, k_regularization_losses())) {
        penalties.append(l2(w));
    }
    losses["regularization_loss"] =
        mul(tf.attr("add_n")("inputs"_a = penalties, "name"_a = "regularization_loss"), ones());
    // The per_entry flag asks for losses that are not reduced to one number, as the later
    // element-wise sum needs. The entries join under their own keys, and an equal key would
    // replace an earlier term.
    losses.attr("update")(
        qn::getattr(series, k_loss())(y, input_dict, "per_entry"_a = true));
    if (size_of(constant, k_learned_output_size()) != 0) {
        py::dict recon_loss_const;
        py::dict by_column = qn::getattr(constant, k_loss())(id_logits, input_dict,
                                                             "per_entry"_a = true);
        // A constant column has one loss per entity, so it is spread over the steps like the
        // identity divergence. In the summed objective it therefore counts once per step: a loss
        // of 0.4 over 10 steps adds 4.0 for that entity.
        for (auto kv : by_column) {
            recon_loss_const[kv.first] =
                mul(tf.attr("reshape")(kv.second, minus_one_one), ones());
        }
        losses.attr("update")(recon_loss_const);
    }
    return losses;
}

// The forward pass and the sum run inside the gradient tape, because the tape records only what
// happens within its context. The optimiser update follows outside it.
py::dict train_step(py::handle self, py::handle data) {
    py::handle tf = ::tf();
    py::object tape = tf.attr("GradientTape")();
    py::dict loss_dict;
    py::object total;
    qn::with_context(tape, [&](py::handle) {
        loss_dict = attr(self, k_loss_func())(data);
        // add_n takes tensors of identical shape and does not broadcast, which is why loss_func
        // repeats its scalar and per-entity terms. The total stays a [batch, steps] tensor, and
        // its gradient is that of the sum of its elements.
        total = tf.attr("add_n")(qn::new_list(loss_dict.attr("values")()), "name"_a = "total_loss");
    });
    // The loss is already a tensor rather than a callable, so the Keras optimiser needs the tape
    // that recorded it to work out the gradients.
    qn::getattr(attr(self, k_optimizer()), k_minimize())(total, attr(self, k_trainable_variables()),
                                                         "tape"_a = tape);
    // Added only after the sum is taken, so the total never counts itself as a term.
    loss_dict["total_loss"] = total;
    return loss_dict;
}

// Generation, eagerly, one entity: a step's sampled output decoded by the series columns and
// encoded again as the next step's input.
struct Loop {
    py::handle self;
    py::object series, rnn, z_id, x_exog, rules;
    // A (1, 1, 1) tensor of ones that lifts a factor to rank 3 by broadcasting. An exogenous row
    // of shape (1, E) becomes (1, 1, E) and can then be joined to a step input along the last
    // axis.
    py::object ones111;

    // Turns one sampled output into the next input: drop the step axis, decode to column values
    // under the association rules, encode those, restore the axis. The model thus continues from
    // the decoded values and not from its raw output.
    py::object feed_back(py::handle y_t) const {
        py::object out = qn::getattr(series, k_output_tensors())(
            tf().attr("squeeze")(y_t, 1), "association_rules"_a = rules);
        return tf().attr("expand_dims")(unify(series, out), 1);
    }
    // Joins the parts in the order used for the prior in loss_func: series, identity, exogenous.
    // The LSTM weights were trained on that layout. A None for the exogenous tensor leaves the
    // part out, which fits an engine built with no exogenous inputs.
    py::object with_id_and_exog(py::handle x_t, long row) const {
        py::list parts;
        parts.append(x_t);
        parts.append(mul(z_id, ones111));
        if (!x_exog.is_none()) {
            // The slice from row to row + 1 keeps the row axis, where a plain index would drop it.
            py::object r = qn::get_item(
                x_exog, py::make_tuple(slice(py::int_(row), py::int_(row + 1)), all()));
            parts.append(mul(r, ones111));
        }
        return concat(parts, -1);
    }
    // Advances the prior LSTM by a single step and returns its output with both new states. No
    // dropout is applied here, unlike in training.
    std::tuple<py::object, py::object, py::object> step(py::handle x_t, py::handle state) const {
        return three(rnn(x_t, "initial_state"_a = state));
    }
};

// Generates n steps for one entity by alternating sample, feed back and recurrent step. n must be
// at least 1, since the results are concatenated from the collected steps. The recurrent state is
// carried in state1 and state2, and h_t holds the latest output.
py::tuple transition_loop(py::handle self, long n, py::object z_id, py::object x_exog,
                          py::object x_tessiline, py::object rules, py::object x_overwrite,
                          py::object mask, py::object impute) {
    py::handle tf = ::tf();
    Loop loop{self,
              attr(self, k_df_value_tessiline()),
              attr(self, k_transition_rnn()),
              z_id,
              x_exog,
              rules,
              tf.attr("ones")("shape"_a = py::make_tuple(1, 1, 1))};
    py::object emission = attr(self, k_emission_network());
    py::object transition = attr(self, k_transition_network());
    py::list z, y;
    // Reshaping to (1, -1) flattens each start state into a single batch row, so z_id has to
    // describe exactly one entity.
    py::object h_0 = py::make_tuple(
        tf.attr("reshape")(qn::call_layer(attr(self, k_initial_network()), z_id),
                           py::make_tuple(1, -1)),
        tf.attr("reshape")(qn::call_layer(attr(self, k_initial_network2()), z_id),
                           py::make_tuple(1, -1)));
    py::object h_t, state1, state2;
    long warmup_steps = 0;
    if (x_tessiline.is_none()) {
        // Seed step: the identity stands in for a step latent; its output is neither forced
        // nor kept.
        auto [mu_theta, sigma_theta] = two(qn::call_layer(emission, z_id));
        py::object y_t = gaussian_sample(mu_theta, sigma_theta);
        py::object x_t = loop.with_id_and_exog(loop.feed_back(y_t), 0);
        std::tie(h_t, state1, state2) = loop.step(x_t, h_0);
    } else {
        std::tie(state1, state2) = two(h_0);
        // Given steps are rows of a two-dimensional tensor already in the encoded input form: they
        // reach the LSTM without passing through unify. Nothing is sampled for them, and the state
        // after the last one carries their history.
        warmup_steps = static_cast<long>(qn::length(x_tessiline));
        for (long t = 0; t < warmup_steps; ++t) {
            py::object row = qn::get_item(
                x_tessiline, py::make_tuple(slice(py::int_(t), py::int_(t + 1)), all()));
            py::object x_t = loop.with_id_and_exog(tf.attr("expand_dims")(row, 1), t);
            std::tie(h_t, state1, state2) = loop.step(x_t, py::make_tuple(state1, state2));
        }
        // With zero given steps the loop body never ran, so there is no recurrent output to start
        // from. Raising here avoids handing a null object to the transition network.
        if (!h_t) {
            qn::raise(PyExc_UnboundLocalError, "local variable 'h_t' referenced before assignment");
        }
    }
    const bool forcing = !x_overwrite.is_none();
    const bool skip_missing = qn::truthy(impute);
    // Each pass starts from the h_t left by the previous recurrent step, draws a latent from the
    // prior head and an output from the emission. Without given steps, n = 3 reads exogenous rows
    // 0 (seed step), 1 and 2.
    for (long t = 1; t <= n; ++t) {
        auto [mu_gamma, sigma_gamma] = two(qn::call_layer(transition, h_t));
        py::object z_t = gaussian_sample(mu_gamma, sigma_gamma);
        auto [mu_theta, sigma_theta] = two(qn::call_layer(emission, z_t));
        py::object y_t = gaussian_sample(mu_theta, sigma_theta);
        // Known outputs replace the sampled ones before the output is stored and fed back, so
        // later steps are conditioned on them. The latent z_t stays as drawn.
        if (forcing) {
            // The loop counts from 1 while the rows count from 0, so step t = 1 takes row 0 of the
            // known outputs.
            py::object x_ow = qn::get_item(
                x_overwrite, py::make_tuple(slice(py::int_(t - 1), py::int_(t)), all()));
            py::object condition = mask;
            // When imputing, a NaN marks a gap to be filled, so the mask is narrowed to entries
            // with a value. For a row [2.0, NaN] with a mask of true throughout, 2.0 is forced and
            // the second entry keeps its sample.
            if (skip_missing) {
                condition = tf.attr("math").attr("logical_and")(
                    tf.attr("math").attr("logical_not")(tf.attr("math").attr("is_nan")(x_ow)),
                    mask);
            }
            y_t = tf.attr("where")("condition"_a = condition,
                                   "x"_a = tf.attr("expand_dims")(x_ow, 1), "y"_a = y_t);
        }
        z.append(z_t);
        y.append(y_t);
        // The last output has no successor, so the loop ends before another feedback and recurrent
        // step.
        if (t == n) {
            break;
        }
        py::object x_t = loop.with_id_and_exog(loop.feed_back(y_t), t + warmup_steps);
        std::tie(h_t, state1, state2) = loop.step(x_t, py::make_tuple(state1, state2));
    }
    return py::make_tuple(concat(z, 1), concat(y, 1));
}

// Works from variances and adds, per latent dimension, log(cov_2 / cov_1) + (diff + cov_1 - cov_2)
// / cov_2, then halves the sum. Means 1 and 0 with both deviations 1 give 0.5 * (0 + 1) = 0.5 for
// one dimension, and equal distributions give 0. Both deviations must be above 0. Plain floats
// work as the second distribution, as the identity term uses them.
py::object kl_divergence(py::handle mu_1, py::handle stddev_1, py::handle mu_2,
                         py::handle stddev_2) {
    py::handle tf = ::tf();
    py::object cov_1 = tf.attr("square")(stddev_1);
    py::object cov_2 = tf.attr("square")(stddev_2);
    py::object diff = tf.attr("square")(qn::binary(PyNumber_Subtract, mu_1, mu_2));
    py::object term = add(
        tf.attr("math").attr("log")(qn::binary(PyNumber_TrueDivide, cov_2, cov_1)),
        qn::binary(PyNumber_TrueDivide,
                   qn::binary(PyNumber_Subtract, add(diff, cov_1), cov_2), cov_2));
    return mul(py::float_(0.5), tf.attr("reduce_sum")(term, "axis"_a = -1));
}

// Collects the weights themselves, not penalties: loss_func applies the regulariser to each. The
// identity encoder, the two start-state networks, both LSTMs and the identifier values are not in
// the list.
py::list regularization_losses(py::handle self) {
    py::list out;
    for (const qn::Name *net : {&k_transition_network(), &k_emission_network(),
                                &k_inference_network(), &k_id_emission(), &k_id_linear()}) {
        qn::extend(out, attr(attr(self, *net), k_regularization_losses()));
    }
    for (const qn::Name *group : {&k_df_value_tessiline(), &k_df_value_const(), &k_df_value_exog()}) {
        for (py::handle value : attr(attr(self, *group), k_values())()) {
            qn::extend(out, attr(value, k_regularization_losses()));
        }
    }
    return out;
}

// The four groups, in the order of the constructor and of the stored configuration.
std::array<const qn::Name *, 4> groups() {
    return {&k_df_value_id(), &k_df_value_const(), &k_df_value_tessiline(), &k_df_value_exog()};
}

// Takes the dictionary that get_config writes, in which the four group entries are required and
// the engine record is optional. The result has no recurrent weights until build is called.
py::object engine_from_config(py::handle d) {
    qn::require_exact(d, &PyDict_Type, "d");
    py::object config = qn::imports().kit.DeepStateConfig()();
    if (qn::contains(d, py::str("engine_config"))) {
        config = qn::get_item(d, py::str("engine_config"));
    }
    py::dict kwargs;
    kwargs["engine_config"] = config;
    py::handle frame_value = qn::imports().kit.DataFrameValue();
    // The group names serve both as dictionary keys and as keyword arguments of the constructor,
    // so the two sets of names have to stay equal.
    for (const qn::Name *group : groups()) {
        py::handle key = *group;
        kwargs[key] = qn::getattr(frame_value, k_from_config())(qn::get_item(d, key));
    }
    return py::handle(g_engine)(**kwargs);
}

// ---------------------------------------------------------------- stored engines

using qn::stored::refuse;
using qn::stored::shown;

// A number of a float field of the record: an int or a float, never a truth value.
bool finite_number(py::handle v, double &out) {
    // Python's bool is a subclass of int and would pass the integer test, hence the explicit
    // exclusion of True and False.
    if (!(PyFloat_Check(v.ptr()) || PyLong_Check(v.ptr())) || PyBool_Check(v.ptr())) {
        return false;
    }
    out = PyFloat_AsDouble(v.ptr());
    // PyFloat_AsDouble returns -1.0 both for that number and on failure, so the error flag
    // decides. Clearing it matters: a pending Python error would surface in some later, unrelated
    // call.
    if (out == -1.0 && PyErr_Occurred()) {
        PyErr_Clear(); // an int beyond a double's range
        return false;
    }
    return std::isfinite(out);
}

// The fields of a stored record that the construction and the build read: each size a
// positive int, the capacity even, the rates finite numbers in range.
void check_record(py::handle record) {
    // The type is checked before any field is read, so the messages below can count on the
    // record's attributes. Each failed test ends in a refusal that names the field and shows its
    // value.
    if (!qn::is_instance(record, qn::imports().kit.DeepStateConfig())) {
        refuse("The stored engine's configuration record is " + qn::type_name(record) +
               ", not a DeepStateConfig.");
    }
    py::object capacity = attr(record, k_capacity());
    if (!qn::stored::is_size(capacity) || capacity.cast<long long>() % 2 != 0) {
        refuse("The stored engine's capacity is " + shown(capacity) +
               "; expected an even int of at least 2.");
    }
    for (const qn::Name *field : {&k_latent_size(), &k_id_capacity(), &k_num_id_layers(),
                                  &k_num_time_layers(), &k_batch_size(), &k_max_time_steps()}) {
        py::object v = attr(record, *field);
        if (!qn::stored::is_size(v)) {
            refuse("The stored engine's " + qn::text(*field) + " is " + shown(v) +
                   "; expected a positive int.");
        }
    }
    // One row per float field: the lower bound with a flag for whether it is itself allowed, and
    // an upper bound that is always excluded.
    struct Rate {
        const qn::Name &field;
        double low;
        bool low_included;
        double high; // excluded
        const char *expected;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const Rate rates[] = {
        {k_dropout_rate(), 0.0, true, 1.0, "a number from 0 to below 1"},
        {k_regularization_weight(), 0.0, true, inf, "a finite number of at least 0"},
        {k_learning_rate(), 0.0, false, inf, "a positive finite number"},
        {k_clipnorm(), 0.0, false, inf, "None or a positive finite number"},
    };
    for (const Rate &r : rates) {
        py::object v = attr(record, r.field);
        // Only the clip norm may be None. The row holds a reference to the name object, so
        // comparing addresses identifies the field without comparing text.
        if (&r.field == &k_clipnorm() && v.is_none()) {
            continue;
        }
        double x = 0.0;
        // The finite test comes first, so NaN and infinity are refused before the comparisons,
        // where NaN would pass every one of them. A dropout of 0 is accepted and 1.0 refused; a
        // learning rate of 0 is refused because its lower bound is excluded.
        if (!finite_number(v, x) || x < r.low || (!r.low_included && x == r.low) || x >= r.high) {
            refuse("The stored engine's " + qn::text(r.field) + " is " + shown(v) + "; expected " +
                   r.expected + ".");
        }
    }
}

// Layers are made before any of their weights, so their numbers are bounded by the stored
// arrays first: each layer holds at least one of them.
void check_layers_within(py::handle record, py::handle weights) {
    // A file with 40 arrays that claims 1000000 layers is refused here, before any layer object
    // exists. The casts rely on check_record having accepted both fields as sizes, so it has to
    // run first.
    const py::ssize_t arrays = qn::stored::budget_of(weights).arrays;
    for (const qn::Name *field : {&k_num_id_layers(), &k_num_time_layers()}) {
        if (attr(record, *field).cast<long long>() > arrays) {
            refuse(qn::stored::too_many_arrays(arrays));
        }
    }
}

// Goes from cheap checks to costly work: record fields, layer counts, finite weight values, then
// construction and build under the limits of the stored arrays, and the weights last.
py::object engine_from_dict(py::handle cls, py::handle d) {
    py::object config = qn::get_item(d, py::str("config"));
    if (!PyDict_CheckExact(config.ptr())) {
        refuse("The stored engine's config is " + qn::type_name(config) + ", not a dict.");
    }
    py::object record = qn::get_item(config, py::str("engine_config"));
    check_record(record);
    py::object weights = qn::get_item(d, py::str("weights"));
    check_layers_within(record, weights);
    qn::stored::check_finite(weights);
    // Construction and build both happen inside the callback, so whatever weights either one
    // creates fall under the bound taken from the stored arrays.
    py::object engine = qn::stored::built_within(weights, [&] {
        py::object e = qn::getattr(cls, k_from_config())(config);
        // The shape is [batch size, time steps, None], the form build_engine expects. The batch
        // size comes from the record, so the restored engine trains on batches of that size.
        py::list shape;
        shape.append(attr(record, k_batch_size()));
        shape.append(attr(record, k_max_time_steps()));
        shape.append(py::none());
        qn::getattr(e, k_build())(shape);
        return e;
    });
    // Keras fills the variables in list order and needs them to exist already, so this follows the
    // build. The attachment order in init_engine is what makes the lists line up.
    qn::getattr(engine, k_set_weights())(weights);
    return engine;
}

// A seed numpy's global generator takes: the seed's hash when it fits in 32 bits (an integer
// seeds as itself), else the CRC-32 of its repr, which is the same in every process.
py::object stable_seed(py::handle seed) {
    // A result of -1 signals an error only together with a pending exception, for example for an
    // unhashable seed such as a list.
    const Py_hash_t h = PyObject_Hash(seed.ptr());
    if (h == -1 && PyErr_Occurred()) {
        throw py::error_already_set();
    }
    // On a 64-bit CPython, 42 seeds as 42. A seed of -5 hashes to a negative number and 2**32 lies
    // one past the limit, so both take the CRC-32 of their repr instead.
    if (h >= 0 && static_cast<unsigned long long>(h) <= 0xFFFFFFFFULL) {
        return py::int_(static_cast<long long>(h));
    }
    py::object text = py::repr(seed);
    // The surrogatepass handler encodes lone surrogates, which strict UTF-8 encoding would reject
    // with an error.
    py::object bytes = qn::getattr(text, k_encode())("utf-8", "surrogatepass");
    return qn::getattr(qn::imports().std.zlib(), k_crc32())(bytes);
}
} // namespace

PYBIND11_MODULE(vantorel, m) {
    // The shared classes are also set as attributes of this module, so Python code can reach them
    // by importing it.
    auto &kit = qn::imports().kit;
    py::object Generative = py::reinterpret_borrow<py::object>(kit.Generative());
    m.attr("tf") = qn::tf();
    m.attr("DeepStateConfig") = kit.DeepStateConfig();
    m.attr("Association") = kit.Association();
    m.attr("Optimizers") = kit.Optimizers();
    m.attr("DenseTransformation") = kit.DenseTransformation();
    m.attr("GaussianEncoder") = kit.GaussianEncoder();
    m.attr("ResnetTransformation") = kit.ResnetTransformation();
    m.attr("DataFrameValue") = kit.DataFrameValue();
    m.attr("Generative") = Generative;
    // The fit loop traces the training step; its C++ body only builds TensorFlow ops, so autograph
    // has nothing to convert in it nor in the value layers it calls.
    py::handle plain = qn::leak(
        qn::tf().attr("autograph").attr("experimental").attr("do_not_convert"));

    py::object Engine =
        qn::ClassBuilder(m, "DeepStateSpaceModel", py::make_tuple(Generative))
            .doc("A Recurrent Deep State Space Model for Time Series Synthesis.\n\n"
                 "The engine learns sequences of rows per entity from four column groups: "
                 "identifier, constant\n(one value per entity), series (one per step) and "
                 "exogenous (given at every step, never\ngenerated). An identity latent, "
                 "encoded from the identifier and constant inputs, starts a\nprior LSTM "
                 "(transition) whose Gaussian head gives each step's latent state; a "
                 "bidirectional\nposterior (inference) is used in training only; the emission "
                 "maps a step's latent to the\nseries outputs, and a residual network decodes "
                 "the constant columns from the identity.\n\n"
                 "Parameters\n----------\n"
                 "df_value_id, df_value_const, df_value_tessiline, df_value_exog : "
                 "DataFrameValue\n    The four column groups.\n"
                 "engine_config : DeepStateConfig\n    Sizes, dropout, regularisation and "
                 "optimizer settings; its capacity must be even.\n")
            .def("__init__",
                 {"self", "df_value_id: DataFrameValue", "df_value_const: DataFrameValue",
                  "df_value_tessiline: DataFrameValue", "df_value_exog: DataFrameValue",
                  "engine_config: DeepStateConfig"},
                 [](qn::Defining cls, py::handle self, py::handle id, py::handle constant,
                    py::handle series, py::handle exog, py::handle config) {
                     // The defining class is passed along for the super() call. Using the type of
                     // self instead would make a subclass call this same constructor again without
                     // end.
                     init_engine(cls, self, id, constant, series, exog, config);
                 })
            .def(
                "build", {"self", "input_shape"},
                [](py::handle self, py::handle input_shape) { build_engine(self, input_shape); },
                qn::doc("Records the batch size and creates the recurrent weights for the "
                        "shape [batch size, steps, None]."))
            .def(
                "get_initial_state", {"self", "input_dict: Dict[str, tf.Tensor]",
                                      "-> List[tf.Tensor]"},
                [](py::handle self, qn::Exact<py::dict> input_dict) {
                    py::object x = unify(attr(self, k_df_value_id()), input_dict);
                    py::list state;
                    state.append(qn::call_layer(attr(self, k_initial_network()), x));
                    state.append(qn::call_layer(attr(self, k_initial_network2()), x));
                    return state;
                },
                qn::doc("Gets an initial state for the transition network for a given entity."))
            .def(
                "sample_id", {"self", "bs: int"_p = 1, "-> tf.Tensor"},
                [](py::handle self, qn::Exact<py::int_> bs) {
                    // The shape (bs, 1, latent_size) is that of the encoded identity in loss_func,
                    // and its standard normal is the distribution id_kl_loss pulls the encoder
                    // towards. For generation, draw with bs = 1.
                    return noise(py::make_tuple(bs, 1, attr(self, k_latent_size())));
                },
                qn::doc("Samples an ID from the normal gaussian approximation of the encoded "
                        "IDs."))
            .def(
                "loss_func", {"self", "input_dict: Dict[str, tf.Tensor]",
                              "-> Dict[str, tf.Tensor]"},
                [](py::handle self, qn::Exact<py::dict> input_dict) {
                    return loss_func(self, input_dict);
                },
                qn::decorate(plain),
                qn::doc("The training losses of one batch of entities, each of shape [batch, "
                        "steps].\n\n"
                        "Networks: Initialize (K, the two start-state networks), Transition "
                        "(Gamma, the prior),\nInference (phi, the posterior) and Emission "
                        "(Theta). Terms: \"kl_loss\", the divergence of the\nposterior from "
                        "the prior per step; \"id_kl_loss\", the divergence of the encoded "
                        "identity\nfrom the standard normal; \"regularization_loss\", the L2 "
                        "penalty of the weights; then one\n\"<column>-loss\" per series "
                        "column and per constant column."))
            .def(
                "transition_loop",
                {"self", "n: int", "z_id: tf.Tensor", "x_exog: tf.Tensor"_p = py::none(),
                 "x_tessiline: tf.Tensor"_p = py::none(),
                 "association_rules: Optional[List[Association]]"_p = py::none(),
                 "x_overwrite: Optional[tf.Tensor]"_p = py::none(),
                 "mask: Optional[tf.Tensor]"_p = py::none(), "impute: bool"_p = false},
                [](py::handle self, qn::Exact<py::int_> n, py::object z_id, py::object x_exog,
                   py::object x_tessiline, std::optional<qn::Exact<py::list>> rules,
                   py::object x_overwrite, py::object mask, py::object impute) {
                    return transition_loop(self, n.cast<long>(), z_id, x_exog, x_tessiline,
                                           rules ? py::object(*rules) : py::none(), x_overwrite,
                                           mask, impute);
                },
                qn::doc("Use the Initialize, Transition, Emission networks to generate n steps "
                        "of a given z_id.\n\n"
                        "Given steps (x_tessiline) warm the recurrent state up first; "
                        "x_overwrite forces known\noutputs where mask allows (never a NaN one "
                        "with impute). Returns the step latents (1, n,\nlatent_size) and the "
                        "outputs (1, n, series out)."))
            .def(
                "train_step", {"self", "data: Dict[str, tf.Tensor]", "-> Dict[str, tf.Tensor]"},
                [](py::handle self, py::handle data) { return train_step(self, data); },
                qn::decorate(plain),
                qn::doc("One optimiser step on a batch: the loss dictionary with "
                        "\"total_loss\", the sum of all\nterms, added last."))
            .def(
                "synthesize",
                {"self", "n: int", "z_id: tf.Tensor", "x_exog: tf.Tensor",
                 "x_tessiline: tf.Tensor", "x_overwrite: tf.Tensor", "mask: tf.Tensor",
                 "impute: bool", "association_rules: Optional[List[Association]]",
                 "produce_nans: bool"_p = true},
                [](py::handle self, qn::Exact<py::int_> n, py::object z_id, py::object x_exog,
                   py::object x_tessiline, py::object x_overwrite, py::object mask,
                   py::object impute, std::optional<qn::Exact<py::list>> rules,
                   py::object produce_nans) {
                    py::object rule_list = rules ? py::object(*rules) : py::none();
                    // The loop is looked up on the object, so a Python subclass that overrides
                    // transition_loop is respected here.
                    py::object pair = attr(self, k_transition_loop())(
                        "n"_a = n, "z_id"_a = z_id, "x_exog"_a = x_exog,
                        "x_tessiline"_a = x_tessiline, "association_rules"_a = rule_list,
                        "x_overwrite"_a = x_overwrite, "mask"_a = mask, "impute"_a = impute);
                    auto [z, y] = two(pair);
                    (void)z;
                    // The constant columns are decoded from the identity alone, through the same
                    // two networks as in training, so they do not depend on the generated steps.
                    py::object id_y = qn::call_layer(
                        attr(self, k_id_linear()),
                        qn::call_layer(attr(self, k_id_emission()), z_id));
                    py::object series = attr(self, k_df_value_tessiline());
                    py::dict data = qn::getattr(series, k_output_tensors())(
                        y, "association_rules"_a = rule_list);
                    // The series keep their missing draws: they mark where a padded entity
                    // ends. The values of its steps come as a second draw from the same
                    // outputs, without the missing categories.
                    data[qn::ss::without_missing_key()] = qn::getattr(
                        series, k_output_tensors())(y, "association_rules"_a = rule_list,
                                                    "produce_nans"_a = false);
                    // Constants are added last, and an equal column name would replace the series
                    // entry. The produce_nans argument reaches only this call; the two series
                    // draws above have their own fixed behaviour.
                    data.attr("update")(qn::getattr(attr(self, k_df_value_const()),
                                                    k_output_tensors())(
                        id_y, "produce_nans"_a = qn::truthy(produce_nans)));
                    return data;
                },
                qn::doc("One generated entity: its series columns for n steps and its constant "
                        "columns, by column\nname. With produce_nans false no constant is drawn "
                        "missing. The series are drawn a\nsecond time without missing "
                        "categories, under without_missing_key()."))
            .def_staticmethod(
                "diagonal_normal_kl_divergence",
                {"mu_1: tf.Tensor", "stddev_1: tf.Tensor", "mu_2: tf.Tensor",
                 "stddev_2: tf.Tensor"},
                [](py::handle mu_1, py::handle stddev_1, py::handle mu_2, py::handle stddev_2) {
                    return kl_divergence(mu_1, stddev_1, mu_2, stddev_2);
                },
                qn::doc("The divergence of N(mu_1, stddev_1^2) from N(mu_2, stddev_2^2), "
                        "summed over the last axis;\nno floor is put under the variances."))
            .def(
                "get_trainable_variables", {"self", "-> List[tf.Variable]"},
                [](py::handle self) {
                    // The model refuses to list weights before it is built; the layer's own
                    // gathering lists those that exist already.
                    py::object variables =
                        qn::truthy(attr(self, k_built()))
                            ? attr(self, k_trainable_variables())
                            : qn::getattr(qn::imports().tensorflow.Layer(),
                                          k_trainable_weights())
                                  .attr("fget")(self);
                    // Keras wraps and tracks lists that are set as ordinary attributes of a model,
                    // so this list of its own variables is stored by a separate route.
                    qn::store_untracked(self, k_trainable_variables_attr(), variables);
                    return variables;
                },
                qn::doc("The trainable variables of this moment, kept in _trainable_variables."))
            .def_property(
                "regularization_losses",
                [](py::handle self) { return regularization_losses(self); }, nullptr,
                "A new list of the weights to penalise: those of the transition, emission and "
                "inference\nheads and of the constant decoder, then those of the series, "
                "constant and exogenous values.")
            .def(
                "get_config", {"self", "-> Dict[str, Any]"},
                [](py::handle self) {
                    // The keys match what from_config reads. The record is placed in the
                    // dictionary as the same object, so changing it there changes the engine's own
                    // configuration too.
                    py::dict config;
                    for (const qn::Name *group : groups()) {
                        config[py::handle(*group)] = attr(attr(self, *group), k_get_config())();
                    }
                    config["engine_config"] = attr(self, k_config());
                    return config;
                },
                qn::doc("The four group configurations and the engine's record itself."))
            .def_classmethod(
                "from_config", {"cls", "d: Dict[str, Any]", "-> DeepStateSpaceModel"},
                [](py::handle, py::handle d) { return engine_from_config(d); },
                qn::doc("A new, unbuilt engine from its configuration dictionary (a default "
                        "record when it has none)."))
            .def_classmethod(
                "from_dict", {"cls", "d: Dict[str, Any]", "-> DeepStateSpaceModel"},
                [](py::handle cls, qn::Exact<py::dict> d) { return engine_from_dict(cls, d); },
                qn::doc("A built engine carrying the stored weights, from its dictionary "
                        "form.\n\nThe stored record's sizes, the number and shapes of the "
                        "weights its configuration builds\nand their values (finite numbers) "
                        "are checked first; a file that fails raises\nBinaryDeserializeException "
                        "before anything larger than its weights is allocated."))
            .finish();
    // The extra reference keeps the class alive for as long as the raw global pointer is in use.
    // It is set after the class is finished, and from_config reads it only when called.
    g_engine = Engine.inc_ref().ptr();

    // Learns two mappings in fit, value to cluster number (custmap) and cluster number to list of
    // values (catmap). transform uses the first and sample the second, so both need a fitted
    // object.
    qn::ClassBuilder(m, "Cluster")
        .doc("Replaces the values of one column by the number of a k-means cluster of similar "
             "values.\n\n"
             "Two values are similar when the per-value means of the feature columns lie "
             "close together.\n`sample` maps a cluster number back to one of its values at "
             "random.\n\n"
             "Parameters\n----------\n"
             "idx : column label\n    The clustered column.\n"
             "features : iterable of column labels\n    The feature columns (idx is left "
             "out).\n"
             "codes : int, default 50\n    The number of centroids asked of k-means.\n")
        .def("__init__", {"self", "idx", "features", "codes: int"_p = 50},
             [](py::handle self, py::object idx, py::object features,
                qn::Exact<py::int_> codes) {
                 qn::setattr(self, k_idx(), idx);
                 py::list kept;
                 // Dropping the clustered column from the features keeps it from being selected
                 // twice in fit, where it is already the grouping key. The result is a new list,
                 // so the caller's iterable may be a one-time generator.
                 for (py::handle f : py::iter(features)) {
                     if (!qn::compare(f, idx, Py_EQ)) {
                         kept.append(f);
                     }
                 }
                 qn::setattr(self, k_features(), kept);
                 qn::setattr(self, k_codes(), codes);
                 qn::setattr(self, k_book(), py::none());
                 qn::setattr(self, k_custmap(), py::none());
                 qn::setattr(self, k_catmap(), py::none());
                 qn::setattr(self, k_fitted(), py::bool_(false));
             })
        .def(
            "fit", {"self", "df: pd.DataFrame", "-> Cluster"},
            [](py::handle self, py::handle df) {
                // A fitted object returns at once and ignores the new frame, so its cluster
                // numbers stay stable for data already transformed.
                if (qn::truthy(attr(self, k_fitted()))) {
                    return qn::self_ref(self);
                }
                auto &lib = qn::imports().lib;
                py::object idx = attr(self, k_idx());
                py::list columns;
                columns.append(idx);
                qn::extend(columns, attr(self, k_features()));
                // One row per distinct value of the clustered column, holding the mean of each
                // feature. pandas leaves missing keys out of the groups by default, so a missing
                // value gets no cluster.
                py::object df_l =
                    attr(qn::getattr(qn::get_item(df, columns), k_groupby())(idx), k_mean())();
                // A feature can be missing for every row of some value, which leaves a gap in its
                // mean. Such gaps take the column's average over the values that have all their
                // features.
                py::object filled = qn::getattr(df_l, k_fillna())(
                    attr(attr(df_l, k_dropna())(), k_mean())());
                // Whitening divides each feature by its standard deviation. Without it a feature
                // in the thousands would outweigh one between 0 and 1 in the distances.
                py::object whitened = lib.whiten()(filled);
                // k-means draws its start centroids among the observations, so it cannot be
                // asked for more centroids than there are distinct values.
                py::object codes = attr(self, k_codes());
                // With the default of 50 codes and only 12 distinct values, 12 centroids are
                // requested. The codes setting itself is left as it was given.
                const py::ssize_t distinct = qn::length(filled);
                if (codes.cast<long long>() > distinct) {
                    codes = py::int_(distinct);
                }
                auto [book, distortion] = two(lib.kmeans()(whitened, codes));
                (void)distortion;
                // Assigns each value the index of its nearest centroid. The values must be
                // whitened exactly as they were for k-means, since the centroids live in that
                // scaled space.
                auto [categories, distances] = two(lib.vq()(whitened, book));
                (void)distances;
                py::object idmap = qn::imports().pandas.Series()(
                    categories, "index"_a = attr(filled, k_index()), "name"_a = "categories");
                qn::setattr(self, k_book(), book);
                qn::setattr(self, k_custmap(), attr(idmap, k_to_dict())());
                // Moving the index into a column gives the values a column named after the
                // clustered one, which the selection by idx below depends on.
                py::object grouped = qn::getattr(
                    attr(idmap, k_reset_index())("drop"_a = false), k_groupby())("categories");
                // Inverts the mapping: with a and c in cluster 0 and b in cluster 1, catmap
                // becomes {0: [a, c], 1: [b]}. A centroid that no value was assigned to gets no
                // key.
                py::object lists = qn::get_item(qn::getattr(grouped, k_agg())(
                                                    py::reinterpret_borrow<py::object>(
                                                        reinterpret_cast<PyObject *>(&PyList_Type))),
                                                idx);
                qn::setattr(self, k_catmap(), attr(lists, k_to_dict())());
                // Set only after both maps are stored, so an exception part of the way leaves the
                // object unfitted and a later fit starts over.
                qn::setattr(self, k_fitted(), py::bool_(true));
                return qn::self_ref(self);
            },
            qn::doc("Clusters the per-value feature means of idx, once; a later fit changes "
                    "nothing."))
        .def(
            "transform", {"self", "df: pd.DataFrame", "-> pd.DataFrame"},
            [](py::handle self, py::handle df) {
                py::object idx = attr(self, k_idx());
                // The mapping goes by value, so run it once per frame: a second pass would look up
                // cluster numbers as if they were original values.
                py::object mapped =
                    qn::getattr(qn::get_item(df, idx), k_map())(attr(self, k_custmap()));
                // Writes into the caller's frame, and the returned object is that same frame.
                // Callers who still need the original values must copy it beforehand.
                if (PyObject_SetItem(df.ptr(), idx.ptr(), mapped.ptr()) < 0) {
                    throw py::error_already_set();
                }
                return qn::self_ref(df);
            },
            qn::doc("Replaces idx by the cluster numbers in place; unseen and missing values "
                    "become missing."))
        .def(
            "sample", {"self", "x", "seed"_p = py::none()},
            [](py::handle self, py::object x, py::object seed) {
                // A missing x returns before any seeding, so numpy's global generator is left
                // untouched even when a seed is given.
                if (qn::truthy(qn::imports().pandas.isna()(x))) {
                    return x;
                }
                auto &np = qn::imports().numpy;
                if (!seed.is_none()) {
                    np.random_seed()(stable_seed(seed));
                }
                // Each value in the cluster is equally likely, however often it occurred in the
                // data. A column with missing entries holds its numbers as floats, and 3.0 still
                // finds the key 3 because equal numbers hash alike in Python. A number without a
                // cluster raises a KeyError.
                return py::object(
                    np.random_choice()(qn::get_item(attr(self, k_catmap()), x)));
            },
            qn::doc("One value of cluster x drawn at random (x itself when it is missing); a "
                    "seed reseeds numpy's\nglobal generator first: with its hash when that "
                    "fits in 32 bits, else with the CRC-32\nof its repr."))
        .finish();
}
