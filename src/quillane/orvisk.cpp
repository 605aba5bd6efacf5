// quillane.orvisk: the console command `synthesize`, which makes a synthetic copy of a CSV file,
// or writes a default YAML configuration for it, and the greeting it opens with.
#include <quillane/banner.hpp>
#include <quillane/brief.hpp>
#include <quillane/decimals.hpp>
#include <quillane/dotted_dates.hpp>
#include <quillane/numeric_text.hpp>
#include <quillane/quillane.hpp>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <cmath>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <numeric>
#include <set>
#include <string_view>
#include <unordered_map>
#include <string>
#include <vector>

namespace {
QN_NAME(k_add_argument, "add_argument")
QN_NAME(k_parse_args, "parse_args")
QN_NAME(k_to_csv, "to_csv")
QN_NAME(k_write, "write")
QN_NAME(k_close, "close")
QN_NAME(k_latent_size, "latent_size")
QN_NAME(k_batch_size, "batch_size")
QN_NAME(k_df_model, "_df_model")
QN_NAME(k_engine, "_engine")
QN_NAME(k_problem, "problem")
QN_NAME(k_problem_mark, "problem_mark")
QN_NAME(k_line, "line")
QN_NAME(k_column, "column")
QN_NAME(k_strerror, "strerror")
QN_NAME(k_st_mode, "st_mode")
QN_NAME(k_in_file, "in_file")
QN_NAME(k_generate, "generate")
QN_NAME(k_out_file, "out_file")
QN_NAME(k_n, "n")
QN_NAME(k_s, "s")
QN_NAME(k_anchor, "anchor")
QN_NAME(k_start_mark, "start_mark")
QN_NAME(k_tag, "tag")
QN_NAME(k_dtype, "dtype")
QN_NAME(k_kind, "kind")
QN_NAME(k_round, "round")
QN_NAME(k_astype, "astype")
QN_NAME(k_to_numpy, "to_numpy")
QN_NAME(k_all, "all")
QN_NAME(k_iloc, "iloc")
QN_NAME(k_isetitem, "isetitem")
QN_NAME(k_any, "any")
QN_NAME(k_get_loc, "get_loc")
QN_NAME(k_index_attr, "index")
QN_NAME(k_value_counts, "value_counts")
QN_NAME(k_head, "head")
using qn::k_max_count;
constexpr long k_max_yaml_depth = static_cast<long>(qn::k_config_max_depth);

const char *const k_sections[] = {"annotations", "meta", "model", "masking", "rules", "learn",
                                  "synthesize"};

py::object stdout_() { return qn::imports().std.sys().attr("stdout"); }
py::object stderr_() { return qn::imports().std.sys().attr("stderr"); }

void say(py::handle text, py::handle stream) {
    qn::imports().std.print()(text, "file"_a = stream);
}

// A stream that failed takes nothing more: the rest goes nowhere, and the flush at exit must
// not fail again on the same descriptor.
void discard_descriptor(py::handle fd) {
    py::module_ os = py::module_::import("os");
    py::object devnull = os.attr("open")(os.attr("devnull"), os.attr("O_WRONLY"));
    os.attr("dup2")(devnull, fd);
    os.attr("close")(devnull);
}

// Writes `text` (a piece of a line) on `stream`, standard error: what the command tells there
// is worth less than the rows, so a stream that is closed or fails (a full disk, its reader
// gone) is silenced and the run goes on. None takes nothing: print would write it on standard
// output, among the rows.
void write_lenient(py::handle text, py::handle stream) {
    if (stream.is_none()) {
        return;
    }
    try {
        qn::getattr(stream, k_write())(text);
        stream.attr("flush")(); // a line left in the buffer would fail at exit, past any catch
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError)) {
            throw;
        }
        py::object fd;
        try {
            fd = stream.attr("fileno")();
        } catch (py::error_already_set &) { // a stream of no file: nothing more to silence
            return;
        }
        discard_descriptor(fd);
    }
}

// A line on standard error that never fails the run.
void tell(py::handle text) {
    write_lenient(py::str(text) + py::str("\n"), stderr_());
}

// The log of a run whose rows go to standard output: standard error, written leniently, as a
// stream that print and the pipeline's progress take.
py::object lenient_log() {
    py::object stream = stderr_();
    py::object encoding = py::getattr(stream, "encoding", py::none());
    return py::module_::import("types").attr("SimpleNamespace")(
        "write"_a = py::cpp_function([stream](py::object text) {
            write_lenient(text, stream);
            return qn::length(text);
        }),
        "flush"_a = py::cpp_function([] {}), "isatty"_a = py::cpp_function([] { return false; }),
        "encoding"_a = encoding.is_none() ? py::object(py::str("utf-8")) : encoding);
}

// A path as a terminal can show it: bytes the file system holds that are no UTF-8 (which
// Python keeps as lone surrogates) are written as escapes, and a NUL as \x00.
std::string shown_path(py::handle path) {
    py::object text = py::str(path);
    py::object raw;
    try {
        raw = py::module_::import("os").attr("fsencode")(text);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_UnicodeError)) {
            throw;
        }
        raw = text.attr("encode")("utf-8", "backslashreplace");
    }
    py::object shown = raw.attr("decode")("utf-8", "backslashreplace");
    return qn::text(shown.attr("replace")(py::str("\0", 1), "\\x00"));
}

// ---- the greeting

void print_banner(py::handle logfile) {
    qn::banner::enable_windows_colours();
    if (qn::banner::wide_terminal()) {
        say(py::str(qn::banner::ascii_banner()), logfile);
    } else {
        say(py::str(qn::banner::title()), logfile);
    }
    py::object version = py::module_::import("quillane.version").attr("__version__");
    say(py::str("Version: " + std::string(qn::banner::C3) + qn::text(version) + qn::banner::RE),
        logfile);
}

// ---- files written whole or not at all

// Writes through write(file) into a temporary file beside `path`, then moves it into place, so a
// failure leaves an existing file as it was and no partial one. The new file gets the mode of
// the file it replaces, or the mode a plain open would give it.
// `write` gets a text stream, or a binary one when `binary` is set.
void write_replacing(py::handle path, const std::function<void(py::handle)> &write,
                     bool binary = false) {
    auto &std_ = qn::imports().std;
    py::object target = std_.abspath()(path);
    py::object made = std_.mkstemp()("dir"_a = std_.dirname()(target), "prefix"_a = ".synthesize-",
                                     "suffix"_a = ".tmp");
    py::object fd = qn::get_item(made, py::int_(0));
    py::object tmp = qn::get_item(made, py::int_(1));
    try {
        py::object f = binary ? std_.fdopen()(fd, "wb")
                              : std_.fdopen()(fd, "w", "encoding"_a = "utf-8", "newline"_a = "");
        try {
            write(f);
        } catch (...) {
            qn::getattr(f, k_close())();
            throw;
        }
        qn::getattr(f, k_close())();
        long mode;
        if (qn::truthy(std_.path_exists()(target))) {
            mode = qn::getattr(std_.os_stat()(target), k_st_mode()).cast<long>() & 07777;
        } else {
            const long mask = std_.os_umask()(0).cast<long>();
            std_.os_umask()(mask);
            mode = 0666 & ~mask;
        }
        std_.os_chmod()(tmp, mode);
        std_.os_replace()(tmp, target);
    } catch (...) {
        try {
            std_.os_unlink()(tmp);
        } catch (py::error_already_set &) { // already moved or never made: the first error counts
        }
        throw;
    }
}

// ---- the compression a file's name asks for

