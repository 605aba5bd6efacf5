// quillane.model.models.person: GenderModel and CountryModel, the hidden models of a person, and
// PersonModel, which generates whole persons (names, contacts, passwords, phone numbers) that
// agree with a gender key and a country per row; with the listings of what person generation
// supports.
#include <quillane/fake.hpp>

#include <pybind11/numpy.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {
// Learns and generates the column values of whole persons, exposed to Python as two histogram
// models and one person model. Fitting splits a person frame into its label columns, files raw
// gender or title values under keys, and builds one generator per country. Sampling runs the other
// way: it settles a gender key and a country per row, draws first names from those, and derives
// last names, user names, e-mails, passwords and phone numbers from the first names. The provider
// map on the person model is the shared state: fitting, restoring a state or sampling by locale
// must fill it before names can be drawn.
QN_NAME(k_params, "params")
QN_NAME(k_locales, "locales")
QN_NAME(k_probabilities_attr, "_probabilities")
QN_NAME(k_collections, "collections")
QN_NAME(k_regex_female, "regex_female")
QN_NAME(k_regex_male, "regex_male")
QN_NAME(k_regex_non_binary, "regex_non_binary")
QN_NAME(k_key_female, "key_female")
QN_NAME(k_key_male, "key_male")
QN_NAME(k_key_non_binary, "key_non_binary")
QN_NAME(k_key_ambiguous, "key_ambiguous")
QN_NAME(k_gender, "gender")
QN_NAME(k_title, "title")
QN_NAME(k_country, "country")
QN_NAME(k_firstname, "firstname")
QN_NAME(k_lastname, "lastname")
QN_NAME(k_fullname, "fullname")
QN_NAME(k_email, "email")
QN_NAME(k_username, "username")
QN_NAME(k_password, "password")
QN_NAME(k_mobile_number, "mobile_number")
QN_NAME(k_home_number, "home_number")
QN_NAME(k_work_number, "work_number")
QN_NAME(k_hidden_model_gender, "hidden_model_gender")
QN_NAME(k_hidden_model_country, "hidden_model_country")
QN_NAME(k_country_to_provider_map, "country_to_provider_map")
QN_NAME(k_map_attr, "_country_to_provider_map")
QN_NAME(k_locale_maps_attr, "_locale_provider_maps")
QN_NAME(k_countries, "countries")
QN_NAME(k_sample, "sample")
QN_NAME(k_rng, "_rng")
QN_NAME(k_choice, "choice")
QN_NAME(k_str, "str")
QN_NAME(k_reindex, "reindex")
QN_NAME(k_equals, "equals")
QN_NAME(k_first_name, "first_name")
QN_NAME(k_first_name_male, "first_name_male")
QN_NAME(k_first_name_female, "first_name_female")
QN_NAME(k_last_name, "last_name")
QN_NAME(k_domain_name, "domain_name")
QN_NAME(k_genders, "genders")
QN_NAME(k_gender_female_regex, "gender_female_regex")
QN_NAME(k_gender_male_regex, "gender_male_regex")
QN_NAME(k_gender_non_binary_regex, "gender_non_binary_regex")
QN_NAME(k_title_female_regex, "title_female_regex")
QN_NAME(k_title_male_regex, "title_male_regex")
QN_NAME(k_title_non_binary_regex, "title_non_binary_regex")
QN_NAME(k_pwd_length, "pwd_length")
QN_NAME(k_mobile_number_format, "mobile_number_format")
QN_NAME(k_home_number_format, "home_number_format")
QN_NAME(k_work_number_format, "work_number_format")
QN_NAME(k_dict_cache_size, "dict_cache_size")
QN_NAME(k_map_to_gender_keys, "map_to_gender_keys")
QN_NAME(k_sample_conditional, "_sample_conditional")
QN_NAME(k_generate_values_from_collections, "generate_values_from_collections")
QN_NAME(k_generate_first_names, "generate_first_names")
QN_NAME(k_generate_last_names, "generate_last_names")
QN_NAME(k_generate_emails, "generate_emails")
QN_NAME(k_generate_usernames, "generate_usernames")
QN_NAME(k_generate_passwords, "generate_passwords")
QN_NAME(k_generate_phone_numbers, "generate_phone_numbers")
QN_NAME(k_generate_from_collections, "generate_from_collections")
QN_NAME(k_match, "match")
QN_NAME(k_PERSON, "PERSON")

constexpr const char *k_fields[] = {"gender",   "title",         "country",     "firstname",
                                    "lastname", "fullname",      "email",       "username",
                                    "password", "mobile_number", "home_number", "work_number"};

// These three are raw pointers that each own one reference which is never given back, so no
// destructor touches Python objects while the process shuts down. The first two are filled when
// the module loads and serve as default arguments; the third is filled on first use by
// email_pattern.
PyObject *g_default_config = nullptr;        // the shared PersonModelConfig()
PyObject *g_default_email_locales = nullptr; // check_email's default list, never changed
PyObject *g_email_pattern = nullptr;         // compiled once: the pattern never changes

// The handle is borrowed from the object, so it is good only while the object itself is alive;
// check_person_associations uses it at once to read the class name.
py::handle type_of(py::handle o) { return reinterpret_cast<PyObject *>(Py_TYPE(o.ptr())); }

py::object meta_of(py::handle self) { return qn::getattr(self, k_meta_attr()); }

py::handle na() { return qn::imports().pandas.NA(); }

py::object provider_kind() { return qn::getattr(qn::imports().kit.Provider(), k_PERSON()); }

// With no message the exception is raised without arguments; with one it carries the text. The
// Python error must be set before the throw, because py::error_already_set takes over the error
// that is pending at that moment.
[[noreturn]] void raise_not_fitted(const char *message = nullptr) {
    if (message == nullptr) {
        PyErr_SetNone(qn::imports().kit.ModelNotFittedError().ptr());
    } else {
        PyErr_SetString(qn::imports().kit.ModelNotFittedError().ptr(), message);
    }
    throw py::error_already_set();
}

// An attribute of the label record, or None; "tested for truth": an empty name counts as none.
py::object label(py::handle labels, const qn::Name &field) {
    py::object v = qn::getattr(labels, field);
    return qn::truthy(v) ? v : py::object(py::none());
}

// The mapping keeps the order of the entries and reads the expressions from the configuration on
// each call, so nothing here caches them. Sampling therefore works with the expressions the
// configuration holds at that time, unlike the number formats, which person_init copies onto the
// model.
py::dict mapping_of(py::handle config,
                    std::initializer_list<std::pair<const char *, const qn::Name *>> entries) {
    py::dict out;
    for (const auto &e : entries) {
        out[e.first] = qn::getattr(config, *e.second);
    }
    return out;
}

py::dict female_male_nb(py::handle config, const qn::Name &f, const qn::Name &m,
                        const qn::Name &nb) {
    return mapping_of(config, {{"F", &f}, {"M", &m}, {"NB", &nb}});
}

// Sorts the values of `seq` under the keys of `mapping`, each of which stands for one regular
// expression. The extra argument "A" is the key for values that more than one expression detects,
// so a result can hold a key that the mapping itself does not have.
py::object collections_of(py::handle seq, py::handle mapping) {
    return qn::imports().kit.collections_from_mapping()(seq, mapping, py::str("A"));
}

// The dtype is always passed, so pandas does not infer one from the cells: an object column of
// texts and NA stays an object column even when it is empty or wholly missing. The index is the
// default one from 0, which the callers use to line rows up by position.
py::object series(py::array cells, const char *dtype = "object") {
    return qn::imports().pandas.Series()(cells, "dtype"_a = dtype);
}

// Same as series, but the result carries the caller's index. It is for generators whose result
// must line up by label with the series they were given, so `cells` needs one entry per label of
// `index`.
py::object series_with_index(py::array cells, py::handle index, const char *dtype = "object") {
    return qn::imports().pandas.Series()(cells, "index"_a = index, "dtype"_a = dtype);
}

// ------------------------------------------------------------------ gender model

py::dict gender_collections(py::handle self) {
    // The expressions come from the model's own attributes and the values from the meta's
    // categories, so the result follows any change to either. A meta that was never extracted
    // makes the read of the categories fail, which gender_fit relies on.
    py::dict mapping;
    mapping["F"] = qn::getattr(self, k_regex_female());
    mapping["M"] = qn::getattr(self, k_regex_male());
    mapping["NB"] = qn::getattr(self, k_regex_non_binary());
    py::object categories = qn::getattr(meta_of(self), k_categories());
    py::object found = collections_of(categories, mapping);
    if (found.is_none()) {
        qn::raise(PyExc_AttributeError, "'NoneType' object has no attribute 'items'");
    }
    py::dict out;
    for (py::handle pair : py::iter(qn::getattr(found, k_items())())) {
        py::object values = qn::get_item(pair, py::int_(1));
        // A key whose expression detected nothing is dropped here. The "categories" property lists
        // the keys of this dict, so the histogram gets no category that no raw value could stand
        // for.
        if (qn::length(values) > 0) {
            out[qn::get_item(pair, py::int_(0))] = values;
        }
    }
    return out;
}

// Turns key to values into value to key, for example {"F": ["Mrs", "Ms"], "M": ["Mr"]} into
// {"Mrs": "F", "Ms": "F", "Mr": "M"}. A value listed under two keys would end with the later one,
// as each assignment overwrites.
py::dict value_map_of(py::handle collections) {
    py::dict value_map;
    for (py::handle pair : py::iter(qn::getattr(collections, k_items())())) {
        py::object key = qn::get_item(pair, py::int_(0));
        for (py::handle v : py::iter(qn::get_item(pair, py::int_(1)))) {
            value_map[v] = key;
        }
    }
    return value_map;
}

// Replaces the raw values by their gender keys and lets the parent class learn the shares of those
// keys. The parent sees a new one-column frame, so the caller's frame is left alone.
py::object gender_fit(qn::Defining cls, py::handle self, py::handle df) {
    py::dict value_map;
    try {
        value_map = value_map_of(qn::getattr(self, k_collections()));
    } catch (py::error_already_set &e) {
        // Only the error of a meta that was never extracted is handled: the meta is extracted from
        // df and the value map is built a second time. Any other Python error goes on to the
        // caller, and so does a failure of the second attempt.
        if (!e.matches(qn::imports().kit.MetaNotExtractedError())) {
            throw;
        }
        qn::getattr(meta_of(self), k_extract())(df);
        value_map = value_map_of(qn::getattr(self, k_collections()));
    }
    py::object name = qn::getattr(self, k_name());
    py::object texts = qn::getattr(qn::get_item(df, name), k_astype())(
        py::handle(reinterpret_cast<PyObject *>(&PyUnicode_Type)));
    py::dict columns;
    // Series.map with a dict leaves a missing value where the dict has no entry. That is how
    // values without a key drop out of the learnt shares. The text conversion before it is needed
    // because the value map is looked up by the category texts.
    columns[name] = texts.attr("map")(value_map);
    py::object df_gender = qn::imports().pandas.DataFrame()(columns);
    return qn::getattr(qn::super(cls, self), k_fit())(df_gender);
}

// ------------------------------------------------------------------ country model

