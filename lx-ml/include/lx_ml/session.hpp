// ONNX Runtime sessions: how every model of the library is opened, loaded
// and guarded.
//
// Design note. Every model runs on ONNX Runtime's CPU provider with two
// options set (graph optimisation level 3, and the intra-op thread count of
// intra_op_threads); everything else stays at the runtime's defaults.
// Options are built anew for every open; the one process-wide thing is the
// runtime's environment, created on first use.
//
// A loader follows one pattern (load): open the file, let the model resolve
// and check its inputs and outputs, run one warm-up inference, then log
// "{label}: on the CPU" at debug level. A load that fails anywhere returns
// its error and drops the session; a later load starts from nothing.
//
// A loaded model keeps its session in a Poisonable: one run at a time holds
// its lock from the input tensors to the read outputs. A run that ends in a
// fault (an exception that is not the runtime's own error) leaves the lock
// poisoned: that run answers the fault's text, and every later run answers
// the model's fixed text ("segmenter mutex poisoned") instead of running on
// a session in an unknown state. Nothing here ends the program.
//
// The C++ API's GetTensorData<T> does not check the element type (a uint8
// output read as float reads four times past its end): read outputs through
// tensor_data, which does.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <onnxruntime_cxx_api.h>

#include "lx_core/jobs.hpp"
#include "lx_core/log.hpp"
#include "lx_ml/error.hpp"

namespace lx_ml::session {

// Intra-op threads of a session on a machine with `cores` processor threads
// (nullopt or 0: unknown, taken as 4): all of them for a heavy session (the
// image-to-image networks), at most 8 for a light one (analysis and masks).
unsigned intra_op_threads(std::optional<unsigned> cores, bool heavy) noexcept;

// A value only reachable under its lock, which a fault poisons (see the
// design note).
template <class T>
class Poisonable {
 public:
  // `poisoned_text` is what every run answers once the lock is poisoned.
  template <class... Args>
  explicit Poisonable(std::string poisoned_text, Args&&... args)
      : value_(std::forward<Args>(args)...), poisoned_text_(std::move(poisoned_text)) {}
  Poisonable(const Poisonable&) = delete;
  Poisonable& operator=(const Poisonable&) = delete;

  // Runs `f(T&)`, which returns a Result<R>, under the lock. The runtime's
  // own exceptions become Runtime errors and leave the lock usable; any
  // other exception poisons it and becomes a Message with its text.
  template <class F>
  std::invoke_result_t<F&, T&> run(F&& f) {
    using R = std::invoke_result_t<F&, T&>;
    std::lock_guard lock(mutex_);
    if (poisoned_) return R(std::unexpected(Error::message(poisoned_text_)));
    try {
      return f(value_);
    } catch (const Ort::Exception& e) {
      return R(std::unexpected(Error::runtime(e.what())));
    } catch (...) {
      poisoned_ = true;
      return R(std::unexpected(Error::message(lx_core::jobs::panic_text(std::current_exception()))));
    }
  }

  bool poisoned() const {
    std::lock_guard lock(mutex_);
    return poisoned_;
  }