// The endings pandas infers a compression from, with the short names of compressed archives;
// longest first, so that ".tar.gz" is not taken for ".gz". pandas cannot compress a tar that it
// writes into a stream (it reads the compression from a path's name), so a compressed tar is
// written as a plain one into a stream that compresses it, which is what tarfile does too.
struct Packing {
    const char *ending;
    const char *method;
    const char *outer; // the compression around a tar, nullptr for none
};
constexpr Packing k_packings[] = {
    {".tar.gz", "tar", "gzip"}, {".tgz", "tar", "gzip"},  {".tar.bz2", "tar", "bz2"},
    {".tbz2", "tar", "bz2"},    {".tbz", "tar", "bz2"},   {".tar.xz", "tar", "xz"},
    {".txz", "tar", "xz"},      {".tar", "tar", nullptr}, {".gz", "gzip", nullptr},
    {".bz2", "bz2", nullptr},   {".xz", "xz", nullptr},   {".zst", "zstd", nullptr},
    {".zip", "zip", nullptr}};

// A file's name split at the ending of its compression: the name before it, and the packing
// (nullptr for a plain file). Case is ignored, as pandas ignores it.
struct Packed {
    py::object stem;
    const Packing *packing = nullptr;
};

Packed packed_name(py::handle path) {
    py::str base(py::module_::import("os").attr("path").attr("basename")(path));
    const py::ssize_t n = qn::length(base);
    for (const Packing &p : k_packings) {
        const auto m = static_cast<py::ssize_t>(std::char_traits<char>::length(p.ending));
        if (n >= m && qn::text(base[py::slice(py::int_(n - m), py::none(), py::none())]
                                   .attr("lower")()) == p.ending) {
            return {base[py::slice(py::none(), py::int_(n - m), py::none())], &p};
        }
    }
    return {base, nullptr};
}

// The compression to read `path` with, as pandas' `compression` argument: None for a plain file.
// A tar is opened with the compression its bytes show.
py::object read_compression(py::handle path) {
    const Packing *p = packed_name(path).packing;
    return p == nullptr ? py::object(py::none()) : py::object(py::str(p->method));
}

// Whether the optional package `name` (a compression's library) can be imported.
bool importable(const char *name) {
    try {
        py::module_::import(name);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError)) {
            throw;
        }
        return false;
    }
    return true;
}

// Runs `use` on the stream of `handles` (pandas' IOHandles), closing them after it.
void with_handles(py::object handles, const std::function<void(py::handle)> &use) {
    try {
        use(handles.attr("handle"));
    } catch (...) {
        handles.attr("close")();
        throw;
    }
    handles.attr("close")();
}

// Runs `write` with the stream to write `path` into and pandas' `compression` argument for it
// (None for a plain file); `f` is the binary file, or the text file of a plain one. An archive
// holds one file, named as the archive without its ending, and given `ending` (".csv") where
// that name has none: out.tar.gz holds out.csv, and so does out.csv.zip.
void write_packed(py::handle f, py::handle path, const char *ending,
                  const std::function<void(py::handle, py::handle)> &write) {
    Packed named = packed_name(path);
    if (named.packing == nullptr) {
        write(f, py::none());
        return;
    }
    py::dict compression;
    compression["method"] = named.packing->method;
    const std::string method = named.packing->method;
    if ((method == "tar" || method == "zip") && qn::length(named.stem) > 0) {
        py::object split = py::module_::import("os").attr("path").attr("splitext")(named.stem);
        const bool bare = qn::length(qn::get_item(split, py::int_(1))) == 0;
        compression["archive_name"] =
            bare ? py::object(named.stem + py::str(ending)) : named.stem;
    }
    if (named.packing->outer == nullptr) {
        write(f, compression);
        return;
    }
    with_handles(py::module_::import("pandas.io.common").attr("get_handle")(
                     f, "wb", "compression"_a = named.packing->outer, "is_text"_a = false),
                 [&](py::handle outer) { write(outer, compression); });
}

// ---- the YAML configuration

// `labels`: the columns the reader takes as labels, which the extractor alone would read as
// numbers or dates.
py::dict generate_config(py::handle df, py::handle labels = py::tuple()) {
    auto &kit = qn::imports().kit;
    py::dict config;
    py::list overrides;
    for (py::handle name : labels) {
        overrides.append(kit.String()(name));
    }
    py::object df_meta =
        qn::getattr(kit.MetaExtractor()(), k_extract())(df, "type_overrides"_a = overrides);
    py::object synth = kit.PlexarSynthesizer()(df_meta);
    py::object record = qn::getattr(synth, k_config());
    py::dict learn;
    learn["num_steps"] = py::none();
    // The size the synthesizer takes for this table, so that the file shows the one used.
    learn["latent_size"] = qn::getattr(qn::getattr(synth, k_engine()), k_latent_size());
    learn["batch_size"] = qn::getattr(record, k_batch_size());
    config["learn"] = learn;
    config["annotations"] = py::dict();
    config["meta"] = qn::getattr(df_meta, k_get_config())();
    config["model"] = qn::getattr(qn::getattr(synth, k_df_model()), k_get_config())();
    py::dict synthesize;
    synthesize["num_rows"] = py::int_(qn::length(df));
    synthesize["produce_nans"] = py::bool_(true);
    synthesize["rebalance"] = py::list();
    config["synthesize"] = synthesize;
    config["masking"] = py::dict();
    config["rules"] = py::dict();
    return config;
}

void generate_config_and_save(py::handle df, py::handle out_file,
                              py::handle labels = py::tuple()) {
    py::dict config = generate_config(df, labels);
    // Dumped to text first: a value the dumper refuses leaves no file behind.
    py::object text = qn::imports().lib.yaml_safe_dump()(config);
    const bool packed = packed_name(out_file).packing != nullptr;
    write_replacing(out_file, [&](py::handle file) {
        write_packed(file, out_file, ".yaml", [&](py::handle f, py::handle compression) {
            if (compression.is_none()) {
                qn::getattr(f, k_write())(text);
                return;
            }
            with_handles(py::module_::import("pandas.io.common").attr("get_handle")(
                             f, "w", "encoding"_a = "utf-8", "compression"_a = compression),
                         [&](py::handle g) { qn::getattr(g, k_write())(text); });
        });
    }, packed);
    say(py::str("YAML configuration written to " + shown_path(out_file)), stdout_());
}

// A configuration is a small text: reading stops past this size, and at a NUL byte (no YAML
// text holds one), so a device or an endless pipe named with -c is refused, not read forever.
constexpr long k_max_config_bytes = 16L << 20;

py::object read_text(py::handle path) {
    // A compressed file is read through its decompressor, as the bounds count the text.
    py::object compression = read_compression(path);
    py::object handles;
    py::object f;
    if (compression.is_none()) {
        f = py::module_::import("builtins").attr("open")(path, "rb");
    } else {
        handles = py::module_::import("pandas.io.common").attr("get_handle")(
            path, "rb", "compression"_a = compression, "is_text"_a = false);
        f = handles.attr("handle");
    }
    const auto close = [&] { qn::getattr(handles ? handles : f, k_close())(); };
    py::list chunks;
    long size = 0;
    try {
        while (true) {
            py::bytes chunk = f.attr("read")(1L << 20);
            const long n = static_cast<long>(qn::length(chunk));
            if (n == 0) {
                break;
            }
            const long nul = chunk.attr("find")(py::bytes("\0", 1)).cast<long>();
            if (nul >= 0) {
                qn::raise(PyExc_ValueError, "The configuration holds a NUL byte (at byte " +
                                                std::to_string(size + nul) +
                                                "); expected YAML text in UTF-8.");
            }
            size += n;
            if (size > k_max_config_bytes) {
                qn::raise(PyExc_ValueError, "The configuration is larger than " +
                                                std::to_string(k_max_config_bytes >> 20) +
                                                " MB; expected a small YAML text.");
            }
            chunks.append(chunk);
        }
    } catch (...) {
        close();
        throw;
    }
    close();
    return py::bytes("").attr("join")(chunks).attr("decode")("utf-8");
}

