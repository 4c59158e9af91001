// Python-class nodes under an embedded interpreter: binding, the life cycle, frames through a C++
// pass-through, callables kept after the node is gone, destruction without the interpreter lock and
// two flows on two threads. The node classes are those of tests/python/pynodes; the module PyCorvane
// is embedded with the classes the nodes use.
#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// The embedded interpreter and numpy keep module-lifetime allocations until the process ends;
// they are not ours.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
  // Each newline-separated "leak:" entry names a library whose leaked allocations LeakSanitizer
  // does not report.
  return "leak:libpython\nleak:_multiarray_umath\n";
}

#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"
#include "Core/FlowRunDriver.hpp"
#include "Core/NodeStartUp.hpp"
#include "Nodes/FrameUtils/PassthroughNode.hpp"
#include "kit/LogCapture.hpp"
#include "kit/PublisherNode.hpp"
#include "python/OutputTap.hpp"
#include "python/PythonNode.hpp"
#include "python/PythonNodeSupport.hpp"
#include "python/ValueClasses.hpp"

// The interpreter keeps memory until the process ends; only errors matter here.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
  // Turns leak detection off for AddressSanitizer runs, so only memory errors fail the tests.
  return "detect_leaks=0";
}

namespace py = pybind11;
using namespace Quillon::Corvane;
using TestKit::InMemoryFlow;

// Registered before the interpreter starts, so a script that imports PyCorvane gets these value
// classes and node-support bindings.
PYBIND11_EMBEDDED_MODULE(PyCorvane, module) {
  Python::BindValueClasses(module);
  Python::BindPythonNodeSupport(module);
}

namespace {

// One interpreter serves the whole test binary: it is created before the first test and finalized
// after the last, and every py:: call below needs it.
class Interpreter : public ::testing::Environment {
 public:
  void SetUp() override {
    // The interpreter must exist before the sys.path change and the factory installation, since
    // both call into Python.
    interpreter_ = std::make_unique<py::scoped_interpreter>();
    // Putting the tests directory at position 0 lets `pynodes` resolve from there ahead of every
    // other sys.path entry.
    py::module_::import("sys").attr("path").attr("insert")(0, CORVANE_PYTHON_TESTS_DIR);
    Python::InstallPythonNodeFactories();
    StartUpNodeTypes({});
  }
  // Resetting the pointer finalizes the interpreter once all tests have run.
  void TearDown() override { interpreter_.reset(); }

 private:
  std::unique_ptr<py::scoped_interpreter> interpreter_;
};

// gtest takes ownership of the environment; the constant only exists to run the registration
// during static initialization.
[[maybe_unused]] ::testing::Environment* const kInterpreter = ::testing::AddGlobalTestEnvironment(new Interpreter);

// Python caches imported modules in sys.modules, so each call returns the same module object and
// its state.
py::module_ Nodes() { return py::module_::import("pynodes.nodes"); }

// The node id for a name is computed by the script module's fnv1a32 function and cast to 32 bits.
uint32_t Id(const std::string& name) { return Nodes().attr("fnv1a32")(name).cast<uint32_t>(); }

using TestKit::LogCapture;

class PythonNodeTest : public ::testing::Test {
 protected:
  // The module's reset runs on both sides of each test, so events and instances recorded by one
  // test are not seen by the next.
  void SetUp() override { Nodes().attr("reset")(); }
  void TearDown() override { Nodes().attr("reset")(); }

