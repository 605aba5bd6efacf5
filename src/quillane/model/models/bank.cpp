// quillane.model.models.bank: BankModel, which makes bank codes, sort codes and account numbers
// by cutting them out of IBANs that Faker generates; nothing is learnt from real accounts.
#include <quillane/fake.hpp>

#include <algorithm>
#include <vector>

namespace {
// Makes bank details by filling an array with one IBAN per row from a shared Faker generator and
// cutting the requested fields out of it, so the fields of a row belong together. The meta's
// labels decide which fields become columns and what these are called, and its params name the
// columns that may be blanked. The finished frame passes through the meta's revert before it is
// returned. Apart from the meta, the code here keeps only the generator, which all models in the
// process share.
QN_NAME(k_params, "params")
QN_NAME(k_iban, "iban")
QN_NAME(k_binomial, "binomial")

PyObject *g_provider = nullptr; // the en_GB generator, built on first use and kept

py::handle provider() {
    if (g_provider == nullptr) {
        // release hands the reference over to the global pointer, so the generator lives on after
        // this call and its random state carries over from one sample to the next.
        g_provider = qn::imports().lib.Faker()(py::str("en_GB")).release().ptr();
    }
    return g_provider;
}

py::object meta_of(py::handle self) { return qn::getattr(self, k_meta_attr()); }

// None is let through for the caller to handle. The check is for an exact dict, so a dict subclass
// is refused too.
py::object params_of(py::handle self) {
    py::object params = qn::getattr(meta_of(self), k_params());
    if (!params.is_none() && !PyDict_CheckExact(params.ptr())) {
        qn::raise(PyExc_TypeError, "Expected dict, got " + qn::type_name(params));
    }
    return params;
}

// Pure slicing of one IBAN: [start, end) of its characters, end -1 for the rest.
PyObject *cut(PyObject *iban, Py_ssize_t start, Py_ssize_t end) {
    // This macro does not check its argument, so iban must be a str; sample makes sure of that
    // before it cuts.
    const Py_ssize_t len = PyUnicode_GET_LENGTH(iban);
    const Py_ssize_t stop = end < 0 ? len : std::min(end, len);
    const Py_ssize_t from = std::min(start, len);
    // Both bounds are held within the text, so a short string gives short or empty parts, not an
    // error. With 10 characters, the range 8 to 14 gives the last two, and 14 to the end gives an
    // empty string.
    PyObject *part = PyUnicode_Substring(iban, from, std::max(from, stop));
    if (part == nullptr) {
        throw py::error_already_set();
    }
    // A new reference, which the caller has to take over.
    return part;
}

py::object sample(py::handle self, py::handle n_obj, py::handle produce_nans) {
    const auto n = n_obj.cast<py::ssize_t>();
    // Zero is allowed: the loops do not run and the columns come out empty.
    if (n < 0) {
        qn::raise(PyExc_ValueError, "n must not be negative; got " + std::to_string(n) + ".");
    }
    py::array ibans = qn::fake::object_array(n);
    std::vector<py::ssize_t> rows(static_cast<size_t>(n));
    for (py::ssize_t i = 0; i < n; ++i) {
        // Lists each row from 0 to n - 1, so the generator call below has every cell to fill.
        rows[static_cast<size_t>(i)] = i;
    }
    qn::fake::call_for_rows(provider(), py::reinterpret_borrow<py::str>(k_iban().s), rows,
                            qn::fake::cells_of(ibans));
    PyObject **iban = qn::fake::cells_of(ibans);
    // All cells are checked before the first cut, because a provider may be replaced or extended
    // and return something other than text.
    for (py::ssize_t i = 0; i < n; ++i) {
        if (!PyUnicode_Check(iban[i])) {
            qn::raise(PyExc_TypeError,
                      "Faker's iban() returned " + qn::type_name(iban[i]) + ", not a str.");
        }
    }

    py::object labels = qn::getattr(meta_of(self), k_labels());
    struct Part {
        const char *field;
        Py_ssize_t start, end;
    };
    // The ranges are half open. In the made-up GB00ABCD12345612345678 they give ABCD, 123456 and
    // 12345678; the country code and check digits in front are not used.
    const Part parts[] = {{"bic", 4, 8}, {"sort_code", 8, 14}, {"account", 14, -1}};
    py::dict columns;
    for (const Part &part : parts) {
        py::object column = labels.attr(part.field);
        // A field without a label is left out of the frame altogether.
        if (column.is_none()) {
            continue;
        }
        py::array values = qn::fake::object_array(n);
        PyObject **v = qn::fake::cells_of(values);
        for (py::ssize_t i = 0; i < n; ++i) {
            qn::fake::put_new(v + i, cut(iban[i], part.start, part.end));
        }
        // Stored under the user's column name, not the field name, which is also how the params
        // refer to it further down.
        columns[column] = values;
    }

    // A meta that was never extracted has no share yet: no missing values then.
    py::object nan_freq = qn::fake::extracted_or_none(self, "nan_freq");
    // The None test has to come before the comparison, since None cannot be ordered against 0.
    if (qn::truthy(produce_nans) && !nan_freq.is_none() &&
        qn::compare(nan_freq, py::int_(0), Py_GT)) {
        py::object params = params_of(self);
        if (params.is_none()) {
            qn::raise(PyExc_AttributeError, "'NoneType' object has no attribute 'values'");
        }
        py::object nan = qn::imports().numpy.module().attr("nan");
        for (py::handle column : py::iter(qn::getattr(params, k_values())())) {
            if (column.is_none()) {
                continue;
            }
            // One trial per row gives 0 or 1, where 1 means missing. Each column has its own
            // draws, so a row can lose its sort code and keep its account number; at a share of
            // 0.25, eight rows lose two cells on average. The cast to 64-bit integers keeps the
            // pointer type right whatever integer width numpy returns.
            py::array_t<std::int64_t, py::array::c_style | py::array::forcecast> draws =
                qn::getattr(qn::imports().numpy.random(), k_binomial())(1, nan_freq, n);
            py::array values = qn::fake::object_cells(qn::get_item(columns, column));
            PyObject **v = qn::fake::cells_of(values);
            const std::int64_t *d = draws.data();
            for (py::ssize_t i = 0; i < n; ++i) {
                if (d[i] == 1) {
                    qn::fake::put(v + i, nan.ptr());
                }
            }
            columns[column] = values;
        }
    }
    // The explicit index fixes the number of rows, so the frame has n rows even when no field has
    // a label.
    py::object df = qn::imports().pandas.DataFrame()(
        columns, "index"_a = qn::imports().pandas.RangeIndex()(n));
    // As the return value is not used, the revert has to work on df in place.
    qn::getattr(meta_of(self), k_revert())(df);
    return df;
}

constexpr const char k_doc[] =
    "The column model of a bank-account annotation.\n\n"
    "Every sample makes new account details: IBANs of the United Kingdom layout from Faker, of\n"
    "which characters 4 to 7 are the bank code (`bic`), 8 to 13 the sort code and 14 on the\n"
    "account number. Nothing is learnt from the real accounts, and conditions and associations\n"
    "are accepted and ignored.\n\n"
    "Parameters\n----------\n"
    "meta : Bank\n    The bank-account annotation.\n";
} // namespace

