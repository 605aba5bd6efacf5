// The bytes of the input file as `synthesize` reads them: its compression, tar archive and
// byte-order mark, told by its first bytes whatever its name, refused workbooks, and the text
// helpers every other part of the reading uses. Part of the quillane.orvisk module, included by
// orvisk_read.hpp.
#pragma once

#include <quillane/quillane.hpp>

namespace {

inline bool is_blank(char c) { return c == ' ' || c == '\t'; }
inline bool is_line_end(char c) { return c == '\n' || c == '\r'; }

// A field without the quotes around it.
std::string_view unquoted(std::string_view f) {
    return f.size() >= 2 && f.front() == '"' && f.back() == '"' ? f.substr(1, f.size() - 2) : f;
}

// A text's UTF-8 bytes, which the scans read without the GIL while it lives.
py::bytes utf8_of(py::handle text) { return text.attr("encode")("utf-8", "surrogatepass"); }

std::string_view view_of(const py::bytes &b) {
    char *s = nullptr;
    Py_ssize_t n = 0;
    if (PyBytes_AsStringAndSize(b.ptr(), &s, &n) < 0) {
        throw py::error_already_set();
    }
    return {s, static_cast<std::size_t>(n)};
}

// A text without the byte-order mark that may open a UTF-8 file.
std::string_view without_bom(std::string_view t) {
    return t.substr(0, 3) == "\xEF\xBB\xBF" ? t.substr(3) : t;
}

// At most `size` first bytes of `data` decompressed as `compression` asks; all of them for -1.
py::bytes decompressed(const py::bytes &data, py::handle compression, long size) {
    if (compression.is_none()) {
        return size < 0 ? data
                        : py::bytes(data[py::slice(py::none(), py::int_(size), py::none())]);
    }
    py::bytes out;
    with_handles(py::module_::import("pandas.io.common").attr("get_handle")(
                     qn::imports().std.BytesIO()(data), "rb", "compression"_a = compression,
                     "is_text"_a = false),
                 [&](py::handle f) { out = f.attr("read")(size); });
    return out;
}

// The text of `data` (the file's bytes), decompressed as `compression` asks.
py::object text_of(py::handle data, py::handle compression) {
    return decompressed(py::reinterpret_borrow<py::bytes>(data), compression, -1)
        .attr("decode")("utf-8", "replace");
}

std::string_view trimmed(std::string_view t) {
    const std::size_t start = t.find_first_not_of(" \t");
    if (start == std::string_view::npos) {
        return {};
    }
    return t.substr(start, t.find_last_not_of(" \t") - start + 1);
}

// The first bytes of the compressions pandas reads, under the names its `compression` argument
// takes. A file is read as its bytes show, whatever its name says: a pipe carries no name, and a
// file renamed .csv keeps its bytes.
struct Magic {
    std::string_view bytes;
    const char *method;
};
constexpr Magic k_magics[] = {{{"\x1f\x8b\x08", 3}, "gzip"},
                              {{"\xfd" "7zXZ\0", 6}, "xz"},
                              {{"PK\x03\x04", 4}, "zip"},
                              {{"\x28\xb5\x2f\xfd", 4}, "zstd"}};

// The compression the first bytes of a file show, nullptr for none.
const char *compression_shown(std::string_view head) {
    for (const Magic &m : k_magics) {
        if (head.substr(0, m.bytes.size()) == m.bytes) {
            return m.method;
        }
    }
    // "BZh" and the block size, a digit: a header that starts "BZh" is no bzip2
    if (head.size() >= 4 && head.substr(0, 3) == "BZh" && head[3] >= '1' && head[3] <= '9') {
        return "bz2";
    }
    return nullptr;
}

// Whether `head`, the first bytes of a decompressed file, starts a tar archive: a header block
// of its magic whose checksum holds, which no text holds by chance.
bool is_tar(std::string_view head) {
    using namespace std::string_view_literals;
    if (head.size() < 512 ||
        (head.substr(257, 6) != "ustar\0"sv && head.substr(257, 6) != "ustar "sv)) {
        return false;
    }
    unsigned long sum = 0; // of the block's bytes, its own checksum field counted as spaces
    for (std::size_t i = 0; i < 512; ++i) {
        sum += i >= 148 && i < 156 ? ' ' : static_cast<unsigned char>(head[i]);
    }
    std::size_t i = 148;
    while (i < 156 && head[i] == ' ') {
        ++i;
    }
    unsigned long written = 0;
    bool digits = false;
    for (; i < 156 && head[i] >= '0' && head[i] <= '7'; ++i) {
        written = written * 8 + static_cast<unsigned long>(head[i] - '0');
        digits = true;
    }
    return digits && written == sum;
}

// The encoding a byte-order mark at the start of `head` names, nullptr for UTF-8 (with its mark
// or none). UTF-32's marks start as UTF-16's do, so they are told first.
const char *marked_encoding(std::string_view head) {
    using namespace std::string_view_literals;
    if (head.substr(0, 4) == "\xff\xfe\0\0"sv || head.substr(0, 4) == "\0\0\xfe\xff"sv) {
        return "utf-32";
    }
    if (head.substr(0, 2) == "\xff\xfe"sv || head.substr(0, 2) == "\xfe\xff"sv) {
        return "utf-16";
    }
    return nullptr;
}

// A spreadsheet's workbook is a zip of its parts: read as a zip of several files, it would be
// refused with nothing said of what to do.
void refuse_workbook(const py::bytes &data, const std::string &shown) {
    py::object zipfile = py::module_::import("zipfile");
    std::string kind;
    try {
        qn::with_context(zipfile.attr("ZipFile")(qn::imports().std.BytesIO()(data)),
                         [&](py::handle z) {
            py::object names = z.attr("namelist")();
            for (py::handle name : names) {
                if (PyUnicode_Check(name.ptr()) &&
                    qn::truthy(py::reinterpret_borrow<py::object>(name).attr("startswith")(
                        "xl/"))) {
                    kind = "Excel .xlsx";
                    return;
                }
            }
            if (!qn::contains(names, py::str("mimetype"))) {
                return;
            }
            py::bytes mimetype;
            qn::with_context(z.attr("open")("mimetype"),
                             [&](py::handle m) { mimetype = m.attr("read")(64); });
            if (qn::truthy(mimetype.attr("startswith")(
                    py::bytes("application/vnd.oasis.opendocument.spreadsheet")))) {
                kind = "OpenDocument .ods";
            }
        });
    } catch (py::error_already_set &e) {
        if (!e.matches(zipfile.attr("BadZipFile"))) {
            throw;
        }
        return; // the reader tells how it is broken
    }
    if (!kind.empty()) {
        fail("input file '" + shown + "' is a spreadsheet workbook (" + kind +
             "), not CSV text; expected its sheet saved as CSV");
    }
}

// The bytes of a file and how its text is read from them: `data` as pandas reads it with
// `compression`, and the text of its first 64 KiB (to the end of a line) for the checks of a
// file's head.
struct Opened {
    py::bytes data;
    py::object compression;
    py::object head;
};

// A file is read as its bytes show: compressed as they show (else as its name asks, which
// fails where the bytes do not hold it), a tar inside a compression of a file whose name names
// none, and text in UTF-16 (Excel's "Unicode text") or UTF-32, which a byte-order mark tells,
// as the same text in UTF-8. Workbooks are refused.
Opened opened(const py::bytes &data, py::handle path, const std::string &shown) {
    constexpr long k_head = 1L << 16;
    const py::object named = read_compression(path);
    Opened o{data, named, py::none()};
    const char *shown_as = compression_shown(view_of(data));
    // pandas opens a tar whatever compression it shows
    const bool named_tar = !named.is_none() && qn::text(named) == "tar";
    if (shown_as != nullptr && !(named_tar && std::strcmp(shown_as, "zip") != 0)) {
        o.compression = py::str(shown_as);
    }
    if (shown_as != nullptr && std::strcmp(shown_as, "zstd") == 0 && !importable("zstandard")) {
        fail("cannot read input file '" + shown + "': it is compressed with zstd, which needs "
             "the package zstandard; it is not installed");
    }
    if (!o.compression.is_none() && qn::text(o.compression) == "zip") {
        refuse_workbook(data, shown);
    }
    py::bytes head = decompressed(data, o.compression, k_head);
    if (named.is_none() && is_tar(view_of(head))) {
        o.compression = py::str("tar");
        head = decompressed(data, o.compression, k_head);
    }
    if (const char *encoding = marked_encoding(view_of(head))) {
        try {
            o.data = decompressed(data, o.compression, -1)
                         .attr("decode")(encoding)
                         .attr("encode")("utf-8");
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_UnicodeDecodeError)) {
                throw;
            }
            const std::string name = std::strcmp(encoding, "utf-16") == 0 ? "UTF-16" : "UTF-32";
            fail("input file '" + shown + "' starts with the byte-order mark of " + name +
                 " text but does not decode as " + name + ": " + one_line(e.value()) +
                 "; expected text in UTF-8, or in " + name + " throughout");
        }
        o.compression = py::none();
        head = decompressed(o.data, o.compression, k_head);
    }
    if (qn::length(head) == k_head) {
        const long cut = head.attr("rfind")(py::bytes("\n")).cast<long>();
        if (cut > 0) {
            head = head[py::slice(py::none(), py::int_(cut), py::none())];
        }
    }
    o.head = head.attr("decode")("utf-8", "replace");
    return o;
}

} // namespace