  // The script classes append (node name, stage) tuples here, in call order.
  static py::list Events() { return Nodes().attr("EVENTS"); }
};

// The error text of a failing BuildUp, with the Python exception's type name for Python errors.
std::string BuildUpFailure(PythonNode& node) {
  // py::error_already_set derives from std::exception, so it has to be caught first; otherwise a
  // Python failure would come back as its raw message without the "python: " type name.
  try {
    node.BuildUp();
  } catch (py::error_already_set& error) {
    return std::string("python: ") + py::str(error.type().attr("__name__")).cast<std::string>();
  } catch (const std::exception& error) {
    return error.what();
  }
  // A BuildUp that succeeds yields this text, so it fails the equality check against the expected
  // message instead of passing silently.
  return "no failure";
}

// A flow node name paired with the exact error text its BuildUp must give.
struct BindingCase {
  const char* name;
  const char* failure;
};

TEST_F(PythonNodeTest, BindingFailuresLeaveTheNodeUnbound) {
  // The names cover a missing module part, a missing class part, no name at all, an unimportable
  // module, a class without `process` and a class the module lacks.
  const BindingCase cases[] = {
      {".Cls", "could not assign python module and/or class from flow node name (empty) (Python node .Cls (node 1))"},
      {"pynodes.",
       "could not assign python module and/or class from flow node name (empty) (Python node pynodes. (node 1))"},
      {"",  // pythonNodeHost
       "could not assign python module and/or class from flow node name (empty) (Python node without a name (node "
       "1))"},
      {"corvane_no_such_module.Cls",
       "could not assign python module and/or class from flow node name (not loaded) (Python node "
       "corvane_no_such_module.Cls (node 1): import corvane_no_such_module: ModuleNotFoundError: No module named "
       "'corvane_no_such_module')"},
      {"pynodes.nodes.NoProcess",
       "Python node class must have process method: class pynodes.nodes.NoProcess of Python node "
       "pynodes.nodes.NoProcess (node 1) has no method 'process'"},
      // A class the flow names wrongly fails the set-up as the others do, not as the script's error.
      {"pynodes.nodes.NoSuchClass",
       "module 'pynodes.nodes' has no attribute 'NoSuchClass' (Python node pynodes.nodes.NoSuchClass (node 1); its "
       "classes: 'ProcessResult', 'Node', 'DictSource', 'SlowDict', 'SeededSource', 'Echo', 'Recorder', 'OnlyProcess', "
       "...)"},
  };
  for (const BindingCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The empty case uses the one-argument constructor, which is what yields the "without a name"
    // wording.
    auto node = std::string(c.name).empty() ? std::make_unique<PythonNode>(1) : std::make_unique<PythonNode>(1, c.name);
    EXPECT_EQ(BuildUpFailure(*node), c.failure);
    EXPECT_FALSE(node->IsBound());
    // Repeating BuildUp must fail with the same text, which shows a failed binding leaves nothing
    // behind.
    EXPECT_EQ(BuildUpFailure(*node), c.failure);  // the next build-up starts again
  }
}

TEST_F(PythonNodeTest, BindingLogsEachImportAttempt) {
  LogCapture log;
  PythonNode missing(1, "corvane_no_such_module.Cls");
  EXPECT_THROW(missing.BuildUp(), std::runtime_error);
  // The log records both readings of the name. With "corvane_no_such_module.Cls", module
  // corvane_no_such_module with class Cls is tried first, then module corvane_no_such_module as
  // its own class name.
  EXPECT_TRUE(log.Contains("Trying to load module corvane_no_such_module and classname Cls\n"));
  EXPECT_TRUE(log.Contains("Pybind11::error when loading module corvane_no_such_module and classname Cls:\n"));
  EXPECT_TRUE(log.Contains("Trying to load module corvane_no_such_module and classname corvane_no_such_module\n"));
  EXPECT_TRUE(
      log.Contains("corvane_no_such_module.Cls - could not assign python module and/or class from flow "
                   "node name (not loaded)\n"));

  PythonNode noProcess(2, "pynodes.nodes.NoProcess");
  EXPECT_THROW(noProcess.BuildUp(), std::runtime_error);
  EXPECT_TRUE(
      log.Contains("pynodes.nodes.NoProcess python node class has no process method: class "
                   "pynodes.nodes.NoProcess of Python node pynodes.nodes.NoProcess (node 2) has no method "
                   "'process'\n"))
      << log.Text();
}

TEST_F(PythonNodeTest, InstancePartFallsBackToTheModuleAndNamesTheInstance) {
  // A four-part name binds to module pynodes.nodes and class Recorder, and the last part names the
  // instance. The events carry the full name.
  PythonNode node(1, "pynodes.nodes.Recorder.left");
  node.BuildUp();
  EXPECT_TRUE(node.IsBound());
  node.TearDown();
  EXPECT_FALSE(node.IsBound());
  const py::list expected = py::eval(
      "[('pynodes.nodes.Recorder.left', 'init'), ('pynodes.nodes.Recorder.left', 'buildup'), "
      "('pynodes.nodes.Recorder.left', 'teardown')]");
  // The comparison is on the ordered list, so init, buildup and teardown must happen in that
  // order.
  EXPECT_TRUE(Events().equal(expected)) << py::str(Events()).cast<std::string>();
}

TEST_F(PythonNodeTest, SetNameStoresAndChecksTheName) {
  PythonNode node(1);
  node.SetName("pynodes.nodes.Recorder");
  EXPECT_EQ(node.Name(), "pynodes.nodes.Recorder");
  EXPECT_THROW(node.SetName("nodot"), FlowConfigurationError);
  // A rejected name is still stored: Name() reports "nodot" after the throw.
  EXPECT_EQ(node.Name(), "nodot");
  // A name Python cannot read: refused at once rather than at the first import.
  EXPECT_THROW(node.SetName("pynodes.nodes.Rec\xFFrder"), FlowConfigurationError);
  // The explicit length of 22 keeps the embedded NUL. Built from a bare char pointer, the string
  // would end at "Rec".
  EXPECT_THROW(node.SetName(std::string("pynodes.nodes.Rec\0rder", 22)), FlowConfigurationError);
  // A lone 0xC3 at the end is a two-byte sequence cut short.
  EXPECT_THROW(PythonNode(2, "pynodes.nodes.Rec\xC3"), FlowConfigurationError);
  // The literal is split because a hex escape takes every following hex digit: "\xA9corder" would
  // read "\xA9c" as one escape.
  EXPECT_NO_THROW(PythonNode(2, std::string("pynodes.nodes.R\xC3\xA9") + "corder"));  // any UTF-8 text passes
}

// A name is refused as unreadable exactly where Python's own strict UTF-8 decoder refuses it, or
// where it holds a NUL: every one- and two-byte tail, the three- and four-byte ones from the lead
// bytes that take them with continuation bytes at the edges of their ranges, and random tails.
TEST_F(PythonNodeTest, ANameIsRefusedAsUnreadableWherePythonCannotDecodeIt) {
  // Mirrors the rule under test with CPython's strict decoder. NUL is valid UTF-8, so it is
  // checked separately.
  const auto pythonReads = [](const std::string& text) {
    PyObject* decoded = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
    if (decoded == nullptr) {
      PyErr_Clear();
      return false;
    }
    Py_DECREF(decoded);
    return text.find('\0') == std::string::npos;
  };
  // Constructing the node is enough to trigger the check, and any refusal must carry the UTF-8
  // wording.
  const auto refused = [](const std::string& name) {
    try {
      PythonNode node(2, name);
      return false;
    } catch (const FlowConfigurationError& error) {
      EXPECT_NE(std::string(error.what()).find("in UTF-8 without NUL"), std::string::npos) << error.what();
      return true;
    }
  };
  std::vector<std::string> tails;
  // There are 256 one-byte tails and 65536 two-byte tails, so every byte pair is tried.
  for (int a = 0; a < 256; ++a) {
    tails.emplace_back(1, static_cast<char>(a));
    for (int b = 0; b < 256; ++b) tails.push_back({static_cast<char>(a), static_cast<char>(b)});
  }
  // These are the ends of the continuation range 0x80–0xBF and the bytes just outside it, plus
  // 0x8F/0x90 and 0x9F/0xA0, where the lead bytes E0, ED, F0 and F4 narrow the allowed second
  // byte.
  const int edges[] = {0x00, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xFF};
  for (int lead = 0xE0; lead < 256; ++lead) {
    for (const int b : edges) {
      for (const int c : edges) {
        tails.push_back({static_cast<char>(lead), static_cast<char>(b), static_cast<char>(c)});
        // Only leads from 0xF0 up get four-byte tails: 16 leads × 1000, next to 32 leads × 100
        // three-byte tails.
        if (lead < 0xF0) continue;
        for (const int d : edges)
          tails.push_back({static_cast<char>(lead), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d)});
      }
    }
  }
  // A fixed seed for a linear congruential step makes the random tails the same on every run. The
  // top byte is kept because the low bits of such a generator repeat quickly.
  uint32_t state = 12345;
  for (int k = 0; k < 5000; ++k) {
    std::string tail;
    // Tail lengths cycle through 1 to 7 bytes as k goes up.
    for (int n = 0; n < 1 + k % 7; ++n) {
      state = state * 1664525u + 1013904223u;
      tail += static_cast<char>(state >> 24);
    }
    tails.push_back(std::move(tail));
  }
  size_t mismatches = 0;
  for (const std::string& tail : tails) {
    const std::string name = "pynodes.nodes.Rec" + tail;
    // A name should be refused exactly when Python cannot read it, so equal results are a
    // mismatch. Only the first five are reported, to keep the output short.
    if (refused(name) == pythonReads(name) && ++mismatches <= 5) ADD_FAILURE() << "tail of " << tail.size() << " bytes";
  }
  EXPECT_EQ(mismatches, 0u) << "of " << tails.size() << " names";
}