// The generator map over the countries a country model learnt.
void build_country_map(py::handle self, py::handle countries) {
    // A missing country has no locale: its rows draw a provider of the map when they are
    // generated, so it has no entry of its own.
    py::list present;
    for (py::handle c : countries) {
        if (!qn::fake::is_missing(c.ptr())) {
            present.append(c);
        }
    }
    py::object map = qn::imports().kit.get_country_to_provder_map()(present, provider_kind());
    qn::setattr(self, k_country_to_provider_map(), map);
}

// Stores the distinct countries and builds the generator map before the parent learns the shares.
// The stored list keeps a missing country if the column had one; build_country_map filters it out
// again each time, so the same list can rebuild the map after unpickling.
py::object country_fit(qn::Defining cls, py::handle self, py::handle df) {
    py::object column = qn::get_item(df, qn::getattr(meta_of(self), k_name()));
    py::list countries = qn::new_list(qn::getattr(column, k_unique())());
    qn::setattr(self, k_countries(), countries);
    build_country_map(self, countries);
    qn::getattr(qn::super(cls, self), k_fit())(df);
    return qn::self_ref(self);
}

// The pickled state has no generator map, so it is built again from the stored countries. The list
// is looked up in the instance dict with get, which gives None for a model that was never fitted;
// such a model is restored without a map instead of raising.
void country_setstate(py::handle self, py::handle state) {
    qn::fake::restore_state(self, state);
    py::object countries =
        qn::getattr(self, k_dunder_dict()).attr("get")(py::handle(k_countries().s));
    if (PyList_CheckExact(countries.ptr())) {
        build_country_map(self, countries);
    }
}

// ------------------------------------------------------------------ person model: shared

py::object provider_map(py::handle self) { return qn::getattr(self, k_country_to_provider_map()); }

// The numeric value is part of the key under which generate_first_names groups its rows, so the
// three values must stay different from each other.
enum class FirstName { Any = 0, Male = 1, Female = 2 };

// The first-name draw of a gender: missing, "NB" and "A" any, "M" male, "F" female.
FirstName first_name_kind(py::handle gender) {
    if (qn::fake::is_missing(gender.ptr())) {
        return FirstName::Any;
    }
    // The two arrays run in parallel: the text at position i has the kind at position i, so "M" at
    // 2 gives Male. A new key needs an entry in both arrays and a higher loop bound.
    static const char *const texts[] = {"NB", "A", "M", "F"};
    static const FirstName kinds[] = {FirstName::Any, FirstName::Any, FirstName::Male,
                                      FirstName::Female};
    for (int i = 0; i < 4; ++i) {
        if (qn::compare(gender, py::str(texts[i]), Py_EQ)) {
            return kinds[i];
        }
    }
    // Reached for a present value that equals none of the four keys, such as a raw title "Mr"
    // passed in place of "M". Raw values have to go through map_to_gender_keys first.
    qn::raise(PyExc_ValueError, "Unrecognised gender: " + qn::text(gender));
}

// Gives the name of the generator method for a kind. The switch names every enumerator and has no
// default, so a compiler that warns about unhandled enumerators will point here when one is added.
const qn::Name &first_name_method(FirstName kind) {
    switch (kind) {
    case FirstName::Male:
        return k_first_name_male();
    case FirstName::Female:
        return k_first_name_female();
    case FirstName::Any:
        break;
    }
    return k_first_name();
}

// The provider of each country, looked up in the map (KeyError for a country it lacks).
qn::fake::ProviderGroups group_by_provider(py::handle map, PyObject *const *countries,
                                           py::ssize_t n) {
    // Row numbers are filed under the provider of their country, so that each provider can be
    // asked once for all its rows. All lookups happen before the first draw: a country the map
    // lacks raises before any value has been generated.
    qn::fake::ProviderGroups groups;
    for (py::ssize_t i = 0; i < n; ++i) {
        groups.add(qn::get_item(map, countries[i]), i);
    }
    return groups;
}

// `providers` and `rows` run in parallel, and the row numbers of a group are also positions in
// `out`. `out` must therefore have room for every row that group_by_provider was given.
void draw_per_provider(const qn::fake::ProviderGroups &groups, const qn::Name &method,
                       PyObject **out) {
    py::str name = py::reinterpret_borrow<py::str>(method.s);
    for (size_t g = 0; g < groups.providers.size(); ++g) {
        qn::fake::call_for_rows(groups.providers[g], name, groups.rows[g], out);
    }
}

// The values of `values` as they stand under `index`, by label; positions when the indexes agree.
py::array aligned(py::handle values, py::handle index) {
    // When the indexes differ, reindex puts the values in the order of `index`, drops labels it
    // lacks and leaves labels without a value missing. Either way the result has one cell per
    // label of `index`, which generate_usernames needs to read both name arrays with one row
    // number. With values a, b under 0, 1 and an index of 1, 2, the cells are b and missing.
    py::object own = qn::getattr(values, k_index());
    if (qn::truthy(qn::getattr(own, k_equals())(index))) {
        return qn::fake::object_cells(values);
    }
    return qn::fake::object_cells(qn::getattr(values, k_reindex())(index));
}

// Both arguments must be str, since PyUnicode_Concat takes no other type. The new reference is
// released from one wrapper and stolen by the other, so its count does not change on the way.
py::str concat(py::handle a, py::handle b) {
    return py::reinterpret_steal<py::str>(qn::steal(PyUnicode_Concat(a.ptr(), b.ptr())).release());
}

// ------------------------------------------------------------------ generators

py::object generate_first_names(py::handle self, py::handle gender_conditions,
                                py::handle country_conditions) {
    // Pairs the genders and countries by position, whatever their indexes, and puts the rows that
    // need the same method of the same provider into one batch. The result has the default index
    // from 0.
    py::array genders = qn::fake::object_cells(gender_conditions);
    py::array countries = qn::fake::object_cells(country_conditions);
    // The shorter input sets the number of names; surplus cells of the longer one are ignored.
    // With no rows the function returns before it reads the provider map, whose getter raises
    // while the map is empty.
    const py::ssize_t n = std::min(genders.shape(0), countries.shape(0));
    py::array out = qn::fake::object_array(n);
    if (n == 0) {
        return series(out);
    }
    PyObject **g = qn::fake::cells_of(genders);
    PyObject **c = qn::fake::cells_of(countries);
    py::object map = provider_map(self);
    // Every row is checked before any name is drawn: the country first, then the gender.
    std::map<std::pair<PyObject *, int>, size_t> slot;
    // `slot` gives the position of a provider and kind in `calls` and `rows`, which run in
    // parallel. Its keys hold the bare address of the provider; the reference kept in `calls`
    // holds the object alive, so the address cannot be reused for another provider meanwhile. Rows
    // (GB, M), (GB, F), (GB, M) give two calls, with rows {0, 2} and {1}.
    std::vector<std::pair<py::object, const qn::Name *>> calls;
    std::vector<std::vector<py::ssize_t>> rows;
    for (py::ssize_t i = 0; i < n; ++i) {
        // A cell of a frame is no argument of the caller's: a text of a str subclass (NumPy's
        // str_ from a column built of a NumPy array) is taken as its plain text.
        py::object country = py::reinterpret_borrow<py::object>(c[i]);
        if (PyUnicode_Check(c[i]) && !PyUnicode_CheckExact(c[i])) {
            country = qn::steal(PyUnicode_FromObject(c[i]));
        }
        // A missing country is not a str and is refused here, so callers have to put a real
        // country in its place first, as sample_conditional does.
        qn::require_exact(country, &PyUnicode_Type, "country");
        py::object provider = qn::get_item(map, country);
        const FirstName kind = first_name_kind(g[i]);
        auto key = std::make_pair(provider.ptr(), static_cast<int>(kind));
        auto it = slot.find(key);
        if (it == slot.end()) {
            it = slot.emplace(key, calls.size()).first;
            calls.emplace_back(provider, &first_name_method(kind));
            rows.emplace_back();
        }
        rows[it->second].push_back(i);
    }
    PyObject **dst = qn::fake::cells_of(out);
    // Each batch writes to the positions of its own rows. Every row below n was filed in exactly
    // one batch above, so together the batches fill the whole array.
    for (size_t k = 0; k < calls.size(); ++k) {
        py::str name = py::reinterpret_borrow<py::str>(calls[k].second->s);
        qn::fake::call_for_rows(calls[k].first, name, rows[k], dst);
    }
    return series(out);
}

// The single-value form of generate_first_names: the same lookup and the same choice of method,
// but one plain call of the provider instead of a batch.
py::object generate_random_first_name(py::handle self, py::handle gender, py::handle country) {
    qn::require_exact(country, &PyUnicode_Type, "country");
    py::object provider = qn::get_item(provider_map(self), country);
    return qn::getattr(provider, first_name_method(first_name_kind(gender)))();
}

// The number of countries sets the number of last names. A name is drawn for every row, even one
// without a first name, and is blanked afterwards.
py::object generate_last_names(py::handle self, py::handle firstnames,
                               py::handle country_conditions) {
    py::array countries = qn::fake::object_cells(country_conditions);
    const py::ssize_t n = countries.shape(0);
    py::array out = qn::fake::object_array(n);
    PyObject **dst = qn::fake::cells_of(out);
    // The provider map is read only when there is a row to fill, because its getter raises while
    // the map is empty. Empty input thus works on a model that has no map yet.
    if (n > 0) {
        qn::fake::ProviderGroups groups =
            group_by_provider(provider_map(self), qn::fake::cells_of(countries), n);
        draw_per_provider(groups, k_last_name(), dst);
    }
    py::object index = qn::imports().pandas.RangeIndex()(n);
    // The missing flags are lined up with the labels 0 to n - 1, the index of the returned series.
    // A label that `firstnames` lacks gets false and keeps its last name: with 3 countries and
    // first names under 0 and 1 only, row 2 counts as having a first name.
    py::object missing = qn::getattr(qn::getattr(firstnames, k_isna())(),
                                     k_reindex())(index, "fill_value"_a = false);
    py::array_t<bool, py::array::c_style | py::array::forcecast> blank =
        qn::getattr(missing, k_to_numpy())("dtype"_a = "bool");
    const bool *b = blank.data();
    for (py::ssize_t i = 0; i < n; ++i) {
        if (b[i]) {
            qn::fake::put(dst + i, na().ptr());
        }
    }
    return series(out);
}

// Pure C++: the user names of the present rows, made pairwise different by appending numbers
// to every copy of a repeated name; `draw` gives randint(0, 100) draws.
template <class Draw> void part_duplicates(std::vector<std::string> &names, Draw draw) {
    for (;;) {
        // The counts are taken anew in each round, because an appended number can make a name
        // equal to another one. Two copies of "ann.lee" that draw 7 and 52 become "ann.lee7" and
        // "ann.lee52" and the next round returns; had both drawn 7, they would still be equal and
        // get another number. With no names or one name the first round returns.
        std::unordered_map<std::string, int> counts;
        counts.reserve(names.size() * 2);
        for (const std::string &s : names) {
            ++counts[s];
        }
        if (counts.size() >= names.size()) {
            return;
        }
        for (std::string &s : names) {
            // The counts were taken before this loop, so every copy of a repeated name gets a
            // number, the first one included. Each element is looked up before it is changed, so
            // its entry is there.
            if (counts[s] > 1) {
                s += std::to_string(draw());
            }
        }
    }
}

