// quillane/model.hpp: what the column model modules share.
#pragma once

#include "quillane.hpp"

#include <string>

namespace qn {

/// ModelNotFittedError "Model (<column>) not fitted: <why>.": names the column and the missing
/// state, so a data-frame model's error says which of its children was not fitted.
[[noreturn]] inline void raise_not_fitted(py::handle model, const char *why) {
    raise(imports().kit.ModelNotFittedError(),
          "Model (" + text(getattr(model, names::k_name())) + ") not fitted: " + why + ".");
}

} // namespace qn