// source (Python) -> passthrough (C++) -> sink (Python, tapped), in memory.
struct PassthroughFlow {
  explicit PassthroughFlow(const char* sourceClass) : flow(4) {
    flow.Add<PythonNode>(InMemoryFlow::NodeSpec({0}, 1, NodeFlags::Root), 1u, sourceClass);
    flow.Add<PassthroughNode>(InMemoryFlow::NodeSpec({1}, 2), 2u);
    // The sink's id is the hash of its own name, and its output goes to the tap.
    flow.Add<PythonNode>(InMemoryFlow::NodeSpec({2}, 3, NodeFlags::TapOutput), Id("pynodes.nodes.Echo.sink"),
                         "pynodes.nodes.Echo.sink");
    flow.Attach();
  }

  // The tapped frames, in plain form; the run's failure text in `err`.
  py::list Run(std::string& err) {
    py::list tapped;
    // The outer lambda binds the list, and the inner one is the tap. `append(...) or True` returns
    // True because append returns None. It is evaluated in the module's namespace so frame_plain
    // resolves.
    py::object collect = py::eval("lambda frames: lambda node_id, frame: frames.append(frame_plain(frame)) or True",
                                  Nodes().attr("__dict__"))(tapped);
    flow.runner.SetOutputTap(Python::MakePythonOutputTap(collect));
    RunState state;
    std::ostringstream errors;
    // Run failures are written to the stream, so an empty `err` means the run succeeded.
    RunFlow(flow.runner, state, {}, errors);
    err = errors.str();
    return tapped;
  }