// An object that is not a str is taken as its str() text. The size is passed on, so an embedded
// null character does not cut the result short. A text that cannot be encoded as UTF-8, such as
// one with a lone surrogate, raises the Python error.
std::string utf8_of(PyObject *o) {
    py::object text = PyUnicode_Check(o) ? py::reinterpret_borrow<py::object>(o)
                                         : py::object(py::str(py::handle(o)));
    Py_ssize_t size = 0;
    const char *data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (data == nullptr) {
        throw py::error_already_set();
    }
    return std::string(data, static_cast<size_t>(size));
}

// Builds the names as UTF-8 strings in C++ and turns them back into Python texts at the end. A row
// needs both a first and a last name; the others come out as NA. The result keeps the index of the
// first names, to which the last names are aligned by label.
py::object generate_usernames(py::handle firstnames, py::handle lastnames) {
    py::object index = qn::getattr(firstnames, k_index());
    py::array first = qn::fake::object_cells(firstnames);
    py::array last = aligned(lastnames, index);
    const py::ssize_t n = first.shape(0);
    PyObject **f = qn::fake::cells_of(first);
    PyObject **l = qn::fake::cells_of(last);
    std::vector<py::ssize_t> present_first;
    for (py::ssize_t i = 0; i < n; ++i) {
        if (!qn::fake::is_missing(f[i])) {
            present_first.push_back(i);
        }
    }
    static const char *const separators[] = {"", ".", "-", "_"};
    // One separator is drawn for each present first name, before it is known whether the last name
    // is there too. `sep` is therefore read with j, the position in `present_first`, and not with
    // the position in `names`, which falls behind when a row is skipped.
    py::array_t<std::int64_t, py::array::c_style | py::array::forcecast> seps =
        qn::imports().numpy.randint()(0, 4, "size"_a = present_first.size());
    const std::int64_t *sep = seps.data();

    std::vector<py::ssize_t> rows;
    std::vector<std::string> names;
    for (size_t j = 0; j < present_first.size(); ++j) {
        const py::ssize_t i = present_first[j];
        if (qn::fake::is_missing(l[i])) {
            continue;
        }
        // `rows` and `names` grow together, so names[j] belongs to row rows[j]. Nothing later may
        // drop or reorder the entries of only one of them, because the last loop uses this pairing
        // to write the results back.
        rows.push_back(i);
        names.push_back(utf8_of(f[i]) + separators[sep[j] & 3] + utf8_of(l[i]));
    }
    qn::fake::RandomBits bits(names.size() * 16);
    for (std::string &s : names) {
        // The number from 0 to 100 is drawn before the draw that decides whether it is used, so
        // each name makes the same two draws. First name "Mary Ann", separator ".", last name
        // "Lee" and number 42 give "Mary Ann.Lee42", then "MaryAnn.Lee42" without the space, and
        // "maryann.lee42" in the result.
        const std::uint64_t number = bits.below(101);
        if (bits.below(2) == 1) {
            s += std::to_string(number);
        }
        s.erase(std::remove(s.begin(), s.end(), ' '), s.end());
    }
    // The spaces are already gone at this point. Done the other way round, names that differ only
    // by a space, such as "Mary Ann.Lee" and "MaryAnn.Lee", would pass as different and become
    // equal afterwards.
    part_duplicates(names, [&bits]() { return bits.below(101); });

    py::array out = qn::fake::object_array(n);
    PyObject **dst = qn::fake::cells_of(out);
    // Every cell starts as NA and the loop below overwrites the rows that have a name, so a row
    // left out for want of a first or last name needs no separate treatment.
    for (py::ssize_t i = 0; i < n; ++i) {
        qn::fake::put(dst + i, na().ptr());
    }
    for (size_t j = 0; j < rows.size(); ++j) {
        py::str s(names[j]);
        // Lower-casing is left to Python's str.lower, because `names` holds UTF-8 bytes and
        // changing them one at a time would not handle letters outside ASCII. put_new takes over
        // the released reference, whereas put is given a borrowed one.
        qn::fake::put_new(dst + rows[j], qn::getattr(s, k_lower())().release().ptr());
    }
    return series_with_index(out, index, "string");
}

// Draws a domain for every country, then a new set of user names, and joins the two by position.
// The user names are not those of the username column, which sample_conditional draws in a
// separate call.
py::object generate_emails(py::handle self, py::handle firstnames, py::handle lastnames,
                           py::handle country_condtions) {
    py::array countries = qn::fake::object_cells(country_condtions);
    const py::ssize_t m = countries.shape(0);
    py::array domains = qn::fake::object_array(m);
    if (m > 0) {
        qn::fake::ProviderGroups groups =
            group_by_provider(provider_map(self), qn::fake::cells_of(countries), m);
        draw_per_provider(groups, k_domain_name(), qn::fake::cells_of(domains));
    }
    // The call goes through the Python attribute, so a subclass that replaces generate_usernames
    // also changes the e-mail addresses.
    py::object users = qn::getattr(self, k_generate_usernames())(firstnames, lastnames);
    py::array user_cells = qn::fake::object_cells(users);
    const py::ssize_t n = user_cells.shape(0);
    // The join below reads domains[i] for every user name, so fewer countries than names would
    // read past the end of the array. More countries than names is accepted, and the surplus
    // domains are not used.
    if (n > m) {
        qn::raise(PyExc_ValueError, "There are fewer country conditions (" + std::to_string(m) +
                                        ") than first names (" + std::to_string(n) + ").");
    }
    PyObject **u = qn::fake::cells_of(user_cells);
    PyObject **d = qn::fake::cells_of(domains);
    py::array out = qn::fake::object_array(n);
    PyObject **dst = qn::fake::cells_of(out);
    py::str at("@");
    for (py::ssize_t i = 0; i < n; ++i) {
        if (qn::fake::is_missing(u[i])) {
            qn::fake::put(dst + i, na().ptr());
        } else {
            qn::fake::put_new(dst + i, concat(concat(u[i], at), d[i]).release().ptr());
        }
    }
    return series_with_index(out, qn::getattr(firstnames, k_index()));
}

// Reads pwd_length as up to two items, the shortest and the longest length. An empty sequence
// gives 8 and 16, and a single item sets the lower bound and keeps 16 as the upper one, so a
// single 20 is refused as an empty range.
std::pair<std::int64_t, std::int64_t> password_bounds(py::handle pwd_length) {
    py::list given = qn::new_list(pwd_length);
    if (given.size() > 2) {
        qn::raise(PyExc_TypeError, "generate_password() takes from 0 to 2 positional arguments "
                                   "but " +
                                       std::to_string(given.size()) + " were given");
    }
    py::object low = given.size() > 0 ? py::object(given[0]) : py::object(py::int_(8));
    py::object high = given.size() > 1 ? py::object(given[1]) : py::object(py::int_(16));
    qn::require_exact(low, &PyLong_Type, "pwd_length_min");
    qn::require_exact(high, &PyLong_Type, "pwd_length_max");
    const auto lo = low.cast<std::int64_t>();
    const auto hi = high.cast<std::int64_t>();
    // Equal bounds are allowed and fix the length. The numbers in the message follow Python's
    // half-open form: bounds 8 and 4 read "(8, 5, -3)", where 5 is 4 + 1 and -3 is 5 - 8.
    if (lo > hi) {
        qn::raise(PyExc_ValueError, "empty range for randrange() (" + std::to_string(lo) + ", " +
                                        std::to_string(hi + 1) + ", " +
                                        std::to_string(hi + 1 - lo) + ")");
    }
    // Since lo is not above hi here, testing the lower bound covers both. Without this test a
    // negative length would become a huge size when generate_passwords casts it to size_t.
    if (lo < 0) {
        qn::raise(PyExc_ValueError, "A password cannot be shorter than 0 characters.");
    }
    return {lo, hi};
}

// 26 lower-case letters, 26 upper-case letters and 10 digits make 62 characters, the number
// generate_passwords draws below. Changing the text means changing that number as well; the array
// itself is one longer, for its closing null character.
constexpr char k_password_chars[] =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// Only the length of `firstnames` counts, not its values, so a row without a first name gets a
// password too. The bounds are checked once, before any array is made.
py::object generate_passwords(py::handle self, py::handle firstnames) {
    const auto bounds = password_bounds(qn::getattr(self, k_pwd_length()));
    const py::ssize_t n = qn::length(firstnames);
    py::array out = qn::fake::object_array(n);
    PyObject **dst = qn::fake::cells_of(out);
    // The midpoint of the bounds, rounded down, plus one. With 8 and 16 this is 24 / 2 + 1 = 13,
    // and the size below comes to 13 * 6 + 8 = 86 per password. Six per character fits the
    // alphabet, as 62 choices need 6 bits (2^6 = 64).
    const auto mean = static_cast<size_t>((bounds.first + bounds.second) / 2 + 1);
    qn::fake::RandomBits bits(static_cast<size_t>(n) * (mean * 6 + 8));
    std::string pwd;
    for (py::ssize_t i = 0; i < n; ++i) {
        const std::int64_t len = bits.between(bounds.first, bounds.second);
        // The string is reused from row to row; after the resize every character is overwritten by
        // a draw, so nothing of the previous password remains.
        pwd.resize(static_cast<size_t>(len));
        for (char &ch : pwd) {
            ch = k_password_chars[bits.below(62)];
        }
        qn::fake::put_new(dst + i, py::str(pwd).release().ptr());
    }
    return series(out, "string");
}

py::object generate_password(py::handle low, py::handle high) {
    py::object length = qn::imports().std.random_randint()(low, high);
    py::object chars =
        qn::binary(PyNumber_Add, qn::imports().std.ascii_letters(), qn::imports().std.digits());
    py::handle choice = qn::imports().std.random_choice();
    const auto len = length.cast<py::ssize_t>();
    py::list picked(len);
    for (py::ssize_t i = 0; i < len; ++i) {
        picked[static_cast<size_t>(i)] = choice(chars);
    }
    return py::str("").attr("join")(picked);
}

// Every character of the format other than a lower-case x is copied as it stands. "07xxxxxxxx" has
// 8 places, so 8 digits are drawn after the fixed 07 and the result has 10 characters, for example
// "0731415926". A true flag gives NA and uses no draws.
py::object generate_phone_numbers(py::handle isna, const std::string &number_format) {
    py::array flags = qn::fake::object_cells(isna);
    const py::ssize_t n = flags.shape(0);
    PyObject **f = qn::fake::cells_of(flags);
    const auto places =
        static_cast<size_t>(std::count(number_format.begin(), number_format.end(), 'x'));
    py::array out = qn::fake::object_array(n);
    PyObject **dst = qn::fake::cells_of(out);
    // Five per digit, where ten choices need 4 bits (2^4 = 16). The format "07xxxxxxxx" with its 8
    // places comes to 40 per row.
    qn::fake::RandomBits bits(static_cast<size_t>(n) * places * 5);
    std::string number;
    for (py::ssize_t i = 0; i < n; ++i) {
        if (qn::truthy(f[i])) {
            qn::fake::put(dst + i, na().ptr());
            continue;
        }
        number = number_format;
        for (char &ch : number) {
            if (ch == 'x') {
                ch = static_cast<char>('0' + bits.below(10));
            }
        }
        qn::fake::put_new(dst + i, py::str(number).release().ptr());
    }
    return series(out);
}