std::string mark_at(py::handle mark) {
    return " (line " + std::to_string(qn::getattr(mark, k_line()).cast<long>() + 1) +
           ", column " + std::to_string(qn::getattr(mark, k_column()).cast<long>() + 1) + ")";
}

std::string mark_of(py::handle event) { return mark_at(qn::getattr(event, k_start_mark())); }

// A key given twice in one mapping would silently win over the first (a second `masking: {}`
// drops every mask), so it is refused; so is a merge key `<<`, whose keys would be overridden
// by the mapping's own without a word. Keys compare as the loader makes them: `1` and `"1"`
// differ, `a` and `"a"` do not. The tree is at most k_max_yaml_depth deep here.
void refuse_repeated_keys(py::handle loader, py::handle node, py::handle yaml) {
    if (qn::is_instance(node, yaml.attr("MappingNode"))) {
        py::dict seen;
        for (py::handle pair : qn::getattr(node, k_value())) {
            py::object key_node = qn::get_item(pair, py::int_(0));
            if (qn::text(qn::getattr(key_node, k_tag())) == "tag:yaml.org,2002:merge") {
                qn::raise(PyExc_ValueError, "The configuration holds a merge key '<<'" +
                                                mark_of(key_node) +
                                                "; expected every key written in its mapping.");
            }
            if (qn::is_instance(key_node, yaml.attr("ScalarNode"))) {
                py::object key = loader.attr("construct_object")(key_node);
                if (qn::contains(seen, key)) {
                    qn::raise(PyExc_ValueError,
                              "The configuration repeats the key " + qn::brief(qn::text(
                                  py::repr(key)), 100) + mark_of(key_node) +
                                  ", given first on line " +
                                  std::to_string(qn::get_item(seen, key).cast<long>() + 1) +
                                  "; a key may appear only once in a mapping.");
                }
                seen[key] =
                    qn::getattr(qn::getattr(key_node, k_start_mark()), k_line());
            }
            refuse_repeated_keys(loader, key_node, yaml);
            refuse_repeated_keys(loader, qn::get_item(pair, py::int_(1)), yaml);
        }
    } else if (qn::is_instance(node, yaml.attr("SequenceNode"))) {
        for (py::handle item : qn::getattr(node, k_value())) {
            refuse_repeated_keys(loader, item, yaml);
        }
    }
}

// The parser's events are read first, without building anything: an anchor or alias (the
// ground of cyclic and exponentially shared documents), nesting deeper than a configuration
// needs, or a text holding a lone surrogate (no column or file name can) is refused before
// the loader runs. Then the safe loader builds the node tree, whose mappings are checked for
// repeated keys, and the document: a tag that names Python code is refused, not run.
py::object parse_yaml(py::handle text) {
    py::module_ yaml = py::module_::import("yaml");
    py::object alias = yaml.attr("AliasEvent");
    py::object scalar = yaml.attr("ScalarEvent");
    py::object start =
        py::make_tuple(yaml.attr("MappingStartEvent"), yaml.attr("SequenceStartEvent"));
    py::object end = py::make_tuple(yaml.attr("MappingEndEvent"), yaml.attr("SequenceEndEvent"));
    long depth = 0;
    for (py::handle event : yaml.attr("parse")(text, "Loader"_a = yaml.attr("SafeLoader"))) {
        if (qn::is_instance(event, alias) ||
            !py::getattr(event, k_anchor(), py::none()).is_none()) {
            qn::raise(PyExc_ValueError, "Anchors and aliases are not accepted in a "
                                        "configuration; found one" + mark_of(event) + ".");
        }
        if (qn::is_instance(event, start) && ++depth > k_max_yaml_depth) {
            qn::raise(PyExc_ValueError, "The configuration nests deeper than " +
                                            std::to_string(k_max_yaml_depth) + " levels" +
                                            mark_of(event) + ".");
        }
        if (qn::is_instance(event, end)) {
            --depth;
        }
        if (qn::is_instance(event, scalar) &&
            PyUnicode_AsUTF8AndSize(qn::getattr(event, k_value()).ptr(), nullptr) == nullptr) {
            PyErr_Clear();
            qn::raise(PyExc_ValueError, "The configuration holds a text with a lone surrogate" +
                                            mark_of(event) +
                                            "; expected texts of Unicode characters.");
        }
    }
    py::object loader = yaml.attr("SafeLoader")(text);
    py::object config;
    try {
        py::object node = loader.attr("get_single_node")();
        if (!node.is_none()) {
            refuse_repeated_keys(loader, node, yaml);
            config = loader.attr("construct_document")(node);
        } else {
            config = py::none();
        }
    } catch (...) {
        loader.attr("dispose")();
        throw;
    }
    loader.attr("dispose")();
    return config;
}

py::object read_and_validate_config(py::handle config_path) {
    if (config_path.is_none()) {
        return py::dict();
    }
    py::object config = parse_yaml(read_text(config_path));
    qn::imports().kit.api_validate_config()(config);
    return config;
}

// ---- the command

py::object parse_args() {
    py::object parser = qn::imports().std.ArgumentParser()(
        "prog"_a = "synthesize", "description"_a = "Create a synthetic copy of a given csv file.");
    py::object add = qn::getattr(parser, k_add_argument());
    py::handle integer = reinterpret_cast<PyObject *>(&PyLong_Type);
    add("in_file", "metavar"_a = "file", "type"_a = py::str().get_type(),
        "help"_a = "The path to the original csv file.");
    add("-g", "--generate", "metavar"_a = "generate.yaml", "type"_a = py::str().get_type(),
        "help"_a = "Generate an optional yaml configuration file");
    add("-c", "--config", "metavar"_a = "config.yaml", "type"_a = py::str().get_type(),
        "help"_a = "Path to an optional yaml config file.");
    add("-n", "metavar"_a = "N", "type"_a = integer,
        "help"_a = "The number of rows to synthesize. (default: The same number as the original "
                   "data)");
    add("-s", "metavar"_a = "steps", "type"_a = integer,
        "help"_a = "The number of training steps. (default: Use learning manager instead)");
    add("-o", "--output", "dest"_a = "out_file", "metavar"_a = "out_file",
        "type"_a = py::str().get_type(),
        "help"_a = "The destination path for the quillane data. (default: outputs to stdout)");
    return qn::getattr(parser, k_parse_args())();
}

// The value under key, or `fallback` when the mapping lacks the key (a None value counts).
py::object get_or(py::handle mapping, const char *key, py::object fallback) {
    py::str k(key);
    if (qn::contains(mapping, k)) {
        return qn::get_item(mapping, k);
    }
    return fallback;
}

py::dict get_params(py::handle args, py::handle config) {
    py::dict params;
    params["out_file"] = get_or(config, "out_file", py::none());
    for (const char *key : k_sections) {
        params[key] = get_or(config, key, py::dict());
    }
    py::object synthesize = params["synthesize"];
    synthesize[py::str("rebalance")] = get_or(synthesize, "rebalance", py::list());
    py::object out_file = qn::getattr(args, k_out_file());
    if (!out_file.is_none()) {
        params["out_file"] = out_file;
    }
    py::object learn = params["learn"];
    py::object steps = qn::getattr(args, k_s());
    learn[py::str("num_steps")] = steps.is_none() ? get_or(learn, "num_steps", py::none()) : steps;
    py::object rows = qn::getattr(args, k_n());
    synthesize[py::str("num_rows")] =
        rows.is_none() ? get_or(synthesize, "num_rows", py::none()) : rows;
    return params;
}

