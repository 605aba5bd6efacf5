// quillane.util.locale.locale: country text to alpha-2 code, locales and Faker generators.
#include <quillane/quillane.hpp>

namespace {
// Country text goes through the tables to an alpha-2 code, the code through Babel to locale names
// such as en_GB, and the locales through the provider's locale list to a Faker generator.
// get_locales_from_country chains the first two steps, and the functions that build generators for
// countries rest on it. The functions reach one another through the module's namespace, not by
// direct C++ calls, so the module body must set the tables, valid_locales and Faker under the
// names used here before a call can work. The two supported-country functions run the same path
// over the tables' own names and codes.
QN_NAME(k_strip, "strip")
QN_NAME(k_language, "language")
QN_NAME(k_territory, "territory")
QN_NAME(k_warn, "warn")
QN_NAME(k_name_to_alpha2, "name_to_alpha2")
QN_NAME(k_corrivane, "corrivane")
QN_NAME(k_barnwelle, "barnwelle")
QN_NAME(k_Faker, "Faker")
QN_NAME(k_valid_locales, "valid_locales")
QN_NAME(k_lookup_country_code, "lookup_country_code")
QN_NAME(k_get_locales_from_code, "get_locales_from_code")
QN_NAME(k_parse_undefined_code, "parse_undefined_code")
QN_NAME(k_get_locales_from_country, "get_locales_from_country")
QN_NAME(k_get_provider, "get_provider")

PyObject *g_module = nullptr; // this module: its globals are looked up at call time

// Tables, neighbours and sibling functions are read from the module namespace at every call,
// as a Python module's globals are, so a rebinding (a test's patch) is honoured.
py::object global(const qn::Name &name) { return qn::getattr(g_module, name); }

// `key in mapping` and `mapping[key]` in one step; false leaves no error set.
bool lookup(py::handle mapping, py::handle key, py::object &out) {
    // A missing key leaves out untouched, so calls can be chained with || and stop at the first
    // table that has the key.
    if (!qn::contains(mapping, key)) {
        return false;
    }
    out = py::reinterpret_borrow<py::object>(mapping)[key];
    return true;
}

// Both operands must already be str: PyUnicode_Concat raises TypeError for other types. The result
// is a new reference, which the steal takes over without raising the count again.
py::str concat(py::handle a, py::handle b) {
    PyObject *r = PyUnicode_Concat(a.ptr(), b.ptr());
    if (r == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::str>(r);
}

py::str locale_id(py::handle language, py::handle territory) {
    return concat(concat(py::str(language), py::str("_")), py::str(territory));
}

// The message is built as Python text, so any argument (even one that is not valid UTF-8 when
// encoded) is quoted as passed.
[[noreturn]] void raise_text(py::handle exc_type, const py::str &message) {
    PyErr_SetObject(exc_type.ptr(), message.ptr());
    throw py::error_already_set();
}

py::str quoted(const char *head, py::handle value, const char *tail) {
    return concat(concat(py::str(head), value), py::str(tail));
}

// Wraps a single locale for functions that loop over a sequence of locales; a bare string would be
// walked character by character.
py::list one(py::handle item) {
    py::list l;
    l.append(item);
    return l;
}

// Tries the cleaned text in name_to_alpha2, then corrivane, then barnwelle, so an earlier table
// overrides a later one: "  France " is looked up as "france". Only when all three miss is the
// untouched input compared with the codes themselves.
py::object lookup_country_code(const py::str &country) {
    py::object stripped = qn::getattr(country, k_strip())();
    py::object lowered = qn::getattr(stripped, k_lower())();
    // NFC joins a letter and a combining accent into one character, so both ways of typing an
    // accented name reach the same key. A table key is found only if it is itself lower-case and
    // in NFC form.
    py::object normed = qn::imports().std.normalize()(py::str("NFC"), lowered);
    py::object name_to_alpha2 = global(k_name_to_alpha2());
    py::object code;
    if (lookup(name_to_alpha2, normed, code) || lookup(global(k_corrivane()), normed, code) ||
        lookup(global(k_barnwelle()), normed, code)) {
        return code;
    }
    // An alpha-2 code counts only as given: upper case, no blanks around it.
    if (qn::contains(qn::getattr(name_to_alpha2, k_values())(), country)) {
        return country;
    }
    raise_text(PyExc_LookupError, quoted("Country name '", country, "' not recognized."));
}

// Joins each official language that Babel lists with the code, in Babel's order. Without a
// language it asks parse_undefined_code for one guess, and raises LookupError when that gives
// nothing.
py::object get_locales_from_code(const py::str &code) {
    py::list languages(qn::imports().lib.get_official_languages()(code));
    // English is appended for these two codes whatever Babel lists, so their list is never empty
    // and they do not reach the fallback below. A list holding only mi would give mi_NZ, en_NZ.
    if (PyUnicode_CompareWithASCIIString(code.ptr(), "NZ") == 0 ||
        PyUnicode_CompareWithASCIIString(code.ptr(), "AU") == 0) {
        languages.append(py::str("en"));
    }
    if (!languages.empty()) {
        py::list out;
        for (py::handle lang : languages) {
            out.append(locale_id(lang, code));
        }
        return out;
    }
    py::object parsed = global(k_parse_undefined_code())(code);
    if (qn::truthy(parsed)) {
        return one(parsed);
    }
    raise_text(PyExc_LookupError,
               quoted("Could not find a valid locale for country code '", code, "'."));
}

// Babel fills in the likely language of a territory when it parses a locale whose language is the
// undefined und. The result is language_territory, the bare language if the parsed locale has no
// territory, or None if there is no language or Babel rejects the text.
py::object parse_undefined_code(const py::str &code) {
    try {
        py::handle Locale = qn::imports().lib.Locale();
        py::object loc = Locale.attr("parse")(concat(py::str("und_"), code));
        py::object language = qn::getattr(loc, k_language());
        if (!qn::truthy(language)) {
            return py::none();
        }
        py::object territory = qn::getattr(loc, k_territory());
        if (qn::truthy(territory)) {
            return locale_id(language, territory);
        }
        return language;
    } catch (py::error_already_set &e) {
        // Babel's UnknownLocaleError does not derive from ValueError, which parse raises for
        // malformed text, so both are tested.
        if (e.matches(qn::imports().lib.UnknownLocaleError()) || e.matches(PyExc_ValueError)) {
            return py::none();
        }
        throw;
    }
}

// Both steps report failure as LookupError, an unknown country in the first and a code without
// locales in the second. supported relies on this to skip such entries.
py::object get_locales_from_country(const py::str &country) {
    py::object code = global(k_lookup_country_code())(country);
    return global(k_get_locales_from_code())(code);
}

// Keeps the locales that offer the kind, in the given order, and builds one generator over them.
// locales is walked by the loop and again when the set is made, so it must be a reusable
// collection, not a one-shot iterator.
py::object get_provider(py::handle locales, py::handle provider_type,
                        py::handle raise_on_failure) {
    py::object valid_locales = global(k_valid_locales());
    py::list validlocales;
    for (py::handle locale : locales) {
        // valid_locales carries a cache, so asking it on each pass does not list the providers
        // directory again.
        if (qn::contains(valid_locales(provider_type), locale)) {
            validlocales.append(locale);
        }
    }
    py::set given(py::reinterpret_borrow<py::object>(locales));
    py::set kept(validlocales);
    // Comparing sets ignores order and repeats. With ["en_GB", "xx_XX"], where only the first is
    // offered, the sets differ and dropped reads {'xx_XX'}.
    if (!given.equal(kept)) {
        py::str dropped(given - kept);
        if (qn::truthy(raise_on_failure)) {
            raise_text(PyExc_ValueError, concat(py::str("Locales not recognised: "), dropped));
        }
        py::str kind(qn::getattr(provider_type, k_value()));
        py::str message =
            concat(quoted("Some locales are not available for ", kind, " provider: "), dropped);
        qn::getattr(qn::imports().std.warnings(), k_warn())(message);
    }
    // Faker() without arguments uses Faker's default locale. That happens for an empty input or,
    // after the warning, when no locale offers the kind and raise_on_failure is false.
    py::object Faker = global(k_Faker());
    if (!validlocales.empty()) {
        return Faker(validlocales);
    }
    return Faker();
}

py::object get_provider_from_country(const py::str &country, py::handle provider_type) {
    py::object locales = global(k_get_locales_from_country())(country);
    py::object get_provider_fn = global(k_get_provider());
    for (py::handle locale : locales) {
        try {
            return get_provider_fn(one(locale), provider_type);
        } catch (py::error_already_set &e) {
            // A failed attempt moves on to the next locale; an interrupt is never swallowed.
            if (!e.matches(PyExc_Exception)) {
                throw;
            }
        }
    }
    // Reached when there is no locale to loop over or each attempt raised; the message does not
    // carry the errors of the attempts.
    raise_text(PyExc_ValueError,
               quoted("Could not find a valid provider for country '", country, "'."));
}

// Collects the refused locales before raising, so the message names them all in the given order.
// An empty sequence passes.
void validate_locales(py::handle locales, py::handle provider_type) {
    py::object valid_locales = global(k_valid_locales());
    py::list invalid;
    for (py::handle locale : locales) {
        if (!qn::contains(valid_locales(provider_type), locale)) {
            invalid.append(locale);
        }
    }
    if (!invalid.empty()) {
        raise_text(PyExc_ValueError,
                   concat(py::str("Locales not recognised or available: "), py::str(invalid)));
    }
}

// An entry is first tried as a locale of the kind and only then as a country: en_GB can go
// straight to get_provider, while France is first resolved to its locales. An entry that cannot be
// resolved raises, and no map is returned. A repeated entry is built again and replaces the
// earlier generator.
py::dict get_country_to_provder_map(py::handle countries, py::handle provider_type) {
    py::object valid_locales = global(k_valid_locales());
    py::object get_provider_fn = global(k_get_provider());
    py::dict out;
    for (py::handle entry : countries) {
        py::object provider;
        if (qn::contains(valid_locales(provider_type), entry)) {
            provider = get_provider_fn(one(entry), provider_type);
        } else {
            py::object locales = global(k_get_locales_from_country())(entry);
            provider = get_provider_fn(locales, provider_type);
        }
        out[entry] = provider;
    }
    return out;
}

// Keys every resolvable candidate to its locales (a repeat is resolved again and keeps its first
// place), then keeps, per key, the locales whose generator can be built for the kind.
py::dict supported(const py::list &candidates, const qn::Name &resolver,
                   py::handle provider_type) {
    py::object resolve = global(resolver);
    py::dict resolved;
    for (py::handle candidate : candidates) {
        try {
            resolved[candidate] = resolve(candidate);
        } catch (py::error_already_set &e) {
            // LookupError is how the resolvers report a candidate they cannot place, so that
            // candidate is left out; anything else ends the call.
            if (!e.matches(PyExc_LookupError)) {
                throw;
            }
        }
    }
    py::object get_provider_fn = global(k_get_provider());
    py::dict out;
    for (auto item : resolved) {
        for (py::handle locale : item.second) {
            try {
                // raise_on_failure turns an unavailable locale into a ValueError. Without it
                // get_provider would warn and return a default generator, and the locale would
                // count as supported. The generator itself is discarded.
                get_provider_fn(one(locale), provider_type, "raise_on_failure"_a = true);
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_ValueError)) {
                    throw;
                }
                continue;
            }
            // Null without a pending error means the key has no list yet. The list is created with
            // its first usable locale, so a candidate with none does not appear in the result.
            PyObject *have = PyDict_GetItemWithError(out.ptr(), item.first.ptr()); // borrowed
            if (have != nullptr) {
                if (PyList_Append(have, locale.ptr()) < 0) {
                    throw py::error_already_set();
                }
            } else if (PyErr_Occurred() != nullptr) {
                throw py::error_already_set();
            } else {
                out[item.first] = one(locale);
            }
        }
    }
    return out;
}

