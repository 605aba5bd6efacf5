// The bytes of the input file as `synthesize` reads them: its compression, archive and
// encoding, told by its bytes whatever its name, refused files of other formats (workbooks,
// databases), and the text helpers every other part of the reading uses. Part of the
// quillane.orvisk module, included by orvisk_read.hpp.
#pragma once

#include <quillane/quillane.hpp>

#include <cstdint>
#include <utility>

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

// `data` decompressed as `compression` (one of the names pandas' `compression` takes) asks.
py::bytes decompressed(const py::bytes &data, py::handle compression) {
    py::bytes out;
    with_handles(py::module_::import("pandas.io.common").attr("get_handle")(
                     qn::imports().std.BytesIO()(data), "rb", "compression"_a = compression,
                     "is_text"_a = false),
                 [&](py::handle f) { out = f.attr("read")(); });
    return out;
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

// The UTF-16 of a text without a byte-order mark, which the NULs of its head show: each
// character below U+0100 holds one, "utf-16-le" where they follow the other byte of their
// character, "utf-16-be" where they lead, nullptr where the head is no such text. Most such
// characters hold it there, not every one: Chinese and Korean texts hold a few whose other
// byte is NUL (U+4E00, U+6700, U+B300).
const char *unmarked_utf16(std::string_view head) {
    const std::size_t n = std::min<std::size_t>(head.size(), 1024) / 2 * 2;
    std::size_t nul_at[2] = {0, 0}; // characters whose one NUL is their first or second byte
    std::size_t both = 0;           // and characters of two, which text seldom holds
    for (std::size_t i = 0; i < n; i += 2) {
        const bool first = head[i] == '\0', second = head[i + 1] == '\0';
        both += first && second;
        nul_at[0] += first && !second;
        nul_at[1] += second && !first;
    }
    // An eighth of the characters: Cyrillic, Greek or Chinese names leave NULs only in the
    // digits, separators and line ends; a stray NUL or two in UTF-8 text makes no UTF-16. And
    // two of three at one place, so that neither NULs at both places alike (UTF-32's, a binary
    // file's) nor a text's few at the other place read in the wrong byte order.
    const std::size_t some = std::max<std::size_t>(n / 16, 4);
    for (const std::size_t at : {0, 1}) {
        const std::size_t other = nul_at[1 - at] + both;
        if (nul_at[at] >= some && 2 * other <= nul_at[at]) {
            return at == 1 ? "utf-16-le" : "utf-16-be";
        }
    }
    return nullptr;
}

// The offset of the first byte of `t` that starts no UTF-8 character as Python's strict decoder
// reads them (no overlong form, surrogate or code point past U+10FFFF), t.size() where none.
std::size_t utf8_end(std::string_view t) {
    const auto *s = reinterpret_cast<const unsigned char *>(t.data());
    const std::size_t n = t.size();
    std::size_t i = 0;
    while (i < n) {
        // a CSV file is mostly ASCII, taken eight bytes at a time
        std::uint64_t word = 0;
        while (i + 8 <= n && (std::memcpy(&word, s + i, 8), (word & 0x8080808080808080ULL) == 0)) {
            i += 8;
        }
        if (i == n) {
            break;
        }
        const unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xBF; // of the byte after the first
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            low = c == 0xE0 ? 0xA0 : 0x80;
            high = c == 0xED ? 0x9F : 0xBF;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            low = c == 0xF0 ? 0x90 : 0x80;
            high = c == 0xF4 ? 0x8F : 0xBF;
        } else {
            return i;
        }
        if (n - i < length || s[i + 1] < low || s[i + 1] > high) {
            return i;
        }
        for (std::size_t k = 2; k < length; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) {
                return i;
            }
        }
        i += length;
    }
    return n;
}

// The line of `t` that holds its byte at `at`: its number (from 1, a CR alone ending a line as
// pandas reads it) and its bytes without their line end.
std::pair<long, std::string_view> line_at(std::string_view t, std::size_t at) {
    long number = 1;
    std::size_t start = 0;
    for (std::size_t i = 0; i < at; ++i) {
        if (t[i] == '\n' || (t[i] == '\r' && (i + 1 == t.size() || t[i + 1] != '\n'))) {
            ++number;
            start = i + 1;
        }
    }
    const std::size_t end = std::min(t.find_first_of("\r\n", at), t.size());
    return {number, t.substr(start, end - start)};
}

