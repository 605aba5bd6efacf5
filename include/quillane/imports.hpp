// quillane/imports.hpp: the import cache. Every Python object a module reaches by import (library
// functions, the kit's exceptions and classes) is a typed member here, imported on first use and
// kept for the life of the process.
//
//     qn::imports().pandas.to_datetime()(values, "format"_a = fmt);
//     qn::raise(qn::imports().kit.ModelNotFittedError(), "...");
//
// Each extension module gets its own cache (the header is compiled into each), so a module only
// ever imports what it calls. Add a member where a module needs a new object; keep groups sorted.
#pragma once

#include "class.hpp"

namespace qn {

/// One cached import: `module` or `module.attr`, looked up on the first call and leaked, so it
/// outlives interpreter shutdown order and no C++ static guard ever wraps a Python call.
class ImportItem {
  public:
    // Only the two pointers are stored: no text is copied and Python isn't touched, so an item can
    // be built before any import is possible. A wrong module or attribute name therefore goes
    // unnoticed here and surfaces at the item's first call. With `attr` left null the item stands
    // for the module itself: ("numpy", nullptr) is numpy, ("numpy", "nan") is the value numpy.nan.
    constexpr ImportItem(const char *module, const char *attr = nullptr)
        : module_(module), attr_(attr) {}
    // A copy would carry a slot of its own, so an import made through the copy would leave the
    // shared item empty. Deleting it makes `auto item = imports().pandas.NA;` fail to compile:
    // either call the item or bind it by reference. The ban spreads to the groups and to
    // ImportCache, which hold items by value, and it covers moves as well, since declaring the
    // copy constructor suppresses the implicit move.
    ImportItem(const ImportItem &) = delete;
    // Assignment would swap the names and the slot of an entry under every caller that reaches it
    // through imports(), so an item keeps the names it was built with.
    ImportItem &operator=(const ImportItem &) = delete;

    // Returns a borrowed handle: no reference count changes, so a caller must not release it, and
    // one that wants an owning object has to borrow it into a py::object. The call only fetches.
    // In `imports().std.asdict()(record)` the first parentheses get the function and the second
    // ones run it, while `imports().pandas.NaT()` is already the value. It is not const because
    // the first call fills the slot. The caller must hold the GIL, which is why the blocks that
    // release it in require_finite_numbers fetch nothing from the cache.
    py::handle operator()() {
        // A null pointer means "not fetched yet", which no Python object can be mistaken for: an
        // attribute whose value is None is still a non-null pointer and counts as fetched. The
        // slot is read without a lock of its own and relies on the GIL to keep threads apart.
        if (slot_ != nullptr) { // the hot path stays inline: one load and a branch
            // Each later call gives the same object, so callers may compare by identity, as
            // is_missing does with NA and NaT. It also freezes the look-up: rebinding the
            // attribute in its Python module afterwards, as a test that patches a function does,
            // is not seen by an item that is already filled.
            return slot_;
        }
        // The address of the slot is passed, not its value, so that the out-of-line function can
        // fill it for the next call; nothing is assigned here. A first import runs the module's
        // own top-level code, so this path can be slow, can execute Python and can reach back into
        // this cache. Keep it away from places where running Python is not allowed.
        return detail::cached_import(&slot_, module_, attr_);
    }

