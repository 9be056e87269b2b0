/*
 * Opens ONNX Runtime sessions and runs them, hiding the library's name, shape and tensor handling
 * from the model code. Opening goes from thread count to options to session, all sharing one
 * environment. The run helpers lend the caller's buffers and strings to the library, so these must
 * stay alive and unchanged until the call returns. The remaining helpers read names, shapes and
 * element types, or turn them into text for messages.
 */
#include "lx_ml/session.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "lx_core/system.hpp"
#include "lx_core/text.hpp"
#include "lx_ml/models.hpp"

namespace lx_ml::session {

namespace {

// Used when the machine's processor threads cannot be read.
constexpr unsigned kUnknownCores = 4;
// Light sessions run beside many others (one analysis per photograph at
// once); more threads each would only fight over the same cores.
constexpr unsigned kLightSessionCap = 8;
// ONNX Runtime's ORT_ENABLE_LAYOUT (basic, extended and layout
// optimisations). The headers of API 21 name only 1, 2 and 99; the 1.30
// runtime takes 3 (and refuses 7).
constexpr auto kOptimisationLevel = static_cast<GraphOptimizationLevel>(3);

}  // namespace

// A missing or zero core count becomes 4. With 16 cores a heavy session gets 16 threads and a
// light one 8; with 6 cores both get 6.
unsigned intra_op_threads(std::optional<unsigned> cores, bool heavy) noexcept {
  const unsigned n = cores && *cores > 0 ? *cores : kUnknownCores;
  return heavy ? n : std::min(n, kLightSessionCap);
}

namespace onnx {

// Built on the first call and kept until the program ends, so sessions can share it without owning
// it. C++ makes the initialisation of a local static thread-safe.
Ort::Env& env() {
  static Ort::Env environment(ORT_LOGGING_LEVEL_WARNING, "quillmere");
  return environment;
}

// The option setters throw on failure; running them inside contained() lets callers deal with a
// Result instead.
Result<Ort::SessionOptions> builder(bool heavy) {
  return contained([&]() -> Result<Ort::SessionOptions> {
    Ort::SessionOptions options;
    options.SetGraphOptimizationLevel(kOptimisationLevel);
    const unsigned threads = intra_op_threads(lx_core::system::available_parallelism(), heavy);
    options.SetIntraOpNumThreads(static_cast<int>(threads));
    return options;
  });
}

// A null failure means the load succeeded and is passed on as null. Otherwise the message lives in
// a local string, so the pointer handed over is good only during the call.
void noted(const std::filesystem::path& path, const Error* failure) {
  if (!failure) {
    models::note_load(path, nullptr);
    return;
  }
  const std::string text = failure->to_string();
  models::note_load(path, &text);
}

Result<Ort::Session> open(const std::filesystem::path& path, bool heavy) {
  auto options = builder(heavy);
  if (!options) return std::unexpected(std::move(options.error()));
  // The error-code form of status does not throw, so a path that cannot be looked up gets this
  // plain message before the runtime is asked to open it.
  std::error_code ec;
  (void)std::filesystem::status(path, ec);
  if (ec) {
    return std::unexpected(
        Error::runtime(fmt::format("File at `{}` does not exist", lx_core::text::utf8_lossy(path.native()))));
  }
  return contained([&]() -> Result<Ort::Session> { return Ort::Session(env(), path.c_str(), *options); });
}

namespace {

// Shared loop for input and output names; the callable fetches the name at one index with the
// given allocator.
template <class Name>
std::vector<std::string> names(std::size_t count, Name&& name) {
  Ort::AllocatorWithDefaultOptions allocator;
  std::vector<std::string> out;
  out.reserve(count);
  // The fetched name is an owning pointer that frees its text at the end of this statement, so it
  // is copied into a string right here.
  for (std::size_t i = 0; i < count; ++i) out.emplace_back(name(i, allocator).get());
  return out;
}

}  // namespace

std::vector<std::string> input_names(const Ort::Session& session) {
  return names(session.GetInputCount(), [&](std::size_t i, auto& a) { return session.GetInputNameAllocated(i, a); });
}

std::vector<std::string> output_names(const Ort::Session& session) {
  return names(session.GetOutputCount(), [&](std::size_t i, auto& a) { return session.GetOutputNameAllocated(i, a); });
}

// Feeds one float input. The tensor is a view over data, not a copy, and data must hold enough
// values for the given shape. Exceptions from the runtime are not caught here.
std::vector<Ort::Value> run_float(Ort::Session& session, const std::string& input, std::span<float> data,
                                  std::span<const std::int64_t> shape, std::span<const std::string> outputs) {
  static const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  Ort::Value tensor = Ort::Value::CreateTensor<float>(memory, data.data(), data.size(), shape.data(), shape.size());
  const char* in = input.c_str();
  std::vector<const char*> out;
  out.reserve(outputs.size());
  // These pointers borrow from outputs, so the strings must not change before Run returns.
  for (const std::string& name : outputs) out.push_back(name.c_str());
  return session.Run(Ort::RunOptions{nullptr}, &in, &tensor, 1, out.data(), out.size());
}

// Names and values are paired by position, and the input count is taken from values, so inputs
// must hold at least as many names.
std::vector<Ort::Value> run(Ort::Session& session, std::span<const std::string> inputs, std::span<Ort::Value> values,
                            std::span<const std::string> outputs) {
  std::vector<const char*> in;
  in.reserve(inputs.size());
  for (const std::string& name : inputs) in.push_back(name.c_str());
  std::vector<const char*> out;
  out.reserve(outputs.size());
  for (const std::string& name : outputs) out.push_back(name.c_str());
  return session.Run(Ort::RunOptions{nullptr}, in.data(), values.data(), values.size(), out.data(), out.size());
}

std::optional<std::vector<std::int64_t>> input_dims(const Ort::Session& session, std::size_t index) {
  const Ort::TypeInfo info = session.GetInputTypeInfo(index);
  // Sequences, maps and other kinds have no tensor shape to ask for, so they give no answer.
  if (info.GetONNXType() != ONNX_TYPE_TENSOR) return std::nullopt;
  // Dimensions the model leaves open stay negative here, unlike in shape_of().
  return info.GetTensorTypeAndShapeInfo().GetShape();
}

// Tells a non-tensor input apart from an unusual element type: the former gives nullopt.
std::optional<ONNXTensorElementDataType> input_element_type(const Ort::Session& session, std::size_t index) {
  const Ort::TypeInfo info = session.GetInputTypeInfo(index);
  if (info.GetONNXType() != ONNX_TYPE_TENSOR) return std::nullopt;
  return info.GetTensorTypeAndShapeInfo().GetElementType();
}

std::vector<std::int64_t> shape_of(const Ort::Value& value) {
  std::vector<std::int64_t> dims = value.GetTensorTypeAndShapeInfo().GetShape();
  // Keeps later conversions to unsigned sizes from wrapping.
  for (std::int64_t& d : dims) d = std::max<std::int64_t>(d, 0);
  return dims;
}

std::string dims_text(std::span<const std::int64_t> dims) { return fmt::format("[{}]", fmt::join(dims, ", ")); }

// A vector converts to a span and to an optional alike, so without this exact match the call would
// be ambiguous.
std::string dims_text(const std::vector<std::int64_t>& dims) { return dims_text(std::span<const std::int64_t>(dims)); }

// {1, 3, 512, 512} becomes "[1, 3, 512, 512]", an empty shape "[]" and a missing one "none".
std::string dims_text(const std::optional<std::vector<std::int64_t>>& dims) {
  return dims ? dims_text(std::span<const std::int64_t>(*dims)) : std::string("none");
}

// Types without a case, including the undefined one, become "other". The views point at literals
// and never expire.
std::string_view element_type_name(ONNXTensorElementDataType type) noexcept {
  switch (type) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: return "float";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8: return "uint8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8: return "int8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT16: return "uint16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT16: return "int16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32: return "int32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64: return "int64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING: return "string";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL: return "bool";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16: return "float16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE: return "double";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT32: return "uint32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT64: return "uint64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BFLOAT16: return "bfloat16";
    default: return "other";
  }
}

}  // namespace onnx
}  // namespace lx_ml::session
