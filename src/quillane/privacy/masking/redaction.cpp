// quillane.privacy.masking.redaction: RedactionMask, which hides part of every text of one column:
// what a regular expression matches, or a leading or trailing share of its characters, and the
// table `patterns` of ready-made expressions.
#include <quillane/masks.hpp>

#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

namespace py = pybind11;
using namespace qn::literals;
using namespace qn::names;
using namespace pybind11::literals;

namespace {
// Hides part of every text in one column, either the matches of a regular expression or a leading
// or trailing share of the characters. The settings are attributes of the Python object, and both
// `transform` and `mask_val` read them afresh by building a Redactor, so a changed attribute takes
// effect at the next call. `transform` reads the column as text, runs it through one Redactor and
// leaves the writing to `write_mapped`. The constructor keeps `pattern` and `repl` paired and
// replaces a zero `portion`; Redactor repeats neither check.
QN_NAME(k_portion, "portion")
QN_NAME(k_repl, "repl")
QN_NAME(k_mask_start, "mask_start")
QN_NAME(k_sub, "sub")

constexpr double k_default_portion = 0.75;

// The type test must come first, since PyUnicode_GET_LENGTH is valid on str objects alone. None
// and "" both give false, so an empty expression means masking by share and an empty replacement
// means asterisks.
bool non_empty_text(py::handle o) {
    return PyUnicode_Check(o.ptr()) && PyUnicode_GET_LENGTH(o.ptr()) > 0;
}

// One mask's settings, read once per column.
class Redactor {
  public:
    // Copies the settings out of the Python object, so the per-text work makes no attribute
    // lookups for them. The expression is not compiled here: a malformed one raises at the first
    // text instead.
    explicit Redactor(py::handle self)
        : portion_(qn::masks::real_number(qn::getattr(self, k_portion()))),
          pattern_(qn::getattr(self, k_pattern())), repl_(qn::getattr(self, k_repl())),
          mask_start_(qn::truthy(qn::getattr(self, k_mask_start()))) {}

    // The redaction of one text. Without an expression the share is cut off by slicing: at most
    // the whole text is masked, and a line break is masked like any other character.
    py::object operator()(py::handle value) {
        // Counts code points, not bytes, the same unit the slices below use. The value must
        // already be a str; both callers convert it first.
        const Py_ssize_t length = PyUnicode_GET_LENGTH(value.ptr());
        // Rounding up means a positive portion hides at least one character of a non-empty text: 5
        // characters at 0.75 give 3.75, so 4 are masked.
        const double count = std::ceil(static_cast<double>(length) * portion_);
        // Casting NaN or infinity to an integer is undefined in C++, so such a portion becomes a
        // ValueError before the cast. This also applies when an expression is set.
        if (!std::isfinite(count)) {
            qn::raise(PyExc_ValueError, "cannot convert float " + std::to_string(count) +
                                            " to integer");
        }
        // Left unclamped on purpose of the two branches: the expression branch uses it as it is,
        // the share branch narrows it to `k`. A portion of 1.5 on 4 characters gives 6 here.
        const long long n = static_cast<long long>(count);
        // The share still counts here when `repl` is empty: every match then becomes `n`
        // asterisks, with `n` taken from the whole text and not from the match. For "ab12" with
        // the expression \d+, an empty `repl` and 0.75, n is 3 and the result is "ab***".
        if (non_empty_text(pattern_)) {
            // A null `regex_` means not compiled yet. The compiled object is kept for the life of
            // this Redactor, so a whole column compiles its expression once.
            if (!regex_) {
                regex_ = qn::imports().std.re_compile()(pattern_);
            }
            // The replacement goes to the expression's `sub` as a template, so group references
            // such as \2 are expanded. Asterisks have no special meaning there.
            py::object repl = non_empty_text(repl_) ? repl_ : asterisks(n);
            return qn::getattr(regex_, k_sub())(repl, value);
        }
        // Keeps k within 0..length so that both slices below have valid bounds: a negative portion
        // masks nothing, one above 1 masks the whole text.
        const Py_ssize_t k = n <= 0 ? 0 : (n >= length ? length : static_cast<Py_ssize_t>(n));
        // A non-empty `repl` stands in once for the whole share, whatever k is, so the result can
        // differ in length from the text, and even an empty text receives it.
        py::object repl = non_empty_text(repl_) ? repl_ : asterisks(k);
        // The part that stays visible. For "abcdefgh" at 0.75, k is 6: masking the start keeps
        // "gh" and gives "******gh", masking the end keeps "ab" and gives "ab******".
        py::object rest = qn::steal(mask_start_ ? PyUnicode_Substring(value.ptr(), k, length)
                                                : PyUnicode_Substring(value.ptr(), 0, length - k));
        return mask_start_ ? qn::steal(PyUnicode_Concat(repl.ptr(), rest.ptr()))
                           : qn::steal(PyUnicode_Concat(rest.ptr(), repl.ptr()));
    }

