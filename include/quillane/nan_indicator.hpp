// quillane/nan_indicator.hpp: whether a continuous column gets the missing-value indicator
// column, and its name. The transformer factory adds the indicator and the value extractor adds
// its value by these rules, so the engine's feed keys are the transformer's output columns.
#pragma once

#include "quillane.hpp"

namespace qn {

/// True unless the column's meta says it has no missing value (nan_freq of 0). A meta that was
/// never extracted may have missing values, so it keeps its indicator.
inline bool may_be_missing(py::handle meta) {
    static const Name nan_freq("nan_freq");
    py::object freq;
    try {
        freq = getattr(meta, nan_freq);
    } catch (py::error_already_set &e) {
        if (!e.matches(imports().kit.MetaNotExtractedError())) {
            throw;
        }
        return true;
    }
    return freq.is_none() || compare(freq, py::int_(0), Py_GT);
}

/// The indicator's name: "<name>_nan", or, when one of the `taken` column names is that,
/// "<name>_nan_", "<name>_nan__" and so on up to the first free one. Underscores after "nan"
/// keep the names of different columns apart: "x_nan_" is no other column's "<name>_nan".
inline py::str indicator_name(py::handle name, py::handle taken) {
    py::str candidate = py::str(py::str(name) + py::str("_nan"));
    // each step passes one taken name, so the loop ends
    for (py::ssize_t i = 0, n = py::len(taken); i <= n && contains(taken, candidate); ++i) {
        candidate = py::str(candidate + py::str("_"));
    }
    return candidate;
}

} // namespace qn