// Text that is not UTF-8 (a spreadsheet's "CSV" in Windows-1252, Shift-JIS) is refused where it
// is, rather than by the codec's offset deep in pandas' parse. One pass over the text, without
// the GIL: it costs little beside the parse.
void refuse_other_encoding(const py::bytes &text, const std::string &shown) {
    const std::string_view t = view_of(text);
    std::size_t bad = 0;
    std::pair<long, std::string_view> line;
    {
        py::gil_scoped_release nogil; // t only, which `text` holds
        bad = utf8_end(t);
        if (bad < t.size()) {
            line = line_at(t, bad);
        }
    }
    if (bad == t.size()) {
        return;
    }
    if (line.first == 1) {
        line.second = without_bom(line.second);
    }
    const py::bytes bytes(line.second.data(), line.second.size());
    fail("input file '" + shown + "' is not UTF-8 text: its line " + std::to_string(line.first) +
         " " + qn::brief(qn::text(py::repr(bytes.attr("decode")("utf-8", "replace"))), 80) +
         " holds bytes that UTF-8 does not decode (shown as '\xEF\xBF\xBD'); expected the file "
         "saved as UTF-8 text");
}

// Files of other formats that a CSV file is mistaken for, told by their first bytes.
void refuse_binary_kind(std::string_view t, const std::string &shown) {
    using namespace std::string_view_literals;
    std::string kind, expected = "its table saved as CSV";
    if (t.substr(0, 8) == "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"sv) {
        // an OLE compound file: an Excel 97-2003 workbook holds a stream named so (in UTF-16)
        if (t.find("W\0o\0r\0k\0b\0o\0o\0k\0"sv) != std::string_view::npos ||
            t.find("B\0o\0o\0k\0"sv) != std::string_view::npos) {
            kind = "a spreadsheet workbook (Excel 97-2003 .xls)";
            expected = "its sheet saved as CSV";
        } else {
            kind = "an Office 97-2003 document (an OLE compound file, as .doc and .msg are)";
            expected = "a CSV file";
        }
    } else if (t.substr(0, 16) == "SQLite format 3\0"sv) {
        kind = "a SQLite database";
        expected = "one of its tables saved as CSV";
    } else if (t.size() >= 8 && t.substr(0, 4) == "PAR1" && t.substr(t.size() - 4) == "PAR1") {
        // a Parquet file ends as it starts, which a CSV file whose first column is named PAR1
        // does not
        kind = "a Parquet file";
    } else {
        return;
    }
    fail("input file '" + shown + "' is " + kind + ", not CSV text; expected " + expected);
}

// Whether an archive's member `name` is one that macOS adds beside the files it packs: its
// Finder's `.DS_Store` of a folder, and the AppleDouble `._` file of each file's attributes,
// which its "Compress" keeps under `__MACOSX/` and its tar beside the file.
bool macos_extra(std::string_view name) {
    const std::size_t slash = name.find_last_of('/');
    const std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
    return name.substr(0, 9) == "__MACOSX/" || name.find("/__MACOSX/") != std::string_view::npos ||
           base.substr(0, 2) == "._" || base == ".DS_Store";
}