  private:
    // Held as a bare pointer, so the text has to live as long as the item: the macros below pass
    // string literals, which last for the whole process. A string built at run time would dangle.
    // Submodules are spelled out in full here, as in "numpy.random" with the attribute
    // "default_rng".
    const char *module_;
    // Null selects the module itself, and that is the one thing that tells a QN_MODULE item from a
    // QN_IMPORT one.
    const char *attr_;
    // A raw pointer, not a py::object, because a py::object would drop its reference when
    // destroyed, possibly after the interpreter has gone. The class has no destructor, so nothing
    // here gives the reference back. The null default is what marks a new item as not fetched.
    PyObject *slot_ = nullptr;
};

// Declares one member with its names as a default initializer, so a group can be built without a
// constructor of its own. The member name is separate from the attribute name because it must be
// unique within its group and a valid C++ name: in KitImports `Value` and `ValueNode` are both
// called "Value" in Python, in different modules, and `debug` in StdImports stands for
// `__debug__`. The semicolon is part of the macro, so entries are written without one. Both macros
// are undefined after the last group, so a new group belongs before that point.
#define QN_IMPORT(MEMBER, MODULE, ATTR) ImportItem MEMBER{MODULE, ATTR};
// For a module wanted whole, mostly to reach attributes that have no entry. Only the module is
// cached then: `module().attr("empty")` looks the attribute up again on every call, so a function
// on a hot path is better served by a QN_IMPORT entry.
#define QN_MODULE(MEMBER, MODULE) ImportItem MEMBER{MODULE, nullptr};

// The legacy functions of numpy.random listed here (choice, seed, randint, random_sample) share
// NumPy's one global state, so `random_seed` makes the other three reproducible. It has no effect
// on a generator made by `default_rng`, which takes its own seed, nor on Python's `random` module,
// from which RandomBits draws.
struct NumpyImports {
    // object_cells and object_array go through this item for `array`, `ascontiguousarray` and
    // `empty`, which have no entries of their own.
    QN_MODULE(module, "numpy")
    QN_IMPORT(busday_count, "numpy", "busday_count")
    QN_IMPORT(busday_offset, "numpy", "busday_offset")
    QN_IMPORT(dtype, "numpy", "dtype")
    QN_IMPORT(histogram_bin_edges, "numpy", "histogram_bin_edges")
    QN_IMPORT(nan, "numpy", "nan")
    QN_IMPORT(nanpercentile, "numpy", "nanpercentile")
    QN_IMPORT(isclose, "numpy", "isclose")
    QN_IMPORT(ndarray, "numpy", "ndarray")
    QN_IMPORT(prod, "numpy", "prod")
    QN_IMPORT(default_rng, "numpy.random", "default_rng")
    QN_IMPORT(random_choice, "numpy.random", "choice")
    QN_IMPORT(random_seed, "numpy.random", "seed")
    QN_MODULE(random, "numpy.random")
    QN_IMPORT(randint, "numpy.random", "randint")
    QN_IMPORT(random_sample, "numpy.random", "random_sample")
};

// The group mixes classes, functions, exceptions and plain values, and all are fetched the same
// way. `Series()` gives the class, for an instance check or to be called with cells, whereas
// `NA()` and `NaT()` give the singletons themselves, to be compared by pointer. Because each name
// is resolved separately, one that the installed pandas lacks matters only to the code that calls
// that item.
struct PandasImports {
    // This item and the others of the group have separate slots, yet pandas is loaded once: Python
    // keeps the loaded module, and a later item only looks its attribute up there.
    QN_MODULE(module, "pandas")
    QN_IMPORT(CategoricalDtype, "pandas", "CategoricalDtype")
    QN_IMPORT(DataFrame, "pandas", "DataFrame")
    QN_IMPORT(DatetimeTZDtype, "pandas", "DatetimeTZDtype")
    QN_IMPORT(Index, "pandas", "Index")
    QN_IMPORT(MultiIndex, "pandas", "MultiIndex")
    QN_IMPORT(NA, "pandas", "NA")
    QN_IMPORT(NaT, "pandas", "NaT")
    QN_IMPORT(RangeIndex, "pandas", "RangeIndex")
    QN_IMPORT(OutOfBoundsDatetime, "pandas.errors", "OutOfBoundsDatetime")
    QN_IMPORT(Series, "pandas", "Series")
    QN_IMPORT(StringDtype, "pandas", "StringDtype")
    QN_IMPORT(Timedelta, "pandas", "Timedelta")
    QN_IMPORT(Timestamp, "pandas", "Timestamp")
    QN_IMPORT(concat, "pandas", "concat")
    QN_IMPORT(cut, "pandas", "cut")
    QN_IMPORT(factorize, "pandas", "factorize")
    QN_IMPORT(isna, "pandas", "isna")
    QN_IMPORT(qcut, "pandas", "qcut")
    QN_IMPORT(to_datetime, "pandas", "to_datetime")
    QN_IMPORT(to_numeric, "pandas", "to_numeric")
    QN_IMPORT(to_timedelta, "pandas", "to_timedelta")
    QN_IMPORT(unique, "pandas", "unique")
    QN_IMPORT(take, "pandas.api.extensions", "take")
    QN_IMPORT(is_datetime64_any_dtype, "pandas.api.types", "is_datetime64_any_dtype")
    QN_IMPORT(UndefinedVariableError, "pandas.errors", "UndefinedVariableError")
    QN_IMPORT(is_extension_array_dtype, "pandas.api.types", "is_extension_array_dtype")
    QN_IMPORT(is_float_dtype, "pandas.api.types", "is_float_dtype")
    QN_IMPORT(is_integer_dtype, "pandas.api.types", "is_integer_dtype")
    QN_IMPORT(is_numeric_dtype, "pandas.api.types", "is_numeric_dtype")
    QN_IMPORT(is_string_dtype, "pandas.api.types", "is_string_dtype")
    QN_IMPORT(is_unsigned_integer_dtype, "pandas.api.types", "is_unsigned_integer_dtype")
    QN_IMPORT(Categorical, "pandas", "Categorical")
    QN_IMPORT(crosstab, "pandas", "crosstab")
    QN_IMPORT(pandas_dtype, "pandas.api.types", "pandas_dtype")
    QN_IMPORT(read_csv, "pandas", "read_csv")
    QN_IMPORT(EmptyDataError, "pandas.errors", "EmptyDataError")
    QN_IMPORT(ParserError, "pandas.errors", "ParserError")
};

/// TensorFlow and its Keras 2 API: both heavy, so nothing here is touched before a module calls it.
struct TensorflowImports {
    // Fetching even a small item such as `l2` loads its parent package first, so the first call
    // pays for the whole library. The Keras items come from the `tf_keras` package and not from
    // `tf.keras`, which can be Keras 3, whose layers and models do not mix with those of Keras 2.
    // A new Keras entry should name `tf_keras` as well.
    QN_MODULE(tf, "tensorflow")
    QN_MODULE(eager_context, "tensorflow.python.eager.context")
    QN_MODULE(keras, "tf_keras")
    QN_IMPORT(Model, "tf_keras", "Model")
    QN_IMPORT(Layer, "tf_keras.layers", "Layer")
    QN_IMPORT(Input, "tf_keras", "Input")
    QN_IMPORT(Callback, "tf_keras.callbacks", "Callback")
    QN_IMPORT(EarlyStopping, "tf_keras.callbacks", "EarlyStopping")
    QN_IMPORT(ReduceLROnPlateau, "tf_keras.callbacks", "ReduceLROnPlateau")
    QN_IMPORT(Constant, "tf_keras.initializers", "Constant")
    QN_IMPORT(Mean, "tf_keras.metrics", "Mean")
    QN_IMPORT(LSTM, "tf_keras.layers", "LSTM")
    QN_IMPORT(Bidirectional, "tf_keras.layers", "Bidirectional")
    QN_IMPORT(l2, "tf_keras.regularizers", "l2")
};

/// The standard library.
struct StdImports {
    // The two `_compat_pickle` tables map Python 2 module and attribute names to their Python 3
    // ones, as pickle needs for old protocols. Further down, the functions of `random` (choice,
    // randint, getrandbits, getstate, setstate) all work on that module's one shared generator, so
    // they and RandomBits follow the same seed. Setting a saved state back does not rewind bits
    // that a RandomBits object has already buffered. `randbits` and `token_bytes` come from
    // `secrets`, which no seed can make repeatable.
    QN_IMPORT(IMPORT_MAPPING, "_compat_pickle", "IMPORT_MAPPING")
    QN_IMPORT(NAME_MAPPING, "_compat_pickle", "NAME_MAPPING")
    QN_IMPORT(abstractmethod, "abc", "abstractmethod")
    QN_IMPORT(ast_parse, "ast", "parse")
    QN_IMPORT(get_source_segment, "ast", "get_source_segment")
    QN_IMPORT(b64decode, "base64", "b64decode")
    QN_IMPORT(b64encode, "base64", "b64encode")
    QN_IMPORT(debug, "builtins", "__debug__")
    QN_IMPORT(Enum, "enum", "Enum")
    QN_MODULE(gzip, "gzip")
    QN_MODULE(lzma, "lzma")
    QN_MODULE(sys, "sys")
    QN_IMPORT(TypeVar, "typing", "TypeVar")
    QN_IMPORT(typing_Mapping, "typing", "Mapping")
    QN_MODULE(zlib, "zlib")
    QN_IMPORT(print, "builtins", "print")
    QN_IMPORT(range, "builtins", "range")
    QN_IMPORT(round, "builtins", "round")
    QN_IMPORT(sorted, "builtins", "sorted")
    QN_IMPORT(month_abbr, "calendar", "month_abbr")
    QN_IMPORT(Mapping, "collections.abc", "Mapping")
    QN_IMPORT(deepcopy, "copy", "deepcopy")
    QN_IMPORT(asdict, "dataclasses", "asdict")
    QN_IMPORT(datetime, "datetime", "datetime")
    QN_IMPORT(timedelta, "datetime", "timedelta")
    QN_IMPORT(cmp_to_key, "functools", "cmp_to_key")
    QN_IMPORT(lru_cache, "functools", "lru_cache")
    QN_IMPORT(partial, "functools", "partial")
    QN_IMPORT(wraps, "functools", "wraps")
    QN_IMPORT(resource_files, "importlib.resources", "files")
    QN_IMPORT(combinations, "itertools", "combinations")
    QN_IMPORT(json_loads, "json", "loads")
    QN_IMPORT(BytesIO, "io", "BytesIO")
    QN_IMPORT(StringIO, "io", "StringIO")
    QN_IMPORT(chain, "itertools", "chain")
    QN_IMPORT(product, "itertools", "product")
    QN_IMPORT(getLogger, "logging", "getLogger")
    QN_IMPORT(floor, "math", "floor")
    QN_IMPORT(path_join, "os.path", "join")
    QN_IMPORT(abspath, "os.path", "abspath")
    QN_IMPORT(dirname, "os.path", "dirname")
    QN_IMPORT(path_exists, "os.path", "exists")
    QN_IMPORT(fdopen, "os", "fdopen")
    QN_IMPORT(get_terminal_size, "os", "get_terminal_size")
    QN_IMPORT(os_chmod, "os", "chmod")
    QN_IMPORT(os_replace, "os", "replace")
    QN_IMPORT(os_stat, "os", "stat")
    QN_IMPORT(os_system, "os", "system")
    QN_IMPORT(os_umask, "os", "umask")
    QN_IMPORT(os_unlink, "os", "unlink")
    QN_IMPORT(platform_system, "platform", "system")
    QN_IMPORT(mkstemp, "tempfile", "mkstemp")
    QN_IMPORT(print_exception, "traceback", "print_exception")
    QN_IMPORT(ArgumentParser, "argparse", "ArgumentParser")
    QN_IMPORT(redirect_stdout, "contextlib", "redirect_stdout")
    QN_IMPORT(signature, "inspect", "signature")
    QN_IMPORT(PyUnpickler, "pickle", "_Unpickler") // pure Python: its opcodes can be checked
    QN_IMPORT(UnpicklingError, "pickle", "UnpicklingError")
    QN_IMPORT(dumps, "pickle", "dumps")
    QN_IMPORT(Unpickler, "pickle", "Unpickler")
    QN_IMPORT(iter_modules, "pkgutil", "iter_modules")
    QN_IMPORT(Parameter, "inspect", "Parameter")
    QN_IMPORT(random_choice, "random", "choice")
    QN_IMPORT(random_randint, "random", "randint")
    QN_IMPORT(getrandbits, "random", "getrandbits")
    QN_IMPORT(re_compile, "re", "compile")
    QN_IMPORT(re_IGNORECASE, "re", "IGNORECASE")
    QN_IMPORT(re_split, "re", "split")
    QN_IMPORT(ascii_letters, "string", "ascii_letters")
    QN_IMPORT(digits, "string", "digits")
    QN_IMPORT(Random, "random", "Random")
    QN_IMPORT(random_getstate, "random", "getstate")
    QN_IMPORT(random_setstate, "random", "setstate")
    QN_IMPORT(randbits, "secrets", "randbits")
    QN_IMPORT(token_bytes, "secrets", "token_bytes")
    QN_IMPORT(re_sub, "re", "sub")
    QN_IMPORT(normalize, "unicodedata", "normalize")
    QN_IMPORT(uuid4, "uuid", "uuid4")
    QN_MODULE(warnings, "warnings")
    QN_IMPORT(warn, "warnings", "warn")
    QN_IMPORT(ZoneInfo, "zoneinfo", "ZoneInfo")
};

/// Other libraries the kit calls.
struct LibImports {
    // A library listed here is needed only once one of its items is called, so a module that draws
    // no plots runs without matplotlib or seaborn. Take care which group a name is read from:
    // `QuantileTransformer` is scikit-learn's class here and the kit's own in KitImports, and
    // `StandardScaler` here has its kit counterpart under `StandardScalerChild`. `Faker` is the
    // class, so provider_of_locale writes `Faker()(locale)` to build a generator, and bind_once
    // uses it for an instance check.
    QN_IMPORT(Locale, "babel", "Locale")
    QN_IMPORT(UnknownLocaleError, "babel", "UnknownLocaleError")
    QN_IMPORT(get_official_languages, "babel.languages", "get_official_languages")
    QN_IMPORT(Faker, "faker", "Faker")
    QN_MODULE(faker_providers, "faker.providers")
    QN_MODULE(pyplot, "matplotlib.pyplot")
    QN_IMPORT(SymLogNorm, "matplotlib.colors", "SymLogNorm")
    QN_IMPORT(Version, "packaging.version", "Version")
    QN_IMPORT(virtual_memory, "psutil", "virtual_memory")
    QN_MODULE(rstr, "rstr")
    QN_IMPORT(Rstr, "rstr", "Rstr")
    QN_IMPORT(kmeans, "scipy.cluster.vq", "kmeans")
    QN_IMPORT(vq, "scipy.cluster.vq", "vq")
    QN_IMPORT(gaussian_kde, "scipy.stats", "gaussian_kde")
    QN_IMPORT(whiten, "scipy.cluster.vq", "whiten")
    QN_MODULE(seaborn, "seaborn")
    QN_IMPORT(set_theme, "seaborn", "set_theme")
    QN_IMPORT(clone, "sklearn.base", "clone")
    QN_IMPORT(LogisticRegression, "sklearn.linear_model", "LogisticRegression")
    QN_IMPORT(QuantileTransformer, "sklearn.preprocessing", "QuantileTransformer")
    QN_IMPORT(StandardScaler, "sklearn.preprocessing", "StandardScaler")
    QN_IMPORT(StrErrer, "typo", "StrErrer")
    QN_MODULE(yamale, "yamale")
    QN_IMPORT(yaml_safe_dump, "yaml", "safe_dump")
    QN_IMPORT(yaml_safe_load, "yaml", "safe_load")
    QN_IMPORT(YAMLError, "yaml", "YAMLError")
};

/// The kit's own objects, by their names. Kit modules import each other at call time through
/// these, which also resolves the few back-references between modules.
struct KitImports {
    // exceptions
    QN_IMPORT(ExtractionError, "quillane.metadata.exceptions", "ExtractionError")
    QN_IMPORT(MetaNotExtractedError, "quillane.metadata.exceptions", "MetaNotExtractedError")
    QN_IMPORT(ModelNotFittedError, "quillane.model.exceptions", "ModelNotFittedError")
    QN_IMPORT(FittingError, "quillane.transformer.exceptions", "FittingError")
    QN_IMPORT(TransformerNotFitError, "quillane.transformer.exceptions", "TransformerNotFitError")
    QN_IMPORT(UnknownDateFormatError, "quillane.metadata.exceptions", "UnknownDateFormatError")
    QN_IMPORT(UnknownIndexMetaError, "quillane.metadata.exceptions", "UnknownIndexMetaError")
    QN_IMPORT(UnsupportedDtypeError, "quillane.metadata.exceptions", "UnsupportedDtypeError")
    QN_IMPORT(AssociatedRuleOverlap, "quillane.metadata.rules.exceptions", "AssociatedRuleOverlap")
    QN_IMPORT(GenerationError, "quillane.metadata.rules.exceptions", "GenerationError")
    QN_IMPORT(InvalidMarginal, "quillane.metadata.rules.exceptions", "InvalidMarginal")
    QN_IMPORT(NonInvertibleTransformError, "quillane.transformer.exceptions",
              "NonInvertibleTransformError")
    // records
    QN_IMPORT(AddressModelConfig, "quillane.config", "AddressModelConfig")
    QN_IMPORT(AddressRecord, "quillane.config", "AddressRecord")
    QN_IMPORT(CompanyLabels, "quillane.config", "CompanyLabels")
    QN_IMPORT(DateTransformerConfig, "quillane.config", "DateTransformerConfig")
    QN_IMPORT(PersonModelConfig, "quillane.config", "PersonModelConfig")
    QN_IMPORT(PostcodeModelConfig, "quillane.config", "PostcodeModelConfig")
    QN_IMPORT(QuantileTransformerConfig, "quillane.config", "QuantileTransformerConfig")
    QN_IMPORT(StandardScalerTransformerConfig, "quillane.config",
              "StandardScalerTransformerConfig")
    QN_IMPORT(CategoricalConfig, "quillane.config", "CategoricalConfig")
    QN_IMPORT(ContinuousConfig, "quillane.config", "ContinuousConfig")
    QN_IMPORT(DecomposedContinuousConfig, "quillane.config", "DecomposedContinuousConfig")
    QN_IMPORT(ValueFactoryConfig, "quillane.config", "ValueFactoryConfig")
    QN_IMPORT(ModelBuilderConfig, "quillane.config", "ModelBuilderConfig")
    QN_IMPORT(DeepStateConfig, "quillane.config", "DeepStateConfig")
    // modules, classes and functions
    QN_IMPORT(get_initializer, "quillane.common.util", "get_initializer")
    QN_IMPORT(make_tf_compatible, "quillane.common.util", "make_tf_compatible")
    QN_IMPORT(tensorflow_name_scoped, "quillane.common.module", "tensorflow_name_scoped")
    QN_IMPORT(Transformation, "quillane.common.transformations.transformation",
              "Transformation")
    QN_IMPORT(GaussianTransformation, "quillane.common.transformations.lumiferra",
              "GaussianTransformation")
    QN_IMPORT(Encoding, "quillane.common.encodings.encoding", "Encoding")
    QN_IMPORT(DenseTransformation, "quillane.common.transformations.dense",
              "DenseTransformation")
    QN_IMPORT(GaussianEncoder, "quillane.common.transformations.lumiferra", "GaussianEncoder")
    QN_IMPORT(ResnetTransformation, "quillane.common.transformations.resnet",
              "ResnetTransformation")
    QN_IMPORT(Generative, "quillane.common.generative.generative", "Generative")
    QN_IMPORT(Value, "quillane.common.values.value", "Value")
    QN_IMPORT(DataFrameValue, "quillane.common.values.ostravine", "DataFrameValue")
    QN_IMPORT(output_association_tensors, "quillane.common.values.quellisant",
              "output_association_tensors")
    QN_IMPORT(CategoricalValue, "quillane.common.values.categorical", "CategoricalValue")
    QN_IMPORT(ContinuousValue, "quillane.common.values.continuous", "ContinuousValue")
    QN_IMPORT(DateValue, "quillane.common.values.date", "DateValue")
    QN_IMPORT(ModelBinary, "quillane.common.gostrand", "ModelBinary")
    QN_IMPORT(Synthesizer, "quillane.common.synthesizer", "Synthesizer")
    QN_IMPORT(Association, "quillane.metadata.rules", "Association")
    QN_IMPORT(DateTime, "quillane.metadata.value.datetime", "DateTime")
    QN_IMPORT(ContinuousModel, "quillane.model.base", "ContinuousModel")
    QN_IMPORT(DiscreteModel, "quillane.model.base", "DiscreteModel")
    QN_IMPORT(Affine, "quillane.metadata.base.brisvel", "Affine")
    QN_IMPORT(Nominal, "quillane.metadata.base.brisvel", "Nominal")
    QN_IMPORT(Meta, "quillane.metadata.base.meta", "Meta")
    QN_IMPORT(MetaExtractor, "quillane.metadata.factory", "MetaExtractor")
    QN_IMPORT(Address, "quillane.metadata.value.annotations", "Address")
    QN_IMPORT(Bank, "quillane.metadata.value.annotations", "Bank")
    QN_IMPORT(Person, "quillane.metadata.value.annotations", "Person")
    QN_IMPORT(DataFrameMeta, "quillane.metadata", "DataFrameMeta")
    QN_IMPORT(FormattedString, "quillane.metadata.value.categorical", "FormattedString")
    QN_IMPORT(GroupedString, "quillane.metadata.value.categorical", "GroupedString")
    QN_IMPORT(String, "quillane.metadata.value.categorical", "String")
    QN_IMPORT(BusDateTime, "quillane.metadata.value.datetime", "BusDateTime")
    QN_IMPORT(to_naive_utc, "quillane.metadata.value.datetime", "to_naive_utc")
    QN_MODULE(model_package, "quillane.model")
    QN_IMPORT(NonAssociationModel, "quillane.model.base", "NonAssociationModel")
    QN_IMPORT(Histogram, "quillane.model.models.histogram", "Histogram")
    QN_IMPORT(KernelDensityEstimate, "quillane.model.models.kde", "KernelDensityEstimate")
    QN_IMPORT(CountryModel, "quillane.model.models.person", "CountryModel")
    QN_IMPORT(GenderModel, "quillane.model.models.person", "GenderModel")
    QN_IMPORT(POSTCODE_USAGE_EXPLAINER, "quillane.model.models.postcode",
              "POSTCODE_USAGE_EXPLAINER")
    QN_IMPORT(PostcodeModel, "quillane.model.models.postcode", "PostcodeModel")
    QN_IMPORT(AcronymMask, "quillane.privacy.masking.acronym", "AcronymMask")
    QN_IMPORT(DateShiftMask, "quillane.privacy.masking.dovashe", "DateShiftMask")
    QN_IMPORT(HashingMask, "quillane.privacy.masking.hashing", "HashingMask")
    QN_IMPORT(IdentityMask, "quillane.privacy.masking.identity", "IdentityMask")
    QN_IMPORT(FormatPreservingMask, "quillane.privacy.masking.morvaline", "FormatPreservingMask")
    QN_IMPORT(NanMask, "quillane.privacy.masking.null", "NanMask")
    QN_IMPORT(RedactionMask, "quillane.privacy.masking.redaction", "RedactionMask")
    QN_IMPORT(RoundingMask, "quillane.privacy.masking.rounding", "RoundingMask")
    QN_IMPORT(TypoMask, "quillane.privacy.masking.wendrake", "TypoMask")
    QN_IMPORT(WhitespaceMask, "quillane.privacy.masking.whitespace", "WhitespaceMask")
    QN_IMPORT(TimeExtractionMask, "quillane.privacy.masking.yoskabel", "TimeExtractionMask")
    // rules
    QN_IMPORT(GenericRule, "quillane.metadata.rules.base", "GenericRule")
    QN_IMPORT(CaseWhen, "quillane.metadata.rules.case", "CaseWhen")
    QN_MODULE(comparator_module, "quillane.metadata.rules.comparator")
    QN_IMPORT(Equals, "quillane.metadata.rules.comparator", "Equals")
    QN_IMPORT(GreaterThan, "quillane.metadata.rules.comparator", "GreaterThan")
    QN_IMPORT(LowerThan, "quillane.metadata.rules.comparator", "LowerThan")
    QN_IMPORT(ValueRange, "quillane.metadata.rules.comparator", "ValueRange")
    QN_IMPORT(Function, "quillane.metadata.rules.function", "Function")
    QN_IMPORT(Operation, "quillane.metadata.rules.function", "Operation")
    QN_IMPORT(Right, "quillane.metadata.rules.function", "Right")
    QN_IMPORT(Sum, "quillane.metadata.rules.function", "Sum")
    QN_IMPORT(And, "quillane.metadata.rules.logic", "And")
    QN_IMPORT(IsNull, "quillane.metadata.rules.logic", "IsNull")
    QN_IMPORT(Not, "quillane.metadata.rules.logic", "Not")
    QN_IMPORT(Or, "quillane.metadata.rules.logic", "Or")
    QN_IMPORT(Marginals, "quillane.metadata.rules.marginals", "Marginals")
    QN_IMPORT(TrueRule, "quillane.metadata.rules.marginals", "TrueRule")
    QN_IMPORT(Column, "quillane.metadata.rules.node", "Column")
    QN_IMPORT(UnhappyFlowNode, "quillane.metadata.rules.node", "UnhappyFlowNode")
    QN_IMPORT(ValueNode, "quillane.metadata.rules.node", "Value")
    QN_IMPORT(parse_date_interval, "quillane.metadata.rules.parse", "parse_date_interval")
    QN_IMPORT(parse_float_interval, "quillane.metadata.rules.parse", "parse_float_interval")
    QN_IMPORT(SequentialTransformer, "quillane.transformer.base", "SequentialTransformer")
    QN_IMPORT(Transformer, "quillane.transformer.base", "Transformer")
    QN_IMPORT(StandardScalerChild, "quillane.transformer.child.pellandra", "StandardScaler")
    QN_MODULE(transformer_factory, "quillane.transformer.factory")
    QN_IMPORT(DataFrameTransformer, "quillane.transformer.trivanel", "DataFrameTransformer")
    QN_IMPORT(get_date_format, "quillane.metadata.value.datetime", "get_date_format")
    QN_IMPORT(CategoricalTransformer, "quillane.transformer.child.categorical",
              "CategoricalTransformer")
    QN_IMPORT(DateTransformer, "quillane.transformer.child.date", "DateTransformer")
    QN_IMPORT(DTypeTransformer, "quillane.transformer.child.dtype", "DTypeTransformer")
    QN_IMPORT(NanTransformer, "quillane.transformer.child.nan", "NanTransformer")
    QN_IMPORT(QuantileTransformer, "quillane.transformer.child.quantile", "QuantileTransformer")
    QN_IMPORT(Provider, "quillane.util.locale.locale", "Provider")
    QN_IMPORT(get_country_to_provder_map, "quillane.util.locale.locale",
              "get_country_to_provder_map")
    QN_IMPORT(get_supported_country_codes, "quillane.util.locale.locale",
              "get_supported_country_codes")
    QN_IMPORT(get_supported_country_names, "quillane.util.locale.locale",
              "get_supported_country_names")
    QN_IMPORT(lookup_country_code, "quillane.util.locale.locale", "lookup_country_code")
    QN_IMPORT(valid_locales, "quillane.util.locale.locale", "valid_locales")
    QN_IMPORT(warn_once, "quillane.util.logging", "warn_once")
    QN_IMPORT(collections_from_mapping, "quillane.util.person", "collections_from_mapping")
    QN_IMPORT(get_postcode_key_from_df, "quillane.util.postcode", "get_postcode_key_from_df")
    QN_IMPORT(get_postcode_regex_from_locale, "quillane.util.postcode",
              "get_postcode_regex_from_locale")
    QN_IMPORT(postcodes_dict, "quillane.util.postcode", "postcodes_dict")
    QN_IMPORT(get_all_subclasses, "quillane.util.subclasses", "get_all_subclasses")
    QN_IMPORT(axes_grid, "quillane.util.plotting", "axes_grid")
    QN_IMPORT(restricted_loads, "quillane.util.unpickling", "restricted_loads")
    QN_IMPORT(SDKCheck, "quillane.common.check", "SDKCheck")
    QN_IMPORT(TwoColumnMetric, "quillane.insight.metrics.base", "TwoColumnMetric")
    QN_IMPORT(EarthMoversDistanceBinned, "insight.metrics", "EarthMoversDistanceBinned")
    QN_IMPORT(Sanitizer, "quillane.privacy.sanitizer", "Sanitizer")
    QN_IMPORT(bin_width_df, "quillane.privacy.utils", "bin_df")
    QN_IMPORT(compute_bin_width, "quillane.privacy.utils", "compute_bin_width")
    // the single-table synthesizer's parts
    QN_IMPORT(PlexarConfig, "quillane.config", "PlexarConfig")
    QN_IMPORT(Integer, "quillane.metadata.value.continuous", "Integer")
    QN_IMPORT(DataFrameModel, "quillane.model.ferrazine", "DataFrameModel")
    QN_IMPORT(ModelFactory, "quillane.model.factory", "ModelFactory")
    QN_MODULE(testing_plotting_style, "quillane.testing.plotting.style")
    QN_IMPORT(Enumeration, "quillane.model.models.enumeration", "Enumeration")
    QN_IMPORT(DeepCategorical, "quillane.model.models.histogram", "DeepCategorical")
    QN_IMPORT(FormattedStringModel, "quillane.model.models.string", "FormattedStringModel")
    QN_IMPORT(ValueExtractor, "quillane.common.values.factory", "ValueExtractor")
    QN_IMPORT(module_registry, "quillane.common.module", "module_registry")
    QN_IMPORT(Optimizers, "quillane.common.optimizers.optimizers", "Optimizers")
    QN_IMPORT(PlexarEngine, "quillane.common.generative.plexar_engine", "PlexarEngine")
    QN_IMPORT(ChronelDifferenceTransformer, "quillane.transformer.chronel",
              "ChronelDifferenceTransformer")
    QN_IMPORT(LearningManager, "quillane.common.tovarin", "LearningManager")
    QN_IMPORT(PlexarSynthesizer, "quillane.complex.plexar", "PlexarSynthesizer")
    QN_IMPORT(ConditionalSampler, "quillane.complex.conditional", "ConditionalSampler")
    QN_IMPORT(Model, "quillane.model.base", "Model")
    QN_IMPORT(MaskingFactory, "quillane.privacy.masking.ombrevant", "MaskingFactory")
    QN_IMPORT(Expression, "quillane.metadata.rules.expression", "Expression")
    QN_IMPORT(api_synthesize, "quillane.api", "synthesize")
    QN_IMPORT(api_validate_config, "quillane.api", "validate_config")
    QN_MODULE(config_module, "quillane.config")
    QN_IMPORT(get_nuvessa, "quillane.util.nuvessa", "get_nuvessa")
    QN_IMPORT(DataImputer, "quillane.complex.hallorin", "DataImputer")
    QN_IMPORT(SimpleManager, "quillane.common.tovarin", "SimpleManager")
};

#undef QN_IMPORT
#undef QN_MODULE

// The groups are held by value, so the whole cache is one block whose items stay at fixed
// addresses, which matters because a first call passes the address of its slot on. A new group
// needs a member here to be reachable through imports().
struct ImportCache {
    NumpyImports numpy;
    PandasImports pandas;
    // Having this group in a module that never trains costs memory only: its 14 items are three
    // pointers each, 14 * 3 * 8 = 336 bytes on a 64-bit platform. TensorFlow is loaded when one of
    // them is called, not when the cache is built.
    TensorflowImports tensorflow;
    // The member may share its name with the C++ namespace: it is reached as `imports().std`, and
    // a name in front of `::` is looked up among namespaces and types, so `std::string` keeps its
    // meaning.
    StdImports std;
    LibImports lib;
    // Two kit modules that refer to each other work because neither fetches the other while it is
    // being loaded. Call these items inside function bodies; a fetch in a module's initialisation
    // can meet the other module half loaded, before the wanted attribute exists. The exception
    // classes can be fetched inside a catch block, as extracted_or_none does, since
    // py::error_already_set has by then taken the error out of the interpreter's indicator.
    KitImports kit;
};

/// The module's import cache. Building it imports nothing (its members are C strings), so the
/// function-local static guard never wraps a Python call.
inline ImportCache &imports() {
    // C++ lets one thread run this initializer while others wait on its guard. If it imported
    // anything, Python could hand the GIL to a second thread that then waits for the guard, while
    // the first waits for the GIL: a deadlock. Keep the construction free of Python calls,
    // whatever is added to the groups.
    static ImportCache *cache = new ImportCache(); // leaked: must outlive interpreter teardown
    // The reference is mutable because a first call writes into an item's slot; through a const
    // reference to the cache the items could not be called.
    return *cache;
}

} // namespace qn
