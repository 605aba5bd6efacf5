// quillane.common.gostrand: the model export file: a pickled container of metadata, the kind of
// its body, the body's compression and the body. Reading it runs nothing: the container and the
// body both go through the kit's restricted loader.
#include <quillane/quillane.hpp>

#include <algorithm>
#include <string>

namespace {
QN_NAME(k_body, "body")
QN_NAME(k_body_compression, "body_compression")
QN_NAME(k_title, "title")
QN_NAME(k_description, "description")
QN_NAME(k_author, "author")
QN_NAME(k_creation_date, "creation_date")
QN_NAME(k_binary_type, "binary_type")
QN_NAME(k_set_body, "_set_body")
QN_NAME(k_get_body, "get_body")
QN_NAME(k_unpickle_bytes, "_unpickle_bytes")
QN_NAME(k_read, "read")
QN_NAME(k_write, "write")
QN_NAME(k_now, "now")
QN_NAME(k_compress, "compress")
QN_NAME(k_decompress, "decompress")
QN_NAME(k_dunder_cause, "__cause__")

PyObject *g_binary_type = nullptr;      // BinaryType
// Filled once during module initialisation with references that nothing here releases, so the
// functions below may use these pointers without counting references. They are null until then, so
// no function that reads them may run earlier.
PyObject *g_compression_type = nullptr; // CompressionType
PyObject *g_serialize_error = nullptr;  // BinarySerializeException
PyObject *g_deserialize_error = nullptr; // BinaryDeserializeException

// The order matters: the optional metadata entry is at index 0, and unpickle_container starts its
// test for missing entries at index 1.
const char *const k_container_keys[] = {"meta_data", "body_type", "body_compression", "body"};

// Sets `__cause__` by hand, which gives the effect of Python's `raise wrapper(error) from error`,
// so the traceback still shows the first error.
[[noreturn]] void raise_wrapped(PyObject *wrapper, py::handle error) {
    py::object exc = py::handle(wrapper)(error);
    qn::setattr(exc, k_dunder_cause(), error);
    qn::raise_instance(exc);
}

// Runs f; a Python Exception it raises is re-raised as `wrapper(original)`.
template <class F> py::object wrapping(PyObject *wrapper, F &&f) {
    // Python errors are the only ones caught. A C++ exception such as Oversize passes straight
    // through, which is why get_body turns it into a Python error inside its own callback.
    try {
        return f();
    } catch (py::error_already_set &e) {
        // KeyboardInterrupt and SystemExit do not derive from Exception, so they leave unwrapped
        // and can still stop the program.
        if (!e.matches(PyExc_Exception)) {
            throw;
        }
        py::object original = e.value();
        raise_wrapped(wrapper, original);
    }
}

// 0, 1 or 2 for GZIP, ZLIB and LZMA, tested in this order; -1 for anything else.
int codec_index(py::handle compression) {
    static const qn::Name members[] = {qn::Name("GZIP"), qn::Name("ZLIB"), qn::Name("LZMA")};
    for (int i = 0; i < 3; ++i) {
        py::object m = qn::getattr(py::handle(g_compression_type), members[i]);
        // Compared by Python equality with the enumeration member. A plain string such as "gzip"
        // equals no member, gives -1, and is handled like NONE.
        if (qn::compare(compression, m, Py_EQ)) {
            return i;
        }
    }
    return -1;
}

// The module that compresses by the member, tested GZIP, ZLIB, LZMA in this order; None for
// anything else (NONE, or a value that is no member).
py::object codec_of(py::handle compression) {
    auto &std_ = qn::imports().std;
    // Must keep the order of the members in codec_index, whose result indexes this array.
    py::handle modules[] = {std_.gzip(), std_.zlib(), std_.lzma()};
    const int i = codec_index(compression);
    return i < 0 ? py::object(py::none()) : py::reinterpret_borrow<py::object>(modules[i]);
}

// A body may inflate to at most this many times its stored size, and never less than the
// floor: a small file cannot make the reader allocate gigabytes before anything is checked.
constexpr py::ssize_t k_inflate_ratio = 128;
// 64 MiB. With a ratio of 128 the floor decides for bodies up to 512 KiB (524,288 * 128 =
// 67,108,864); above that size the ratio does.
constexpr py::ssize_t k_inflate_floor = py::ssize_t(64) << 20;
// The most one decompress call may return, 1 MiB, and so the most that can be produced beyond the
// limit before the check in inflate sees it.
constexpr py::ssize_t k_inflate_chunk = py::ssize_t(1) << 20;

// Deliberately no Python error: inflate answers a Python error by running the module's own
// decompress, which has no limit, and an oversized body must not reach that path.
struct Oversize {
    std::string message;
};

// The body decompressed chunk by chunk against the limit; `which` is 0 for GZIP, 1 for ZLIB and
// 2 for LZMA, each read as one stream or a sequence of members as its module's decompress reads
// it. Where the data are anything but such a sequence (truncated, trailing data, a damaged
// member), that decompress is run on them for its exact result or error: by then they are known
// to stay within the limit up to where they end or fail.
py::object inflate(int which, py::handle codec, py::handle body) {
    auto &std_ = qn::imports().std;
    const py::ssize_t n = PyBytes_GET_SIZE(body.ptr());
    // The division guards the multiplication against overflow: past PY_SSIZE_T_MAX / 128 the limit
    // is PY_SSIZE_T_MAX itself. A body of 1,000 bytes gets the 64 MiB floor, since 128,000 is
    // less; one of 1 MiB gets 128 MiB.
    const py::ssize_t limit =
        std::max(k_inflate_floor, n > PY_SSIZE_T_MAX / k_inflate_ratio ? PY_SSIZE_T_MAX
                                                                       : n * k_inflate_ratio);
    static const qn::Name eof("eof"), unused("unused_data"), tail("unconsumed_tail"),
        decompressobj("decompressobj"), lstrip("lstrip");
    // Decompresses the whole body in one call without the limit, so it is called just where the
    // loop has reached the end of the usable data or an error while still within the limit.
    auto library = [&]() { return qn::getattr(codec, k_decompress())(body); };
    if (which == 0 && n == 0) {
        return library(); // no member at all
    }
    py::list parts;
    // Counts across all members, so a body made of many small members meets the same limit as a
    // single large one.
    py::ssize_t total = 0;
    // What is still to be decoded, starting at a member boundary. Each turn of the outer loop
    // decodes one member with a new decompressor, because a finished one accepts no further
    // stream.
    py::object data = py::reinterpret_borrow<py::object>(body);
    try {
        while (true) {
            // wbits 31 reads one gzip member with its header and check, 15 a zlib stream.
            py::object d = which == 2
                               ? std_.lzma().attr("LZMADecompressor")()
                               : qn::getattr(std_.zlib(), decompressobj)(which == 0 ? 31 : 15);
            py::object input = data;
            while (true) {
                py::object out = qn::getattr(d, k_decompress())(input, k_inflate_chunk);
                const py::ssize_t got = PyBytes_GET_SIZE(out.ptr());
                // Written as a subtraction because total + got could overflow when the limit is
                // PY_SSIZE_T_MAX; total never passes limit, so the difference is not negative.
                // With the 64 MiB limit, 64 full chunks are accepted and one byte more throws.
                if (got > limit - total) {
                    throw Oversize{"The model body inflates to more than " +
                                   std::to_string(limit) + " bytes, the limit for a body of " +
                                   std::to_string(n) + " compressed bytes."};
                }
                total += got;
                parts.append(out);
                // Tested before the starvation check below: a member that ends exactly at the end
                // of the input is complete, not truncated.
                if (qn::truthy(qn::getattr(d, eof))) {
                    break;
                }
                // A zlib object hands back the input it did not reach, and that must be passed in
                // again. LZMADecompressor buffers its unread input itself, so passing the data a
                // second time would corrupt the stream.
                input = which == 2 ? py::object(py::bytes("")) : qn::getattr(d, tail);
                const bool starved = which == 2 ? qn::truthy(d.attr("needs_input"))
                                                : PyBytes_GET_SIZE(input.ptr()) == 0;
                // Both conditions are needed. A decompressor may have taken all its input and
                // still hold output that did not fit into the last chunk, so the loop calls again
                // until a call without input also yields nothing.
                if (starved && got == 0) {
                    return library(); // truncated: the codec reports it
                }
            }
            // The bytes after the end of this member: the next member, padding, or something
            // foreign that the next turn fails on.
            data = qn::getattr(d, unused);
            if (which == 1) {
                break; // one zlib stream; what follows it is ignored
            }
            if (which == 0) {
                // Zero bytes may pad the end of a gzip member, and gzip's decompress skips them
                // too. The explicit length is needed because a C string would end at the zero byte
                // and strip nothing.
                data = qn::getattr(data, lstrip)(py::bytes("\0", 1));
            }
            if (PyBytes_GET_SIZE(data.ptr()) == 0) {
                break;
            }
        }
    } catch (py::error_already_set &e) {
        // A damaged member or foreign trailing data ends up here. The parts gathered so far are
        // dropped and the module's decompress decides: lzma, for one, ignores junk after a valid
        // stream, while gzip raises an error.
        if (!e.matches(PyExc_Exception)) {
            throw;
        }
        return library();
    }
    // Joined once at the end, so earlier output is not copied again for each chunk. The parts and
    // the result exist together for a moment, which can take up to twice the inflated size.
    return py::bytes("").attr("join")(parts);
}

// The last argument lets None through, which the constructor's defaults rely on.
void check_texts(py::handle title, py::handle description, py::handle author) {
    qn::require_exact(title, &PyUnicode_Type, "title", true);
    qn::require_exact(description, &PyUnicode_Type, "description", true);
    qn::require_exact(author, &PyUnicode_Type, "author", true);
}

// Called without a time zone, so the result is a naive datetime in local time.
py::object now() { return qn::getattr(qn::imports().std.datetime(), k_now())(); }

// The container dictionary after its kind check; a damaged container (not one pickle, a refused
// class, not the dictionary of the export format) raises BinaryDeserializeException.
py::object unpickle_container(py::handle cls, py::handle b) {
    // Outside the wrapping: an argument that is not bytes is the caller's mistake and is reported
    // as such, not as a damaged file.
    qn::require_exact(b, &PyBytes_Type, "b");
    py::object container = wrapping(g_deserialize_error, [&]() {
        // A file of another kind (a table, a text, an empty one) says so in words, not by the
        // first opcode it would break.
        if (PyBytes_GET_SIZE(b.ptr()) == 0) {
            qn::raise(PyExc_ValueError, "The file is empty, not an export file.");
        }
        // Every pickle of protocol 2 or later opens with the PROTO opcode.
        if (static_cast<unsigned char>(PyBytes_AS_STRING(b.ptr())[0]) != 0x80) {
            // The cast in the test is needed where char is signed: there the byte 0x80 reads as
            // -128 and would never equal 0x80. The slice stops early on a shorter file, so no
            // length check is needed.
            py::object head = b[py::slice(0, 24, 1)];
            qn::raise(PyExc_ValueError, "The file is not an export file: it begins with " +
                                            qn::text(py::repr(head)) +
                                            ", where an export file begins with a pickle.");
        }
        // Its enumerations, dates and bytes are all a container names.
        py::object loaded = qn::imports().kit.restricted_loads()(b);
        if (!PyDict_CheckExact(loaded.ptr())) {
            qn::raise(PyExc_TypeError, "Expected dict, got " + qn::type_name(loaded));
        }
        py::dict d = py::reinterpret_borrow<py::dict>(loaded);
        // Keys are tested for being text before they are compared, so a key of another type, such
        // as a number, is reported as unknown instead of failing in the conversion.
        for (auto kv : d) {
            py::handle key = kv.first;
            bool known = false;
            for (const char *k : k_container_keys) {
                known = known || (PyUnicode_Check(key.ptr()) && qn::text(key) == k);
            }
            if (!known) {
                qn::raise(PyExc_ValueError,
                          "The export container holds an unknown entry " + qn::text(py::repr(key)) +
                              ".");
            }
        }
        // The metadata may be absent; the body's three entries may not.
        for (int i = 1; i < 4; ++i) {
            py::str k(k_container_keys[i]);
            if (!d.contains(k)) {
                // Raised with the bare key as its value, the same KeyError a plain dictionary
                // lookup would give.
                PyErr_SetObject(PyExc_KeyError, k.ptr());
                throw py::error_already_set();
            }
        }
        py::object meta = d.contains("meta_data") ? py::object(d["meta_data"]) : py::none();
        if (!meta.is_none() && !PyDict_CheckExact(meta.ptr())) {
            qn::raise(PyExc_TypeError, "Expected dict, got " + qn::type_name(meta));
        }
        py::object body = d["body"];
        // None is accepted because a container may be written before it has a body. The callers
        // decide: from_file_or_path takes None, deserialize refuses it.
        if (!body.is_none() && !PyBytes_CheckExact(body.ptr())) {
            qn::raise(PyExc_TypeError, "Expected bytes, got " + qn::type_name(body));
        }
        return loaded;
    });
    py::object stored = qn::get_item(container, py::str("body_type"));
    // Read from the class, so each subclass accepts its own kind. On Binary itself it is None,
    // which matches just the containers that a class without a kind has written.
    py::object expected = qn::getattr(cls, k_binary_type());
    if (qn::compare(expected, stored, Py_NE)) {
        py::object error = py::handle(PyExc_ValueError)(
            py::str("Attempted to deserialize a binary file of type ") + py::str(stored) +
            py::str(". Expected type ") + py::str(expected) + py::str("."));
        // No Python error is active here; the ValueError is built merely to serve as the cause, so
        // a wrong kind looks to callers like any other failed read.
        raise_wrapped(g_deserialize_error, error);
    }
    return container;
}

// An absent key gives None. PyDict_GetItemWithError returns null both for an absent key and for a
// failed lookup, so the error state has to tell them apart; the reference it returns is borrowed
// and is turned into an owned one.
py::object meta_entry(py::handle meta, const char *key) {
    py::str k(key);
    PyObject *v = PyDict_GetItemWithError(meta.ptr(), k.ptr());
    if (v == nullptr) {
        if (PyErr_Occurred()) {
            throw py::error_already_set();
        }
        return py::none();
    }
    return py::reinterpret_borrow<py::object>(v);
}

// A str is taken as a path, and the file is opened and read here within its own context. Anything
// else must have a read method and is left open for the caller. A pathlib.Path is not a str and
// has no read, so it fails.
py::object read_all(py::handle fp) {
    if (PyUnicode_Check(fp.ptr())) {
        py::object f = py::module_::import("io").attr("open")(fp, "rb");
        py::object data;
        qn::with_context(f, [&](py::handle opened) { data = qn::getattr(opened, k_read())(); });
        return data;
    }
    return qn::getattr(fp, k_read())();
}
} // namespace

