// quillane.util.locale.hemmerlin: kinds of Faker provider and the locales Faker ships for each.
#include <quillane/quillane.hpp>

namespace {
QN_NAME(k_path, "__path__")

// The providers package is read anew on every cache miss: its __path__ may be extended at
// run time, and the kind directories live under its last entry.
py::list valid_locales(py::handle provider_type) {
    py::handle providers = qn::imports().lib.faker_providers();
    py::object path = qn::getattr(providers, k_path());
    py::object root = path[py::int_(-1)];
    py::object kind = py::str(qn::getattr(provider_type, k_value()));
    py::object dir = qn::imports().std.path_join()(root, kind);
    py::list search;
    search.append(py::str(dir));
    py::list out;
    py::object it = qn::imports().std.iter_modules()(search);
    for (py::handle info : it) {
        out.append(qn::getattr(info, k_name()));
    }
    return out;
}
} // namespace

PYBIND11_MODULE(hemmerlin, m) {
    using namespace qn::literals;
    qn::imports().lib.faker_providers(); // Faker missing fails the import
    py::object Enum = py::module_::import("enum").attr("Enum");

    // types.new_class runs Enum's __prepare__, so the members are made as for a class statement.
    py::object Provider =
        qn::ClassBuilder(m, "Provider", py::make_tuple(Enum))
            .doc("Enum for the different types of providers available in Faker.")
            .attr("ADDRESS", py::str("address"))
            .attr("AUTOMOTIVE", py::str("automotive"))
            .attr("BARCODE", py::str("barcode"))
            .attr("COLOR", py::str("color"))
            .attr("COMPANY", py::str("company"))
            .attr("CREDIT_CARD", py::str("credit_card"))
            .attr("CURRENCY", py::str("currency"))
            .attr("DATE_TIME", py::str("date_time"))
            .attr("EMOJI", py::str("emoji"))
            .attr("FILE", py::str("file"))
            .attr("GEO", py::str("geo"))
            .attr("INTERNET", py::str("internet"))
            .attr("ISBN", py::str("isbn"))
            .attr("JOB", py::str("job"))
            .attr("LOREM", py::str("lorem"))
            .attr("MISC", py::str("misc"))
            .attr("PASSPORT", py::str("passport"))
            .attr("PERSON", py::str("person"))
            .attr("PHONE_NUMBER", py::str("phone_number"))
            .attr("PROFILE", py::str("profile"))
            .attr("PYTHON", py::str("python"))
            .attr("SBN", py::str("sbn"))
            .attr("SSN", py::str("ssn"))
            .attr("USER_AGENT", py::str("user_agent"))
            .finish();

    py::object fn = qn::def_function(
        m, "valid_locales", {"provider_type: Provider", "-> List[str]"},
        [](py::handle provider_type) { return valid_locales(provider_type); },
        qn::doc("List the locales for which Faker has a localised provider of the given kind."));
    // The cache keys on the call form, as lru_cache does for a Python function.
    m.attr("valid_locales") = py::module_::import("functools").attr("lru_cache")(fn);
}