 private:
  mutable std::mutex mutex_;
  T value_;
  bool poisoned_ = false;
  std::string poisoned_text_;
};

namespace onnx {

// A model's session with the names of the one input it reads and the one
// output it answers.
struct Graph {
  Ort::Session session;
  std::string input;
  std::string output;
};

// What a model of such a graph holds: the graph under a lock that a fault
// poisons, `poisoned_text` answered from then on. A model's own Held
// derives from it and adds what else it keeps.
struct HeldGraph {
  using Graph = onnx::Graph;
  HeldGraph(std::string poisoned_text, Graph g) : graph(std::move(poisoned_text), std::move(g)) {}
  Poisonable<Graph> graph;
};

inline constexpr std::string_view kTarget = "lx_ml::session::onnx";
// Where every session runs.
inline constexpr std::string_view kDevice = "CPU";

// The process-wide runtime environment (created on first use). Throws
// Ort::Exception when the runtime cannot make one; open and builder turn
// that into a Runtime error.
Ort::Env& env();

// Fresh session options: optimisation level 3 (basic, extended and layout
// optimisations) and intra_op_threads of this machine.
Result<Ort::SessionOptions> builder(bool heavy);

// A session on the model file at `path`. A path that does not exist fails
// before the runtime is asked, with the Runtime error "File at `{path}` does
// not exist"; anything else that exists (a folder too) goes to the runtime,
// which refuses what it cannot read with its own text.
Result<Ort::Session> open(const std::filesystem::path& path, bool heavy);

// Runs `f` (returning a Result), turning exceptions that escape it into
// errors: the runtime's into Runtime, any other into a Message.
template <class F>
std::invoke_result_t<F&> contained(F&& f) {
  using R = std::invoke_result_t<F&>;
  try {
    return f();
  } catch (const Ort::Exception& e) {
    return R(std::unexpected(Error::runtime(e.what())));
  } catch (...) {
    return R(std::unexpected(Error::message(lx_core::jobs::panic_text(std::current_exception()))));
  }
}

// Reports what loading the model file at `path` came to (models::note_load):
// `failure`, or null when it loaded.
void noted(const std::filesystem::path& path, const Error* failure);

// The shared loading step. Opens `path`; `make(Ort::Session&&)` resolves and
// checks the graph's inputs and outputs and answers the model (Result<M>);
// `warm_up(M&)` runs it once on a synthetic input (Result<void>, the result
// discarded). On success logs "{label}: on the CPU" at debug level and
// answers the model; on any failure the session is released and the error
// answered. Either way the outcome is reported (noted).
template <class Make, class WarmUp>
std::invoke_result_t<Make&, Ort::Session&&> load(std::string_view label, const std::filesystem::path& path, bool heavy,
                                                 Make&& make, WarmUp&& warm_up) {
  using R = std::invoke_result_t<Make&, Ort::Session&&>;
  auto failed = [&](Error e) {
    noted(path, &e);
    return R(std::unexpected(std::move(e)));
  };
  auto session = open(path, heavy);
  if (!session) return failed(std::move(session.error()));
  R model = contained([&]() -> R { return make(std::move(*session)); });
  if (!model) return failed(std::move(model.error()));
  auto warmed = contained([&]() -> Result<void> { return warm_up(*model); });
  if (!warmed) return failed(std::move(warmed.error()));
  noted(path, nullptr);
  lx_core::log::debug(kTarget, "{}: on the {}", label, kDevice);
  return model;
}

// The element type of T in a tensor.
template <class T>
constexpr ONNXTensorElementDataType element_type_of() {
  return Ort::TypeToTensorType<T>::type;
}

// The names of a session's inputs and of its outputs, in the graph's order.
std::vector<std::string> input_names(const Ort::Session& session);
std::vector<std::string> output_names(const Ort::Session& session);

// Runs `session` on one float tensor of `shape` given under `input` and
// answers the outputs named in `outputs`, in that order. The runtime's
// failures are thrown as Ort::Exception: call it inside Poisonable::run or
// contained.
std::vector<Ort::Value> run_float(Ort::Session& session, const std::string& input, std::span<float> data,
                                  std::span<const std::int64_t> shape, std::span<const std::string> outputs);

// Runs `session` on several input tensors, given under `inputs` in the same
// order, and answers the outputs named in `outputs`. Throws like run_float.
std::vector<Ort::Value> run(Ort::Session& session, std::span<const std::string> inputs, std::span<Ort::Value> values,
                            std::span<const std::string> outputs);

// A tensor over caller-owned values (they must outlive the run).
template <class T>
Ort::Value tensor_over(std::span<T> data, std::span<const std::int64_t> shape) {
  static const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  return Ort::Value::CreateTensor<T>(memory, data.data(), data.size(), shape.data(), shape.size());
}

// The dimensions an input declares, free ones as -1; none when the input is
// not a tensor.
std::optional<std::vector<std::int64_t>> input_dims(const Ort::Session& session, std::size_t index);
// The element type an input declares; none when it is not a tensor.
std::optional<ONNXTensorElementDataType> input_element_type(const Ort::Session& session, std::size_t index);
// A run's output tensor's dimensions, negative ones taken as 0.
std::vector<std::int64_t> shape_of(const Ort::Value& value);
// Dimensions as the messages show them: "[1, 3, 512, 512]"; "none" for
// none.
std::string dims_text(std::span<const std::int64_t> dims);
std::string dims_text(const std::vector<std::int64_t>& dims);
std::string dims_text(const std::optional<std::vector<std::int64_t>>& dims);

// "float", "uint8", "int64", ...: the element type's name for messages.
std::string_view element_type_name(ONNXTensorElementDataType type) noexcept;

// The values of a tensor holding elements of type T. A value that is not a
// tensor, or whose elements are of another type, is a Runtime error
// ("{what} holds uint8 values, not float") instead of a read past its end.
template <class T>
Result<std::span<const T>> tensor_data(const Ort::Value& value, std::string_view what) {
  return contained([&]() -> Result<std::span<const T>> {
    if (!value.IsTensor()) return std::unexpected(Error::runtime(std::string(what) + " is not a tensor"));
    const auto info = value.GetTensorTypeAndShapeInfo();
    const ONNXTensorElementDataType type = info.GetElementType();
    if (type != element_type_of<T>()) {
      return std::unexpected(Error::runtime(std::string(what) + " holds " + std::string(element_type_name(type)) +
                                            " values, not " + std::string(element_type_name(element_type_of<T>()))));
    }
    const std::size_t count = info.GetElementCount();
    if (count == 0) return std::span<const T>();
    return std::span<const T>(value.GetTensorData<T>(), count);
  });
}

}  // namespace onnx
}  // namespace lx_ml::session
