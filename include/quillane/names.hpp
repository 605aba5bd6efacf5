// quillane/names.hpp: interned attribute names used across modules. A module defines only
// its own names (QN_NAME in its anonymous namespace); the names here are never redefined.
// Naming: k_<text>, a dunder as k_dunder_<text>, a private attribute as k_<text>_attr.
#pragma once

#include "class.hpp"

namespace qn::names {

// Each use of the macro defines one accessor function that hands out a name object held in a
// function-local static. The object is built on the first call, not when the library loads, so
// static initialization order across modules can't matter, and the language makes that first
// construction safe under concurrent calls. Later calls return a reference to the same object, so
// a lookup in a loop, such as k_name() for each model, does not build the name again. Because the
// functions are inline, the header can be included in many source files without duplicate
// definitions. The macro is undefined after the list, so it doesn't leak into including files.
#define QN_SHARED_NAME(FN, TEXT)                                                                   \
    inline const ::qn::Name &FN() {                                                               \
        static const ::qn::Name n(TEXT);                                                           \
        return n;                                                                                  \
    }

// Entries are sorted by function name, and each needs a function name of its own, since a repeated
// one is a redefinition error. The text is what Python sees, and the compiler can't check it: a
// misspelling shows up only when the lookup runs. It can't always be derived from the function
// name: k_convert stands for "convert_df_for_children", and k_fitted for "_fitted" without the
// _attr ending. k_children and k_children_attr name two different attributes, so they are not
// interchangeable.
QN_SHARED_NAME(k_activation, "activation")
QN_SHARED_NAME(k_all, "all")
QN_SHARED_NAME(k_annotations, "annotations")
QN_SHARED_NAME(k_any, "any")
QN_SHARED_NAME(k_append, "append")
QN_SHARED_NAME(k_associations, "associations")
QN_SHARED_NAME(k_astype, "astype")
QN_SHARED_NAME(k_categories, "categories")
QN_SHARED_NAME(k_children, "children")
QN_SHARED_NAME(k_children_attr, "_children")
QN_SHARED_NAME(k_children_from_dict, "children_from_dict")
QN_SHARED_NAME(k_columns, "columns")
QN_SHARED_NAME(k_config, "config")
QN_SHARED_NAME(k_convert, "convert_df_for_children")
QN_SHARED_NAME(k_copy, "copy")
QN_SHARED_NAME(k_date_format, "date_format")
QN_SHARED_NAME(k_diagnostics, "diagnostics")
QN_SHARED_NAME(k_drop, "drop")
QN_SHARED_NAME(k_dropna, "dropna")
QN_SHARED_NAME(k_dt, "dt")
QN_SHARED_NAME(k_dtype, "dtype")
QN_SHARED_NAME(k_dunder_dict, "__dict__")
QN_SHARED_NAME(k_dunder_init, "__init__")
QN_SHARED_NAME(k_dunder_name, "__name__")
QN_SHARED_NAME(k_extract, "extract")
QN_SHARED_NAME(k_fit, "fit")
QN_SHARED_NAME(k_fitted, "_fitted")
QN_SHARED_NAME(k_from_dict, "from_dict")
QN_SHARED_NAME(k_from_name_and_dict, "from_name_and_dict")
QN_SHARED_NAME(k_get, "get")
QN_SHARED_NAME(k_get_config, "get_config")
QN_SHARED_NAME(k_get_figure, "get_figure")
QN_SHARED_NAME(k_get_registry, "get_registry")
QN_SHARED_NAME(k_gullistor, "gullistor")
QN_SHARED_NAME(k_index, "index")
QN_SHARED_NAME(k_input_size, "input_size")
QN_SHARED_NAME(k_inverse_transform, "inverse_transform")
QN_SHARED_NAME(k_isna, "isna")
QN_SHARED_NAME(k_item, "item")
QN_SHARED_NAME(k_items, "items")
QN_SHARED_NAME(k_keys, "keys")
QN_SHARED_NAME(k_kind, "kind")
QN_SHARED_NAME(k_layers, "layers")
QN_SHARED_NAME(k_loc, "loc")
QN_SHARED_NAME(k_lower, "lower")
QN_SHARED_NAME(k_mask, "mask")
QN_SHARED_NAME(k_max, "max")
QN_SHARED_NAME(k_meta_attr, "_meta")
QN_SHARED_NAME(k_min, "min")
QN_SHARED_NAME(k_name, "name")
QN_SHARED_NAME(k_nan_freq, "nan_freq")
QN_SHARED_NAME(k_notna, "notna")
QN_SHARED_NAME(k_num_rows, "num_rows")
QN_SHARED_NAME(k_output_size, "output_size")
QN_SHARED_NAME(k_reshape, "reshape")
QN_SHARED_NAME(k_revert, "revert_df_from_children")
QN_SHARED_NAME(k_subplots, "subplots")
QN_SHARED_NAME(k_sum, "sum")
QN_SHARED_NAME(k_to_dict, "to_dict")
QN_SHARED_NAME(k_to_numpy, "to_numpy")
QN_SHARED_NAME(k_transform, "transform")
QN_SHARED_NAME(k_unfold, "unfold")
QN_SHARED_NAME(k_unique, "unique")
QN_SHARED_NAME(k_unit_meta, "unit_meta")
QN_SHARED_NAME(k_update_meta, "update_meta")
QN_SHARED_NAME(k_update_model, "update_model")
QN_SHARED_NAME(k_values, "values")

#undef QN_SHARED_NAME

} // namespace qn::names