  InMemoryFlow flow;
};

// Texts naming where the tapped frames differ from the source's frames of `seed`.
std::string Differences(const py::list& tapped, int seed) {
  const py::module_ nodes = Nodes();
  const int frames = nodes.attr("FRAMES").cast<int>();
  // A frame count that differs returns at once, before any frame-by-frame comparison.
  if (static_cast<int>(tapped.size()) != frames) return "tapped " + std::to_string(tapped.size()) + " frames";
  std::string found;
  for (int k = 0; k < frames; ++k) {
    // Frame k is compared with what the source produced for index k and this seed.
    const py::list differences = nodes.attr("differences")(tapped[k], nodes.attr("source_plain")(k, seed));
    if (!differences.empty()) found += py::str(differences).cast<std::string>() + "\n";
  }
  return found;
}

TEST_F(PythonNodeTest, FramesCrossACppPassthroughUnchanged) {
  PassthroughFlow flow("pynodes.nodes.DictSource");
  std::string err;
  const py::list tapped = flow.Run(err);
  EXPECT_EQ(err, "");
  EXPECT_EQ(Differences(tapped, 0), "");
}

TEST_F(PythonNodeTest, CallablesKeptByAScriptRaiseOnceTheNodeIsGone) {
  // The flow is heap-held so it can be destroyed while the script's callables are still
  // referenced.
  auto flow = std::make_unique<InMemoryFlow>(2);
  auto& node = flow->Add<PythonNode>(InMemoryFlow::NodeSpec({0}, 1, NodeFlags::Root), 1u, "pynodes.nodes.Recorder");
  flow->Attach();
  node.BuildUp();
  const py::object instance = Nodes().attr("INSTANCES")["pynodes.nodes.Recorder"];
  const py::object publish = instance.attr("publish_parameters");
  const py::object addSyncPoint = instance.attr("add_syncpoint");
  // While the node lives, the call reaches the runner's clock and leaves one pending sync point.
  addSyncPoint(5);  // alive: reaches the clock
  EXPECT_EQ(flow->runner.Clock().PendingSyncPoints().size(), 1u);
  flow.reset();  // the node is destroyed without a tear-down

  // After destruction, each kept bound method must raise RuntimeError saying the node is no longer
  // available.
  const std::pair<py::object, py::object> calls[] = {{publish, py::dict()}, {addSyncPoint, py::int_(1)}};
  for (const auto& [callable, argument] : calls) {
    SCOPED_TRACE(py::str(callable).cast<std::string>());
    try {
      callable(argument);
      ADD_FAILURE() << "no error";
    } catch (py::error_already_set& error) {
      EXPECT_TRUE(error.matches(PyExc_RuntimeError));
      EXPECT_NE(std::string(error.what()).find("no longer available"), std::string::npos) << error.what();
    }
  }
}