// The e-mail pattern, assembled from its pieces once.
py::handle email_pattern() {
    if (g_email_pattern == nullptr) {
        // A domain part that begins and ends with a letter or digit and may have hyphens only in
        // between: "my-site" and "a" fit, "-site" does not.
        const std::string dash_word = R"([A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?)";
        // A decimal number from 0 to 255. The first branch takes 200 to 255, the second 100 to 199
        // and the last 0 to 99 without a leading zero.
        const std::string ip_number = R"((2(5[0-5]|[0-4][0-9])|1[0-9][0-9]|[1-9]?[0-9]))";
        std::string p;
        // Before the "@" stands either a run of words joined by single dots or a quoted text.
        // After it stands either a domain of at least two dotted parts or a bracketed form, which
        // holds four numbers or a tag with a colon and more text. The order of the pieces is the
        // order of the pattern, so inserting one in the middle changes a group that spans several
        // lines.
        p += R"((?:[\w!#$%&'*+/=?^)";
        p += "`";
        p += R"({|}~-]+(?:\.[\w!#$%&'*+/=?^)";
        p += "`";
        p += R"({|}~-]+)*|)";
        p += "\"";
        p += R"((?:[^\0\s)";
        p += "\"";
        p += R"(\\]|\\[^\0\n\r])*)";
        p += "\"";
        p += R"()@(?:(?:)";
        p += dash_word;
        p += R"(\.)+)";
        p += dash_word;
        p += R"(|\[(?:(?:)";
        p += ip_number;
        p += R"()\.){3}(?:)";
        p += ip_number;
        p += R"re(|[A-Za-z\d-]*[A-Za-z\d]:(?:[^\0\s\[\\\]]|\\[^\0\n\r])+)\]))re";
        // release() hands the reference to the global for good, so the handle returned on this and
        // every later call stays valid.
        g_email_pattern = qn::imports().std.re_compile()(py::str(p)).release().ptr();
    }
    return g_email_pattern;
}

// The first locale without "en" in it settles the answer as true, without looking at the text: for
// "fr_FR" anything passes. "en_GB" and "en_US" both contain "en". An empty list has no such
// locale, so the text is tested.
bool check_email(py::handle s, py::handle locales) {
    py::str en("en");
    for (py::handle locale : py::iter(locales)) {
        if (!qn::contains(locale, en)) {
            return true;
        }
    }
    // match starts at the beginning of the text but does not have to reach its end, so text that
    // follows a complete address does not make the result false.
    return !qn::getattr(email_pattern(), k_match())(s).is_none();
}

// The single-value form of generate_values_from_collections. A key that is absent and a key with
// an empty collection both give NA; the early return also keeps randint from being called with an
// empty range. The upper bound m is exclusive, so the index is valid.
py::object generate_from_collections(py::handle key, py::handle collections) {
    py::object values = qn::getattr(collections, k_get())(py::str(key), py::list());
    const py::ssize_t m = qn::length(values);
    if (m == 0) {
        return py::reinterpret_borrow<py::object>(na());
    }
    py::object at = qn::imports().numpy.randint()(0, m);
    return qn::get_item(values, at);
}

py::object generate_values_from_collections(py::handle conditions, py::handle collections) {
    // The collections are looked up by text, so the keys are turned into text first. The original
    // `conditions` is still used at the end for its index.
    py::object texts = qn::getattr(conditions, k_astype())(
        py::handle(reinterpret_cast<PyObject *>(&PyUnicode_Type)));
    py::array keys = qn::fake::object_cells(texts);
    const py::ssize_t n = keys.shape(0);
    PyObject **k = qn::fake::cells_of(keys);
    py::array out = qn::fake::object_array(n);
    PyObject **dst = qn::fake::cells_of(out);
    // Rows by key: one batched draw per key.
    py::dict rows_of;
    std::vector<py::object> order;
    for (py::ssize_t i = 0; i < n; ++i) {
        PyObject *rows = PyDict_GetItemWithError(rows_of.ptr(), k[i]);
        if (rows == nullptr) {
            if (PyErr_Occurred()) {
                throw py::error_already_set();
            }
            // The dict holds a reference to the new list, so the bare pointer `rows` stays good
            // after `fresh` goes out of scope. PyDict_GetItemWithError returns a borrowed pointer
            // as well, and a null from it means an absent key only when no error is set.
            py::list fresh;
            rows_of[py::handle(k[i])] = fresh;
            order.push_back(py::reinterpret_borrow<py::object>(k[i]));
            rows = fresh.ptr();
        }
        if (PyList_Append(rows, py::int_(i).ptr()) < 0) {
            throw py::error_already_set();
        }
    }
    py::object get = qn::getattr(collections, k_get());
    // Keys are drawn for in order of first appearance, which fixes how a given state of the
    // generator is spread over them. Keys F, M, F give rows [0, 2] for F and [1] for M, so there
    // is one draw of size 2 and then one of size 1.
    for (const py::object &key : order) {
        py::list rows = rows_of[key];
        py::object values = get(key, py::list());
        const py::ssize_t m = qn::length(values);
        if (m == 0) {
            for (py::handle r : rows) {
                qn::fake::put(dst + r.cast<py::ssize_t>(), na().ptr());
            }
            continue;
        }
        // The collection is copied into a list once, so that the loop can use PyList_GET_ITEM.
        // That macro does no bounds check; it is correct here because every drawn index lies
        // between 0 and m - 1 and the pool has m items.
        py::list pool = qn::new_list(values);
        py::array_t<std::int64_t, py::array::c_style | py::array::forcecast> at =
            qn::imports().numpy.randint()(0, m, "size"_a = rows.size());
        const std::int64_t *a = at.data();
        for (size_t j = 0; j < rows.size(); ++j) {
            qn::fake::put(dst + py::handle(rows[j]).cast<py::ssize_t>(),
                          PyList_GET_ITEM(pool.ptr(), a[j]));
        }
    }
    return series_with_index(out, qn::getattr(conditions, k_index()));
}

// Sorts the raw values by the expressions and then reads the key of each row from the inverted
// result. Unlike value_map_of, a value found under two keys keeps the first. With an expression
// that detects "Mr" as male, the values "Mr", "?", "Mr" give M, None, M.
py::object map_to_gender_keys(py::handle conditions, py::handle mapping) {
    py::array values = qn::fake::object_cells(conditions);
    const py::ssize_t n = values.shape(0);
    py::object collections = collections_of(values, mapping);
    py::dict key_of;
    for (py::handle pair : py::iter(qn::getattr(collections, k_items())())) {
        py::object key = qn::get_item(pair, py::int_(0));
        for (py::handle v : py::iter(qn::get_item(pair, py::int_(1)))) {
            if (!key_of.contains(v)) {
                key_of[v] = key;
            }
        }
    }
    PyObject **v = qn::fake::cells_of(values);
    py::array out = qn::fake::object_array(n);
    PyObject **dst = qn::fake::cells_of(out);
    for (py::ssize_t i = 0; i < n; ++i) {
        PyObject *key = PyDict_GetItemWithError(key_of.ptr(), v[i]);
        if (key == nullptr && PyErr_Occurred()) {
            throw py::error_already_set();
        }
        // A value that no expression detects becomes None, which keyless_rows later counts as a
        // row without a key. A lookup that failed, for instance on an unhashable value, has
        // already been raised above.
        qn::fake::put(dst + i, key == nullptr ? Py_None : key);
    }
    return series(out);
}

// ------------------------------------------------------------------ person model

py::object build_hidden_gender(py::handle self, py::handle meta, py::handle config) {
    // Chooses what will supply the gender keys: a model of the gender column, else one of the
    // title column with the title expressions, else a fixed histogram over the configured genders.
    // When both labels are set the title column plays no part in learning the keys.
    py::object labels = qn::getattr(meta, k_labels());
    py::object gender = label(labels, k_gender());
    py::object title = label(labels, k_title());
    if (!gender.is_none() || !title.is_none()) {
        const bool by_gender = !gender.is_none();
        py::object child = qn::get_item(meta, by_gender ? gender : title);
        return qn::imports().kit.GenderModel()(
            "meta"_a = child,
            "regex_female"_a =
                qn::getattr(config, by_gender ? k_gender_female_regex() : k_title_female_regex()),
            "regex_male"_a =
                qn::getattr(config, by_gender ? k_gender_male_regex() : k_title_male_regex()),
            "regex_non_binary"_a = qn::getattr(config, by_gender ? k_gender_non_binary_regex()
                                                                 : k_title_non_binary_regex()));
    }
    py::object share = qn::fake::extracted_or_none(self, "nan_freq");
    // The share of missing persons becomes the histogram's share of missing keys, so that missing
    // persons still occur without a gender or title column. A share that is absent or zero becomes
    // 0.0.
    py::object nan_freq = share.is_none() || !qn::truthy(share)
                              ? py::object(py::float_(0.0))
                              : py::object(qn::steal(PyNumber_Float(share.ptr())));
    py::object genders = qn::getattr(config, k_genders());
    py::object name = concat(qn::getattr(self, k_name()), py::str("_gender"));
    py::object string_meta =
        qn::imports().kit.String()(name, "categories"_a = genders, "nan_freq"_a = nan_freq);
    py::object histogram = qn::imports().kit.Histogram()("meta"_a = string_meta);
    py::dict probabilities;
    const py::ssize_t count = qn::length(genders);
    for (py::handle g : py::iter(genders)) {
        // Each gender gets the same share; three genders get 1/3 each. The shares are set directly
        // and person_fit does not fit this histogram, so they stay uniform whatever the data
        // holds. With an empty list the loop does not run, so there is no division by zero.
        probabilities[g] = py::float_(1.0 / static_cast<double>(count));
    }
    qn::setattr(histogram, k_probabilities_attr(), probabilities);
    return histogram;
}

// Sets up the model so that it has all its attributes before it is fitted. The parent's __init__
// comes first because it receives the meta, and the empty provider map marks the model as not
// ready to draw names.
void person_init(qn::Defining cls, py::handle self, py::handle meta, py::handle config) {
    qn::getattr(qn::super(cls, self), k_dunder_init())("meta"_a = meta);
    qn::setattr(self, k_config(), config);
    qn::setattr(self, k_map_attr(), py::dict());
    qn::setattr(self, k_hidden_model_gender(), py::none());
    qn::setattr(self, k_hidden_model_country(), py::none());
    qn::setattr(self, k_hidden_model_gender(), build_hidden_gender(self, meta, config));
    py::object country = label(qn::getattr(meta, k_labels()), k_country());
    if (!country.is_none()) {
        qn::setattr(self, k_hidden_model_country(),
                    qn::imports().kit.CountryModel()(qn::get_item(meta, country)));
    }
    // These settings are copied onto the model, and the generators read them from there. Changing
    // them later means setting the attribute on the model; a change in the configuration does not
    // reach a model already built, whereas the expressions are still read from the configuration
    // when sampling.
    for (const qn::Name *field :
         {&k_mobile_number_format(), &k_home_number_format(), &k_work_number_format(),
          &k_dict_cache_size(), &k_pwd_length()}) {
        qn::setattr(self, *field, qn::getattr(config, *field));
    }
}

