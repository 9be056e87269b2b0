// The GPU develop engine on Vulkan compute.
//
// The loader (libvulkan.so.1) is opened at run time and every entry point is
// fetched through vkGetInstanceProcAddr / vkGetDeviceProcAddr, so the
// program neither links against Vulkan nor needs it installed.
//
// Design:
// 1. The engine (instance, device, queue, pipeline and its layouts) is made
//    once and only read afterwards; any number of threads develop on it.
// 2. A VkQueue needs external synchronisation: submissions take queue_mutex,
//    and only for the vkQueueSubmit itself.
// 3. Each develop call owns everything else: its command pool and buffer,
//    descriptor pool and set, buffers, fence (and timestamp queries). It
//    waits on its own fence, never on the whole device, so one thread's
//    frame never waits for another's.
// 4. The wait is bounded (wait_bound). A call that gives up cannot free
//    what the device may still be using: it is parked in `abandoned` and
//    freed by a later call once its fence says the device is done with it.
// 5. Memory follows the device: where the device shares the host's memory
//    (integrated GPUs, software devices) the pixels live in one host-visible
//    buffer the shader works on in place; otherwise they go through a
//    host-visible staging buffer into device-local memory and back.
#include "gpu/vulkan.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#define VK_NO_PROTOTYPES
#include <vulkan/vulkan.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "lx_image/gpu.hpp"
#include "gpu/params.hpp"