  private:
    // "*" repeated n times (empty for n <= 0), kept per length: a column's texts share few.
    py::object asterisks(long long n) {
        // Must precede the cast to size_t, where a negative count would wrap to a huge index.
        if (n <= 0) {
            n = 0;
        }
        const size_t i = static_cast<size_t>(n);
        // The second test is needed because growing the vector leaves null slots for lengths not
        // met yet.
        if (i < stars_.size() && stars_[i]) {
            return stars_[i];
        }
        // A maximum character of 127 gives an ASCII string with one byte per character, which is
        // why filling `i` bytes covers it exactly. It is filled before being shared, as Python
        // strings must not change afterwards.
        py::object s = qn::steal(PyUnicode_New(static_cast<Py_ssize_t>(n), 127));
        std::memset(PyUnicode_DATA(s.ptr()), '*', i);
        // Caps the cache at 4096 slots, for lengths 0 to 4095, so one very long text cannot blow
        // it up. Longer runs are built anew each time.
        if (i < 4096) {
            if (stars_.size() <= i) {
                stars_.resize(i + 1);
            }
            stars_[i] = s;
        }
        return s;
    }

    // Not limited to 0..1; out-of-range shares are dealt with when a text is redacted.
    double portion_;
    // None, empty or an expression; a non-empty one decides that matches are replaced and not a
    // share.
    py::object pattern_;
    py::object repl_;
    bool mask_start_;
    // Null until the first text that needs the expression.
    py::object regex_;
    // Slot i holds the string of i asterisks, or null when that length has not been asked for.
    std::vector<py::object> stars_;
};

// Redacts a single value with a Redactor of its own, so the compiled expression and the asterisks
// are not carried over between calls as they are within `transform`. A value that is no str goes
// through str() first: None is redacted as "None".
py::object mask_val(py::handle self, py::handle val) {
    py::object value = PyUnicode_Check(val.ptr()) ? py::reinterpret_borrow<py::object>(val)
                                                  : py::object(py::str(val));
    return Redactor(self)(value);
}

// Reads the column as text, then lets `write_mapped` call the lambda on the cells. The lambda
// holds `redact` by reference, which is sound because that local outlives the call.
py::object transform(py::handle self, py::handle df) {
    py::object name = qn::getattr(self, k_name());
    // PyUnicode_Type is Python's `str`, so the next line is `astype(str, copy=False)`. Without a
    // forced copy the texts may share data with the frame, so treat them as read-only.
    py::handle str_type(reinterpret_cast<PyObject *>(&PyUnicode_Type));
    py::object texts = qn::getattr(qn::get_item(df, name), k_astype())(str_type, "copy"_a = false);
    Redactor redact(self);
    return qn::masks::write_mapped(df, name, texts, [&](py::handle v) {
        // The conversion gives text cells; anything else is read through str() all the same.
        py::object text = PyUnicode_Check(v.ptr()) ? py::reinterpret_borrow<py::object>(v)
                                                   : py::object(py::str(v));
        return redact(text);
    });
}

constexpr const char k_doc[] =
    "Hide part of every text of one column.\n\n"
    "With `pattern` and `repl`, every match of the regular expression is replaced (`repl` may\n"
    "refer to its groups). Without, the leading share `portion` of each text's characters (the\n"
    "trailing share when `mask_start` is false), rounded up and at most the whole text, becomes\n"
    "asterisks. The column is read as text first, so a missing value is redacted as \"nan\".\n"
    "There is no inverse.\n\n"
    "Parameters\n----------\n"
    "name : str\n    The text column.\n"
    "portion : float, optional\n    The share of characters to mask; 0.75 when none or zero.\n"
    "pattern, repl : str, optional\n    The expression and its replacement, both or neither.\n"
    "mask_start : bool, default True\n    Mask the start of each text rather than its end.\n";
} // namespace