// Fits the parent on the whole person column first, then the hidden models on the separate label
// columns, and returns the model itself.
py::object person_fit(qn::Defining cls, py::handle self, py::handle df) {
    // The reshaping below runs on a shallow copy, so a failing hidden model leaves the caller's
    // frame as it was.
    py::object frame = qn::getattr(df, k_copy())("deep"_a = false);
    qn::getattr(qn::super(cls, self), k_fit())("df"_a = frame);
    py::object block = qn::getattr(meta_of(self), k_unfold())("df"_a = frame);
    // The hidden models run inside the context, because only there is the person column split into
    // its label columns. A uniform histogram is not a GenderModel and is left as it is; the same
    // test skips a country model that is None.
    qn::with_context(block, [&](py::handle split) {
        py::object gender = qn::getattr(self, k_hidden_model_gender());
        if (qn::is_instance(gender, qn::imports().kit.GenderModel())) {
            qn::getattr(gender, k_fit())(split);
        }
        py::object country = qn::getattr(self, k_hidden_model_country());
        if (qn::is_instance(country, qn::imports().kit.CountryModel())) {
            qn::getattr(country, k_fit())(split);
            // The person takes over the map the country model has just built; this goes through
            // the property setter, which accepts only an exact dict. Without a country label
            // nothing is set here, and person_sample supplies a map of the locales.
            qn::setattr(self, k_country_to_provider_map(),
                        qn::getattr(country, k_country_to_provider_map()));
        }
    });
    return qn::self_ref(self);
}

void person_setstate(py::handle self, py::handle state) {
    qn::fake::restore_state(self, state);
    // A person with a country column samples through its country model's map; one without
    // builds the map of its locales at every sample.
    py::object map = qn::fake::restored_country_map(qn::getattr(self, k_hidden_model_country()));
    qn::setattr(self, k_map_attr(), map.is_none() ? py::object(py::dict()) : map);
}

// Goes through the columns of each rule and raises at the first one that this person would
// generate anew. Columns that do not belong to the person are ignored, and so are its gender and
// country columns, whose values come from the learnt data. A rule over the country and some
// outside column passes; one that names the e-mail column does not.
void check_person_associations(py::handle self, py::handle associations) {
    py::object labels = qn::getattr(meta_of(self), k_labels());
    py::object params = qn::getattr(meta_of(self), k_params());
    // The values of `params` are the column names, since it maps label fields to columns. They are
    // put into a list once because each column of each rule is looked up in it.
    py::list columns = qn::new_list(qn::getattr(params, k_values())());
    py::object country = qn::getattr(labels, k_country());
    py::object gender = qn::getattr(labels, k_gender());
    const std::string cls = qn::text(qn::getattr(type_of(self), k_dunder_name()));
    const std::string sep = "\n" + std::string(28, ' ');
    for (py::handle rule : associations) {
        for (py::handle column : py::iter(qn::getattr(rule, k_associations()))) {
            if (!qn::contains(columns, column)) {
                continue;
            }
            if (qn::compare(column, country, Py_EQ) || qn::compare(column, gender, Py_EQ)) {
                continue;
            }
            qn::raise(PyExc_ValueError,
                      "Association attributed to column: " + qn::text(column) +
                          " which is generated as new" + sep + "by model: " + cls + "." + sep +
                          cls + " does not support associations with this label" + sep +
                          "as it generates completely new data. Consider removing the "
                          "association" +
                          sep + "or changing the model.");
        }
    }
}

// The returned list is always a new one, so a caller can change it without changing the meta.
py::object locales_of(py::handle self) {
    py::object locales = qn::getattr(meta_of(self), k_locales());
    if (locales.is_none()) {
        py::list out;
        out.append(py::str("en_GB"));
        return out;
    }
    return qn::new_list(locales);
}

// The map over the model's locales; its generators are built once per locale set, and each
// sample gets a new dict of them.
py::dict locale_map(py::handle self, const py::list &locales) {
    // The cache is looked up in the instance dict because nothing sets it before the first sample,
    // and __getstate__ leaves it out. Both a new and a restored model therefore start without one
    // here.
    py::object cache =
        qn::getattr(self, k_dunder_dict()).attr("get")(py::handle(k_locale_maps_attr().s));
    if (cache.is_none()) {
        cache = py::dict();
        qn::setattr(self, k_locale_maps_attr(), cache);
    }
    // A list cannot be a dict key, so the locales are taken as a tuple. The order counts:
    // ("en_GB", "fr_FR") and ("fr_FR", "en_GB") are two entries with maps of their own.
    py::tuple key(locales);
    if (!qn::contains(cache, key)) {
        cache[key] = qn::imports().kit.get_country_to_provder_map()(locales, provider_kind());
    }
    return py::dict(qn::get_item(cache, key));
}

// `values` as plain str (a NumPy draw yields numpy.str_, which the exact-str checks refuse).
py::array plain_texts(py::handle values) {
    py::array cells = qn::fake::object_cells(values);
    PyObject **c = qn::fake::cells_of(cells);
    for (py::ssize_t i = 0; i < cells.shape(0); ++i) {
        if (PyUnicode_Check(c[i]) && !PyUnicode_CheckExact(c[i])) {
            qn::fake::put_new(c + i, qn::steal(PyObject_Str(c[i])).release().ptr());
        }
    }
    return cells;
}

// Draws with the model's own `_rng`, each option equally likely and free to repeat. The texts are
// made plain because generate_first_names and the gender comparison work on ordinary str values.
py::object rng_choice(py::handle self, py::handle options, py::ssize_t rows) {
    py::object drawn =
        qn::getattr(qn::getattr(self, k_rng()), k_choice())(options, "size"_a = rows);
    return series(plain_texts(drawn));
}

// The rows, below n, whose gender key is missing.
std::vector<py::ssize_t> keyless_rows(py::handle keys, py::ssize_t n) {
    py::array cells = qn::fake::object_cells(keys);
    PyObject **k = qn::fake::cells_of(cells);
    std::vector<py::ssize_t> rows;
    for (py::ssize_t i = 0; i < cells.shape(0) && i < n; ++i) {
        if (qn::fake::is_missing(k[i])) {
            rows.push_back(i);
        }
    }
    return rows;
}

// Every column of a set label becomes missing in the given rows of the person frame.
void blank_persons(py::handle labels, py::handle frame, const std::vector<py::ssize_t> &rows) {
    // With no rows the frame is left untouched, so its columns are not rewritten for nothing.
    if (rows.empty()) {
        return;
    }
    py::object nan = qn::imports().numpy.module().attr("nan");
    for (const char *f : k_fields) {
        py::object column = labels.attr(f);
        if (column.is_none()) {
            continue;
        }
        // The cells are changed in the array and then assigned back to the column, so the result
        // does not depend on whether the array shares memory with the frame. The gender and
        // country columns are blanked as well, which leaves no trace of the person.
        py::array values = qn::fake::object_cells(qn::get_item(frame, column));
        PyObject **v = qn::fake::cells_of(values);
        for (py::ssize_t i : rows) {
            qn::fake::put(v + i, nan.ptr());
        }
        frame.attr("__setitem__")(column, values);
    }
}

// A share that was not extracted counts as 0.0, so blank_some_persons can compare the two numbers
// without treating None separately.
double missing_share(py::handle holder) {
    py::object share = qn::fake::extracted_or_none(holder, "nan_freq");
    return share.is_none() ? 0.0 : py::float_(share).cast<double>();
}

// A gender the learnt rows lack is no missing person: a row without a gender key keeps the names
// drawn for any gender, and only enough of those rows to give the annotation's own share of
// missing persons are blanked whole. Where the learnt genders were missing no more often than
// whole persons, every such row is a missing person.
void blank_some_persons(py::handle self, py::handle frame, py::handle keys, py::handle hidden) {
    std::vector<py::ssize_t> keyless = keyless_rows(keys, qn::length(frame));
    if (keyless.empty()) {
        return;
    }
    const double gender_share = missing_share(meta_of(hidden));
    const double person_share = missing_share(meta_of(self));
    // The share of keyless rows to blank. With keys missing in 0.2 of the learnt rows and whole
    // persons in 0.05, it is 0.05 / 0.2 = 0.25: of 1000 rows about 200 have no key and about 50 of
    // those are blanked, which is 5 percent again. When both shares are 0 the comparison is false,
    // so there is no division by zero and the result is 1.0.
    const double share = gender_share > person_share ? person_share / gender_share : 1.0;
    std::vector<py::ssize_t> blank;
    // A share of 1.0 takes all keyless rows and a share of 0 takes none, both without a draw. In
    // between each row is decided by itself, so the number of blanked rows varies around the
    // expected one.
    if (share >= 1.0) {
        blank = keyless;
    } else if (share > 0.0) {
        py::array_t<double, py::array::c_style | py::array::forcecast> u =
            qn::imports().numpy.module().attr("random").attr("random_sample")(keyless.size());
        if (static_cast<size_t>(u.size()) != keyless.size()) {
            qn::raise(PyExc_ValueError, "The draws of missing persons do not match the rows.");
        }
        const double *d = u.data();
        for (size_t j = 0; j < keyless.size(); ++j) {
            if (d[j] < share) {
                blank.push_back(keyless[j]);
            }
        }
    }
    blank_persons(qn::getattr(meta_of(self), k_labels()), frame, blank);
}