// part names a dict method, keys or values, that is called on both tables. The list is a copy of
// the first table's view, so appending leaves the table alone. barnwelle is not included.
py::list table_items(const qn::Name &part) {
    py::list out(qn::getattr(global(k_name_to_alpha2()), part)());
    for (py::handle x : qn::getattr(global(k_corrivane()), part)()) {
        out.append(x);
    }
    return out;
}

} // namespace

PYBIND11_MODULE(locale, m) {
    // The extra reference keeps the module alive for as long as the raw pointer is used by global.
    g_module = m.inc_ref().ptr();
    // The results of these calls are dropped: they are made so that a missing dependency fails the
    // import and not a later call.
    qn::imports().lib.get_official_languages();
    qn::imports().lib.Locale();
    qn::imports().lib.UnknownLocaleError();
    qn::imports().std.normalize();
    qn::imports().std.warnings();

    py::module_ hemmerlin = py::module_::import("quillane.util.locale.hemmerlin");
    py::object Provider = hemmerlin.attr("Provider");
    m.attr("Provider") = Provider;
    // From here on, global finds these objects by attribute name, so each name must equal the text
    // of its QN_NAME above.
    m.attr("valid_locales") = hemmerlin.attr("valid_locales");
    m.attr("name_to_alpha2") =
        py::module_::import("quillane.util.locale.astorvik").attr("name_to_alpha2");
    m.attr("barnwelle") = py::module_::import("quillane.util.locale.barnwelle").attr("barnwelle");
    m.attr("corrivane") = py::module_::import("quillane.util.locale.corrivane").attr("corrivane");
    py::object Faker = py::module_::import("faker").attr("Faker");
    m.attr("Faker") = Faker;

    qn::def_function(
        m, "lookup_country_code", {"country: str", "-> str"},
        [](qn::Exact<py::str> country) { return lookup_country_code(country); },
        qn::doc("Return the alpha-2 code of a country given by name, alias, official name, "
                "alpha-3 or alpha-2 code."));
    qn::def_function(
        m, "get_locales_from_code", {"code: str", "-> List[str]"},
        [](qn::Exact<py::str> code) { return get_locales_from_code(code); },
        qn::doc("Return the probable locales of the country with the given alpha-2 code."));
    qn::def_function(
        m, "parse_undefined_code", {"code: str", "-> Optional[str]"},
        [](qn::Exact<py::str> code) { return parse_undefined_code(code); },
        qn::doc("Return the locale Babel infers for a territory without official languages, "
                "or None."));
    qn::def_function(
        m, "get_locales_from_country", {"country: str", "-> List[str]"},
        [](qn::Exact<py::str> country) { return get_locales_from_country(country); },
        qn::doc("Return the probable locales of a country."));
    qn::def_function(
        m, "get_provider_from_country", {"country: str", "provider_type: Provider", "-> Faker"},
        [](qn::Exact<py::str> country, py::handle provider_type) {
            return get_provider_from_country(country, provider_type);
        },
        qn::doc("Return a Faker generator of the given kind for a country."));
    qn::def_function(
        m, "get_provider",
        {"locales: Sequence[str]", "provider_type: Provider", "raise_on_failure: bool"_p = false,
         "-> Faker"},
        [](py::handle locales, py::handle provider_type, py::handle raise_on_failure) {
            return get_provider(locales, provider_type, raise_on_failure);
        },
        qn::doc("Return a Faker generator over those of the locales that offer the given kind."));
    qn::def_function(
        m, "_validate_locales", {"locales: Sequence[str]", "provider_type: Provider", "-> None"},
        [](py::handle locales, py::handle provider_type) {
            validate_locales(locales, provider_type);
        },
        qn::doc("Raise ValueError unless every locale offers the given kind."));
    qn::def_function(
        m, "get_country_to_provder_map",
        {"countries: Sequence[str]", "provider_type: Provider", "-> Dict[str, Faker]"},
        [](py::handle countries, py::handle provider_type) {
            return get_country_to_provder_map(countries, provider_type);
        },
        qn::doc("Map each country, country code or locale to a Faker generator of the given "
                "kind."));
    qn::def_function(
        m, "get_supported_country_names", {"provider_type: Provider", "-> Dict[str, List[str]]"},
        [](py::handle provider_type) {
            return supported(table_items(k_keys()), k_get_locales_from_country(), provider_type);
        },
        qn::doc("Map every country name usable for the given kind to its usable locales."));
    // The table values are already codes, so they start at get_locales_from_code and skip the name
    // lookup. A code comes up once per name that maps to it, and supported folds the repeats into
    // one key.
    qn::def_function(
        m, "get_supported_country_codes", {"provider_type: Provider", "-> Dict[str, List[str]]"},
        [](py::handle provider_type) {
            return supported(table_items(k_values()), k_get_locales_from_code(), provider_type);
        },
        qn::doc("Map every alpha-2 code usable for the given kind to its usable locales."));
}
