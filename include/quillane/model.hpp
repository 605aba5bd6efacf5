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

/// The casts of text columns of numbers among `models`: a column held as text (codes, labels
/// "1" to "4") that its model's meta describes as numbers is fitted on the numbers the meta
/// reads, and its draws are given back as text of the column's form by the inverse of the same
/// casts. A DataFrameTransformer named `name` that the casts are fitted into, or None when no
/// column of `models` is such.
inline py::object text_number_casts(py::handle models, py::handle df, const char *name) {
    using namespace names;
    auto &kit = imports().kit;
    auto &pd = imports().pandas;
    py::object columns = getattr(df, k_columns());
    py::list casts;
    for (py::handle model : py::iter(models)) {
        py::object column = getattr(model, k_name());
        py::object meta = getattr(model, k_meta());
        if (!contains(columns, column)) {
            continue; // an annotation, whose raw columns its own model reads
        }
        py::object dtype = py::getattr(meta, k_dtype(), py::none());
        const bool numeric = PyUnicode_Check(dtype.ptr()) &&
                             (truthy(pd.is_integer_dtype()(dtype)) ||
                              truthy(pd.is_float_dtype()(dtype)));
        if (!numeric) {
            continue;
        }
        const std::string held =
            text(getattr(getattr(get_item(df, column), k_dtype()), k_name()));
        if (held != "object" && held != "string") {
            continue;
        }
        py::object cast = kit.DTypeTransformer().attr("from_meta")(meta);
        getattr(cast, k_fit())(df);
        casts.append(cast);
    }
    if (casts.empty()) {
        return py::none();
    }
    return kit.DataFrameTransformer()(kit.DataFrameMeta()("name"_a = name), "name"_a = name,
                                      "transformers"_a = casts);
}

} // namespace qn