// Settles a gender key and a country for every row, hands both to _sample_conditional and folds
// the result back into the person column. Each of the two comes from the conditions if they have
// its column, otherwise from the hidden model, otherwise from a plain random choice or the
// locales.
py::object person_sample(py::handle self, py::handle n, py::handle produce_nans,
                         py::handle conditions, py::handle associations) {
    qn::require_exact(n, &PyLong_Type, "n", true);
    qn::require_exact(associations, &PyList_Type, "associations", true);
    // At least one of the two must give the number of rows. If both are given, the length of
    // `conditions` wins and `n` is not used.
    if (n.is_none() && conditions.is_none()) {
        qn::raise(PyExc_ValueError, "One of 'n' or 'conditions' must be given.");
    }
    const py::ssize_t rows = conditions.is_none() ? n.cast<py::ssize_t>() : qn::length(conditions);
    py::object meta = meta_of(self);
    py::object labels = qn::getattr(meta, k_labels());
    py::object config = qn::getattr(self, k_config());
    py::object columns =
        conditions.is_none() ? py::object(py::list()) : qn::getattr(conditions, k_columns());
    // A label counts as given only when it is set, there are conditions and they have a column of
    // that name. The first two tests also keep a None label from being looked up among the
    // columns.
    auto in_conditions = [&](const py::object &column) {
        return !column.is_none() && !conditions.is_none() && qn::contains(columns, column);
    };

    py::object keys;
    py::object gender_label = label(labels, k_gender());
    py::object hidden_gender = qn::getattr(self, k_hidden_model_gender());
    if (in_conditions(gender_label)) {
        // Conditions carry raw values such as "Mr", not keys, so they are turned into text and
        // matched with the expressions. The order of the mapping here, M before F, only sets the
        // order in which the expressions are handed over.
        py::object texts = qn::getattr(qn::get_item(conditions, gender_label), k_astype())(
            py::handle(reinterpret_cast<PyObject *>(&PyUnicode_Type)));
        py::dict mapping = mapping_of(config, {{"M", &k_gender_male_regex()},
                                               {"F", &k_gender_female_regex()},
                                               {"NB", &k_gender_non_binary_regex()}});
        keys = qn::getattr(self, k_map_to_gender_keys())(texts, mapping);
    } else if (!hidden_gender.is_none()) {
        // The hidden model is given the conditions and associations too, so its draw can follow
        // other columns. Its result is a frame, and the keys are read from the column that bears
        // the name of the hidden model's own meta.
        py::object drawn = qn::getattr(hidden_gender, k_sample())(
            "n"_a = rows, "produce_nans"_a = produce_nans, "conditions"_a = conditions,
            "associations"_a = associations);
        keys = qn::get_item(drawn, qn::getattr(qn::getattr(hidden_gender, k_meta()), k_name()));
    } else {
        py::list options;
        options.append(py::str("M"));
        options.append(py::str("F"));
        keys = rng_choice(self, options, rows);
    }
    // Conditions align with the rows by position, whatever their index.
    keys = series(qn::fake::object_cells(keys));
    // A learnt gender share tells which rows without a key are missing persons; see
    // blank_some_persons.
    const bool gender_learnt = qn::truthy(produce_nans) && !hidden_gender.is_none() &&
                               qn::is_instance(hidden_gender, qn::imports().kit.GenderModel());

    py::object countries = py::none();
    py::object country_label = label(labels, k_country());
    if (!country_label.is_none()) {
        py::object hidden_country = qn::getattr(self, k_hidden_model_country());
        if (in_conditions(country_label)) {
            // A country column given in the conditions is used as it is; the values must be keys
            // of the provider map, or missing. If there is neither such a column nor a country
            // model, `countries` stays None and _sample_conditional raises.
            countries = qn::get_item(conditions, country_label);
        } else if (!hidden_country.is_none()) {
            py::object drawn = qn::getattr(hidden_country, k_sample())(
                rows, "produce_nans"_a = produce_nans, "conditions"_a = conditions,
                "associations"_a = associations);
            countries = qn::get_item(drawn, country_label);
        }
        if (!countries.is_none()) {
            countries = series(qn::fake::object_cells(countries));
        }
    } else {
        py::list locales = locales_of(self);
        // Without a country label the locales take the part of the countries: they are the keys of
        // the map and also the values drawn for the rows. The map must be set before
        // _sample_conditional runs, since the name generators look every row up in it.
        qn::setattr(self, k_country_to_provider_map(), locale_map(self, locales));
        countries = rng_choice(self, locales, rows);
    }
    // When the gender shares were learnt, blanking is switched off in this call and done by
    // blank_some_persons afterwards. Otherwise _sample_conditional would blank every row without a
    // key, including rows where only the gender was unknown.
    py::object frame = qn::getattr(self, k_sample_conditional())(
        "num_rows"_a = py::int_(rows), "gender_conditions"_a = keys,
        "country_conditions"_a = countries,
        "produce_nans"_a = gender_learnt ? py::object(py::bool_(false))
                                         : py::reinterpret_borrow<py::object>(produce_nans));
    if (gender_learnt) {
        blank_some_persons(self, frame, keys, hidden_gender);
    }
    // revert undoes the split that unfold makes in person_fit. Its return value is not used, so
    // the frame must be changed in place. It comes last, because the blanking above needs the
    // separate label columns.
    qn::getattr(meta, k_revert())(frame);
    return frame;
}

// The person frame's columns, gathered in label order and made into a frame at the end.
struct Columns {
    // A dict keeps the order in which its keys were first set, so the order of the set calls in
    // sample_conditional is the order of the columns in the frame. Setting a column again replaces
    // its values but keeps its place.
    py::dict data;
    void set(py::handle name, py::handle values) { data[name] = values; }
    py::object get(py::handle name) { return data[name]; }
};

// Dropping the index is what makes the columns line up by row number. A dict of series would be
// aligned by label when the frame is built, and a series with another index would then leave
// missing cells.
py::object positional(py::handle series_values) {
    return qn::getattr(series_values, k_to_numpy())();
}

// Besides the real missing values this catches the text "<NA>", which is what a pandas NA becomes
// when a column is turned into text. It would otherwise be looked up as the name of a country.
bool is_missing_country(PyObject *c) {
    return qn::fake::is_missing(c) ||
           (PyUnicode_Check(c) && PyUnicode_CompareWithASCIIString(c, "<NA>") == 0);
}

// Builds the frame column by column: gender and title from the learnt raw values, the country as
// given, and the rest as new data. The generators are called through Python attributes with
// keyword arguments, so a subclass can replace any of them as long as it keeps the parameter
// names.
py::object sample_conditional(py::handle self, py::handle num_rows, py::handle gender_conditions,
                              py::handle country_conditions, py::handle produce_nans) {
    qn::require_exact(num_rows, &PyLong_Type, "num_rows");
    const auto n = num_rows.cast<py::ssize_t>();
    py::object meta = meta_of(self);
    py::object labels = qn::getattr(meta, k_labels());
    py::object config = qn::getattr(self, k_config());
    Columns cols;
    py::object from_collections = qn::getattr(self, k_generate_values_from_collections());

    py::object gender_label = qn::getattr(labels, k_gender());
    if (!gender_label.is_none()) {
        py::dict mapping = female_male_nb(config, k_gender_female_regex(), k_gender_male_regex(),
                                          k_gender_non_binary_regex());
        py::object categories = qn::getattr(qn::get_item(meta, gender_label), k_categories());
        // Each row gets a raw category filed under its key, so a row with key "F" shows one of the
        // female spellings found in the data. A row whose key has no category gets NA in this
        // column.
        py::object values =
            from_collections(gender_conditions, collections_of(categories, mapping));
        cols.set(gender_label, positional(values));
    }
    py::object title_label = qn::getattr(labels, k_title());
    if (!title_label.is_none()) {
        py::dict mapping = female_male_nb(config, k_title_female_regex(), k_title_male_regex(),
                                          k_title_non_binary_regex());
        py::object categories = qn::getattr(qn::get_item(meta, title_label), k_categories());
        py::object values =
            from_collections(gender_conditions, collections_of(categories, mapping));
        py::array titles = qn::fake::object_cells(qn::getattr(values, k_astype())(
            py::handle(reinterpret_cast<PyObject *>(&PyUnicode_Type))));
        py::list keys = qn::new_list(qn::getattr(mapping, k_keys())());
        PyObject **t = qn::fake::cells_of(titles);
        qn::fake::RandomBits bits;
        for (py::ssize_t i = 0; i < titles.shape(0); ++i) {
            if (PyUnicode_Check(t[i]) && PyUnicode_CompareWithASCIIString(t[i], "A") == 0) {
                qn::fake::put(t + i, PyList_GET_ITEM(keys.ptr(), static_cast<Py_ssize_t>(
                                                                     bits.below(keys.size()))));
            }
        }
        cols.set(title_label, titles);
    }

    py::object name_countries = py::reinterpret_borrow<py::object>(country_conditions);
    py::object country_label = qn::getattr(labels, k_country());
    if (!country_label.is_none()) {
        if (country_conditions.is_none()) {
            qn::raise(PyExc_ValueError, "Got country label but no country conditions or country "
                                        "model.");
        }
        py::array countries = qn::fake::object_cells(country_conditions);
        // The column keeps the countries exactly as given, with the missing ones still missing.
        // Only `name_countries`, which the generators use, has the gaps filled.
        cols.set(country_label, countries);
        // A row without a country takes its names from a provider of the map, drawn at
        // random, and keeps its country missing.
        PyObject **c = qn::fake::cells_of(countries);
        std::vector<py::ssize_t> missing;
        for (py::ssize_t i = 0; i < countries.shape(0); ++i) {
            if (is_missing_country(c[i])) {
                missing.push_back(i);
            }
        }
        if (!missing.empty()) {
            // The getter of the map raises when it is empty, so `known` has at least one entry and
            // the draw below has a valid range.
            py::list known = qn::new_list(qn::getattr(provider_map(self), k_keys())());
            // The copy is needed because the array in `cols` is the one these cells come from.
            // Filling the gaps in place would put invented countries into the country column.
            py::array filled = qn::fake::object_cells(countries.attr("copy")());
            PyObject **fc = qn::fake::cells_of(filled);
            qn::fake::RandomBits bits(missing.size() * 16);
            for (py::ssize_t i : missing) {
                qn::fake::put(fc + i, PyList_GET_ITEM(known.ptr(), static_cast<Py_ssize_t>(
                                                                       bits.below(known.size()))));
            }
            name_countries = series(filled);
        } else {
            name_countries = series(countries);
        }
    }

    // Names are always drawn, even when neither label is set. The last names, user names, e-mails
    // and phone numbers depend on which first names are missing, and the passwords on how many
    // there are.
    py::object firstnames = qn::getattr(self, k_generate_first_names())(
        "gender_conditions"_a = gender_conditions, "country_conditions"_a = name_countries);
    py::object lastnames = qn::getattr(self, k_generate_last_names())(
        "firstnames"_a = firstnames, "country_conditions"_a = name_countries);
    auto field = [&](const qn::Name &f) { return qn::getattr(labels, f); };
    if (!field(k_firstname()).is_none()) {
        cols.set(field(k_firstname()), positional(firstnames));
    }
    if (!field(k_lastname()).is_none()) {
        cols.set(field(k_lastname()), positional(lastnames));
    }
    if (!field(k_fullname()).is_none()) {
        py::object full =
            qn::getattr(qn::getattr(qn::getattr(firstnames, k_astype())("string"), k_str()),
                        k_cat())("others"_a = lastnames, "sep"_a = " ");
        cols.set(field(k_fullname()), qn::getattr(full, k_to_numpy())("dtype"_a = "object"));
    }
    if (!field(k_email()).is_none()) {
        // The keyword `country_condtions` is spelled the same way in the signature bound at the
        // end of the module. A change of spelling has to be made in both places, or this call
        // fails with a TypeError.
        py::object emails = qn::getattr(self, k_generate_emails())(
            "firstnames"_a = firstnames, "lastnames"_a = lastnames,
            "country_condtions"_a = name_countries);
        cols.set(field(k_email()), positional(emails));
    }
    if (!field(k_username()).is_none()) {
        py::object users = qn::getattr(self, k_generate_usernames())("firstnames"_a = firstnames,
                                                                     "lastnames"_a = lastnames);
        cols.set(field(k_username()), qn::getattr(users, k_to_numpy())("dtype"_a = "object"));
    }
    if (!field(k_password()).is_none()) {
        py::object passwords =
            qn::getattr(self, k_generate_passwords())("firstnames"_a = firstnames);
        cols.set(field(k_password()), qn::getattr(passwords, k_to_numpy())("dtype"_a = "object"));
    }
    // The phone numbers depend only on whether the first name is missing, so one series of flags
    // serves all three columns.
    py::object no_first = qn::getattr(firstnames, k_isna())();
    const std::pair<const qn::Name *, const qn::Name *> phones[] = {
        {&k_mobile_number(), &k_mobile_number_format()},
        {&k_home_number(), &k_home_number_format()},
        {&k_work_number(), &k_work_number_format()}};
    // Each phone label is paired with its own format, which is read from the model and not from
    // the configuration. The digits are drawn separately for each column, so the numbers differ
    // even where the formats are equal.
    for (const auto &phone : phones) {
        if (!field(*phone.first).is_none()) {
            py::object numbers = qn::getattr(self, k_generate_phone_numbers())(
                "isna"_a = no_first, "number_format"_a = qn::getattr(self, *phone.second));
            cols.set(field(*phone.first), positional(numbers));
        }
    }

    // The frame gets the rows 0 to n - 1. All columns are plain arrays, so each must have exactly
    // n entries; pandas raises a ValueError for one of another length.
    py::object frame = qn::imports().pandas.DataFrame()(
        cols.data, "index"_a = qn::imports().pandas.RangeIndex()(n));
    // Here every row without a gender key is blanked as a whole. person_sample passes false when
    // it wants only a part of these rows blanked.
    if (qn::truthy(produce_nans)) {
        blank_persons(labels, frame, keyless_rows(gender_conditions, n));
    }
    return frame;
}

