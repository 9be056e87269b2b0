/*
 * Drives the session layer with small graphs and hand-made files on disk, from the choice of
 * thread count to the lock around a running session. A load goes through a chain: onnx::load opens
 * the file, hands the session to a build step that may refuse it, warms up the built model, and
 * leaves the outcome where models::load_failure can read it. Square is the model that walks this
 * chain. Its runs pass through Poisonable, which turns a runtime error and an unexpected exception
 * into different answers. Files made in the shared temp folder carry the process id, so two test
 * processes at once don't collide.
 */
#include "lx_ml/session.hpp"

#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "lx_core/log.hpp"
#include "lx_ml/models.hpp"
#include "lx_ml/testing/tiny_models.hpp"

namespace lx_ml::session {
namespace {

namespace fs = std::filesystem;
using testing::tiny_model;

TEST(SessionThreads, LightSessionsStopAtEightHeavyOnesTakeEveryCore) {
  struct Case {
    // Both nullopt and 0 mean that the count is unknown, since std::thread::hardware_concurrency
    // answers 0 when it can't tell. Either gives 4 threads.
    std::optional<unsigned> cores;
    unsigned light;
    unsigned heavy;
  };
  // Eight is the last count where both kinds agree; at 9 the light session stays at 8 while the
  // heavy one takes 9.
  const Case cases[] = {
      {16, 8, 16}, {6, 6, 6}, {8, 8, 8}, {9, 8, 9}, {1, 1, 1}, {std::nullopt, 4, 4}, {0u, 4, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cores ? std::to_string(*c.cores) : "unknown");
    EXPECT_EQ(intra_op_threads(c.cores, false), c.light);
    EXPECT_EQ(intra_op_threads(c.cores, true), c.heavy);
  }
}

TEST(SessionOpen, MissingPathFailsBeforeTheRuntimeWithItsOwnText) {
  const fs::path missing = "/nonexistent/quillmere/face.onnx";
  auto session = onnx::open(missing, false);
  ASSERT_FALSE(session);
  // An error of kind Runtime puts "onnx runtime error: " before its text, while one of kind
  // Message shows the text alone.
  EXPECT_EQ(session.error().kind(), Error::Kind::Runtime);
  EXPECT_EQ(session.error().to_string(), "onnx runtime error: File at `/nonexistent/quillmere/face.onnx` does not exist");
}

TEST(SessionOpen, BrokenLinkCountsAsMissing) {
  const fs::path link = fs::temp_directory_path() / ("quillmere-broken-" + std::to_string(::getpid()) + ".onnx");
  // A leftover link of the same name would make create_symlink throw. Removing a link that isn't
  // there is no error.
  fs::remove(link);
  // The link itself exists and only its target is missing, so the check must follow links to find
  // nothing there.
  fs::create_symlink("/nonexistent/target.onnx", link);
  auto session = onnx::open(link, true);
  // Removed before the assertions, because a failed ASSERT leaves the test at once and would leave
  // the link behind.
  fs::remove(link);
  ASSERT_FALSE(session);
  EXPECT_NE(session.error().to_string().find("does not exist"), std::string::npos);
}

TEST(SessionOpen, FolderAndGarbageAreRefusedByTheRuntime) {
  const fs::path folder = testing::tiny_models_dir();
  auto from_folder = onnx::open(folder, false);
  ASSERT_FALSE(from_folder);
  EXPECT_EQ(from_folder.error().kind(), Error::Kind::Runtime);
  // A folder exists, so the refusal has to come from a later step than the check for a missing
  // path.
  EXPECT_EQ(from_folder.error().to_string().find("does not exist"), std::string::npos) << from_folder.error().to_string();

  const fs::path garbage = fs::temp_directory_path() / ("quillmere-garbage-" + std::to_string(::getpid()) + ".onnx");
  {
    std::FILE* f = std::fopen(garbage.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("not a graph at all", f);
    // Closing flushes the buffered text; an open before this could see an empty file instead of
    // garbage.
    std::fclose(f);
  }
  auto from_garbage = onnx::open(garbage, false);
  fs::remove(garbage);
  ASSERT_FALSE(from_garbage);
  EXPECT_EQ(from_garbage.error().kind(), Error::Kind::Runtime);
}

// The shape every model of the library has: its session behind a
// poisonable lock, the names resolved at load.
struct Square {
  struct Held {
    Ort::Session session;
    std::string input;
    std::string output;
  };
  // The pointer keeps the lock at one address while a Square moves out through its Result. It also
  // lets the const run below reach a Held that it may change.
  std::unique_ptr<Poisonable<Held>> held;

  // Takes the values by copy because the tensor made below wraps this buffer without copying it,
  // so x must stay alive and unchanged until Run returns. The input is flat: four values go in
  // with shape {4}.
  Result<std::vector<float>> run(std::vector<float> x) const {
    return held->run([&](Held& h) -> Result<std::vector<float>> {
      const std::array<std::int64_t, 1> shape{static_cast<std::int64_t>(x.size())};
      auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
      Ort::Value in = Ort::Value::CreateTensor<float>(memory, x.data(), x.size(), shape.data(), shape.size());
      const char* in_names[] = {h.input.c_str()};
      const char* out_names[] = {h.output.c_str()};
      auto out = h.session.Run(Ort::RunOptions{nullptr}, in_names, &in, 1, out_names, 1);
      auto values = onnx::tensor_data<float>(out[0], "the square");
      if (!values) return std::unexpected(values.error());
      // The values still belong to the output tensor, which dies with this lambda, so they are
      // copied out first.
      return std::vector<float>(values->begin(), values->end());
    });
  }
};

// The argument sets only the length of the warm-up input, which lets a test choose whether the
// last step of the load succeeds.
Result<Square> load_square(std::size_t warm_up_values) {
  return onnx::load(
      "square", tiny_model("square_2x2.onnx"), false,
      [](Ort::Session&& session) -> Result<Square> {
        Ort::AllocatorWithDefaultOptions alloc;
        // The name comes in an owning pointer that frees it at the end of this statement, so the
        // string has to take a copy.
        std::string input = session.GetInputNameAllocated(0, alloc).get();
        std::string output = session.GetOutputNameAllocated(0, alloc).get();
        if (input != "x") return std::unexpected(Error::message("the square's input is " + input + ", not x"));
        return Square{std::make_unique<Poisonable<Square::Held>>("square mutex poisoned",
                                                                 Square::Held{std::move(session), input, output})};
      },
      [warm_up_values](Square& model) -> Result<void> {
        auto r = model.run(std::vector<float>(warm_up_values, 0.5f));
        if (!r) return std::unexpected(r.error());
        return {};
      });
}

TEST(SessionLoad, FailedWarmUpReturnsNoModelAndTheNextLoadStartsFresh) {
  lx_core::log::ScopedCapture capture;
  auto failed = load_square(3);  // three values do not make 2 x 2
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), Error::Kind::Runtime);
  // The device is announced after the warm-up has passed, so a failure there leaves no such line.
  EXPECT_FALSE(capture->contains(lx_core::log::Level::Debug, onnx::kTarget, "on the"))
      << "no announcement for a model that did not load";

