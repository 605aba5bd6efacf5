// quillane.model.models.postcode: PostcodeModel, which keeps the leading groups of real
// postcodes and fills in the rest from postcodes Faker makes for the same locale or country.
#include <quillane/fake.hpp>

#include <string>
#include <unordered_map>
#include <vector>

namespace {
// Builds and exposes a Python column model that samples postcodes, then keeps the leading groups
// of each and replaces the rest with groups from a Faker postcode. Sampling takes its rows from
// the caller's conditions or from the base class's draw, and below level 2 passes them to the
// fuzzing step. That step builds a key frame and hands it to one of two fillers, one using a
// single locale and the other using each row's country, and both join the old and new parts
// through the same combine method. These steps call one another through Python attributes on self,
// so a subclass can override any of them. The country route needs a provider map on the instance;
// the dictionary form and a restored pickle leave it as None, so it must be set again before such
// sampling.
QN_NAME(k_postcode_label, "postcode_label")
QN_NAME(k_full_address_label, "full_address_label")
QN_NAME(k_country_label, "country_label")
QN_NAME(k_locale, "locale")
QN_NAME(k_postcode_level, "postcode_level")
QN_NAME(k_map_attr, "_country_to_provider_map")
QN_NAME(k_country_to_provider_map, "country_to_provider_map")
QN_NAME(k_probabilities_attr, "_probabilities")
QN_NAME(k_sample, "sample")
QN_NAME(k_fuzz_postcode, "_fuzz_postcode")
QN_NAME(k_add_fuzzed_portion, "_add_fuzzed_portion")
QN_NAME(k_add_fuzzed_portion_with_country, "_add_fuzzed_portion_with_country")
QN_NAME(k_combine_postcode, "_combine_postcode")
QN_NAME(k_postcode, "postcode")
QN_NAME(k_match, "match")
QN_NAME(k_groups, "groups")
QN_NAME(k_locales, "locales")
QN_NAME(k_locales_attr, "_locales")

constexpr const char k_explainer[] =
    "learn_postcodes is set to True. If learning postcodes, the following options are "
    "available:\n"
    "            * If the dataset contains multiple countries, set the country label to indicate "
    "the column containing the country.\n"
    "            * If the dataset contains a single country, set the locale to indicate the "
    "country.";

// Holds a reference that module initialisation releases into it and nothing here drops, so the
// object lives as long as the process. Every model built without a config shares this one
// instance.
PyObject *g_default_config = nullptr; // the shared PostcodeModelConfig()

py::handle na() { return qn::imports().pandas.NA(); }

py::object compiled(py::handle pattern) { return qn::imports().std.re_compile()(pattern); }

// The first locale a generator was made for.
py::object first_locale(py::handle provider) {
    // The public attribute is preferred and the underscored one is read only when it is absent.
    // The test comes first because a plain read of a missing attribute would raise.
    py::object locales = PyObject_HasAttr(provider.ptr(), k_locales().s)
                             ? qn::getattr(provider, k_locales())
                             : qn::getattr(provider, k_locales_attr());
    return qn::get_item(locales, py::int_(0));
}

std::string utf8(PyObject *s) {
    Py_ssize_t size = 0;
    // The buffer belongs to the str object, so it is copied into a std::string before returning.
    // Passing the size keeps embedded NUL characters. A null result means Python has already set
    // an error, for instance for a lone surrogate that UTF-8 cannot encode, and that error is
    // rethrown as it stands.
    const char *data = PyUnicode_AsUTF8AndSize(s, &size);
    if (data == nullptr) {
        throw py::error_already_set();
    }
    return std::string(data, static_cast<size_t>(size));
}

// The kept portion followed by the fresh postcode's groups past the level.
py::object combine(py::handle portion, py::handle fresh, py::handle regex, long level) {
    // A Python pattern's match is anchored at the start only, so text after the matched part of
    // the fresh postcode is ignored and never reaches the result. No match at all is an error, not
    // a missing value.
    py::object m = qn::getattr(regex, k_match())(fresh);
    if (m.is_none()) {
        qn::raise(PyExc_AssertionError, "Generated postcode " + qn::text(fresh) +
                                            " does not match regex " + qn::text(regex));
    }
    py::tuple groups = qn::getattr(m, k_groups())();
    std::string out = utf8(portion.ptr());
    // Counts only groups that took part in the match, so the level refers to present groups and
    // not to group numbers in the pattern. With level 1 and groups ("AB", "1", None, "2", "CD"),
    // "AB" is 0 and "1" is 1, both skipped; None is not counted; "2" is 2 and "CD" is 3, so "2CD"
    // is appended to the portion. Text the pattern matches outside a group is not copied, so a
    // separator survives only if a group captures it.
    long position = 0;
    for (py::handle g : groups) {
        if (g.is_none()) {
            continue; // a group that took no part in the match does not count
        }
        if (position > level) {
            out += utf8(g.ptr());
        }
        ++position;
    }
    return py::str(out);
}

long level_of(py::handle self) { return qn::getattr(self, k_postcode_level()).cast<long>(); }

// True only for a str that is exactly "nan" in lower case. A float NaN or None gives false, so
// both fillers rely on the key frame spelling an absent portion as that text.
bool is_nan_text(PyObject *o) {
    return PyUnicode_Check(o) && PyUnicode_CompareWithASCIIString(o, "nan") == 0;
}

// Collects the rows that have a portion, draws postcodes for just those rows in one call, then
// joins old and new row by row. The locale decides both the generator and the pattern, so the
// fresh postcodes are made and split by the same country's rules.
py::object add_fuzzed_portion(py::handle self, py::handle postcode_portions) {
    py::object locale = qn::getattr(self, k_locale());
    if (locale.is_none()) {
        qn::raise(PyExc_AssertionError, "single locale must be set if country_label is not set");
    }
    py::object provider = qn::fake::provider_of_locale(locale);
    py::object regex = compiled(qn::imports().kit.get_postcode_regex_from_locale()(locale));
    py::array portions = qn::fake::object_cells(
        qn::get_item(postcode_portions, qn::getattr(self, k_postcode_label())));
    const py::ssize_t n = portions.shape(0);
    PyObject **p = qn::fake::cells_of(portions);
    // Row numbers rather than values, so the portion, the fresh postcode and the output cell of
    // one row share an index across the three arrays. Cells of fresh for rows not listed are never
    // read.
    std::vector<py::ssize_t> rows;
    for (py::ssize_t i = 0; i < n; ++i) {
        if (!is_nan_text(p[i])) {
            rows.push_back(i);
        }
    }
    py::array fresh = qn::fake::object_array(n);
    qn::fake::call_for_rows(provider, py::reinterpret_borrow<py::str>(k_postcode().s), rows,
                            qn::fake::cells_of(fresh));
    PyObject **f = qn::fake::cells_of(fresh);
    py::array out = qn::fake::object_array(n);
    PyObject **dst = qn::fake::cells_of(out);
    // Every output cell starts as NA, so a row skipped below already has its final value.
    for (py::ssize_t i = 0; i < n; ++i) {
        qn::fake::put(dst + i, na().ptr());
    }
    // Looked up once, outside the loop, and through self rather than by calling combine directly,
    // so that an overriding _combine_postcode takes effect.
    py::object combine_method = qn::getattr(self, k_combine_postcode());
    for (py::ssize_t r : rows) {
        // release() gives up the wrapper's reference, so ownership of the new string passes to the
        // array cell. The NA written earlier is a borrowed handle and goes through put instead.
        qn::fake::put_new(
            dst + r, combine_method(py::handle(p[r]), py::handle(f[r]), regex).release().ptr());
    }
    // The series gets a default index, not that of the input frame, so callers must line it up by
    // position. The object dtype lets strings and NA sit side by side.
    return qn::imports().pandas.Series()(out, "dtype"_a = "object");
}

// Works like add_fuzzed_portion but picks the generator per row. A first pass sorts rows by
// provider, a second draws and combines one provider at a time, and results land at their original
// row numbers, so the output keeps the input order.
py::object add_fuzzed_portion_with_country(py::handle self, py::handle postcode_portion_df) {
    py::object country_label = qn::getattr(self, k_country_label());
    if (country_label.is_none()) {
        qn::raise(PyExc_AssertionError, "country_label must be set to use fuzz based on country");
    }
    // The constructor accepts a country label without a map, so its absence is first caught here,
    // when a fill is attempted.
    py::object map = qn::getattr(self, k_map_attr());
    if (map.is_none()) {
        qn::raise(PyExc_AssertionError, "country_to_provider_map must be set\n"
                                        "            to use fuzz based on country");
    }
    py::array portions = qn::fake::object_cells(
        qn::get_item(postcode_portion_df, qn::getattr(self, k_postcode_label())));
    py::array countries = qn::fake::object_cells(qn::get_item(postcode_portion_df, country_label));
    const py::ssize_t n = portions.shape(0);
    PyObject **p = qn::fake::cells_of(portions);
    PyObject **c = qn::fake::cells_of(countries);
    py::array fresh = qn::fake::object_array(n);
    PyObject **f = qn::fake::cells_of(fresh);
    py::array out = qn::fake::object_array(n);
    PyObject **dst = qn::fake::cells_of(out);
    // Rows by provider, each provider's postcodes drawn in one loop, its pattern compiled once.
    qn::fake::ProviderGroups groups;
    for (py::ssize_t i = 0; i < n; ++i) {
        qn::fake::put(dst + i, na().ptr());
        // Tested before the map lookup, so a missing country needs no entry in the map. The row
        // keeps the NA written just above.
        if (is_nan_text(p[i]) || qn::fake::is_missing(c[i])) {
            continue;
        }
        groups.add(qn::get_item(map, c[i]), i);
    }
    const std::vector<py::object> &providers = groups.providers;
    const std::vector<std::vector<py::ssize_t>> &rows = groups.rows;
    py::object combine_method = qn::getattr(self, k_combine_postcode());
    for (size_t g = 0; g < providers.size(); ++g) {
        // The map holds generators and not locale names, so the pattern has to be found from the
        // generator's own locale. For a generator with several locales only the first one's
        // pattern is used, and a postcode that does not match it raises in combine.
        py::object regex = compiled(
            qn::imports().kit.get_postcode_regex_from_locale()(first_locale(providers[g])));
        // All providers write into the one fresh array. Each row was added to at most one group,
        // so no provider overwrites another's cells.
        qn::fake::call_for_rows(providers[g], py::reinterpret_borrow<py::str>(k_postcode().s),
                                rows[g], f);
        for (py::ssize_t r : rows[g]) {
            qn::fake::put_new(
                dst + r,
                combine_method(py::handle(p[r]), py::handle(f[r]), regex).release().ptr());
        }
    }
    return qn::imports().pandas.Series()(out, "dtype"_a = "object");
}

// Reduces df to a key frame and picks the filler by whether a country label is set. When both a
// label and a locale are set, the label wins and the locale is only passed on to the key function.
py::object fuzz_postcode(py::handle self, py::handle df) {
    py::object country_label = qn::getattr(self, k_country_label());
    // The key must carry a column under the postcode label, and one under the country label if
    // that is set, since the fillers read these by name. The level is passed here as well as being
    // read in combine; both must agree, or groups would be lost or repeated where the two parts
    // join.
    py::object key = qn::imports().kit.get_postcode_key_from_df()(
        "df"_a = df, "postcode_label"_a = qn::getattr(self, k_postcode_label()),
        "country_label"_a = country_label, "locale"_a = qn::getattr(self, k_locale()),
        "full_address_label"_a = qn::getattr(self, k_full_address_label()),
        "postcode_level"_a = qn::getattr(self, k_postcode_level()));
    if (country_label.is_none()) {
        return qn::getattr(self, k_add_fuzzed_portion())(key);
    }
    return qn::getattr(self, k_add_fuzzed_portion_with_country())(key);
}

// Builds the working frame in one of two ways, then refills its postcode column in place below
// level 2. Given postcodes take priority: when conditions hold the postcode column, n is
// type-checked but otherwise unused, and produce_nans has no effect because nothing is drawn.
py::object sample(qn::Defining cls, py::handle self, py::handle n, py::handle produce_nans,
                  py::handle conditions) {
    qn::require_exact(n, &PyLong_Type, "n", true);
    py::object label = qn::getattr(self, k_postcode_label());
    py::object country = qn::getattr(self, k_country_label());
    // False when there are no conditions or the label itself is None, so a model without a country
    // label never looks for a column named None.
    auto holds = [&](py::handle column) {
        return !conditions.is_none() && !column.is_none() &&
               qn::contains(qn::getattr(conditions, k_columns()), column);
    };
    py::object working;
    py::object countries = py::none(); // the rows' countries of conditions without postcodes
    if (holds(label)) {
        // A new frame is built from just these columns, so the other columns of conditions do not
        // appear in the result.
        py::dict columns;
        columns[label] = qn::get_item(conditions, label);
        // The rows' countries too, when the conditions hold them: without them no postcode
        // could be filled per country.
        if (holds(country)) {
            columns[country] = qn::get_item(conditions, country);
        }
        working = qn::imports().pandas.DataFrame()(columns);
    } else if (!n.is_none() || !conditions.is_none()) {
        // Conditions without postcodes are the columns sampled before this one (a frame model
        // hands them to every column): the postcodes are drawn, row for row with them.
        py::object rows = conditions.is_none() ? py::reinterpret_borrow<py::object>(n)
                                               : py::object(py::int_(qn::length(conditions)));
        working = qn::getattr(qn::super(cls, self), k_sample())("n"_a = rows,
                                                                "produce_nans"_a = produce_nans);
        py::object meta = qn::getattr(self, k_meta());
        // The return value is dropped, so the conversion has to act on working itself. It must
        // come before the fill, which looks in working for the postcode and country columns by
        // name.
        if (qn::is_instance(meta, qn::imports().kit.GroupedString())) {
            qn::getattr(meta, k_convert())(working);
        }
        if (!conditions.is_none()) {
            qn::setattr(working, k_index(), qn::getattr(conditions, k_index()));
        }
        if (holds(country)) {
            // Taken as a bare array, without an index, so the later assignment goes by row
            // position.
            countries = qn::getattr(qn::get_item(conditions, country), k_to_numpy())(
                "dtype"_a = "object");
        }
    } else {
        qn::raise(PyExc_ValueError, "Supply one of `n` or `conditions`");
    }
    // Level 2 keeps every group, so the given or drawn postcodes are returned as they are and
    // neither a generator nor a provider map is needed.
    if (level_of(self) < 2) {
        py::object source = working;
        if (!countries.is_none()) {
            // By position. A grouped meta's own country column takes them too, so that each
            // row agrees with its postcode; otherwise they only guide the fill.
            if (!qn::contains(qn::getattr(working, k_columns()), country)) {
                // Only working is returned, so adding the countries to a copy keeps a column the
                // caller did not ask for out of the result. When working already has the column,
                // source stays the same object and the countries show in the output.
                source = qn::getattr(working, k_copy())();
            }
            qn::fake::set_column(source, country, countries);
        }
        py::object fuzzed = qn::getattr(self, k_fuzz_postcode())(source);
        // By position: the fuzzed values come in row order, whatever the frame's index.
        qn::fake::set_column(working, label,
                             qn::getattr(fuzzed, k_to_numpy())("dtype"_a = "object"));
    }
    return working;
}

// Starts from the base class's dictionary, leaves out the keys this class writes itself, then
// appends those. A base dictionary with "meta" and "locale" yields "meta" first and "locale"
// later, with this model's own value. The level has no key of its own: it travels inside the
// config.
py::dict to_dict(qn::Defining cls, py::handle self) {
    py::dict base = qn::getattr(qn::super(cls, self), k_to_dict())();
    const char *own[] = {"postcode_label", "full_address_label",      "country_label",
                         "locale",         "country_to_provider_map", "config"};
    py::dict d;
    for (auto kv : base) {
        bool mine = false;
        for (const char *k : own) {
            mine = mine || qn::compare(kv.first, py::str(k), Py_EQ);
        }
        if (!mine) {
            d[kv.first] = kv.second;
        }
    }
    d["postcode_label"] = qn::getattr(self, k_postcode_label());
    d["full_address_label"] = qn::getattr(self, k_full_address_label());
    d["country_label"] = qn::getattr(self, k_country_label());
    d["locale"] = qn::getattr(self, k_locale());
    // The owner sets the map before every sample: no Faker object enters a stored form.
    d["country_to_provider_map"] = py::none();
    // Turned into a plain dictionary, which from_dict later expands into keyword arguments. A
    // postcode_level changed on the instance after construction is not reflected here, since the
    // config is what gets stored.
    d["config"] = qn::imports().std.asdict()(qn::getattr(self, k_config()));
    return d;
}

// Reverses to_dict by rebuilding the meta, then the config, then calling cls, so a subclass gets
// an instance of itself. Since the constructor runs in full, a dictionary with neither locale nor
// country label, or with a level outside 0 to 2, is refused here too.
py::object from_dict(py::handle cls, py::handle d) {
    py::object meta_dict = qn::get_item(d, py::str("meta"));
    py::object meta = qn::getattr(qn::imports().kit.Meta(), k_from_name_and_dict())(
        qn::get_item(meta_dict, py::str("class_name")), meta_dict);
    if (!qn::is_instance(meta, qn::imports().kit.String())) {
        qn::raise(PyExc_AssertionError,
                  "Got meta of type " +
                      qn::text(py::handle(reinterpret_cast<PyObject *>(Py_TYPE(meta.ptr())))) +
                      ", this should be a String or GroupedString");
    }
    // An absent "config" key gives an empty dictionary and hence a config with default values. A
    // key that is present but holds None or another non-dictionary raises TypeError instead of
    // falling back.
    py::object stored = qn::contains(d, py::str("config")) ? qn::get_item(d, py::str("config"))
                                                           : py::object(py::dict());
    if (!PyDict_Check(stored.ptr())) {
        qn::raise(PyExc_TypeError,
                  "argument after ** must be a mapping, not " + qn::type_name(stored));
    }
    py::object config = qn::imports().kit.PostcodeModelConfig()(**py::dict(stored));
    py::object model = py::reinterpret_borrow<py::object>(cls)(
        meta, "postcode_label"_a = qn::get_item(d, py::str("postcode_label")),
        "full_address_label"_a = qn::get_item(d, py::str("full_address_label")),
        "country_label"_a = qn::get_item(d, py::str("country_label")),
        "locale"_a = qn::get_item(d, py::str("locale")),
        "country_to_provider_map"_a = qn::get_item(d, py::str("country_to_provider_map")),
        "config"_a = config);
    // The constructor takes no probabilities, so the learnt table is set directly on the attribute
    // afterwards. It is read with get, so a dictionary without the key leaves it None.
    qn::setattr(model, k_probabilities_attr(), qn::getattr(d, k_get())(py::str("probabilities")));
    return model;
}

constexpr const char k_doc[] =
    "The column model of postcodes: real postcodes with their specific part made new.\n\n"
    "Every postcode keeps the groups of its locale's postcode pattern that `postcode_level`\n"
    "keeps (0: the first, 1: the first two, 2: all), taken from a learnt or a given postcode,\n"
    "and takes the rest from a postcode Faker makes for the model's locale or, with a country\n"
    "label, for the row's country. At level 2 the postcodes come out unchanged.\n\n"
    "Parameters\n----------\n"
    "meta : String or GroupedString\n    The postcode column, alone or grouped with other "
    "address fields.\n"
    "postcode_label : str\n    The postcode column.\n"
    "full_address_label : str, optional\n    A full-address column to read postcodes from.\n"
    "country_label : str, optional\n    The column of each row's country.\n"
    "locale : str, optional\n    The locale used without a country label.\n"
    "country_to_provider_map : dict, optional\n    Country value to Faker generator; its owner "
    "sets it.\n"
    "config : PostcodeModelConfig\n    Its `postcode_level` is read.\n";
} // namespace