// The one file of an archive (`kind` "zip" or "tar"), its folders and macOS's extras aside: a
// tar or zip of a folder lists the folder beside its file. None, or several, is refused, as
// pandas words it.
py::bytes archive_member(const py::bytes &archive, const char *kind, const std::string &shown) {
    const bool zip = std::strcmp(kind, "zip") == 0;
    py::bytes out;
    py::object opened = zip ? py::module_::import("zipfile").attr("ZipFile")(
                                  qn::imports().std.BytesIO()(archive))
                            : py::module_::import("tarfile").attr("open")(
                                  "fileobj"_a = qn::imports().std.BytesIO()(archive),
                                  "mode"_a = "r:");
    qn::with_context(opened, [&](py::handle a) {
        py::list files, names, extras;
        for (py::handle m : zip ? a.attr("infolist")() : a.attr("getmembers")()) {
            if (zip ? qn::truthy(m.attr("is_dir")()) : !qn::truthy(m.attr("isfile")())) {
                continue;
            }
            py::object name = m.attr(zip ? "filename" : "name");
            if (macos_extra(qn::text(name))) {
                extras.append(name);
            } else {
                files.append(m);
                names.append(name);
            }
        }
        if (qn::length(files) == 0) {
            fail("input file '" + shown + "' is an empty " + kind + " archive: it holds no " +
                 (qn::length(extras) == 0
                      ? std::string("file")
                      : "file but those macOS adds beside the files it packs " +
                            qn::brief(qn::text(py::repr(extras)), 200)) +
                 "; expected a " + kind + " of one CSV file");
        }
        if (qn::length(files) > 1) {
            fail("cannot read input file '" + shown + "': " +
                 (zip ? "Multiple files found in ZIP file. Only one file per ZIP: "
                      : "Multiple files found in TAR archive. Only one file per TAR archive: ") +
                 qn::brief(qn::text(py::repr(names)), 200));
        }
        py::object f = zip ? a.attr("open")(files[0]) : a.attr("extractfile")(files[0]);
        qn::with_context(f, [&](py::handle m) { out = m.attr("read")(); });
    });
    return out;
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

// The text of a file: `data`, in UTF-8 with its compression undone, and its first 64 KiB (to
// the end of a line) for the checks of a file's head.
struct Opened {
    py::bytes data;
    py::object head;
};

// A file is read as its bytes show: compressed as they show (else as its name asks, which
// fails where the bytes do not hold it), a tar inside a compression of a file whose name names
// none, and text in UTF-16 (Excel's "Unicode text", with its byte-order mark or none) or UTF-32
// (with its mark) as the same text in UTF-8. Workbooks, databases, empty archives and text in
// other encodings are refused. It is decompressed once, here: pandas would undo the compression
// on each of its readings.
Opened opened(const py::bytes &data, py::handle path, const std::string &shown) {
    using namespace std::string_view_literals;
    constexpr std::size_t k_head = 1U << 16;
    const py::object named = read_compression(path);
    const char *shown_as = compression_shown(view_of(data));
    if (view_of(data).substr(0, 4) == "PK\x05\x06"sv) { // a zip's directory, of no file
        fail("input file '" + shown + "' is an empty zip archive: it holds no file; expected a "
             "zip of one CSV file");
    }
    if (shown_as != nullptr && std::strcmp(shown_as, "zstd") == 0 && !importable("zstandard")) {
        fail("cannot read input file '" + shown + "': it is compressed with zstd, which needs "
             "the package zstandard; it is not installed");
    }
    const bool named_tar = !named.is_none() && qn::text(named) == "tar";
    // a tar's compression is what its bytes show
    py::object outer = shown_as != nullptr ? py::object(py::str(shown_as))
                                           : named_tar ? py::object(py::none()) : named;
    const bool zip = !outer.is_none() && qn::text(outer) == "zip";
    if (zip) {
        refuse_workbook(data, shown);
    }
    py::bytes text = zip               ? archive_member(data, "zip", shown)
                     : outer.is_none() ? data
                                       : decompressed(data, outer);
    if ((named_tar && !zip) || (named.is_none() && is_tar(view_of(text)))) {
        text = archive_member(text, "tar", shown);
    }
    refuse_binary_kind(view_of(text), shown);
    const char *marked = marked_encoding(view_of(text));
    const char *unmarked = marked == nullptr ? unmarked_utf16(view_of(text)) : nullptr;
    if (const char *encoding = marked != nullptr ? marked : unmarked) {
        try {
            text = text.attr("decode")(encoding).attr("encode")("utf-8");
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_UnicodeDecodeError)) {
                throw;
            }
            const std::string name = std::strcmp(encoding, "utf-32") == 0 ? "UTF-32"
                                     : std::strcmp(encoding, "utf-16-le") == 0 ? "UTF-16 LE"
                                     : std::strcmp(encoding, "utf-16-be") == 0 ? "UTF-16 BE"
                                                                              : "UTF-16";
            fail("input file '" + shown + "' " +
                 (marked != nullptr ? "starts with the byte-order mark of " + name + " text"
                                    : std::string("looks like UTF-16 text without a byte-order "
                                                  "mark (the NULs of its head fall at every "
                                                  "other byte)")) +
                 " but does not decode as " + name + ": " + one_line(e.value()) +
                 "; expected text in UTF-8, or in " + name.substr(0, 6) + " throughout");
        }
    } else if (view_of(text).substr(0, 5) != "%PDF-"sv) { // refused as a PDF, by its head
        refuse_other_encoding(text, shown);
    }
    std::string_view head = view_of(text).substr(0, k_head);
    if (head.size() == k_head) {
        const std::size_t cut = head.rfind('\n');
        if (cut != std::string_view::npos && cut > 0) {
            head = head.substr(0, cut);
        }
    }
    return {text, py::bytes(head.data(), head.size()).attr("decode")("utf-8", "replace")};
}

} // namespace