// The keys of hashing and format-preserving masks are secrets: they never reach a screen or a log.
py::object hide_secrets(py::handle value, int depth = 0) {
    if ((PyDict_Check(value.ptr()) || PyList_Check(value.ptr())) && depth > 64) {
        qn::raise(PyExc_ValueError, "The masking parameters nest deeper than 64 levels (or "
                                    "contain themselves); expected a mapping of mask lists.");
    }
    if (PyDict_Check(value.ptr())) {
        py::dict out;
        for (auto kv : py::reinterpret_borrow<py::dict>(value)) {
            const bool secret = PyUnicode_Check(kv.first.ptr()) &&
                                (qn::text(kv.first) == "seed" || qn::text(kv.first) == "mapping");
            out[kv.first] =
                secret ? py::object(py::str("***")) : hide_secrets(kv.second, depth + 1);
        }
        return out;
    }
    if (PyList_Check(value.ptr())) {
        py::list out;
        for (py::handle item : value) {
            out.append(hide_secrets(item, depth + 1));
        }
        return out;
    }
    return py::reinterpret_borrow<py::object>(value);
}

void print_params(py::handle params, py::handle logfile) {
    say(py::str("Synthesizing with following supplied parameters:"), logfile);
    py::list lines;
    for (py::handle key : params) {
        py::object value = qn::get_item(params, key);
        if (!qn::truthy(value)) {
            continue;
        }
        if (qn::text(key) == "masking") {
            value = hide_secrets(value);
        } else if (qn::text(key) == "out_file" && PyUnicode_Check(value.ptr())) {
            value = qn::decode_text(shown_path(value)); // a stream may refuse its raw bytes
        }
        lines.append(py::str("{}:\t{}").format(key, value));
    }
    say(py::str("\n").attr("join")(lines), logfile);
    say(py::str("\n"), logfile);
}

// Ends the run as a usage problem of the command: one line on standard error, status 1.
[[noreturn]] void fail(const std::string &reason) {
    // surrogatepass: a stray surrogate of a value shown must not turn the line into a traceback
    tell(qn::decode_text("synthesize: error: " + reason));
    PyErr_SetObject(PyExc_SystemExit, py::int_(1).ptr());
    throw py::error_already_set();
}

// A warning line on standard error; the run goes on.
void tell_warning(const std::string &what) {
    tell(qn::decode_text("synthesize: warning: " + what));
}

// A notice of the command's own goes through the warning filters as every warning of the run
// does, so that they show it, ignore it or raise it as the user asked. No registry keeps it
// as told, so a later run in the same process tells it again.
void warn(const std::string &what) {
    qn::imports().std.warnings().attr("warn_explicit")(
        qn::decode_text(what), py::handle(PyExc_UserWarning), "synthesize", 0,
        "module"_a = "quillane.orvisk");
}

// The text of a warning as one line: the lines of a message of several, trimmed, joined by a
// space, and cut to a length a terminal shows.
std::string warning_line(py::handle message) {
    const std::string text = qn::text(py::str(message));
    std::string line;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find_first_of("\r\n", start);
        end = end == std::string::npos ? text.size() : end;
        std::size_t a = start, b = end;
        while (a < b && qn::numeric_text::is_space(text[a])) {
            ++a;
        }
        while (b > a && qn::numeric_text::is_space(text[b - 1])) {
            --b;
        }
        if (b > a) {
            line += (line.empty() ? "" : " ") + text.substr(a, b - a);
        }
        start = end + 1;
    }
    return qn::brief(line, 2000);
}

// Runs the command with every warning raised meanwhile, the kit's or a library's, shown as a
// warning line of the command's own, each text once: Python's form takes two lines, the second
// a line of the console script, and its filters let the same text through from each place that
// raises it. Only the showing is replaced: the filters still decide which warnings are shown,
// ignored or raised, and the hook goes when the command ends, so that a program that calls the
// kit keeps its own. A warning that the filters raise ("-W error") ends the run as a refusal
// does, in one line that names its class, by which a filter can let it pass.
void with_warning_lines(const std::function<void()> &command) {
    py::handle warnings = qn::imports().std.warnings();
    py::object before = warnings.attr("showwarning");
    auto shown = std::make_shared<std::set<std::string>>();
    warnings.attr("showwarning") = py::cpp_function(
        [shown](py::handle message, py::handle, py::handle, py::handle, py::handle, py::handle) {
            const std::string line = warning_line(message);
            if (shown->insert(line).second) {
                tell_warning(line);
            }
        },
        py::arg("message"), py::arg("category"), py::arg("filename"), py::arg("lineno"),
        py::arg("file") = py::none(), py::arg("line") = py::none());
    try {
        command();
    } catch (py::error_already_set &e) {
        warnings.attr("showwarning") = before;
        if (e.matches(PyExc_Warning)) {
            fail(qn::type_name(e.value()) + ": " + warning_line(e.value()));
        }
        throw;
    } catch (...) {
        warnings.attr("showwarning") = before;
        throw;
    }
    warnings.attr("showwarning") = before;
}

std::string os_reason(py::error_already_set &e) {
    py::object err = e.value();
    py::object strerror = py::getattr(err, k_strerror(), py::none());
    return strerror.is_none() ? qn::text(err) : qn::text(strerror);
}

// The text of o on one line, cut to a length a terminal shows.
std::string one_line(py::handle o) {
    return qn::brief(qn::text(py::str(o).attr("strip")()), 400); // pandas ends some with "\n"
}

std::string yaml_reason(py::error_already_set &e) {
    py::object err = e.value();
    py::object problem = py::getattr(err, k_problem(), py::none());
    py::object mark = py::getattr(err, k_problem_mark(), py::none());
    if (problem.is_none() || mark.is_none()) {
        return one_line(err);
    }
    return one_line(problem) + " (line " +
           std::to_string(qn::getattr(mark, k_line()).cast<long>() + 1) + ", column " +
           std::to_string(qn::getattr(mark, k_column()).cast<long>() + 1) + ")";
}

// The reader's own message, or the error's class when it has none.
std::string reason_of(py::error_already_set &e) {
    std::string text = one_line(e.value());
    return text.empty() ? qn::text(e.value().get_type().attr("__name__")) : text;
}

} // namespace

#include "orvisk_read.hpp"

namespace {

py::object read_config(py::handle config_path) {
    if (config_path.is_none()) {
        return read_and_validate_config(config_path);
    }
    const std::string shown = shown_path(config_path);
    py::object text;
    try {
        text = read_text(config_path);
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_OSError)) {
            fail("cannot read configuration file '" + shown + "': " + os_reason(e));
        }
        if (e.matches(PyExc_UnicodeDecodeError)) {
            fail("cannot read configuration file '" + shown + "': " + one_line(e.value()));
        }
        if (e.matches(PyExc_ValueError)) {
            fail("invalid configuration file '" + shown + "': " + one_line(e.value()));
        }
        if (e.matches(PyExc_Exception)) { // a compressed file its decompressor cannot read
            fail("cannot read configuration file '" + shown + "': " + reason_of(e));
        }
        throw;
    }
    py::object config;
    try {
        config = parse_yaml(text);
    } catch (py::error_already_set &e) {
        if (e.matches(qn::imports().lib.YAMLError())) {
            fail("configuration file '" + shown + "' is not valid YAML: " + yaml_reason(e));
        }
        if (e.matches(PyExc_ValueError)) {
            fail("invalid configuration file '" + shown + "': " + one_line(e.value()));
        }
        throw;
    }
    try {
        qn::imports().kit.api_validate_config()(config);
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_ValueError)) {
            fail("invalid configuration file '" + shown + "': " + one_line(e.value()));
        }
        throw;
    }
    return config;
}

// What kind of file-system entry a mode describes, for a message.
std::string kind_of(py::handle stat, py::handle mode) {
    const struct {
        const char *test;
        const char *kind;
    } kinds[] = {{"S_ISDIR", "a directory"},        {"S_ISLNK", "a symbolic link"},
                 {"S_ISFIFO", "a named pipe"},      {"S_ISCHR", "a character device"},
                 {"S_ISBLK", "a block device"},     {"S_ISSOCK", "a socket"}};
    for (const auto &k : kinds) {
        if (qn::truthy(stat.attr(k.test)(mode))) {
            return k.kind;
        }
    }
    return "not a regular file";
}