// Starts from the dictionary form of the base model with its configuration and adds the two hidden
// models under the names person_from_dict looks for. The provider map has no entry of its own, as
// it can be built again from the countries.
py::dict person_to_dict(qn::Defining cls, py::handle self) {
    py::dict d = qn::fake::dict_with_config(cls, self);
    qn::fake::store_model(d, "hidden_model_gender", qn::getattr(self, k_hidden_model_gender()));
    qn::fake::store_model(d, "hidden_model_country", qn::getattr(self, k_hidden_model_country()));
    return d;
}

// Builds the meta and the configuration first, then calls the class, so the constructor sets up
// default hidden models. Those are replaced only where the dictionary has an entry; an absent
// entry leaves the one the constructor made.
py::object person_from_dict(py::handle cls, py::handle d) {
    py::object meta =
        qn::getattr(qn::imports().kit.Person(), k_from_dict())(qn::get_item(d, py::str("meta")));
    py::object stored = qn::contains(d, py::str("config")) ? qn::get_item(d, py::str("config"))
                                                           : py::object(py::dict());
    // The configuration is unpacked into keyword arguments below, so any other mapping is first
    // copied into a plain dict. An absent configuration is an empty dict and gives the defaults.
    if (!PyDict_CheckExact(stored.ptr())) {
        stored = qn::steal(
            PyObject_CallOneArg(reinterpret_cast<PyObject *>(&PyDict_Type), stored.ptr()));
    }
    py::object config = qn::imports().kit.PersonModelConfig()(**py::dict(stored));
    py::object model =
        py::reinterpret_borrow<py::object>(cls)("meta"_a = meta, "config"_a = config);
    if (qn::contains(d, py::str("hidden_model_gender"))) {
        py::object g = qn::get_item(d, py::str("hidden_model_gender"));
        // A person without gender and title labels stored its uniform histogram: it comes back
        // as one, so that a refit leaves it uniform.
        const bool histogram =
            PyDict_Check(g.ptr()) && qn::contains(g, py::str("class_name")) &&
            qn::compare(qn::get_item(g, py::str("class_name")), py::str("Histogram"), Py_EQ);
        // The class that wrote the entry has to read it. A histogram read back as a GenderModel
        // would be fitted by person_fit, which fits the gender model only if it is of that class,
        // and would lose its uniform shares.
        py::handle restorer =
            histogram ? qn::imports().kit.Histogram() : qn::imports().kit.GenderModel();
        qn::setattr(model, k_hidden_model_gender(), qn::getattr(restorer, k_from_dict())(g));
    }
    if (qn::contains(d, py::str("hidden_model_country"))) {
        qn::fake::restore_hidden_country(model, qn::get_item(d, py::str("hidden_model_country")),
                                         k_country_to_provider_map());
    }
    return model;
}

constexpr const char k_gender_doc[] =
    "The hidden gender model of a person: a histogram of gender keys.\n\n"
    "The raw values of a gender or title column are filed under the keys \"F\" (female), \"M\"\n"
    "(male), \"NB\" (non-binary) and \"A\" (ambiguous: detected by more than one expression) by\n"
    "three regular expressions, and the model learns how often each key occurs. The values\n"
    "are matched without regard to letter case: with the defaults the titles Mrs and Ms are\n"
    "female, Mr is male and Ind and Mx are non-binary; a value no expression detects gets no\n"
    "key. A missing value has no key.\n\n"
    "Parameters\n----------\n"
    "meta : String\n    The meta of the gender or title column.\n"
    "regex_female, regex_male, regex_non_binary : str\n    The expressions of the keys \"F\", "
    "\"M\" and \"NB\".\n";

constexpr const char k_country_doc[] =
    "The hidden country model of a person or an address: a histogram of the country values.\n\n"
    "Fitting also builds `country_to_provider_map`, one Faker person generator for every\n"
    "country value of the data (a country name, an ISO 3166 code or a locale name). A missing\n"
    "country has no entry.\n";

constexpr const char k_person_doc[] =
    "The column model of a person annotation.\n\n"
    "It generates whole persons: gender and title are drawn among the real values of the key\n"
    "of each row, which a hidden gender model gives; names, e-mail addresses, user names,\n"
    "passwords and phone numbers are new and agree with the key and with the row's country,\n"
    "whose Faker generator supplies the names and domains. A row without a country takes its\n"
    "names from a generator of another country and keeps its country missing.\n\n"
    "Parameters\n----------\n"
    "meta : Person\n    The person annotation.\n"
    "config : PersonModelConfig\n    The expressions, genders, number formats and password "
    "lengths.\n";

} // namespace