TEST_F(PythonNodeTest, NodeDestroyedOnAThreadWithoutTheLockReleasesItsBinding) {
  auto node = std::make_unique<PythonNode>(1, "pynodes.nodes.Recorder");
  node->BuildUp();
  ASSERT_TRUE(node->IsBound());
  {
    // The main thread gives up the lock so the destructor on the other thread can take it. The
    // join stays inside this scope, because joining while holding the lock would block a
    // destructor that waits for it.
    py::gil_scoped_release unlocked;
    std::thread([&node] { node.reset(); }).join();
  }
  EXPECT_EQ(node, nullptr);
}

TEST_F(PythonNodeTest, TwoFlowsOnTwoThreadsGiveCorrectFrames) {
  const py::module_ sys = py::module_::import("sys");
  const py::object interval = sys.attr("getswitchinterval")();
  // A one-microsecond switch interval makes the interpreter hand the lock between the two threads
  // very often, which interleaves the flows. The old value is restored afterwards.
  sys.attr("setswitchinterval")(1e-6);
  std::vector<std::string> differences(2);
  std::vector<std::string> errors(2);
  {
    // Released so each worker can acquire the lock for its own Python work.
    py::gil_scoped_release unlocked;
    std::vector<std::thread> threads;
    for (int seed = 1; seed <= 2; ++seed) {
      threads.emplace_back([seed, &differences, &errors] {
        py::gil_scoped_acquire locked;
        try {
          // Each thread sets the seed before building its flow, and Differences checks the frames
          // against that same seed.
          Nodes().attr("SEED").attr("value") = seed;
          PassthroughFlow flow("pynodes.nodes.SeededSource");
          const py::list tapped = flow.Run(errors[seed - 1]);
          differences[seed - 1] = Differences(tapped, seed);
        } catch (const std::exception& error) {
          // Exceptions are kept as text, because an exception escaping a std::thread body calls
          // std::terminate.
          errors[seed - 1] = error.what();
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
  }
  sys.attr("setswitchinterval")(interval);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(errors[i], "") << "seed " << i + 1;
    EXPECT_EQ(differences[i], "") << "seed " << i + 1;
  }
}

}  // namespace