// The output is written into a new file beside the target and moved into place, so the target
// must be a regular file or absent, and its directory one we may write in. Anything else (a
// directory, a link, a pipe, a device) is refused rather than replaced.
// One file the run reads, which its outputs must not replace.
struct Kept {
    py::handle path;  // None when the run reads no such file
    const char *what; // "input", "configuration"
};

void check_output(py::handle path, const char *what, const std::vector<Kept> &kept) {
    const std::string shown = qn::brief(shown_path(path), 200);
    if (shown.empty()) {
        fail(std::string(what) + " path is empty");
    }
    py::module_ os = py::module_::import("os");
    // The path as the file system gets it: a NUL or a lone surrogate that stands for no byte
    // fails here, before training, not when the file is written.
    if (qn::contains(py::str(path), py::str("\0", 1))) {
        fail(std::string(what) + " path '" + shown + "' holds a NUL character; expected a "
             "file name");
    }
    try {
        os.attr("fsencode")(path);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_UnicodeError)) {
            throw;
        }
        fail(std::string(what) + " path '" + shown + "' holds a character no file name can "
             "hold (a lone surrogate); expected a file name");
    }
    // "x.csv/" names a directory: without this check the slash would be dropped and x.csv
    // written or replaced.
    py::object base = os.attr("path").attr("basename")(path);
    if ((qn::length(base) == 0 || qn::text(base) == "." || qn::text(base) == "..") &&
        !qn::truthy(os.attr("path").attr("isdir")(path))) {
        fail(std::string(what) + " path '" + shown + "' names a directory; expected a path "
             "that ends with a file name");
    }
    // The same file under any name, through a link included: replacing it would lose the real
    // rows or the configuration, or put one in the other's place.
    for (const Kept &file : kept) {
        if (file.path.is_none()) {
            continue;
        }
        bool same = false;
        try {
            same = qn::truthy(os.attr("path").attr("samestat")(os.attr("stat")(file.path),
                                                               os.attr("stat")(path)));
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_OSError)) { // no such file yet, or a path that cannot be reached
                throw;
            }
        }
        if (same) {
            fail(std::string(what) + " '" + shown + "' is the " + file.what + " file '" +
                 qn::brief(shown_path(file.path), 200) + "'; expected another path, so that the " +
                 file.what + " is kept");
        }
    }
    py::module_ stat = py::module_::import("stat");
    py::object target = qn::imports().std.abspath()(path);
    py::object mode;
    try {
        mode = qn::getattr(os.attr("lstat")(target), k_st_mode());
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_FileNotFoundError)) {
            if (e.matches(PyExc_OSError)) {
                fail("cannot write " + std::string(what) + " '" + shown + "': " + os_reason(e));
            }
            throw;
        }
    }
    if (mode && !qn::truthy(stat.attr("S_ISREG")(mode))) {
        fail(std::string(what) + " '" + shown + "' exists and is " + kind_of(stat, mode) +
             "; expected a regular file or a new path");
    }
    py::object writable = os.attr("W_OK");
    if (mode && !qn::truthy(os.attr("access")(target, writable))) {
        fail("cannot write " + std::string(what) + " '" + shown + "': permission denied");
    }
    py::object dir = qn::imports().std.dirname()(target);
    if (!qn::truthy(os.attr("path").attr("isdir")(dir))) {
        fail("cannot write " + std::string(what) + " '" + shown + "': directory '" +
             shown_path(dir) + "' does not exist");
    }
    // The file beside the target is made and removed at once: a read-only place shows here,
    // whoever runs the command.
    try {
        py::object made = qn::imports().std.mkstemp()("dir"_a = dir, "prefix"_a = ".synthesize-",
                                                      "suffix"_a = ".tmp");
        os.attr("close")(qn::get_item(made, py::int_(0)));
        qn::imports().std.os_unlink()(qn::get_item(made, py::int_(1)));
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_OSError)) {
            fail("cannot write " + std::string(what) + " '" + shown + "': directory '" +
                 shown_path(dir) + "': " + os_reason(e));
        }
        throw;
    }
}

void check_count(py::handle value, const char *option, long long low) {
    if (value.is_none()) {
        return;
    }
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) {
        throw py::error_already_set();
    }
    if (overflow != 0 || v < low || v > k_max_count) {
        fail(std::string("argument ") + option + ": expected an integer from " +
             std::to_string(low) + " to " + std::to_string(k_max_count) + ", got " +
             one_line(value));
    }
}

// The decimals the column's values hold but for rare strays (as the synthesizer gives its

} // namespace

#include "orvisk_write.hpp"

namespace {

// ---- writing the result

// Runs `log`, which prints the log of a run with -o on standard output, and flushes it, so
// that a log that cannot be written ends the run in one line.
void log_or_fail(const std::function<void()> &log) {
    py::object out = stdout_();
    try {
        log();
        if (!out.is_none()) {
            out.attr("flush")();
        }
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError)) {
            throw;
        }
        discard_descriptor(out.attr("fileno")());
        fail("cannot write the log on standard output: " + os_reason(e));
    }
}

// Standard output is written through its descriptor, as many times as it takes: one write may
// take only part of the text (a file-size limit, a full disk), and a short count left unseen
// would end the run with status 0 and the rows cut off. os.write itself retries a write that a
// signal interrupts.
void write_stdout(py::handle text) {
    py::object out = stdout_();
    py::module_ os = py::module_::import("os");
    py::object fd;
    try {
        fd = out.attr("fileno")();
    } catch (py::error_already_set &e) { // a stream of no file, as a test captures
        if (!e.matches(py::module_::import("io").attr("UnsupportedOperation")) &&
            !e.matches(PyExc_AttributeError)) {
            throw;
        }
    }
    py::ssize_t done = 0;
    py::ssize_t size = 0;
    try {
        if (!fd) {
            qn::getattr(out, k_write())(text);
            out.attr("flush")();
            return;
        }
        out.attr("flush")(); // what the stream holds goes first
        py::object encoding = py::getattr(out, "encoding", py::none());
        py::object errors = py::getattr(out, "errors", py::none());
        py::object data = text.attr("encode")(encoding.is_none() ? py::str("utf-8") : encoding,
                                              errors.is_none() ? py::str("strict") : errors);
        py::memoryview view(data);
        size = qn::length(data);
        py::object write = os.attr("write");
        while (done < size) {
            const py::ssize_t n =
                write(fd, view[py::slice(py::int_(done), py::none(), py::none())])
                    .cast<py::ssize_t>();
            if (n <= 0) {
                PyErr_SetString(PyExc_OSError, "no byte was taken");
                throw py::error_already_set();
            }
            done += n;
        }
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError)) {
            throw;
        }
        if (fd) {
            discard_descriptor(fd);
        }
        if (e.matches(PyExc_BrokenPipeError)) { // the reader stopped early (`| head`)
            fail("standard output was closed before all generated rows were written");
        }
        fail("cannot write standard output: " + os_reason(e) +
             (fd ? "; " + std::to_string(done) + " of " + std::to_string(size) +
                       " bytes were written"
                 : std::string()));
    }
}

// What a file of the command is written as, for its name to be checked against.
struct Writes {
    const char *what;    // "output file"
    const char *who;     // "the command", for the message
    const char *format;  // "CSV"
    const char *ending;  // the ending of its plain form, ".csv"
    const char *example; // the name a message suggests when the name keeps nothing, "out"
    std::vector<const char *> others; // endings of the other file's format, refused here
};