// Vulkan's info records are written with designated initializers naming
// only the members that matter; the language zeroes the rest (pNext, flags),
// which is what Vulkan wants.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace lx_image::gpu::vulkan {
namespace {

// The SPIR-V of develop.comp, compiled by glslc at build time.
constexpr std::uint32_t kSpirv[] =
#include "develop.spv.inc"
    ;

using Clock = std::chrono::steady_clock;

// While the engine is made, the leak checker passes over what is allocated
// on this thread. The engine lives until the process ends (design 1), and
// drivers keep a little of their own set-up where nothing points to it any
// more (lavapipe loses 48 bytes compiling the pipeline). Only the set-up is
// covered: every object a develop makes is still checked, so one that is
// never destroyed is reported.
class QuietSetUp {
 public:
#if defined(__SANITIZE_ADDRESS__)
  // The checker's switch belongs to the calling thread and counts its nesting, so each disable
  // needs its enable; tying the pair to a scope keeps them matched on early returns too.
  QuietSetUp() { __lsan_disable(); }
  ~QuietSetUp() { __lsan_enable(); }
#else
  QuietSetUp() = default;
#endif
  // A copy would run the destructor a second time and switch the checker on once too often.
  QuietSetUp(const QuietSetUp&) = delete;
  QuietSetUp& operator=(const QuietSetUp&) = delete;
};

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// A code without a case of its own is reported by number, so the error text still tells which one
// it was.
std::string result_text(VkResult r) {
  switch (r) {
    case VK_TIMEOUT: return "VK_TIMEOUT";
    case VK_ERROR_OUT_OF_HOST_MEMORY: return "out of host memory (VK_ERROR_OUT_OF_HOST_MEMORY)";
    case VK_ERROR_OUT_OF_DEVICE_MEMORY: return "out of device memory (VK_ERROR_OUT_OF_DEVICE_MEMORY)";
    case VK_ERROR_INITIALIZATION_FAILED: return "VK_ERROR_INITIALIZATION_FAILED";
    case VK_ERROR_DEVICE_LOST: return "device lost (VK_ERROR_DEVICE_LOST)";
    case VK_ERROR_MEMORY_MAP_FAILED: return "VK_ERROR_MEMORY_MAP_FAILED";
    case VK_ERROR_LAYER_NOT_PRESENT: return "VK_ERROR_LAYER_NOT_PRESENT";
    case VK_ERROR_EXTENSION_NOT_PRESENT: return "VK_ERROR_EXTENSION_NOT_PRESENT";
    case VK_ERROR_FEATURE_NOT_PRESENT: return "VK_ERROR_FEATURE_NOT_PRESENT";
    case VK_ERROR_INCOMPATIBLE_DRIVER: return "no Vulkan driver (VK_ERROR_INCOMPATIBLE_DRIVER)";
    case VK_ERROR_TOO_MANY_OBJECTS: return "VK_ERROR_TOO_MANY_OBJECTS";
    default: return fmt::format("VkResult {}", static_cast<int>(r));
  }
}

// Every entry point the engine calls, in one list.
#define LX_VK_INSTANCE_FUNCTIONS(X)              \
  X(vkDestroyInstance)                           \
  X(vkEnumeratePhysicalDevices)                  \
  X(vkGetPhysicalDeviceProperties)               \
  X(vkGetPhysicalDeviceQueueFamilyProperties)    \
  X(vkGetPhysicalDeviceMemoryProperties)         \
  X(vkCreateDevice)                              \
  X(vkGetDeviceProcAddr)
// The order counts: vkDestroyDevice and vkDeviceWaitIdle stand first, so when loading stops at a
// later name the destructor can still take the device down. Keep them at the top when adding
// entries.
#define LX_VK_DEVICE_FUNCTIONS(X) \
  X(vkDestroyDevice)              \
  X(vkDeviceWaitIdle)             \
  X(vkGetDeviceQueue)             \
  X(vkCreateShaderModule)         \
  X(vkDestroyShaderModule)        \
  X(vkCreateDescriptorSetLayout)  \
  X(vkDestroyDescriptorSetLayout) \
  X(vkCreatePipelineLayout)       \
  X(vkDestroyPipelineLayout)      \
  X(vkCreateComputePipelines)     \
  X(vkDestroyPipeline)            \
  X(vkCreateBuffer)               \
  X(vkDestroyBuffer)              \
  X(vkGetBufferMemoryRequirements) \
  X(vkAllocateMemory)             \
  X(vkFreeMemory)                 \
  X(vkBindBufferMemory)           \
  X(vkMapMemory)                  \
  X(vkUnmapMemory)                \
  X(vkCreateCommandPool)          \
  X(vkDestroyCommandPool)         \
  X(vkResetCommandPool)           \
  X(vkAllocateCommandBuffers)     \
  X(vkBeginCommandBuffer)         \
  X(vkEndCommandBuffer)           \
  X(vkCmdBindPipeline)            \
  X(vkCmdBindDescriptorSets)      \
  X(vkCmdDispatch)                \
  X(vkCmdCopyBuffer)              \
  X(vkCmdPipelineBarrier)         \
  X(vkCmdResetQueryPool)          \
  X(vkCmdWriteTimestamp)          \
  X(vkCreateQueryPool)            \
  X(vkDestroyQueryPool)           \
  X(vkGetQueryPoolResults)        \
  X(vkCreateDescriptorPool)       \
  X(vkDestroyDescriptorPool)      \
  X(vkAllocateDescriptorSets)     \
  X(vkUpdateDescriptorSets)       \
  X(vkCreateFence)                \
  X(vkDestroyFence)               \
  X(vkResetFences)                \
  X(vkWaitForFences)              \
  X(vkGetFenceStatus)             \
  X(vkQueueSubmit)

// The same two lists declare the pointers here and load them in make_engine, so a name added to a
// list is both declared and fetched. The null defaults let ~Engine tell what was loaded.
struct Functions {
#define LX_VK_DECLARE(name) PFN_##name name = nullptr;
  LX_VK_INSTANCE_FUNCTIONS(LX_VK_DECLARE)
  LX_VK_DEVICE_FUNCTIONS(LX_VK_DECLARE)
#undef LX_VK_DECLARE
};

// The loader's entry point; the library is opened once and never closed.
std::expected<PFN_vkGetInstanceProcAddr, std::string> loader() {
  // A function-local static, so concurrent first callers wait for one attempt. A failure is kept
  // as well: later calls get the same error without trying again.
  static const std::expected<PFN_vkGetInstanceProcAddr, std::string> entry =
      []() -> std::expected<PFN_vkGetInstanceProcAddr, std::string> {
    // RTLD_NOW makes an unusable library fail here and not at some later call; RTLD_LOCAL keeps
    // its symbols out of the program's global scope.
    void* lib = ::dlopen("libvulkan.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return std::unexpected(fmt::format("the Vulkan loader cannot be opened: {}", ::dlerror()));
    void* f = ::dlsym(lib, "vkGetInstanceProcAddr");
    if (!f) return std::unexpected(std::string("the Vulkan loader has no vkGetInstanceProcAddr"));
    return reinterpret_cast<PFN_vkGetInstanceProcAddr>(f);
  }();
  return entry;
}

// Device kinds in the order they are preferred; other kinds are not used.
int preference(VkPhysicalDeviceType type) {
  // A lower rank wins, and -1 tells make_engine to pass the device over.
  switch (type) {
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU: return 0;
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU: return 1;
    case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU: return 2;
    case VK_PHYSICAL_DEVICE_TYPE_CPU: return 3;
    default: return -1;
  }
}

// Plain handles without a destructor: a copy names the same buffer, so exactly one holder must
// pass it to Engine::free_buffer. In a develop that holder is the Call.
struct Buffer {
  VkBuffer buffer = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  void* mapped = nullptr;  // for host-visible buffers
  VkDeviceSize size = 0;
};

class Engine;

// Everything one develop call owns on the device.
struct Call {
  // The destructor goes through this reference, so a Call must not outlive its engine or the
  // engine's device.
  const Engine& engine;
  VkCommandPool command_pool = VK_NULL_HANDLE;
  // Has no destroy step of its own, as it goes with command_pool; `set` goes with descriptor_pool
  // in the same way.
  VkCommandBuffer commands = VK_NULL_HANDLE;
  VkDescriptorPool descriptor_pool = VK_NULL_HANDLE;
  VkDescriptorSet set = VK_NULL_HANDLE;
  VkFence fence = VK_NULL_HANDLE;
  // Stays null when the device cannot write timestamps; run_chunk then skips every query command.
  VkQueryPool queries = VK_NULL_HANDLE;
  Buffer pixels;   // the shader's pixels: device-local, or shared with the host
  Buffer staging;  // host-visible copy of the pixels; empty when `pixels` is shared
  Buffer params;
  Buffer luts;

  explicit Call(const Engine& e) : engine(e) {}
  ~Call();
  // Two copies would destroy the same handles twice.
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  // The host's view of the chunk's words.
  std::uint32_t* host_words() const {
    return static_cast<std::uint32_t*>(staging.buffer ? staging.mapped : pixels.mapped);
  }
};

// Where make_buffer places a buffer: `device` is device-local and not mapped, `host` is mapped for
// the CPU, and `shared` is both device-local and mapped.
enum class Memory { device, host, shared };

// make_engine fills the public members before anyone else sees the engine, and the const methods
// only read them, so they need no lock. What develop does change is mutable and sits behind its
// own mutex.
class Engine final : public GpuDevelop {
 public:
  Functions fn;
  VkInstance instance = VK_NULL_HANDLE;
  VkPhysicalDevice physical = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  VkQueue queue = VK_NULL_HANDLE;
  std::uint32_t family = 0;
  VkPhysicalDeviceMemoryProperties memory{};
  // Set when the pixels can live in one shared buffer; make_call then creates no staging buffer,
  // and run_chunk takes an empty staging handle as the sign to leave out both copies.
  bool unified = false;
  bool timestamps = false;
  float timestamp_period = 1.0f;  // nanoseconds per tick
  VkShaderModule module = VK_NULL_HANDLE;
  VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
  VkPipelineLayout pipeline_layout = VK_NULL_HANDLE;
  VkPipeline pipeline = VK_NULL_HANDLE;

  ~Engine() override {
    // The device's functions are loaded in list order: an engine whose
    // making stopped half-way may lack some of them.
    if (device && fn.vkDestroyDevice) {
      // Parked calls may still be running, so the device has to be idle before their objects are
      // freed.
      if (fn.vkDeviceWaitIdle) fn.vkDeviceWaitIdle(device);
      // Cleared by hand because ~Call needs the device: left to the member's own destruction, it
      // would run after vkDestroyDevice.
      abandoned_.clear();
      // The objects go in the reverse order of their making, and the device after everything made
      // from it. Null checks cover an engine that was only partly built.
      if (pipeline) fn.vkDestroyPipeline(device, pipeline, nullptr);
      if (pipeline_layout) fn.vkDestroyPipelineLayout(device, pipeline_layout, nullptr);
      if (set_layout) fn.vkDestroyDescriptorSetLayout(device, set_layout, nullptr);
      if (module) fn.vkDestroyShaderModule(device, module, nullptr);
      fn.vkDestroyDevice(device, nullptr);
    }
    if (instance && fn.vkDestroyInstance) fn.vkDestroyInstance(instance, nullptr);
  }

  std::expected<RgbImage, std::string> develop(const RgbImage& frame, const lx_core::model::EditParams& edit,
                                               const engine::AsShotWb& as_shot) const override {
    return run(frame, edit, as_shot, nullptr);
  }
  std::expected<RgbImage, std::string> develop_timed(const RgbImage& frame, const lx_core::model::EditParams& edit,
                                                     const engine::AsShotWb& as_shot, Timings& times) const override {
    // Cleared first because run adds to the figures chunk by chunk.
    times = {};
    return run(frame, edit, as_shot, &times);
  }

  std::expected<Buffer, std::string> make_buffer(VkDeviceSize size, VkBufferUsageFlags usage, Memory kind) const;
  void free_buffer(Buffer& b) const noexcept;

 private:
  // Guards vkQueueSubmit on the one queue that all develop calls share.
  mutable std::mutex queue_mutex_;
  mutable std::mutex abandoned_mutex_;
  // Calls whose wait ran out, owned here until their fence is no longer pending. Mutable because
  // develop is const.
  mutable std::vector<std::unique_ptr<Call>> abandoned_;

  std::expected<RgbImage, std::string> run(const RgbImage& frame, const lx_core::model::EditParams& edit,
                                           const engine::AsShotWb& as_shot, Timings* times) const;
  std::expected<std::unique_ptr<Call>, std::string> make_call(std::uint32_t chunk_pixels) const;
  std::expected<void, std::string> run_chunk(Call& call, const RgbImage& frame, const Params& params,
                                             std::size_t first, RgbImage& out, Timings* times, bool& pending) const;
  void sweep_abandoned() const;
};

// Checks each handle, so a call that make_call left half-built is released the same way. The
// device must be done with the objects by then, which is why run moves a timed-out call away
// instead of letting it end here.
Call::~Call() {
  const Functions& fn = engine.fn;
  const VkDevice d = engine.device;
  if (queries) fn.vkDestroyQueryPool(d, queries, nullptr);
  if (fence) fn.vkDestroyFence(d, fence, nullptr);
  if (descriptor_pool) fn.vkDestroyDescriptorPool(d, descriptor_pool, nullptr);
  if (command_pool) fn.vkDestroyCommandPool(d, command_pool, nullptr);
  for (Buffer* b : {&pixels, &staging, &params, &luts}) engine.free_buffer(*b);
}

// Returns the first type that has all required and all preferred flags, or else the first with the
// required ones. If type 1 has only the required flags and type 2 has both sets, the answer is 2.
// With preferred 0 the first match wins at once.
std::optional<std::uint32_t> memory_type(const VkPhysicalDeviceMemoryProperties& mem, std::uint32_t allowed,
                                         VkMemoryPropertyFlags required, VkMemoryPropertyFlags preferred) {
  std::optional<std::uint32_t> found;
  for (std::uint32_t i = 0; i < mem.memoryTypeCount; ++i) {
    const VkMemoryPropertyFlags f = mem.memoryTypes[i].propertyFlags;
    // Bit i of `allowed` stands for memory type i, as in memoryTypeBits: 0b0110 admits types 1 and
    // 2 only.
    if (!(allowed & (1u << i)) || (f & required) != required) continue;
    if ((f & preferred) == preferred) return i;
    if (!found) found = i;
  }
  return found;
}

// Coherent memory is required because the host reads and writes the mappings without any flush or
// invalidate call.
constexpr VkMemoryPropertyFlags kHostFlags = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;

// On success the caller owns the buffer. Each failure after the first step releases what was made
// so far, so an error leaves nothing behind.
std::expected<Buffer, std::string> Engine::make_buffer(VkDeviceSize size, VkBufferUsageFlags usage,
                                                       Memory kind) const {
  Buffer b;
  b.size = size;
  const VkBufferCreateInfo info{.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO,
                                .size = size,
                                .usage = usage,
                                .sharingMode = VK_SHARING_MODE_EXCLUSIVE};
  if (VkResult r = fn.vkCreateBuffer(device, &info, nullptr, &b.buffer); r != VK_SUCCESS)
    return std::unexpected(fmt::format("buffer: {}", result_text(r)));
  VkMemoryRequirements req;
  fn.vkGetBufferMemoryRequirements(device, b.buffer, &req);
  VkMemoryPropertyFlags required = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, preferred = 0;
  // Cached memory is only preferred, but it matters for reading: unpack_pixels goes through every
  // word, which is slow on uncached memory.
  if (kind == Memory::host) required = kHostFlags, preferred = VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
  if (kind == Memory::shared)
    required = kHostFlags | VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, preferred = VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
  const auto type = memory_type(memory, req.memoryTypeBits, required, preferred);
  if (!type) {
    free_buffer(b);
    return std::unexpected(std::string("buffer: no suitable memory type"));
  }
  // Allocates req.size and not size, since the driver may need more room than was asked for.
  const VkMemoryAllocateInfo alloc{
      .sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, .allocationSize = req.size, .memoryTypeIndex = *type};
  if (VkResult r = fn.vkAllocateMemory(device, &alloc, nullptr, &b.memory); r != VK_SUCCESS) {
    free_buffer(b);
    return std::unexpected(fmt::format("buffer: {}", result_text(r)));
  }
  // Each buffer has an allocation to itself, so offset 0 meets any alignment the driver asks for.
  if (VkResult r = fn.vkBindBufferMemory(device, b.buffer, b.memory, 0); r != VK_SUCCESS) {
    free_buffer(b);
    return std::unexpected(fmt::format("buffer: {}", result_text(r)));
  }
  // The mapping lasts as long as the buffer, so a call reused for several chunks does not map
  // again; free_buffer ends it.
  if (kind != Memory::device) {
    if (VkResult r = fn.vkMapMemory(device, b.memory, 0, VK_WHOLE_SIZE, 0, &b.mapped); r != VK_SUCCESS) {
      free_buffer(b);
      return std::unexpected(fmt::format("map: {}", result_text(r)));
    }
  }
  return b;
}

// Works on a partly made buffer, and the reset at the end turns a second call into a no-op.
// Unmapping comes before the memory is freed, as it needs the handle.
void Engine::free_buffer(Buffer& b) const noexcept {
  if (b.mapped) fn.vkUnmapMemory(device, b.memory);
  if (b.buffer) fn.vkDestroyBuffer(device, b.buffer, nullptr);
  if (b.memory) fn.vkFreeMemory(device, b.memory, nullptr);
  b = Buffer{};
}

// Builds all that run_chunk needs, sized for the largest chunk and reused for the others of the
// frame. Every early return destroys `call`, whose destructor releases the parts made so far.
std::expected<std::unique_ptr<Call>, std::string> Engine::make_call(std::uint32_t chunk_pixels) const {
  auto call = std::make_unique<Call>(*this);
  // One 32-bit word per pixel: a full chunk of 4,194,304 pixels takes 16,777,216 bytes.
  const VkDeviceSize bytes = VkDeviceSize{chunk_pixels} * 4;
  constexpr VkBufferUsageFlags kCopy = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
  auto pixels = make_buffer(bytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | kCopy, unified ? Memory::shared : Memory::device);
  if (!pixels) return std::unexpected(pixels.error());
  // Handed to the call at once, before the next step can fail, because a Buffer does not free
  // itself.
  call->pixels = *pixels;
  if (!unified) {
    auto staging = make_buffer(bytes, kCopy, Memory::host);
    if (!staging) return std::unexpected(staging.error());
    call->staging = *staging;
  }
  auto params = make_buffer(sizeof(Params), VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, Memory::host);
  if (!params) return std::unexpected(params.error());
  call->params = *params;
  auto luts = make_buffer(768 * sizeof(float), VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, Memory::host);
  if (!luts) return std::unexpected(luts.error());
  call->luts = *luts;

  // The one command buffer is re-recorded for each chunk by resetting the whole pool, so the pool
  // needs no flag for resetting buffers singly.
  const VkCommandPoolCreateInfo pool_info{.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO,
                                          .flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT,
                                          .queueFamilyIndex = family};
  if (VkResult r = fn.vkCreateCommandPool(device, &pool_info, nullptr, &call->command_pool); r != VK_SUCCESS)
    return std::unexpected(fmt::format("submit: {}", result_text(r)));
  const VkCommandBufferAllocateInfo cb_info{.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO,
                                            .commandPool = call->command_pool,
                                            .level = VK_COMMAND_BUFFER_LEVEL_PRIMARY,
                                            .commandBufferCount = 1};
  if (VkResult r = fn.vkAllocateCommandBuffers(device, &cb_info, &call->commands); r != VK_SUCCESS)
    return std::unexpected(fmt::format("submit: {}", result_text(r)));

  // Room for exactly one set with the three bindings of set_layout; a binding added there must be
  // counted here too.
  const VkDescriptorPoolSize sizes[] = {{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 2}, {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1}};
  const VkDescriptorPoolCreateInfo dp_info{.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO,
                                           .maxSets = 1,
                                           .poolSizeCount = 2,
                                           .pPoolSizes = sizes};
  if (VkResult r = fn.vkCreateDescriptorPool(device, &dp_info, nullptr, &call->descriptor_pool); r != VK_SUCCESS)
    return std::unexpected(fmt::format("submit: {}", result_text(r)));
  const VkDescriptorSetAllocateInfo set_info{.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO,
                                             .descriptorPool = call->descriptor_pool,
                                             .descriptorSetCount = 1,
                                             .pSetLayouts = &set_layout};
  if (VkResult r = fn.vkAllocateDescriptorSets(device, &set_info, &call->set); r != VK_SUCCESS)
    return std::unexpected(fmt::format("submit: {}", result_text(r)));
  // The index in this array is the binding number: 0 pixels, 1 parameters, 2 curve tables. It has
  // to agree with the layout in make_engine and with the shader.
  const VkDescriptorBufferInfo infos[] = {{call->pixels.buffer, 0, VK_WHOLE_SIZE},
                                          {call->params.buffer, 0, VK_WHOLE_SIZE},
                                          {call->luts.buffer, 0, VK_WHOLE_SIZE}};
  VkWriteDescriptorSet writes[3];
  for (std::uint32_t i = 0; i < 3; ++i)
    writes[i] = VkWriteDescriptorSet{.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET,
                                     .dstSet = call->set,
                                     .dstBinding = i,
                                     .descriptorCount = 1,
                                     .descriptorType = i == 1 ? VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER
                                                              : VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,
                                     .pBufferInfo = &infos[i]};
  // Written once per call. Later chunks change what the buffers hold, not which buffers are bound,
  // so the set stays valid.
  fn.vkUpdateDescriptorSets(device, 3, writes, 0, nullptr);

  // Made unsignalled; run_chunk resets it before each submission.
  const VkFenceCreateInfo fence_info{.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
  if (VkResult r = fn.vkCreateFence(device, &fence_info, nullptr, &call->fence); r != VK_SUCCESS)
    return std::unexpected(fmt::format("submit: {}", result_text(r)));
  // Four stamps mark the start, the end of the copy in, the end of the shader and the end of the
  // copy out.
  if (timestamps) {
    const VkQueryPoolCreateInfo q_info{
        .sType = VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO, .queryType = VK_QUERY_TYPE_TIMESTAMP, .queryCount = 4};
    if (VkResult r = fn.vkCreateQueryPool(device, &q_info, nullptr, &call->queries); r != VK_SUCCESS)
      return std::unexpected(fmt::format("submit: {}", result_text(r)));
  }
  return call;
}

// A global memory barrier, so it covers every buffer: the `from` work finishes and its writes
// become visible before the `to` work begins.
void barrier(const Functions& fn, VkCommandBuffer cb, VkPipelineStageFlags from, VkAccessFlags from_access,
             VkPipelineStageFlags to, VkAccessFlags to_access) {
  const VkMemoryBarrier b{
      .sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER, .srcAccessMask = from_access, .dstAccessMask = to_access};
  fn.vkCmdPipelineBarrier(cb, from, to, 0, 1, &b, 0, nullptr, 0, nullptr);
}

// Packs one chunk, records and submits its commands, waits, and unpacks the result into `out`. The
// call's earlier submission must have finished, as its mapped memory and command buffer are
// overwritten. `pending` is set only when the wait timed out, and then the caller must keep the
// call alive.
std::expected<void, std::string> Engine::run_chunk(Call& call, const RgbImage& frame, const Params& params,
                                                   std::size_t first, RgbImage& out, Timings* times,
                                                   bool& pending) const {
  const std::uint32_t m = params.n_pixels;
  const VkDeviceSize bytes = VkDeviceSize{m} * 4;
  const auto t0 = Clock::now();
  // Host writes made before vkQueueSubmit are visible to the device, so the shared-memory path
  // needs no barrier ahead of the dispatch.
  std::memcpy(call.params.mapped, &params, sizeof params);
  pack_pixels(frame, first, std::span(call.host_words(), m));
  const auto t1 = Clock::now();

  VkCommandBuffer cb = call.commands;
  // Puts the command buffer back to its initial state; from the second chunk on it still holds the
  // previous recording.
  fn.vkResetCommandPool(device, call.command_pool, 0);
  const VkCommandBufferBeginInfo begin{.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO,
                                       .flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT};
  if (VkResult r = fn.vkBeginCommandBuffer(cb, &begin); r != VK_SUCCESS)
    return std::unexpected(fmt::format("submit: {}", result_text(r)));
  if (call.queries) {
    // Queries must be reset before they are written again, and the pool is reused for each chunk.
    fn.vkCmdResetQueryPool(cb, call.queries, 0, 4);
    fn.vkCmdWriteTimestamp(cb, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, call.queries, 0);
  }
  const VkBufferCopy region{0, 0, bytes};
  if (call.staging.buffer) {
    fn.vkCmdCopyBuffer(cb, call.staging.buffer, call.pixels.buffer, 1, &region);
    // Both read and write access are named because the shader works on the pixels in place.
    // Without the barrier it could start before the copy had landed.
    barrier(fn, cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
            VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT);
  }
  if (call.queries) fn.vkCmdWriteTimestamp(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, call.queries, 1);
  fn.vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
  fn.vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline_layout, 0, 1, &call.set, 0, nullptr);
  // Rounds up so that the tail is covered: 1,000 pixels need 4 groups, which is 1,024 invocations,
  // so the last group can reach past m. A full chunk needs 16,384 groups.
  fn.vkCmdDispatch(cb, (m + kWorkgroupSize - 1) / kWorkgroupSize, 1, 1);
  if (call.queries) fn.vkCmdWriteTimestamp(cb, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, call.queries, 2);
  if (call.staging.buffer) {
    // The copy back must not read words the shader is still writing.
    barrier(fn, cb, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
            VK_ACCESS_TRANSFER_READ_BIT);
    fn.vkCmdCopyBuffer(cb, call.pixels.buffer, call.staging.buffer, 1, &region);
    // The fence tells that the work is over but does not make device writes visible to the host;
    // this barrier does that for the staging copy, and the one in the other branch for shared
    // pixels.
    barrier(fn, cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_HOST_BIT,
            VK_ACCESS_HOST_READ_BIT);
  } else {
    barrier(fn, cb, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_WRITE_BIT, VK_PIPELINE_STAGE_HOST_BIT,
            VK_ACCESS_HOST_READ_BIT);
  }
  if (call.queries) fn.vkCmdWriteTimestamp(cb, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, call.queries, 3);
  if (VkResult r = fn.vkEndCommandBuffer(cb); r != VK_SUCCESS)
    return std::unexpected(fmt::format("submit: {}", result_text(r)));

  // After an earlier chunk the fence is still signalled; left so, the wait would return at once
  // and stale words would be read.
  fn.vkResetFences(device, 1, &call.fence);
  const VkSubmitInfo submit{.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO, .commandBufferCount = 1, .pCommandBuffers = &cb};
  {
    // The lock ends with this block, before the wait, so other threads can submit while this one
    // sleeps.
    const std::lock_guard lock(queue_mutex_);
    if (VkResult r = fn.vkQueueSubmit(queue, 1, &submit, call.fence); r != VK_SUCCESS)
      return std::unexpected(fmt::format("submit: {}", result_text(r)));
  }
  const auto bound = wait_bound.load();
  // Vulkan takes the timeout in nanoseconds, so the count in wait_bound must be in that unit.
  const VkResult waited = fn.vkWaitForFences(device, 1, &call.fence, VK_TRUE, static_cast<std::uint64_t>(bound.count()));
  if (waited == VK_TIMEOUT) {
    // The device may still use the buffers and the command pool, so run must park the call and not
    // destroy it.
    pending = true;
    return std::unexpected(fmt::format("poll: the device did not finish within {} ms",
                                       std::chrono::duration_cast<std::chrono::milliseconds>(bound).count()));
  }
  if (waited != VK_SUCCESS) return std::unexpected(fmt::format("poll: {}", result_text(waited)));
  const auto t2 = Clock::now();

  const auto chunk = static_cast<int>(params.pixel_offset / kChunkPixels);
  // Lets a test make a chosen chunk fail. It comes after the wait, so the device is finished and
  // the call can be freed in the normal way. FailChunk resets the value to -1, which no chunk
  // index equals.
  if (fail_chunk.load() == chunk) return std::unexpected(fmt::format("poll: {}", result_text(VK_ERROR_DEVICE_LOST)));

  unpack_pixels(std::span<const std::uint32_t>(call.host_words(), m), first, out);
  const auto t3 = Clock::now();
  if (times) {
    double copy_in = 0.0, copy_out = 0.0;
    std::uint64_t ticks[4] = {};
    // If the stamps cannot be read, both copy times stay 0 and the whole device time counts as
    // dispatch.
    if (call.queries && fn.vkGetQueryPoolResults(device, call.queries, 0, 4, sizeof ticks, ticks, sizeof ticks[0],
                                                 VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WAIT_BIT) == VK_SUCCESS) {
      // The period is in nanoseconds per tick, so dividing by 1e6 gives milliseconds: at a period
      // of 1, 2,000,000 ticks are 2 ms.
      const double per_tick_ms = timestamp_period / 1e6;
      if (call.staging.buffer) {
        copy_in = static_cast<double>(ticks[1] - ticks[0]) * per_tick_ms;
        copy_out = static_cast<double>(ticks[3] - ticks[2]) * per_tick_ms;
      }
    }
    const double on_device = ms_between(t1, t2);
    times->upload_ms += ms_between(t0, t1) + copy_in;
    // Host time around the submission, less the copies as timed by the device: 10 ms with 2 in and
    // 1 out leaves 7. The two clocks differ, so the difference is kept from going below 0.
    times->dispatch_ms += std::max(on_device - copy_in - copy_out, 0.0);
    times->readback_ms += copy_out + ms_between(t2, t3);
  }
  return {};
}

// Frees each parked call whose fence is no longer pending. Any answer but VK_NOT_READY counts, so
// a lost device does not keep calls parked for ever. Only submitted calls are parked, so an
// unsignalled fence does mean work under way.
void Engine::sweep_abandoned() const {
  const std::lock_guard lock(abandoned_mutex_);
  std::erase_if(abandoned_, [&](const std::unique_ptr<Call>& c) {
    return fn.vkGetFenceStatus(device, c->fence) != VK_NOT_READY;
  });
}

// Develops the frame chunk by chunk on a single Call. An error at any chunk drops the whole
// output, so the caller gets a complete frame or none.
std::expected<RgbImage, std::string> Engine::run(const RgbImage& frame, const lx_core::model::EditParams& edit,
                                                 const engine::AsShotWb& as_shot, Timings* times) const {
  const std::size_t n = frame.pixel_count();
  if (n == 0) return std::unexpected(std::string("empty image"));
  // pack_pixels reads three bytes per pixel without checking, so the size has to be right before
  // it runs.
  if (frame.data.size() != n * 3) return std::unexpected(std::string("size mismatch"));
  // The only place where parked calls are released while the engine lives, so their memory is held
  // until the next develop.
  sweep_abandoned();

  const auto t0 = Clock::now();
  const engine::OpValues values = engine::op_values(edit, as_shot);
  const std::uint32_t flags = flags_of(edit, values);
  const std::array<float, 768> luts = packed_luts(engine::build_output_luts(edit));
  // A frame smaller than a chunk gets buffers of its own size, not a full chunk's.
  auto call = make_call(static_cast<std::uint32_t>(std::min<std::size_t>(n, kChunkPixels)));
  if (!call) return std::unexpected(call.error());
  // The curve tables are the same for the whole frame, so they are written once and not per chunk.
  std::memcpy((*call)->luts.mapped, luts.data(), sizeof luts);
  RgbImage out(frame.width, frame.height);
  if (times) times->upload_ms += ms_between(t0, Clock::now());

  // A frame of 6,000 x 4,000, or 24,000,000 pixels, takes five full chunks and a last one of
  // 3,028,480.
  for (std::size_t first = 0, k = 0; first < n; first += kChunkPixels, ++k) {
    const auto m = static_cast<std::uint32_t>(std::min<std::size_t>(kChunkPixels, n - first));
    const Params params = params_for(values, flags, frame.width, frame.height, static_cast<std::uint32_t>(k), m);
    bool pending = false;
    auto done = run_chunk(**call, frame, params, first, out, times, pending);
    if (!done) {
      if (pending) {
        const std::lock_guard lock(abandoned_mutex_);
        // The move leaves `call` null, so returning destroys nothing. On other errors the call is
        // not pending and ends with this function.
        abandoned_.push_back(std::move(*call));
      }
      return std::unexpected(done.error());
    }
  }
  return out;
}

// Makes the engine on the device whose name contains `wanted`, or the preferred one.
std::expected<std::unique_ptr<Engine>, std::string> make_engine(std::string_view wanted) {
  // Declared first and so destroyed last: the clean-up of a half-made engine on an early return is
  // covered as well.
  const QuietSetUp quiet;
  auto gipa = loader();
  if (!gipa) return std::unexpected(fmt::format("no adapter: {}", gipa.error()));
  // Each handle goes straight into the engine, so every return below lets ~Engine undo just the
  // steps that were done.
  auto e = std::make_unique<Engine>();
  Functions& fn = e->fn;
  // No instance exists yet, and vkCreateInstance is one of the few functions the loader hands out
  // for a null one.
  auto create_instance =
      reinterpret_cast<PFN_vkCreateInstance>((*gipa)(VK_NULL_HANDLE, "vkCreateInstance"));
  if (!create_instance) return std::unexpected(std::string("no adapter: the Vulkan loader has no vkCreateInstance"));
  const VkApplicationInfo app{.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO,
                              .pApplicationName = "Quillmere",
                              .pEngineName = "lx-develop",
                              .apiVersion = VK_API_VERSION_1_0};
  const VkInstanceCreateInfo inst_info{.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO, .pApplicationInfo = &app};
  if (VkResult r = create_instance(&inst_info, nullptr, &e->instance); r != VK_SUCCESS)
    return std::unexpected(fmt::format("no adapter: {}", result_text(r)));
// Returns from make_engine at the first missing name, leaving the later pointers null.
#define LX_VK_LOAD_INSTANCE(name)                                                       \
  fn.name = reinterpret_cast<PFN_##name>((*gipa)(e->instance, #name));                  \
  if (!fn.name) return std::unexpected(std::string("no adapter: the Vulkan loader has no " #name));
  LX_VK_INSTANCE_FUNCTIONS(LX_VK_LOAD_INSTANCE)
#undef LX_VK_LOAD_INSTANCE

  std::uint32_t count = 0;
  fn.vkEnumeratePhysicalDevices(e->instance, &count, nullptr);
  std::vector<VkPhysicalDevice> devices(count);
  if (count) fn.vkEnumeratePhysicalDevices(e->instance, &count, devices.data());
  // The second call writes back how many devices it filled in, which can be fewer than first
  // counted.
  devices.resize(count);
  int best_rank = 1 << 20;
  VkPhysicalDeviceProperties best_props{};
  for (VkPhysicalDevice d : devices) {
    VkPhysicalDeviceProperties props;
    fn.vkGetPhysicalDeviceProperties(d, &props);
    const int rank = preference(props.deviceType);
    // With >=, the first device listed wins among equals of the same kind.
    if (rank < 0 || rank >= best_rank) continue;
    // A case-sensitive match on any part of the name. It narrows the choice but does not lift the
    // rank rule: of two matches the preferred kind is still taken.
    if (!wanted.empty() && std::string_view(props.deviceName).find(wanted) == std::string_view::npos) continue;
    std::uint32_t nfam = 0;
    fn.vkGetPhysicalDeviceQueueFamilyProperties(d, &nfam, nullptr);
    std::vector<VkQueueFamilyProperties> fams(nfam);
    fn.vkGetPhysicalDeviceQueueFamilyProperties(d, &nfam, fams.data());
    for (std::uint32_t i = 0; i < nfam; ++i) {
      if (!(fams[i].queueFlags & VK_QUEUE_COMPUTE_BIT)) continue;
      // Raised only once a compute family is found, so a preferred device without one does not
      // shut out a lesser device that has it.
      best_rank = rank;
      best_props = props;
      e->physical = d;
      e->family = i;
      // Both the device limit and the family's own valid bits must allow timestamps.
      e->timestamps = props.limits.timestampComputeAndGraphics && fams[i].timestampValidBits > 0;
      break;
    }
  }
  if (!e->physical) {
    if (!wanted.empty()) return std::unexpected(fmt::format("no adapter: no Vulkan device named like \"{}\"", wanted));
    return std::unexpected(std::string("no adapter: no Vulkan device with a compute queue"));
  }
  e->adapter = best_props.deviceName;
  e->backend = "Vulkan";
  e->software = best_props.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU;
  e->timestamp_period = best_props.limits.timestampPeriod;
  fn.vkGetPhysicalDeviceMemoryProperties(e->physical, &e->memory);
  // The host's own memory: the shader can work on the pixels where the host wrote them.
  const bool shares_memory = best_props.deviceType == VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU ||
                             best_props.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU;
  // The device kind alone is not enough: some memory type must be device-local, host-visible and
  // coherent together. Otherwise the staging path is used. The mask ~0u admits every type, as no
  // buffer exists yet to narrow it.
  e->unified = shares_memory && memory_type(e->memory, ~0u, kHostFlags | VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, 0);

  const float priority = 1.0f;
  // A single queue is asked for, which all threads share; hence queue_mutex_.
  const VkDeviceQueueCreateInfo queue_info{.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO,
                                           .queueFamilyIndex = e->family,
                                           .queueCount = 1,
                                           .pQueuePriorities = &priority};
  const VkDeviceCreateInfo dev_info{
      .sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO, .queueCreateInfoCount = 1, .pQueueCreateInfos = &queue_info};
  if (VkResult r = fn.vkCreateDevice(e->physical, &dev_info, nullptr, &e->device); r != VK_SUCCESS)
    return std::unexpected(fmt::format("no device: {}", result_text(r)));
// Pointers fetched for this device can skip the loader's dispatch. They are valid for this device
// only, which is why they live in the engine.
#define LX_VK_LOAD_DEVICE(name)                                                  \
  fn.name = reinterpret_cast<PFN_##name>(fn.vkGetDeviceProcAddr(e->device, #name)); \
  if (!fn.name) return std::unexpected(std::string("no device: the driver has no " #name));
  LX_VK_DEVICE_FUNCTIONS(LX_VK_LOAD_DEVICE)
#undef LX_VK_LOAD_DEVICE
  fn.vkGetDeviceQueue(e->device, e->family, 0, &e->queue);

  // codeSize is in bytes although pCode points to 32-bit words, so sizeof is right here and an
  // element count would not be.
  const VkShaderModuleCreateInfo sm_info{
      .sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO, .codeSize = sizeof kSpirv, .pCode = kSpirv};
  if (VkResult r = fn.vkCreateShaderModule(e->device, &sm_info, nullptr, &e->module); r != VK_SUCCESS)
    return std::unexpected(fmt::format("no device: the develop shader: {}", result_text(r)));
  // The shader's side of the contract that make_call fills: the numbers and types here must match
  // its descriptor writes.
  const VkDescriptorSetLayoutBinding bindings[] = {
      {0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
      {1, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
      {2, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr}};
  const VkDescriptorSetLayoutCreateInfo sl_info{
      .sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO, .bindingCount = 3, .pBindings = bindings};
  if (VkResult r = fn.vkCreateDescriptorSetLayout(e->device, &sl_info, nullptr, &e->set_layout); r != VK_SUCCESS)
    return std::unexpected(fmt::format("no device: the develop bindings: {}", result_text(r)));
  const VkPipelineLayoutCreateInfo pl_info{
      .sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO, .setLayoutCount = 1, .pSetLayouts = &e->set_layout};
  if (VkResult r = fn.vkCreatePipelineLayout(e->device, &pl_info, nullptr, &e->pipeline_layout); r != VK_SUCCESS)
    return std::unexpected(fmt::format("no device: the develop pipeline layout: {}", result_text(r)));
  const VkComputePipelineCreateInfo cp_info{
      .sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO,
      .stage = {.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO,
                .stage = VK_SHADER_STAGE_COMPUTE_BIT,
                .module = e->module,
                .pName = "main"},
      .layout = e->pipeline_layout};
  // Compiled here once, so a shader the driver rejects shows up as a failure to open the engine
  // and not in the middle of a develop.
  if (VkResult r = fn.vkCreateComputePipelines(e->device, VK_NULL_HANDLE, 1, &cp_info, nullptr, &e->pipeline);
      r != VK_SUCCESS)
    return std::unexpected(fmt::format("no device: the develop pipeline: {}", result_text(r)));
  return e;
}

}  // namespace
}  // namespace lx_image::gpu::vulkan

namespace lx_image::gpu {

// An empty name leaves the choice to the order of preference. The engine leaves as its base class;
// the destructor is virtual, so deleting it through GpuDevelop still runs ~Engine.
std::expected<std::unique_ptr<GpuDevelop>, std::string> open(std::string_view device) {
  auto engine = vulkan::make_engine(device);
  if (!engine) return std::unexpected(engine.error());
  return std::unique_ptr<GpuDevelop>(std::move(*engine));
}

}  // namespace lx_image::gpu
