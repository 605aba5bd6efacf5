// quillane/nan_indicator.hpp: whether a continuous column gets the missing-value indicator
// column "<name>_nan". The transformer factory adds the indicator and the value extractor adds
// its value by this one rule, so the engine's feed keys are the transformer's output columns.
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

} // namespace qn