// Endings of formats neither file is written in: a name so ended would be opened by the wrong
// reader. Other endings (none, .txt, .dat, .out, ...) name no format and are written as asked.
const char *const k_other_formats[] = {
    ".parquet", ".pq",   ".feather", ".arrow",   ".ipc",  ".orc",    ".avro",  ".json",
    ".jsonl",   ".ndjson", ".geojson", ".xlsx",  ".xlsm", ".xlsb",   ".xls",   ".ods",
    ".numbers", ".h5",   ".hdf5",    ".hdf",     ".pkl",  ".pickle", ".npy",   ".npz",
    ".mat",     ".sav",  ".zsav",    ".por",     ".dta",  ".sas7bdat", ".xpt", ".rds",
    ".rda",     ".rdata", ".db",     ".sqlite",  ".sqlite3", ".duckdb", ".html", ".htm",
    ".xml",     ".toml", ".ini",     ".pdf",     ".doc",  ".docx",   ".odt"};
// Compressions and archives no writer here makes.
const char *const k_other_packings[] = {".7z",  ".rar", ".lz4", ".lz",   ".lzma", ".lzo",
                                        ".z",   ".br",  ".sz",  ".snappy", ".zstd", ".tzst",
                                        ".tlz", ".cab", ".arj", ".zipx", ".bz"};

template <class List> bool listed(const List &list, const std::string &ending) {
    return std::any_of(std::begin(list), std::end(list),
                       [&](const char *e) { return ending == e; });
}

bool is_packing(const std::string &ending) {
    return listed(k_other_packings, ending) ||
           std::any_of(std::begin(k_packings), std::end(k_packings),
                       [&](const Packing &p) { return ending == p.ending; });
}

// The endings of k_packings, the simple ones first.
constexpr const char *k_packing_list =
    ".gz, .bz2, .xz, .zst, .zip, .tar, .tar.gz, .tgz, .tar.bz2, .tbz2, .tbz, .tar.xz, .txz";

// The last extension of `name`, in lower case ("" for none).
std::string extension_of(py::handle name) {
    py::object split = py::module_::import("os").attr("path").attr("splitext")(name);
    return qn::text(qn::get_item(split, py::int_(1)).attr("lower")());
}

// `name` without the endings of formats and compressions, for a name a message suggests.
py::object bare_name(py::object name, const Writes &writes) {
    while (qn::length(name) > 0) {
        Packed named = packed_name(name);
        const std::string ext = extension_of(name);
        if (named.packing != nullptr) {
            name = named.stem;
        } else if (!ext.empty() && (ext == writes.ending || is_packing(ext) ||
                                    listed(k_other_formats, ext) || listed(writes.others, ext))) {
            name = name[py::slice(py::none(), py::int_(qn::length(name) -
                                                       static_cast<py::ssize_t>(ext.size())),
                                  py::none())];
        } else {
            break;
        }
    }
    return qn::length(name) > 0 ? name : py::str(writes.example);
}

// A name the command cannot write as it is named (a format it does not write, a compression it
// cannot make, or one named twice) is refused before training, not written as plain text under
// it; so is a compression whose library is missing.
void check_name(py::handle path, const Writes &writes) {
    Packed named = packed_name(path);
    const std::string inner = extension_of(named.stem);
    const std::string packing = named.packing != nullptr ? named.packing->ending : "";
    const bool other_format = listed(k_other_formats, inner) || listed(writes.others, inner);
    const bool other_packing = is_packing(inner);
    const std::string shown = qn::brief(shown_path(path), 200);
    if (other_format || other_packing) {
        const std::string bare = qn::text(bare_name(
            py::str(py::module_::import("os").attr("path").attr("basename")(path)), writes));
        fail(std::string(writes.what) + " '" + shown + "' has the extension '" +
             (other_packing ? inner + packing : inner) + "', " +
             (other_packing ? "a compression " + std::string(writes.who) + " cannot write"
                            : "which names another format than " + std::string(writes.format)) +
             "; " + writes.who + " writes " + writes.format + " text, plain or compressed as "
             "its name asks (" + k_packing_list + "), as in '" + bare + writes.ending + "' or '" + bare +
             writes.ending + ".gz'");
    }
    if (packing == ".zst" && !importable("zstandard")) {
        fail("cannot write " + std::string(writes.what) + " '" + shown +
             "': its extension asks for zstd compression, which needs the package zstandard; "
             "it is not installed");
    }
}

const Writes k_output{"output file", "the command", "CSV", ".csv", "out", {".yaml", ".yml"}};

// An output named .tsv (also compressed, out.tsv.gz) is written with tabs, as its name says;
// its numbers keep the decimal mark of the input.
bool names_tabs(py::handle path) { return extension_of(packed_name(path).stem) == ".tsv"; }
const Writes k_generated{"configuration file", "-g", "YAML", ".yaml", "config",
                         {".csv", ".tsv", ".tab"}};

// Runs `write`, which writes `path` whole or not at all. A failure of the file system ends the
// run in one line: the path is checked again, since the place may have changed while the model
// learnt (its directory removed, a directory made at the path), else the system's reason is
// given.
void write_or_fail(py::handle path, const char *what, const std::vector<Kept> &kept,
                   const std::function<void()> &write) {
    try {
        write();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError)) {
            throw;
        }
        check_output(path, what, kept);
        fail("cannot write " + std::string(what) + " '" + qn::brief(shown_path(path), 200) +
             "': " + os_reason(e));
    }
}

// Fewer rows than this leave the model little but the rows themselves to give back.
constexpr long k_min_hiding_rows = 10;

// -g only writes a configuration: an option of a run beside it would be ignored.
void refuse_options_beside_generate(py::handle args) {
    const struct {
        const char *option;
        py::handle value;
    } options[] = {{"-c", qn::getattr(args, k_config())},
                   {"-o", qn::getattr(args, k_out_file())},
                   {"-n", qn::getattr(args, k_n())},
                   {"-s", qn::getattr(args, k_s())}};
    std::string given;
    for (const auto &o : options) {
        if (!o.value.is_none()) {
            given += (given.empty() ? "" : ", ") + std::string(o.option);
        }
    }
    if (!given.empty()) {
        fail("argument -g/--generate: not allowed with " + given + "; -g only writes a default "
             "configuration, which a later run takes with -c and these options");
    }
}

// The meta class that the configuration's meta section names column `name` with, or None.
py::object configured_meta(py::handle params, py::handle name) {
    py::dict registry = qn::getattr(qn::imports().kit.Meta(), k_get_registry())();
    for (auto kv : py::reinterpret_borrow<py::dict>(params["meta"])) {
        for (py::handle entry : kv.second) {
            if (qn::compare(qn::get_item(entry, py::str("name")), name, Py_EQ)) {
                return qn::get_item(registry, kv.first);
            }
        }
    }
    return py::none();
}

bool labels_meta(py::handle cls) {
    for (const char *labels : {"String", "OrderedString"}) {
        const int is = PyObject_IsSubclass(
            cls.ptr(), qn::get_item(qn::getattr(qn::imports().kit.Meta(), k_get_registry())(),
                                    py::str(labels)).ptr());
        if (is < 0) {
            throw py::error_already_set();
        }
        if (is) {
            return true;
        }
    }
    return false;
}

py::object column_name(const Input &input, py::ssize_t i) {
    return qn::get_item(qn::getattr(input.df, k_columns()), py::int_(i));
}

// The kind of values, "number" or "date", that a meta class describes by its dtype, as a run
// checks an override against them; empty for any other.
std::string values_of_meta(py::handle cls) {
    py::object dtype = py::getattr(cls, k_dtype(), py::none());
    const std::string type = PyUnicode_Check(dtype.ptr()) ? qn::text(dtype) : "";
    if (type == "int64" || type == "float64") {
        return "number";
    }
    return type.rfind("datetime64", 0) == 0 ? "date" : "";
}