PYBIND11_MODULE(redaction, m) {
    // The ready-made entries use the constructor's own keyword names, so one can be unpacked
    // straight into a RedactionMask.
    py::dict email, credit_card, patterns;
    // Group 2 is what follows the at sign, and the replacement puts it back behind three
    // asterisks, so the domain stays readable while the matched name before it is hidden.
    email["pattern"] = R"((\w+)[\w.]*@([\w.]+))";
    email["repl"] = R"(***@\2)";
    // Anchored at the start: a run of sixteen digits keeps its last four. A text that does not
    // begin with twelve digits in a row is left as it is.
    credit_card["pattern"] = R"(^(\d{12}))";
    credit_card["repl"] = "************";
    patterns["email"] = email;
    patterns["credit_card"] = credit_card;
    m.attr("patterns") = patterns;

    qn::ClassBuilder(m, "RedactionMask", py::make_tuple(qn::imports().kit.Transformer()))
        .doc(k_doc)
        .def("__init__",
             {"self", "name: str", "portion: Optional[float]"_p = py::none(),
              "pattern: Optional[str]"_p = py::none(), "repl: Optional[str]"_p = py::none(),
              "mask_start: bool"_p = true},
             [](qn::Defining cls, py::handle self, qn::Exact<py::str> name,
                std::optional<qn::Exact<py::float_>> portion,
                std::optional<qn::Exact<py::str>> pattern, std::optional<qn::Exact<py::str>> repl,
                py::object mask_start) {
                 qn::getattr(qn::super(cls, self), k_dunder_init())("name"_a = name);
                 py::object p = pattern ? py::object(*pattern) : py::object(py::none());
                 py::object r = repl ? py::object(*repl) : py::object(py::none());
                 // Compares presence, not content: an empty text counts as supplied. So a
                 // `pattern` without a `repl` raises, while two empty texts pass and lead to
                 // masking by share.
                 if (p.is_none() != r.is_none()) {
                     qn::raise(PyExc_ValueError,
                               "Both of pattern and repl must be supplied where a regex is used "
                               "for redaction. Got pattern=" + qn::text(p) +
                                   " and repl=" + qn::text(r));
                 }
                 qn::setattr(self, k_pattern(), p);
                 qn::setattr(self, k_repl(), r);
                 // A portion of 0.0 is falsy and counts as not given, so it turns into 0.75.
                 const bool given = portion && qn::truthy(*portion);
                 qn::setattr(self, k_portion(),
                             given ? py::object(*portion) : py::float_(k_default_portion));
                 // Stored as passed in; Redactor takes its truth value later.
                 qn::setattr(self, k_mask_start(), mask_start);
             })
        .def("__repr__", {"self", "-> str"}, qn::masks::text_form)
        .def(
            "fit", {"self", "df: pd.DataFrame", "-> RedactionMask"},
            qn::masks::base_fit,
            qn::doc("Mark the mask fitted; it learns nothing.\n\n"
                    "Returns\n-------\nRedactionMask\n    The mask itself.\n"))
        .def("_mask_val", {"self", "val: str", "-> str"}, mask_val,
             qn::doc("The redaction of one text.\n"))
        .def(
            "transform", {"self", "df: pd.DataFrame", qn::varkw("kwargs"), "-> pd.DataFrame"},
            [](py::handle self, py::handle df, py::kwargs) { return transform(self, df); },
            qn::doc("Redact the column, in `df` itself, and return `df`; keyword arguments are "
                    "ignored. The column is written once every text is redacted.\n"))
        .def(
            "inverse_transform",
            {"self", "df: pd.DataFrame", qn::varkw("kwargs"), "-> pd.DataFrame"},
            qn::masks::no_inverse,
            qn::doc("Always raises NonInvertibleTransformError: the hidden text is gone.\n"))
        .def(
            "to_dict", {"self", "-> Dict[str, object]"},
            [](py::handle self) {
                // These keys are the ones `from_dict` reads back, so a setting added here must be
                // added there too.
                return qn::masks::dict_form(self, {{"pattern", "pattern"},
                                                   {"repl", "repl"},
                                                   {"portion", "portion"},
                                                   {"mask_start", "mask_start"}});
            },
            qn::doc("The dictionary form: \"__class__\", \"name\", \"pattern\", \"repl\", "
                    "\"portion\", \"mask_start\".\n"))
        .def_classmethod(
            "from_dict", {"cls", "d: Dict[str, object]", "-> RedactionMask"},
            [](py::handle, py::handle d) {
                // Builds the kit's RedactionMask whatever class it was called on. The name is
                // looked up as a required key. The default of true for `mask_start` is spelled out
                // because None would count as false and mask the end instead.
                return qn::imports().kit.RedactionMask()(
                    qn::get_item(d, py::str("name")), "pattern"_a = qn::masks::get(d, "pattern"),
                    "repl"_a = qn::masks::get(d, "repl"),
                    "portion"_a = qn::masks::get(d, "portion"),
                    "mask_start"_a = qn::masks::get(d, "mask_start", py::bool_(true)));
            },
            qn::doc("A RedactionMask from d[\"name\"] and the optional \"pattern\", \"repl\", "
                    "\"portion\" and \"mask_start\"; other keys are ignored.\n"))
        .def_classmethod(
            "from_meta", {"cls", "meta: String", "-> RedactionMask"},
            qn::masks::from_meta,
            qn::doc("A mask of the calling class, with every default, for the meta's column.\n"))
        .finish();
}
