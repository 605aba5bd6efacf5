// quillane/keras.hpp: the one place that decides which TensorFlow and which Keras the network
// modules use.
//
// The layers, the fit loop, the callbacks and the order of stored weights follow the Keras 2 API,
// which TensorFlow >= 2.16 only ships as the separate `tf_keras` package: `tf.keras` there is
// Keras 3, whose layers do not track Keras 2 weights. So every network module takes Keras from
// qn::keras(), never from tf.keras, and never mixes the two.
#pragma once

#include "quillane.hpp"

namespace qn {

/// The module name of the Keras 2 API.
inline constexpr const char *keras_module_name = "tf_keras";

/// The imported tensorflow module (cached and leaked, per extension module).
inline py::handle tf() {
    static PyObject *slot = nullptr; // constant-initialised: no guard around the import
    return detail::cached_import(&slot, "tensorflow", nullptr);
}

/// The imported Keras 2 module, `tf_keras`.
inline py::handle keras() {
    static PyObject *slot = nullptr;
    return detail::cached_import(&slot, keras_module_name, nullptr);
}

/// tf_keras.layers.Layer, the base of every network layer of the kit.
inline py::handle keras_layer() {
    static PyObject *slot = nullptr;
    if (slot == nullptr) {
        py::object layer = keras().attr("layers").attr("Layer");
        if (slot == nullptr) {
            slot = layer.release().ptr();
        }
    }
    return slot;
}

} // namespace qn