// Whether the run's configuration (`params`; None for -g) describes the column of `notice` as
// the numbers or dates that the column mostly holds, so that its other texts are missing cells
// however many rows they fill.
bool configured_as_read(const Input &input, const CellsNotice &notice, py::handle params) {
    if (params.is_none()) {
        return false;
    }
    py::object meta = configured_meta(params, column_name(input, notice.column));
    return !meta.is_none() && values_of_meta(meta) == notice.what;
}

// The table a run learns: where the configuration describes a column of mostly numbers or dates
// as them, its texts that are none are missing cells, as the reader's notice then says, rather
// than texts the run's check of the override would count, or refuse from a quarter of the rows
// on. Dotted dates are handed over in ISO form, and written back dotted, as a column of them
// alone is.
py::object configured_cells(Input &input, py::handle params) {
    py::object df = input.df;
    bool copied = false;
    for (const CellsNotice &notice : input.labelled) {
        if (!configured_as_read(input, notice, params)) {
            continue;
        }
        if (!copied) {
            df = qn::getattr(df, k_copy())("deep"_a = false);
            copied = true;
        }
        py::object column = column_at(qn::getattr(df, k_iloc()), notice.column);
        py::object read;
        if (std::string(notice.what) == "number") {
            // numbers in the file's form are read with points, as the kit reads numbers, and
            // written back in it
            py::object cells = form_pointed(column, input.form);
            read = cells.attr("where")(
                qn::getattr(qn::to_numeric_coerce(cells), k_notna())());
            qn::number_form::ColumnForm form;
            if (!input.form.plain() && input.formed.count(notice.column) == 0 &&
                formed_column(object_cells(column), input.form, form)) {
                input.formed[notice.column] = form;
                keep_separator(input);
            }
        } else {
            py::list none = missing_markers();
            for (py::handle text : notice.unread) {
                none.append(text);
            }
            read = column.attr("where")(negated(qn::getattr(column, k_isin())(none)));
            if (notice.dotted.year_digits != 0) {
                std::size_t kept = 0;
                read = iso_dates(read, notice.dotted, kept);
                input.dotted[notice.column] = notice.dotted;
            }
        }
        qn::getattr(df, k_isetitem())(py::int_(notice.column), read);
    }
    return df;
}

// The columns of mostly numbers or dates that the reader takes as labels, although their other
// texts fill under a quarter of the rows, and that a run's configuration (`params`, None for
// -g) leaves to the reading: it neither describes, masks nor annotates them. The kit is told to
// take them as String, since its extractor would read those texts as missing cells.
py::list label_columns(const Input &input, py::handle params) {
    py::set named; // by the configuration
    if (!params.is_none()) {
        for (const char *section : {"meta", "masking"}) {
            for (auto kv : py::reinterpret_borrow<py::dict>(params[section])) {
                for (py::handle entry : kv.second) {
                    named.add(qn::get_item(entry, py::str("name")));
                }
            }
        }
        for (auto kv : py::reinterpret_borrow<py::dict>(params["annotations"])) {
            for (py::handle entry : kv.second) {
                for (auto label : py::reinterpret_borrow<py::dict>(
                         qn::get_item(entry, py::str("labels")))) {
                    named.add(label.second);
                }
            }
        }
    }
    py::list out;
    for (const CellsNotice &notice : input.labelled) {
        py::object name = column_name(input, notice.column);
        if (notice.under_quarter && !qn::contains(named, name)) {
            out.append(name);
        }
    }
    return out;
}

// `params` with a String meta for each of `labels`, the configuration's own entries kept.
py::dict with_labels(py::handle params, py::handle labels) {
    // copies: the configuration itself is printed and checked as given
    py::dict run = qn::steal(PyDict_Copy(params.ptr()));
    if (!qn::length(labels)) {
        return run;
    }
    py::dict meta = qn::steal(PyDict_Copy(py::object(run["meta"]).ptr()));
    py::list strings = qn::steal(PySequence_List(
        qn::contains(meta, py::str("String")) ? qn::get_item(meta, py::str("String")).ptr()
                                              : py::list().ptr()));
    for (py::handle name : labels) {
        py::dict entry;
        entry["name"] = name;
        strings.append(entry);
    }
    meta["String"] = strings;
    run["meta"] = meta;
    return run;
}

// How the file was read where a reader may have meant otherwise: at one of two separators, as
// a table of spaces or one column, its names pandas renamed, and the columns of mostly numbers
// or dates that other texts leave labels or missing cells, which nothing else would tell; where
// the run's configuration (`params`; None for -g) describes such a column, it tells how it is
// read.
void warn_read(const Input &input, const std::string &shown_in,
               py::handle params = py::none()) {
    for (const std::string *shape :
         {&input.separators, &input.comments, &input.spaced, &input.one_column}) {
        if (!shape->empty()) {
            warn("input file '" + shown_in + "' " + *shape);
        }
    }
    if (!input.renamed.empty()) {
        warn("input file '" + shown_in + "' has header names repeated or empty, renamed: " +
             input.renamed);
    }
    for (const CellsNotice &notice : input.labelled) {
        if (configured_as_read(input, notice, params)) {
            warn("input file '" + shown_in + "': " + notice.as_missing);
            continue;
        }
        if (!params.is_none()) {
            py::object meta = configured_meta(params, column_name(input, notice.column));
            // another meta's check of the column says what it reads
            if (!meta.is_none() && (notice.labels || labels_meta(meta))) {
                continue;
            }
        }
        warn("input file '" + shown_in + "': " + notice.text);
    }
}

// The extractor tells of a column whose texts it reads as missing cells in the words of the
// reader's notice, without the file's name: where the reader has told of that column so, the
// notice is the reader's alone. Installs its filters in the warnings context that is current;
// they match the column's name case by case, as the filters would not ('N' beside 'n').
void leave_notices_to_reader(const Input &input) {
    py::handle warnings = qn::imports().std.warnings();
    py::object escape = py::module_::import("re").attr("escape");
    for (const CellsNotice &notice : input.labelled) {
        if (!notice.labels) {
            py::object opening = escape(qn::decode_text(
                qn::texts_notice::opening(column_name(input, notice.column))));
            warnings.attr("filterwarnings")(
                "ignore", "message"_a = py::str("(?-i:{})").format(opening),
                "category"_a = py::handle(PyExc_UserWarning));
        }
    }
}