  auto loaded = load_square(4);
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  std::vector<std::string> announced;
  // The capture spans both loads, so finding exactly one announcement also shows that the failed
  // load added none.
  for (const auto& e : capture->entries()) {
    if (e.target == onnx::kTarget && e.level == lx_core::log::Level::Debug) announced.push_back(e.message);
  }
  EXPECT_EQ(announced, std::vector<std::string>{"square: on the CPU"});
  auto y = loaded->run({1, 2, 3, 4});
  ASSERT_TRUE(y) << y.error().to_string();
  // The values come back as they went in, not squared.
  EXPECT_EQ(*y, (std::vector<float>{1, 2, 3, 4}));
  // A failed run is the runtime's error and leaves the model usable.
  EXPECT_FALSE(loaded->run({1, 2}));
  EXPECT_TRUE(loaded->run({4, 3, 2, 1}));
}

TEST(SessionLoad, RefusedGraphIsAnsweredWithTheLoadersText) {
  // Building an int shows that load doesn't care about the model's type. The warm-up reports a
  // failure if it is reached at all.
  auto refused = onnx::load(
      "double", tiny_model("double.onnx"), true,
      [](Ort::Session&&) -> Result<int> { return std::unexpected(Error::message("expected 3 inputs, found 1")); },
      [](int&) -> Result<void> { ADD_FAILURE() << "no warm-up for a refused graph"; return {}; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "expected 3 inputs, found 1");
}

// What each load came to stays known while the file is as it was: the
// status tells a file that is there but does not load from one that works.
TEST(SessionLoad, EveryLoadIsNotedAgainstItsFileUntilTheFileChanges) {
  const fs::path dir = fs::temp_directory_path() / ("lx_ml_noted_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path file = dir / "model.onnx";
  // The build step accepts any session and the warm-up does nothing, so the result depends on the
  // file alone.
  const auto open_it = [&] {
    return onnx::load("noted", file, false, [](Ort::Session&&) -> Result<int> { return 1; },
                      [](int&) -> Result<void> { return {}; });
  };
  const auto write = [&](std::string_view bytes) {
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before the next check.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
  };
  EXPECT_EQ(models::load_failure(file), std::nullopt) << "not there: missing, not broken";
  write("");
  // An empty file is reported without any load having been tried.
  EXPECT_EQ(models::load_failure(file), std::optional<std::string>("the file is empty"));
  write("<html>404</html>");
  EXPECT_EQ(models::load_failure(file), std::nullopt) << "nothing known before a loader opens it";
  lx_core::log::ScopedCapture capture;
  const auto refused = open_it();
  ASSERT_FALSE(refused);
  EXPECT_EQ(models::load_failure(file), std::optional<std::string>(refused.error().to_string()));
  EXPECT_TRUE(capture->contains(lx_core::log::Level::Warn, "lx_ml::models",
                                "model file " + file.string() + " is there but does not load: " + refused.error().to_string()));
  // The new text is 32 bytes against 16, so the change shows in the size even if both writes get
  // the same file time.
  write("<html>404 - a longer page</html>");
  EXPECT_EQ(models::load_failure(file), std::nullopt) << "a changed file is not judged from memory";
  fs::copy_file(tiny_model("square_2x2.onnx"), file, fs::copy_options::overwrite_existing);
  ASSERT_TRUE(open_it());
  // No failure is also the answer after a load that worked, just as for a missing or untried file.
  EXPECT_EQ(models::load_failure(file), std::nullopt);
  fs::remove_all(dir);
}

TEST(SessionTensors, AnOutputOfAnotherElementTypeIsAnErrorNotARead) {
  auto session = onnx::open(tiny_model("to_bytes.onnx"), false);
  ASSERT_TRUE(session) << session.error().to_string();
  std::vector<float> x{1, 2, 250, 7};
  const std::array<std::int64_t, 1> shape{4};
  auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  Ort::Value in = Ort::Value::CreateTensor<float>(memory, x.data(), x.size(), shape.data(), shape.size());
  const char* in_names[] = {"x"};
  const char* out_names[] = {"y"};
  auto out = session->Run(Ort::RunOptions{nullptr}, in_names, &in, 1, out_names, 1);

  // The output holds four bytes; read as four floats it would take 16 and run past the end of the
  // buffer.
  auto as_float = onnx::tensor_data<float>(out[0], "output y");
  ASSERT_FALSE(as_float);
  EXPECT_EQ(as_float.error().to_string(), "onnx runtime error: output y holds uint8 values, not float");
  auto as_bytes = onnx::tensor_data<std::uint8_t>(out[0], "output y");
  ASSERT_TRUE(as_bytes) << as_bytes.error().to_string();
  EXPECT_EQ(std::vector<std::uint8_t>(as_bytes->begin(), as_bytes->end()), (std::vector<std::uint8_t>{1, 2, 250, 7}));
}

TEST(SessionLock, AFaultPoisonsTheLockAndLaterRunsAnswerTheModelsText) {
  Poisonable<int> lock("segmenter mutex poisoned", 0);
  auto ok = lock.run([](int& v) -> Result<int> { return ++v; });
  ASSERT_TRUE(ok);

  // The runtime's own failure is an error, not a fault.
  auto runtime = lock.run([](int&) -> Result<int> { throw Ort::Exception("bad input", ORT_INVALID_ARGUMENT); });
  ASSERT_FALSE(runtime);
  EXPECT_EQ(runtime.error().to_string(), "onnx runtime error: bad input");
  EXPECT_FALSE(lock.poisoned());

  // The caller that hits the fault gets the exception's own text; those after it get the text
  // given to the lock.
  auto fault = lock.run([](int&) -> Result<int> { throw std::out_of_range("index 9 of 4"); });
  ASSERT_FALSE(fault);
  EXPECT_EQ(fault.error().to_string(), "index 9 of 4");
  EXPECT_TRUE(lock.poisoned());

  // Shows that a poisoned lock turns the caller away before its body runs, so nobody sees a value
  // left half changed.
  bool ran = false;
  auto later = lock.run([&](int& v) -> Result<int> {
    ran = true;
    return v;
  });
  ASSERT_FALSE(later);
  EXPECT_FALSE(ran);
  EXPECT_EQ(later.error().kind(), Error::Kind::Message);
  EXPECT_EQ(later.error().to_string(), "segmenter mutex poisoned");
  // Converting to the core library's error keeps the text.
  const lx_core::Error core = later.error();
  EXPECT_EQ(core.to_string(), "segmenter mutex poisoned");
}

}  // namespace
}  // namespace lx_ml::session
