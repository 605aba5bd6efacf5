// vessomark.vessomark: the installation check. It learns the example data for a few iterations,
// generates from it and reports success; it loads quillane only after its greeting, so a broken
// installation still shows the greeting and then the failure.
#include <quillane/banner.hpp>
#include <quillane/quillane.hpp>

#include <string>

namespace {
QN_NAME(k_learn, "learn")
QN_NAME(k_synthesize, "synthesize")

void say(const std::string &text) {
    qn::imports().std.print()(py::str(text), "file"_a = qn::imports().std.sys().attr("stdout"));
}

void smoke_synthesis() {
    qn::banner::enable_windows_colours();
    const bool print_ascii_banner = qn::banner::wide_terminal();
    say(print_ascii_banner ? qn::banner::ascii_banner() : qn::banner::title());
    py::module_ quillane = py::module_::import("quillane");
    py::handle get_nuvessa = qn::imports().kit.get_nuvessa();
    py::object df = get_nuvessa();
    say("Version: " + std::string(qn::banner::C3) + qn::text(quillane.attr("__version__")) +
        qn::banner::RE);
    say("Validation synthesis:\n====================");
    say("\n>>> df_meta = MetaExtractor.extract(df)");
    py::object df_meta = quillane.attr("MetaExtractor").attr(k_extract())(df);
    say(">>> synthesizer = PlexarSynthesizer(df_meta=df_meta)");
    py::object synthesizer = quillane.attr("PlexarSynthesizer")("df_meta"_a = df_meta);
    say(">>> synthesizer.learn(df, num_iterations=100)");
    qn::getattr(synthesizer, k_learn())(df, "num_iterations"_a = 100);
    say(">>> df_synth = synthesizer.synthesize(num_rows=100)\n");
    py::object df_synth = qn::getattr(synthesizer, k_synthesize())("num_rows"_a = 100);
    qn::imports().std.print()(df_synth, "file"_a = qn::imports().std.sys().attr("stdout"));
    say("\n" + std::string(qn::banner::SUCCESS) + "Success!" + qn::banner::RE);
}

// The program: status 0 after "Success!"; on a failure the traceback and one closing line on
// standard error, status 1.
void main_() {
    qn::banner::quiet_tensorflow_start();
    try {
        smoke_synthesis();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) {
            throw; // KeyboardInterrupt and SystemExit keep their own meaning
        }
        py::object err = e.value();
        py::handle trace = e.trace() ? py::handle(e.trace()) : py::handle(Py_None);
        qn::imports().std.print_exception()(e.type(), err, trace);
        py::object stderr_ = qn::imports().std.sys().attr("stderr");
        qn::imports().std.print()(py::str("Installation check failed: ") + py::str(err),
                                  "file"_a = stderr_);
        PyErr_SetObject(PyExc_SystemExit, py::int_(1).ptr());
        throw py::error_already_set();
    }
}
} // namespace

PYBIND11_MODULE(vessomark, m) {
    qn::banner::add_constants(m);
    qn::def_function(m, "smoke_synthesis", {"-> None"}, []() { smoke_synthesis(); },
                     qn::doc("Check the installation: learn the example data for 100 iterations, "
                             "generate 100 rows, print them and report success."));
    qn::def_function(m, "main", {}, []() { main_(); },
                     qn::doc("The program `vessomark`: run the check; on a failure print the "
                             "traceback and exit with status 1."));
}