void synthesize() {
    qn::banner::quiet_tensorflow_start();
    py::object args = parse_args();
    py::object generate = qn::getattr(args, k_generate());
    if (!generate.is_none()) {
        refuse_options_beside_generate(args);
    }
    py::object in_file = qn::getattr(args, k_in_file());
    Input input = read_input(in_file);
    py::object df = input.df;
    const std::string shown_in = shown_path(in_file);
    if (qn::length(df) == 0) {
        fail("input file '" + shown_in + "' holds no rows, only a header");
    }
    if (!generate.is_none()) {
        const std::vector<Kept> kept = {{in_file, "input"}};
        check_output(generate, "configuration file", kept);
        check_name(generate, k_generated);
        warn_read(input, shown_in);
        if (qn::truthy(qn::imports().std.path_exists()(generate))) {
            say(py::str("Configuration file " + shown_path(generate) +
                        " already exists so it will be overwritten..."),
                stdout_());
        }
        write_or_fail(generate, "configuration file", kept, [&] {
            qn::with_context(qn::imports().std.warnings().attr("catch_warnings")(),
                             [&](py::handle) {
                                 leave_notices_to_reader(input);
                                 generate_config_and_save(df, generate,
                                                          label_columns(input, py::none()));
                             });
        });
        return;
    }
    check_count(qn::getattr(args, k_n()), "-n", 1);
    check_count(qn::getattr(args, k_s()), "-s", 0);
    py::object config_path = qn::getattr(args, k_config());
    py::object config = read_config(config_path);
    py::dict params = get_params(args, config);
    py::object out_file = params["out_file"];
    const std::vector<Kept> kept = {{in_file, "input"}, {config_path, "configuration"}};
    if (!out_file.is_none()) {
        check_output(out_file, "output file", kept);
        check_name(out_file, k_output);
    } else if (stdout_().is_none()) {
        fail("standard output is closed; expected it open for the generated rows, or an output "
             "file named with -o");
    }
    // Everything that can be checked against the table is, before the long part begins. Its
    // warnings (an override's unreadable values, taken as missing) are the command's own
    // warning lines; the run itself, which checks again, does not repeat them.
    // The run takes the reader's labels as labels, and the texts of a column the configuration
    // describes as numbers or dates as missing cells; the log shows the parameters as given.
    py::dict run_params = with_labels(params, label_columns(input, params));
    df = configured_cells(input, params);
    py::handle warnings = qn::imports().std.warnings();
    py::list checked_warnings;
    try {
        qn::with_context(warnings.attr("catch_warnings")("record"_a = true), [&](py::handle seen) {
            warnings.attr("simplefilter")("always");
            leave_notices_to_reader(input);
            qn::imports().kit.api_validate_config()(run_params, df);
            checked_warnings = py::reinterpret_borrow<py::list>(seen);
        });
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_Exception)) {
            fail((config_path.is_none()
                      ? "cannot synthesize from input file '" + shown_path(in_file)
                      : "invalid configuration file '" + shown_path(config_path)) +
                 "': " + one_line(e.value()));
        }
        throw;
    }
    warn_read(input, shown_in, params);
    for (py::handle w : checked_warnings) {
        if (qn::is_instance(w.attr("message"), py::handle(PyExc_UserWarning))) {
            warn(qn::text(py::str(w.attr("message"))));
        } else {
            warnings.attr("warn_explicit")(w.attr("message"), w.attr("category"),
                                           w.attr("filename"), w.attr("lineno"));
        }
    }
    if (qn::length(df) < k_min_hiding_rows) {
        warn("input file '" + shown_in + "' holds only " + std::to_string(qn::length(df)) +
             (qn::length(df) == 1 ? " row" : " rows") + ", fewer than " +
             std::to_string(k_min_hiding_rows) +
             ", so the generated rows are the real rows or close to them");
    }
    py::object logfile = out_file.is_none() ? lenient_log() : stdout_();
    const auto greet = [&] {
        print_banner(logfile);
        print_params(params, logfile);
        if (!out_file.is_none() && qn::truthy(qn::imports().std.path_exists()(out_file))) {
            say(py::str("Output file " + shown_path(out_file) +
                        " already exists so it will be overwritten...\n"),
                logfile);
        }
    };
    if (out_file.is_none()) {
        greet();
    } else {
        log_or_fail(greet); // a log that cannot be written stops the run before training
    }
    // The pipeline's own printing (training progress) goes to the log, so that standard output
    // carries nothing but the data when the data goes there.
    py::object df_synth;
    try {
        qn::with_context(qn::imports().std.redirect_stdout()(logfile), [&](py::handle) {
            qn::with_context(warnings.attr("catch_warnings")(), [&](py::handle) {
                leave_notices_to_reader(input);
                for (py::handle w : checked_warnings) {
                    warnings.attr("filterwarnings")(
                        "ignore", "message"_a = py::module_::import("re").attr("escape")(
                                      py::str(w.attr("message"))));
                }
                df_synth = qn::imports().kit.api_synthesize()(df, run_params, "verbosity"_a = 1);
            });
        });
    } catch (py::error_already_set &e) {
        if (e.matches(qn::imports().kit.GenerationError())) {
            fail(one_line(e.value()));
        }
        throw;
    }
    df_synth = as_input_wrote(df_synth, df, input.bare_whole, input.decimal_forms);
    df_synth = in_input_notation(df_synth, df, input);
    df_synth = spelled_as_input(df_synth, df, input.truths);
    df_synth = with_input_marks(df_synth, df, input);
    df_synth = dotted_as_input(df_synth, df, input);
    df_synth = padded_as_input(df_synth, df, input);
    py::dict marks = csv_marks(input);
    marks["na_rep"] = input.missing_marker;
    if (!out_file.is_none() && names_tabs(out_file)) {
        marks["sep"] = py::str("\t");
    }
    if (out_file.is_none()) {
        // The text ends with the last row's line end: no empty line after it.
        write_stdout(qn::getattr(df_synth, k_to_csv())("index"_a = false, **marks));
        return;
    }
    if (names_tabs(out_file)) {
        marks["sep"] = py::str("\t");
    }
    const bool packed = packed_name(out_file).packing != nullptr;
    write_or_fail(out_file, "output file", kept, [&] {
        write_replacing(out_file, [&](py::handle file) {
            write_packed(file, out_file, ".csv", [&](py::handle f, py::handle compression) {
                if (compression.is_none()) {
                    qn::getattr(df_synth, k_to_csv())(f, "index"_a = false, **marks);
                } else {
                    qn::getattr(df_synth, k_to_csv())(f, "index"_a = false,
                                                      "encoding"_a = "utf-8",
                                                      "compression"_a = compression, **marks);
                }
            });
        }, packed);
    });
    log_or_fail([&] {
        say(py::str("Synthetic data saved to " + shown_path(out_file) + "."), logfile);
    });
}
} // namespace

PYBIND11_MODULE(orvisk, m) {
    qn::imports().lib.yamale(); // the validation schema library is loaded with the command
    qn::banner::add_constants(m);
    qn::def_function(m, "print_banner", {"logfile: TextIO", "-> None"},
                     [](py::handle logfile) { print_banner(logfile); },
                     qn::doc("Print the greeting to `logfile`: the banner when the terminal on "
                             "standard output is at least 75 columns wide, else a two-line title; "
                             "then the version line."));
    qn::def_function(m, "generate_config", {"df: pd.DataFrame", "-> dict"},
                     [](py::handle df) { return generate_config(df); },
                     qn::doc("A default configuration for `df`: the sections learn, annotations, "
                             "meta, model, synthesize, masking and rules."));
    qn::def_function(m, "generate_config_and_save", {"df: pd.DataFrame",
                                                     "out_file"_p = "tmp.yaml", "-> None"},
                     [](py::handle df, py::handle out_file) {
                         generate_config_and_save(df, out_file);
                     },
                     qn::doc("Write `generate_config(df)` as YAML to `out_file`, replacing an "
                             "existing file only once the whole text is written."));
    qn::def_function(m, "read_and_validate_config", {"config_path", "-> dict"},
                     [](py::handle path) { return read_and_validate_config(path); },
                     qn::doc("The configuration document at `config_path`, validated; an empty "
                             "dict for None."));
    qn::def_function(m, "parse_args", {}, []() { return parse_args(); },
                     qn::doc("Parse the process's command-line arguments."));
    qn::def_function(m, "get_params", {"args", "config: dict", "-> dict"},
                     [](py::handle args, py::handle config) { return get_params(args, config); },
                     qn::doc("Merge the options and the configuration into the parameters of a "
                             "run; the options -o, -s and -n win over the file."));
    qn::def_function(m, "print_params", {"params: dict", "logfile: TextIO", "-> None"},
                     [](py::handle params, py::handle logfile) { print_params(params, logfile); },
                     qn::doc("List the non-empty parameters on `logfile`; the keys of masks show "
                             "as ***."));
    qn::def_function(m, "synthesize", {"-> None"}, []() { with_warning_lines(synthesize); },
                     qn::doc("The console command: make a synthetic copy of a CSV file, or write "
                             "a default configuration for it with -g."));
}