PYBIND11_MODULE(postcode, m) {
    m.attr("pd") = qn::imports().pandas.module();
    py::object Histogram = py::reinterpret_borrow<py::object>(qn::imports().kit.Histogram());
    py::object NonAssociationModel =
        py::reinterpret_borrow<py::object>(qn::imports().kit.NonAssociationModel());
    // The returned modules are dropped; the calls serve only to have both modules loaded before
    // the class is built.
    py::module_::import("quillane.metadata.rules.association");
    py::module_::import("quillane.metadata.base.meta");
    py::object config_class =
        py::reinterpret_borrow<py::object>(qn::imports().kit.PostcodeModelConfig());
    m.attr("Histogram") = Histogram;
    m.attr("NonAssociationModel") = NonAssociationModel;
    m.attr("PostcodeModelConfig") = config_class;
    m.attr("POSTCODE_USAGE_EXPLAINER") = py::str(k_explainer);
    // Has to run before the class is built, because the default of the constructor's config
    // argument reads this pointer at that point.
    g_default_config = config_class().release().ptr();
    py::handle str_type(reinterpret_cast<PyObject *>(&PyUnicode_Type));

    // Histogram[str] comes before NonAssociationModel among the bases, so the super calls in the
    // constructor, sample and to_dict look in Histogram first.
    qn::ClassBuilder(m, "PostcodeModel", py::make_tuple(Histogram[str_type], NonAssociationModel))
        .doc(k_doc)
        .def("__init__",
             {"self", "meta", "postcode_label: str",
              "full_address_label: Optional[str]"_p = py::none(),
              "country_label: Optional[str]"_p = py::none(),
              "locale: Optional[str]"_p = py::none(),
              "country_to_provider_map: Optional[dict]"_p = py::none(),
              "config: PostcodeModelConfig"_p = py::handle(g_default_config)},
             [](qn::Defining cls, py::handle self, py::object meta,
                qn::Exact<py::str> postcode_label,
                std::optional<qn::Exact<py::str>> full_address_label,
                std::optional<qn::Exact<py::str>> country_label,
                std::optional<qn::Exact<py::str>> locale,
                std::optional<qn::Exact<py::dict>> country_to_provider_map, py::object config) {
                 auto or_none = [](const auto &v) {
                     return v ? py::object(*v) : py::object(py::none());
                 };
                 // The base initialiser receives only the meta and runs first, so the attributes
                 // set below are not overwritten by it.
                 qn::getattr(qn::super(cls, self), k_dunder_init())(meta);
                 qn::setattr(self, k_postcode_label(), postcode_label);
                 qn::setattr(self, k_full_address_label(), or_none(full_address_label));
                 qn::setattr(self, k_country_label(), or_none(country_label));
                 qn::setattr(self, k_config(), config);
                 // The level is copied out of the config once. The methods read the copy, so later
                 // changes to the config object do not alter what an existing model keeps.
                 py::object level = qn::getattr(config, k_postcode_level());
                 qn::setattr(self, k_postcode_level(), level);
                 qn::setattr(self, k_locale(), or_none(locale));
                 // Tests truthiness and not None, so an empty string counts as absent. Either
                 // setting alone is enough.
                 if (!qn::truthy(or_none(locale)) && !qn::truthy(or_none(country_label))) {
                     qn::raise(PyExc_AttributeError,
                               std::string("Cannot learn postcodes without a locale or "
                                           "country_label, either set locale or country_label "
                                           "or set learn_postcodes to False.\n") +
                                   k_explainer);
                 }
                 bool valid = false;
                 // Compares for equality with 0, 1 and 2 in place of a range test, so 3, 1.5 and
                 // the string "1" are all refused, while True passes as equal to 1.
                 for (int l = 0; l <= 2; ++l) {
                     valid = valid || qn::compare(level, py::int_(l), Py_EQ);
                 }
                 if (!valid) {
                     qn::raise(PyExc_NotImplementedError,
                               "postcode_level should be in range 0-2 inclusive. Got " +
                                   qn::text(level));
                 }
                 qn::setattr(self, k_map_attr(), or_none(country_to_provider_map));
             })
        .def_property(
            "country_to_provider_map",
            [](py::handle self) { return qn::getattr(self, k_map_attr()); },
            [](py::handle self, py::object value) {
                // Writes the same attribute as the constructor, which is how a map is attached to
                // a model that came from from_dict or a pickle.
                qn::require_exact(value, &PyDict_Type, "country_to_provider_map", true);
                qn::setattr(self, k_map_attr(), value);
            },
            "Country value to the Faker generator that fills that country's postcodes.")
        .def(
            "sample",
            {"self", "n: Optional[int]"_p = py::none(), "produce_nans: bool"_p = true,
             "conditions: Optional[pd.DataFrame]"_p = py::none(),
             "associations: Optional[List[Association]]"_p = py::none(), "-> pd.DataFrame"},
            [](qn::Defining cls, py::handle self, py::handle n, py::handle produce_nans,
               py::handle conditions,
               py::handle) { return sample(cls, self, n, produce_nans, conditions); },
            qn::doc("Postcodes: those of conditions (its postcode column, and its country column\n"
                    "for a model with a country label) or n drawn from the learnt table (split\n"
                    "into the fields of a grouped meta), their specific part made new below\n"
                    "level 2. A row whose country is unknown gets NA."))
        .def(
            "_fuzz_postcode", {"self", "df: pd.DataFrame", "-> pd.Series"},
            [](py::handle self, py::handle df) { return fuzz_postcode(self, df); },
            qn::doc("A new series of postcodes, one per row of df in order, keeping the part of\n"
                    "each that the level keeps."))
        .def(
            "_add_fuzzed_portion", {"self", "postcode_portions: pd.DataFrame", "-> pd.Series"},
            [](py::handle self, py::handle portions) {
                return add_fuzzed_portion(self, portions);
            },
            qn::doc("Complete each kept portion with a fresh postcode of the model's locale."))
        .def(
            "_add_fuzzed_portion_with_country", {"self", "postcode_portion_df: pd.DataFrame",
                                                 "-> pd.Series"},
            [](py::handle self, py::handle portions) {
                return add_fuzzed_portion_with_country(self, portions);
            },
            qn::doc("Complete each kept portion with a fresh postcode of the row's country; a\n"
                    "row without a portion or a country is NA."))
        .def(
            "_combine_postcode", {"self", "postcode_portion: str", "new_postcode: str",
                                  "postcode_regex: Pattern", "-> str"},
            [](py::handle self, qn::Exact<py::str> postcode_portion,
               qn::Exact<py::str> new_postcode, py::handle postcode_regex) {
                // The level is read from self on each call and is not a parameter, so a direct
                // caller must pass a portion cut at the model's own level.
                return combine(postcode_portion, new_postcode, postcode_regex, level_of(self));
            },
            qn::doc("The kept portion followed by the groups of new_postcode past the level."))
        .def(
            "__getstate__", {"self", "-> dict"},
            [](py::handle self) {
                return qn::fake::state_without_generators(self, {"_country_to_provider_map"});
            },
            qn::doc("The state to pickle, without the provider map, as in the dictionary form."))
        .def(
            "__setstate__", {"self", "state: dict", "-> None"},
            [](py::handle self, py::handle state) {
                qn::fake::restore_state(self, state);
                // Set after the state is restored, so the attribute exists even though the pickled
                // state leaves the map out, and the property then returns None instead of raising.
                qn::setattr(self, k_map_attr(), py::none());
            },
            qn::doc("Set a pickled state; the owner sets the provider map before sampling."))
        .def(
            "to_dict", {"self", "-> Dict[str, object]"},
            [](qn::Defining cls, py::handle self) { return to_dict(cls, self); },
            qn::doc("The model's dictionary form; the provider map is stored as None, since\n"
                    "the owner sets it before sampling."))
        .def_classmethod(
            "from_dict", {"cls", "d: dict", "-> PostcodeModel"},
            [](py::handle cls, qn::Exact<py::dict> d) { return from_dict(cls, d); },
            qn::doc("Rebuild a postcode model from its dictionary form."))
        .finish();
}