PYBIND11_MODULE(bank, m) {
    m.attr("pd") = qn::imports().pandas.module();
    py::object DiscreteModel =
        py::reinterpret_borrow<py::object>(qn::imports().kit.DiscreteModel());
    py::object NonAssociationModel =
        py::reinterpret_borrow<py::object>(qn::imports().kit.NonAssociationModel());
    py::object Bank = py::reinterpret_borrow<py::object>(qn::imports().kit.Bank());
    // Imported only to have it loaded; the result is not kept.
    py::module_::import("quillane.metadata.rules.association");
    m.attr("DiscreteModel") = DiscreteModel;
    m.attr("NonAssociationModel") = NonAssociationModel;
    m.attr("Bank") = Bank;
    py::handle str_type(reinterpret_cast<PyObject *>(&PyUnicode_Type));

    qn::ClassBuilder(
        m, "BankModel",
        py::make_tuple(DiscreteModel[py::make_tuple(Bank, str_type)], NonAssociationModel))
        .doc(k_doc)
        .def("__init__", {"self", "meta: Bank"},
             [](qn::Defining cls, py::handle self, py::object meta) {
                 qn::getattr(qn::super(cls, self), k_dunder_init())("meta"_a = meta);
             })
        .def_property(
            "categories",
            [](py::handle self) { return qn::fake::categories_or_not_fitted(meta_of(self)); },
            nullptr, "The meta's categories.")
        .def_property(
            "labels", [](py::handle self) { return qn::getattr(meta_of(self), k_labels()); },
            nullptr, "The meta's BankLabels.")
        .def_property(
            "params", [](py::handle self) { return params_of(self); }, nullptr,
            "Label field to column, the meta's.")
        .def(
            "sample",
            {"self", "n: int", "produce_nans: bool"_p = true,
             "conditions: Optional[pd.DataFrame]"_p = py::none(),
             "associations: Optional[list]"_p = py::none(), "-> pd.DataFrame"},
            [](py::handle self, qn::Exact<py::int_> n, py::handle produce_nans, py::handle,
               std::optional<qn::Exact<py::list>>) { return sample(self, n, produce_nans); },
            qn::doc("n rows of new bank details, each row's fields cut from one IBAN; with\n"
                    "produce_nans, each column is blanked at the model's nan_freq. The frame is\n"
                    "handed to the meta's revert_df_from_children."))
        .def_classmethod(
            "from_dict", {"cls", "d: dict", "-> BankModel"},
            [](py::handle cls, qn::Exact<py::dict> d) {
                // Only the "meta" entry is read, as there is no fitted state outside the meta to
                // restore.
                py::object meta = qn::getattr(qn::imports().kit.Bank(),
                                              k_from_dict())(qn::get_item(d, py::str("meta")));
                // Calls the class it was invoked on, so a subclass rebuilds as itself, provided
                // that its constructor accepts meta as a keyword.
                return py::reinterpret_borrow<py::object>(cls)("meta"_a = meta);
            },
            qn::doc("Rebuild a bank model from the meta of its dictionary form."))
        .finish();
}