// The order matters here: the shared defaults are made before the classes whose signatures use
// them, and the names taken from other modules are put on this module so that Python code can
// reach them here too.
PYBIND11_MODULE(person, m) {
    m.attr("np") = qn::imports().numpy.module();
    m.attr("pd") = qn::imports().pandas.module();
    py::object Histogram = py::reinterpret_borrow<py::object>(qn::imports().kit.Histogram());
    py::object DiscreteModel =
        py::reinterpret_borrow<py::object>(qn::imports().kit.DiscreteModel());
    py::object Person = py::reinterpret_borrow<py::object>(qn::imports().kit.Person());
    // These two modules are imported for the effect of loading them; the returned objects are not
    // kept. If either cannot be imported, the import of this module fails as well.
    py::module_::import("quillane.metadata.rules.association");
    py::module_::import("quillane.util.locale.locale");
    py::object config_class =
        py::reinterpret_borrow<py::object>(qn::imports().kit.PersonModelConfig());
    m.attr("Histogram") = Histogram;
    m.attr("DiscreteModel") = DiscreteModel;
    m.attr("Person") = Person;
    m.attr("PersonModelConfig") = config_class;
    // Made once at load: every model built without a configuration shares this record.
    g_default_config = config_class().release().ptr();
    py::list email_locales;
    email_locales.append(py::str("en"));
    // Both defaults must be set before PersonModel is defined below, because the signatures read
    // the pointers at that moment. The references are released into the globals and never dropped,
    // so the defaults stay alive as long as the class may use them.
    g_default_email_locales = email_locales.release().ptr();
    py::object Faker = py::reinterpret_borrow<py::object>(qn::imports().lib.Faker());
    m.attr("Faker") = Faker;
    py::handle str_type(reinterpret_cast<PyObject *>(&PyUnicode_Type));

    py::object GenderModel =
        qn::ClassBuilder(m, "GenderModel", py::make_tuple(Histogram[str_type]))
            .doc(k_gender_doc)
            .attr("key_female", py::str("F"))
            .attr("key_male", py::str("M"))
            .attr("key_non_binary", py::str("NB"))
            .attr("key_ambiguous", py::str("A"))
            .def("__init__",
                 {"self", "meta: String", "regex_female: str"_p = "^(mrs|ms).?$",
                  "regex_male: str"_p = "^(mr).?$",
                  "regex_non_binary: str"_p = "^(ind|mx|per).?$"},
                 [](qn::Defining cls, py::handle self, py::object meta,
                    qn::Exact<py::str> regex_female, qn::Exact<py::str> regex_male,
                    qn::Exact<py::str> regex_non_binary) {
                     // The parent's __init__ receives only the meta. The expressions are kept on
                     // the model itself, and "collections" reads them from there each time, so a
                     // new expression takes effect without building another model.
                     qn::getattr(qn::super(cls, self), k_dunder_init())("meta"_a = meta);
                     qn::setattr(self, k_regex_female(), regex_female);
                     qn::setattr(self, k_regex_male(), regex_male);
                     qn::setattr(self, k_regex_non_binary(), regex_non_binary);
                 })
            .def_property(
                "collections", [](py::handle self) { return gender_collections(self); }, nullptr,
                "Gender key to the raw categories filed under it, for the keys that have any;\n"
                "computed anew on every read.")
            .def_property(
                "categories",
                [](py::handle self) {
                    // The keys take the place of the meta's raw categories here, so the histogram
                    // works on "F", "M", "NB" and "A" while the meta still lists the real
                    // spellings.
                    return qn::new_list(qn::getattr(gender_collections(self), k_keys())());
                },
                nullptr, "The gender keys that own a raw category, in a new list.")
            .def(
                "fit", {"self", "df: pd.DataFrame", "-> GenderModel"},
                [](qn::Defining cls, py::handle self, py::handle df) {
                    return gender_fit(cls, self, df);
                },
                qn::doc("Learn the shares of the gender keys in column `name` of df (a value\n"
                        "that no key owns, or a missing one, does not count); df is not changed.\n"
                        "A meta never extracted is first extracted from df."))
            .def_classmethod(
                "from_dict", {"cls", "d: Dict[str, object]", "-> GenderModel"},
                [](py::handle cls, qn::Exact<py::dict> d) {
                    py::object meta = qn::getattr(qn::imports().kit.String(),
                                                  k_from_dict())(qn::get_item(d, py::str("meta")));
                    py::object model = py::reinterpret_borrow<py::object>(cls)("meta"_a = meta);
                    py::object get = qn::getattr(d, k_get());
                    // The learnt shares are put back directly, with no fit. The constructor has
                    // already set the default expressions, and the next three lines replace them
                    // with what was stored, so a default never stands in for an expression the
                    // dictionary lacks.
                    qn::setattr(model, k_probabilities_attr(), get(py::str("probabilities")));
                    qn::setattr(model, k_regex_female(), get(py::str("regex_female")));
                    qn::setattr(model, k_regex_male(), get(py::str("regex_male")));
                    qn::setattr(model, k_regex_non_binary(), get(py::str("regex_non_binary")));
                    return model;
                },
                qn::doc("Rebuild a gender model from its dictionary form; an absent expression\n"
                        "is None."))
            .finish();

    qn::ClassBuilder(m, "CountryModel", py::make_tuple(Histogram[str_type]))
        .doc(k_country_doc)
        .def("__init__", {"self", "meta: Nominal"},
             [](qn::Defining cls, py::handle self, py::object meta) {
                 qn::getattr(qn::super(cls, self), k_dunder_init())("meta"_a = meta);
             })
        .def_property(
            "categories",
            [](py::handle self) {
                // Unlike in GenderModel, the categories are the raw country values of the meta.
                // None means they have not been extracted, which is reported as a model that is
                // not fitted, without a message.
                py::object categories = qn::getattr(meta_of(self), k_categories());
                if (categories.is_none()) {
                    raise_not_fitted();
                }
                return categories;
            },
            nullptr, "The meta's categories.")
        .def(
            "fit", {"self", "df: pd.DataFrame", "-> CountryModel"},
            [](qn::Defining cls, py::handle self, py::handle df) {
                return country_fit(cls, self, df);
            },
            qn::doc(
                "Learn the countries of column `name` of df: `countries` (the distinct values\n"
                "in order of first appearance), `country_to_provider_map` (a Faker person\n"
                "generator per present country) and the shares of the meta's categories."))
        .def(
            "__getstate__", {"self", "-> dict"},
            [](py::handle self) {
                // The map holds live generators, so it is left out by name. The list `countries`
                // remains in the state, and country_setstate needs it to build the map again;
                // without it a restored model would have no map.
                return qn::fake::state_without_generators(self, {"country_to_provider_map"});
            },
            qn::doc("The state to pickle, without the generator map (rebuilt on load)."))
        .def(
            "__setstate__", {"self", "state: dict", "-> None"},
            [](py::handle self, py::handle state) { country_setstate(self, state); },
            qn::doc("Set a pickled state and rebuild the generator map of the learnt "
                    "countries."))
        .finish();

    py::object PersonModel =
        qn::ClassBuilder(m, "PersonModel",
                         py::make_tuple(DiscreteModel[py::make_tuple(Person, str_type)]))
            .doc(k_person_doc)
            .def("__init__", {"self", "meta: Person",
                              "config: PersonModelConfig"_p = py::handle(g_default_config)},
                 [](qn::Defining cls, py::handle self, py::object meta, py::object config) {
                     person_init(cls, self, meta, config);
                 })
            .def_property(
                "categories",
                [](py::handle self) { return qn::fake::categories_or_not_fitted(meta_of(self)); },
                nullptr, "A new list of the meta's categories.")
            .def_property(
                "default_locale", [](py::handle) { return py::str("en_GB"); }, nullptr,
                "The locale of a person annotation without locales: \"en_GB\".")
            .def_property(
                "locales", [](py::handle self) { return locales_of(self); }, nullptr,
                "The meta's locales in a new list, or [default_locale] when it has none.")
            .def_property(
                "country_to_provider_map",
                [](py::handle self) {
                    // An empty map means not ready: that is how person_init leaves it, and how
                    // person_setstate does when there is no country model to take one from. All
                    // name generation reads the map through this getter, so drawing names too
                    // early ends in this error and not in a KeyError for some country.
                    py::object map = qn::getattr(self, k_map_attr());
                    if (!qn::truthy(map)) {
                        raise_not_fitted("Country model not fitted.");
                    }
                    return map;
                },
                [](py::handle self, py::object value) {
                    // Only an exact dict is accepted, so None or another kind of mapping is
                    // refused here and not at the first lookup. An empty dict is accepted and puts
                    // the model back to the state that the getter reports as not fitted.
                    qn::require_exact(value, &PyDict_Type, "value");
                    qn::setattr(self, k_map_attr(), value);
                },
                "Country value to Faker generator: the map of the fitted country model, or of\n"
                "the model's locales when the person has no country column.")
            .def_property(
                "labels", [](py::handle self) { return qn::getattr(meta_of(self), k_labels()); },
                nullptr, "The meta's label record.")
            .def_property(
                "params", [](py::handle self) { return qn::getattr(meta_of(self), k_params()); },
                nullptr, "Label field to column, the meta's.")
            .def(
                "fit", {"self", "df: pd.DataFrame", "-> PersonModel"},
                [](qn::Defining cls, py::handle self, py::handle df) {
                    return person_fit(cls, self, df);
                },
                qn::doc("Fit the hidden gender model, then the hidden country model, whose\n"
                        "provider map the model takes over, on the label columns of df. df (with\n"
                        "the person column) is not changed."))
            .def(
                "sample",
                {"self", "n: Optional[int]"_p = py::none(), "produce_nans: bool"_p = true,
                 "conditions: Optional[pd.DataFrame]"_p = py::none(),
                 "associations: Optional[List[Association]]"_p = py::none(), "-> pd.DataFrame"},
                [](py::handle self, py::handle n, py::handle produce_nans, py::handle conditions,
                   py::handle associations) {
                    return person_sample(self, n, produce_nans, conditions, associations);
                },
                qn::doc("Generate persons: one row per row of conditions (or n), in the person\n"
                        "column. A gender column in conditions gives the gender keys and a\n"
                        "country column the countries, row for row by position; otherwise the\n"
                        "hidden models draw them. With produce_nans, a row whose key is missing\n"
                        "is a missing person."))
            .def(
                "_sample_conditional",
                {"self", "num_rows: int", "gender_conditions: pd.Series",
                 "country_conditions: Optional[pd.Series]", "produce_nans: bool"_p = true,
                 "-> pd.DataFrame"},
                [](py::handle self, py::handle num_rows, py::handle gender_conditions,
                   py::handle country_conditions, py::handle produce_nans) {
                    return sample_conditional(self, num_rows, gender_conditions,
                                              country_conditions, produce_nans);
                },
                qn::doc("The person frame of num_rows rows, one column per label, for the given\n"
                        "gender keys and countries."))
            .def(
                "generate_values_from_collections", {"self", "conditions: pd.Series",
                                                     "collections: dict", "-> pd.Series"},
                [](py::handle, py::handle conditions, qn::Exact<py::dict> collections) {
                    return generate_values_from_collections(conditions, collections);
                },
                qn::doc(
                    "For each gender key, a raw value drawn uniformly from its collection, or\n"
                    "NA when it has none; same index as conditions."))
            .def(
                "generate_first_names", {"self", "gender_conditions: pd.Series",
                                         "country_conditions: pd.Series", "-> pd.Series"},
                [](py::handle self, py::handle gender_conditions, py::handle country_conditions) {
                    return generate_first_names(self, gender_conditions, country_conditions);
                },
                qn::doc("One first name per pair of gender key and country, by position: female\n"
                        "for \"F\", male for \"M\", any for the other keys and a missing one."))
            .def(
                "generate_random_first_name", {"self", "gender", "country: str", "-> str"},
                [](py::handle self, py::handle gender, py::handle country) {
                    return generate_random_first_name(self, gender, country);
                },
                qn::doc("One first name of the country's generator for the gender key."))
            .def(
                "generate_last_names", {"self", "firstnames: pd.Series",
                                        "country_conditions: pd.Series", "-> pd.Series"},
                [](py::handle self, py::handle firstnames, py::handle country_conditions) {
                    return generate_last_names(self, firstnames, country_conditions);
                },
                qn::doc("One last name per country; NA where the first name is missing."))
            .def(
                "generate_emails", {"self", "firstnames: pd.Series", "lastnames: pd.Series",
                                    "country_condtions: pd.Series", "-> pd.Series"},
                [](py::handle self, py::handle firstnames, py::handle lastnames,
                   py::handle country_condtions) {
                    return generate_emails(self, firstnames, lastnames, country_condtions);
                },
                qn::doc("E-mail addresses: a user name of their own, \"@\" and a domain of the\n"
                        "row's country; missing where the user name is."))
            .def_staticmethod(
                "generate_usernames", {"firstnames: pd.Series", "lastnames: pd.Series",
                                       "-> pd.Series"},
                [](py::handle firstnames, py::handle lastnames) {
                    return generate_usernames(firstnames, lastnames);
                },
                qn::doc(
                    "User names: first name, a separator, last name and maybe a number, lower\n"
                    "case and without spaces; repeated names get numbers appended until all\n"
                    "present user names differ (before lower-casing)."))
            .def(
                "generate_passwords", {"self", "firstnames: pd.Series", "-> pd.Series"},
                [](py::handle self, py::handle firstnames) {
                    return generate_passwords(self, firstnames);
                },
                qn::doc("One password per entry of firstnames, of a length within pwd_length, of\n"
                        "letters and digits."))
            .def_staticmethod(
                "generate_password", {"pwd_length_min: int"_p = 8, "pwd_length_max: int"_p = 16,
                                      "-> str"},
                [](qn::Exact<py::int_> pwd_length_min, qn::Exact<py::int_> pwd_length_max) {
                    return generate_password(pwd_length_min, pwd_length_max);
                },
                qn::doc("A password of letters and digits, its length drawn between the bounds."))
            .def_staticmethod(
                "generate_phone_numbers", {"isna: pd.Series",
                                           "number_format: str"_p = "07xxxxxxxx", "-> pd.Series"},
                [](py::handle isna, std::string number_format) {
                    return generate_phone_numbers(isna, number_format);
                },
                qn::doc("A phone number per false entry of isna (each lower-case \"x\" of the\n"
                        "format a random digit), NA per true entry."))
            .def_staticmethod(
                "generate_from_collections", {"key: str", "collections: dict"},
                [](py::handle key, qn::Exact<py::dict> collections) {
                    return generate_from_collections(key, collections);
                },
                qn::doc("A raw value drawn uniformly from the key's collection, or NA."))
            .def(
                "map_to_gender_keys", {"self", "conditions: pd.Series", "mapping: Dict[str, str]",
                                       "-> pd.Series"},
                [](py::handle, py::handle conditions, qn::Exact<py::dict> mapping) {
                    return map_to_gender_keys(conditions, mapping);
                },
                qn::doc("The gender key of each raw value, or None for one no expression of\n"
                        "mapping detects; indexed from 0."))
            .def_staticmethod(
                "check_email", {"s: str",
                                "locales: List[str]"_p = py::handle(g_default_email_locales),
                                "-> bool"},
                [](qn::Exact<py::str> s, qn::Exact<py::list> locales) {
                    return check_email(s, locales);
                },
                qn::doc("Whether s begins with a valid e-mail address. Only tested when every\n"
                        "locale contains \"en\"; otherwise true."))
            .def(
                "check_associations", {"self", "associations: List[Association]", "-> None"},
                [](py::handle self, qn::Exact<py::list> associations) {
                    check_person_associations(self, associations);
                },
                qn::doc("Refuse associations on the person columns that are generated new; the\n"
                        "gender and country columns may take part."))
            .def(
                "__getstate__", {"self", "-> dict"},
                [](py::handle self) {
                    // Both maps hold generators. The first comes back from the country model in
                    // person_setstate; the second is built again by locale_map at the next sample
                    // of a person without a country label.
                    return qn::fake::state_without_generators(
                        self, {"_country_to_provider_map", "_locale_provider_maps"});
                },
                qn::doc("The state to pickle, without the generator maps (rebuilt on load)."))
            .def(
                "__setstate__", {"self", "state: dict", "-> None"},
                [](py::handle self, py::handle state) { person_setstate(self, state); },
                qn::doc("Set a pickled state; the provider map is the country model's again."))
            .def("to_dict", {"self", "-> Dict[str, object]"},
                 [](qn::Defining cls, py::handle self) { return person_to_dict(cls, self); })
            .def_classmethod(
                "from_dict", {"cls", "d: Dict[str, object]", "-> PersonModel"},
                [](py::handle cls, qn::Exact<py::dict> d) { return person_from_dict(cls, d); },
                qn::doc("Rebuild a person model from its dictionary form. A restored country\n"
                        "model's countries give the provider map, so the model samples without\n"
                        "being fitted again."))
            .finish();

    // The three listings ask for the kind of provider on each call and store nothing here. They
    // use the same kind as the generator maps, so what they list is meant for the same generators
    // that person models draw from.
    qn::def_function(
        m, "all_supported_country_names", {"-> Dict[str, List[str]]"},
        []() { return qn::imports().kit.get_supported_country_names()(provider_kind()); },
        qn::doc("Country name to the locales that can generate persons for it."));
    qn::def_function(
        m, "all_supported_country_codes", {"-> Dict[str, List[str]]"},
        []() { return qn::imports().kit.get_supported_country_codes()(provider_kind()); },
        qn::doc("Country code to the locales that can generate persons for it."));
    qn::def_function(
        m, "all_supported_locales", {"-> List[str]"},
        []() { return qn::imports().kit.valid_locales()(provider_kind()); },
        qn::doc("The locales that can generate persons."));
}