PYBIND11_MODULE(gostrand, m) {
    m.doc() = "The model export file and the containers that read and write it.";
    py::handle Enum = qn::imports().std.Enum();
    py::object module_name = m.attr("__name__");
    // Pickle stores an enumeration member by module and qualified name, and the containers hold
    // such members. Both names must therefore lead back to the attribute set on the module;
    // renaming an enumeration, or moving it, makes existing files unreadable.
    auto make_enum = [&](const char *name, std::initializer_list<std::pair<const char *, const char *>> members) {
        py::list items;
        for (const auto &[k, v] : members) {
            items.append(py::make_tuple(k, v));
        }
        py::object e = Enum(name, items, "module"_a = module_name, "qualname"_a = name);
        m.attr(name) = e;
        return e;
    };
    py::object BinaryType = make_enum("BinaryType", {{"MODEL", "model"}, {"DATASET", "dataset"}});
    py::object CompressionType = make_enum(
        "CompressionType", {{"ZLIB", "zlib"}, {"GZIP", "gzip"}, {"LZMA", "lzma"}, {"NONE", "none"}});
    // The extra reference belongs to the global pointer; the local object gives up its own when
    // initialisation ends.
    g_binary_type = BinaryType.inc_ref().ptr();
    g_compression_type = CompressionType.inc_ref().ptr();

    py::object exception = py::reinterpret_borrow<py::object>(PyExc_Exception);
    py::object Serialize = qn::ClassBuilder(m, "BinarySerializeException", py::make_tuple(exception))
                               .doc("Base exception class for binary serializing errors")
                               .finish();
    py::object Deserialize =
        qn::ClassBuilder(m, "BinaryDeserializeException", py::make_tuple(exception))
            .doc("Base exception class for binary deserializing errors")
            .finish();
    g_serialize_error = Serialize.inc_ref().ptr();
    g_deserialize_error = Deserialize.inc_ref().ptr();

    py::handle typing_TypeVar = qn::imports().std.TypeVar();
    // The bound is given as text, a forward reference, because the class does not exist yet at
    // this point.
    m.attr("BinaryTypeVar") = typing_TypeVar("BinaryTypeVar", "bound"_a = "Binary");
    m.attr("ModelBinaryTypeVar") = typing_TypeVar("ModelBinaryTypeVar", "bound"_a = "ModelBinary");
    py::object none_member = CompressionType.attr("NONE");

    // The `body` attribute holds the stored, possibly compressed bytes, and `body_compression`
    // says how to undo that. The two must change together: assigning another compression without
    // storing the body again makes get_body decode with the wrong codec. _set_body and get_body
    // are the pair that converts between the plain and the stored form.
    py::object Binary =
        qn::ClassBuilder(m, "Binary")
            .doc("A container of one body (bytes, stored compressed) with its title, "
                 "description, author\nand creation date, written as one pickle of a "
                 "dictionary.\n\n"
                 "Parameters\n----------\n"
                 "body : bytes, optional\n    The uncompressed body.\n"
                 "body_compression : CompressionType\n"
                 "title, description, author : str, optional\n"
                 "creation_date : datetime, optional\n    The time of the call when None.\n")
            .attr("binary_type", py::none())
            .def("__init__",
                 {"self", "body: Optional[bytes]"_p = py::none(),
                  "body_compression: CompressionType"_p = none_member,
                  "title: Optional[str]"_p = py::none(),
                  "description: Optional[str]"_p = py::none(),
                  "author: Optional[str]"_p = py::none(),
                  "creation_date: Optional[datetime]"_p = py::none()},
                 [](py::handle self, py::object body, py::object compression, py::object title,
                    py::object description, py::object author, py::object creation_date) {
                     // The checks on body and texts come before the first assignment, so a refused
                     // argument leaves no attributes set.
                     qn::require_exact(body, &PyBytes_Type, "body", true);
                     check_texts(title, description, author);
                     // Must be set before _set_body runs, which reads it to choose the codec.
                     qn::setattr(self, k_body_compression(), compression);
                     qn::setattr(self, k_body(), body);
                     qn::setattr(self, k_title(), title);
                     qn::setattr(self, k_description(), description);
                     qn::setattr(self, k_author(), author);
                     qn::setattr(self, k_creation_date(),
                                 creation_date.is_none() ? now() : creation_date);
                     if (!body.is_none()) {
                         // Replaces the plain bytes assigned above with their stored form. Without
                         // a body the attribute stays None and nothing is compressed.
                         qn::getattr(self, k_set_body())(body);
                     }
                 })
            .def(
                "serialize", {"self", "fp: BinaryIO", "-> None"},
                [](py::handle self, py::handle fp) {
                    py::dict meta;
                    meta["title"] = qn::getattr(self, k_title());
                    meta["description"] = qn::getattr(self, k_description());
                    meta["author"] = qn::getattr(self, k_author());
                    meta["creation_date"] = qn::getattr(self, k_creation_date());
                    py::dict container;
                    container["meta_data"] = meta;
                    // The kind is taken from the type, so an instance attribute of the same name
                    // cannot change what is written.
                    py::handle tp(reinterpret_cast<PyObject *>(Py_TYPE(self.ptr())));
                    container["body_type"] = qn::getattr(tp, k_binary_type());
                    container["body_compression"] = qn::getattr(self, k_body_compression());
                    container["body"] = qn::getattr(self, k_body());
                    // Pickled whole before the one write: a failure writes nothing.
                    py::object data = wrapping(g_serialize_error, [&]() {
                        // Protocol 4 output begins with the PROTO opcode that unpickle_container
                        // looks for; protocol 0 or 1 would produce files it refuses. The body goes
                        // in as stored, without being compressed again.
                        return qn::imports().std.dumps()(container, "protocol"_a = 4);
                    });
                    // Outside the wrapping, so an error of the stream itself reaches the caller
                    // unchanged.
                    qn::getattr(fp, k_write())(data);
                },
                qn::doc("Write the container to the binary stream fp, in one write."))
            .def(
                "deserialize", {"self", "fp: BinaryIO", "-> None"},
                [](py::handle self, py::handle fp) {
                    py::handle tp(reinterpret_cast<PyObject *>(Py_TYPE(self.ptr())));
                    py::object container = qn::getattr(tp, k_unpickle_bytes())(
                        qn::getattr(fp, k_read())());
                    py::object body = qn::get_item(container, py::str("body"));
                    // Checked before the first assignment: a file that is damaged, of another kind
                    // or without a body leaves this object as it was.
                    qn::require_exact(body, &PyBytes_Type, "body");
                    qn::setattr(self, k_body(), body);
                    qn::setattr(self, k_body_compression(),
                                qn::get_item(container, py::str("body_compression")));
                    py::object meta = container.attr("get")("meta_data");
                    // Absent or empty metadata keeps the present title, description, author and
                    // date. Metadata with some entries replaces all four: {"title": "a"} sets the
                    // title and turns the other three into None.
                    if (!meta.is_none() && qn::truthy(meta)) {
                        qn::setattr(self, k_title(), meta_entry(meta, "title"));
                        qn::setattr(self, k_description(), meta_entry(meta, "description"));
                        qn::setattr(self, k_author(), meta_entry(meta, "author"));
                        qn::setattr(self, k_creation_date(), meta_entry(meta, "creation_date"));
                    }
                },
                qn::doc("Fill this container from the binary stream fp."))
            .def_classmethod(
                "from_file_or_path", {"cls", "fp: Union[str, BinaryIO]", "-> Binary"},
                [](py::handle cls, py::handle fp) {
                    py::object container = qn::getattr(cls, k_unpickle_bytes())(read_all(fp));
                    py::object meta = container.attr("get")("meta_data");
                    if (meta.is_none()) {
                        meta = py::dict();
                    }
                    py::object body = qn::get_item(container, py::str("body"));
                    qn::require_exact(body, &PyBytes_Type, "body", true);
                    // Created without a body, since the constructor would compress the stored
                    // bytes a second time. The texts do go through the constructor and so through
                    // its type checks. A subclass with its own constructor must accept these
                    // keywords.
                    py::object out = cls("body_compression"_a = qn::get_item(
                                             container, py::str("body_compression")),
                                         "title"_a = meta_entry(meta, "title"),
                                         "description"_a = meta_entry(meta, "description"),
                                         "author"_a = meta_entry(meta, "author"),
                                         "creation_date"_a = py::none());
                    // Set afterwards because the constructor reads None as the current time; a
                    // file without a date must yield None, not the moment of reading.
                    qn::setattr(out, k_creation_date(), meta_entry(meta, "creation_date"));
                    // Already compressed as stored: kept as it is.
                    qn::setattr(out, k_body(), body);
                    return out;
                },
                qn::doc("A container read from a path (str) or a binary stream, once its kind "
                        "is this class's."))
            .def(
                "get_body", {"self", "-> bytes"},
                [](py::handle self) {
                    py::object body = qn::getattr(self, k_body());
                    // Behaves like an assert statement: with the debug flag off, a missing body is
                    // not stopped here, and without compression get_body then returns None.
                    if (qn::truthy(qn::imports().std.debug()) && !PyBytes_Check(body.ptr())) {
                        PyErr_SetNone(PyExc_AssertionError);
                        throw py::error_already_set();
                    }
                    py::object compression = qn::getattr(self, k_body_compression());
                    const int which = codec_index(compression);
                    py::object out =
                        which < 0 ? body : wrapping(g_deserialize_error, [&]() {
                            // inflate reads the size with a macro that is valid for bytes objects
                            // alone, so any other body goes straight to the codec, which raises
                            // its own error or handles it.
                            if (!PyBytes_Check(body.ptr())) {
                                return qn::getattr(codec_of(compression), k_decompress())(body);
                            }
                            try {
                                return inflate(which, codec_of(compression), body);
                            } catch (const Oversize &o) {
                                // Raised inside the callback so that wrapping sees a Python error:
                                // the caller gets BinaryDeserializeException with this ValueError
                                // as its cause.
                                qn::raise(PyExc_ValueError, o.message);
                            }
                        });
                    if (!out.is_none() && !PyBytes_Check(out.ptr())) {
                        qn::raise(PyExc_TypeError, "Expected bytes, got " + qn::type_name(out));
                    }
                    return out;
                },
                qn::doc("The uncompressed body."))
            .def(
                "_set_body", {"self", "body: bytes", "-> None"},
                [](py::handle self, qn::Exact<py::bytes> body) {
                    // Uses the compression set at this moment. Where no codec matches, the bytes
                    // are stored unchanged, just as get_body returns them unchanged.
                    py::object codec = codec_of(qn::getattr(self, k_body_compression()));
                    qn::setattr(self, k_body(),
                                codec.is_none() ? py::object(body)
                                                : qn::getattr(codec, k_compress())(body));
                },
                qn::doc("Store body compressed by the container's compression."))
            .def(
                "get_id", {"self", "-> str"},
                [](py::handle self) {
                    // A missing author appears as the text "None", while a missing date fails, as
                    // None has no strftime. The time has a resolution of one second, so two
                    // containers of one author made within the same second share an id. The month
                    // comes first, so ids do not sort by time across years.
                    py::object date = qn::getattr(self, k_creation_date());
                    return py::str(qn::getattr(self, k_author())) + py::str("_") +
                           py::str(date.attr("strftime")("%m-%d-%Y-%H-%M-%S"));
                },
                qn::doc("The author and the creation time as one text."))
            .def_classmethod(
                "_unpickle_bytes", {"cls", "b: bytes", "-> dict"},
                [](py::handle cls, py::handle b) { return unpickle_container(cls, b); },
                qn::doc("The container dictionary of the file bytes b, once its kind is this "
                        "class's."))
            .finish();

    // from_model_dict pickles the dictionary and lets the constructor compress it; get_model_dict
    // goes back the same way through get_body and the restricted loader. A dictionary holding
    // classes that loader refuses can be written but not read back.
    qn::ClassBuilder(m, "ModelBinary", py::make_tuple(Binary))
        .doc("A container whose body is a pickled model dictionary.")
        .attr("binary_type", BinaryType.attr("MODEL"))
        .def_classmethod(
            "from_model_dict",
            {"cls", "d: dict", "body_compression: CompressionType"_p = none_member,
             "title: Optional[str]"_p = py::none(), "description: Optional[str]"_p = py::none(),
             "author: Optional[str]"_p = py::none(),
             "creation_date: Optional[datetime]"_p = py::none(), "-> ModelBinary"},
            [](py::handle cls, qn::Exact<py::dict> d, py::object compression, py::object title,
               py::object description, py::object author, py::object creation_date) {
                // The constructor repeats this check; doing it here refuses a wrong text before a
                // possibly large dictionary is pickled.
                check_texts(title, description, author);
                // Not wrapped, unlike the pickling in serialize: an object that cannot be pickled
                // raises its own error here.
                py::object body = qn::imports().std.dumps()(d);
                return cls("body"_a = body, "body_compression"_a = compression,
                           "title"_a = title, "description"_a = description,
                           "author"_a = author, "creation_date"_a = creation_date);
            },
            qn::doc("A model container whose body is the pickle of d."))
        .def(
            "get_model_dict", {"self", "-> dict"},
            [](py::handle self) {
                // Called outside the wrapping below, since get_body already raises
                // BinaryDeserializeException for a body it cannot decompress and a second wrapping
                // would hide the real cause one level deeper.
                py::object body = qn::getattr(self, k_get_body())();
                // The body names numpy and kit classes only; anything else is refused unrun.
                py::object d = wrapping(g_deserialize_error, [&]() {
                    return qn::imports().kit.restricted_loads()(body);
                });
                // A pickled None is let through and returned; any other type, subclasses of dict
                // included, raises a plain TypeError.
                if (!d.is_none() && !PyDict_CheckExact(d.ptr())) {
                    qn::raise(PyExc_TypeError, "Expected dict, got " + qn::type_name(d));
                }
                return d;
            },
            qn::doc("The model dictionary held in the body."))
        .finish();

    // Inherits all behaviour from Binary. Its own kind is what makes it refuse a model file, and
    // ModelBinary refuse a data set.
    qn::ClassBuilder(m, "DatasetBinary", py::make_tuple(Binary))
        .doc("A container of a data set.")
        .attr("binary_type", BinaryType.attr("DATASET"))
        .finish();
}
