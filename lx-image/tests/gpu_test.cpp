// The GPU develop engine: what it sends the shader, and what comes back
// from a real Vulkan device (Mesa's lavapipe here and in CI) against the
// CPU's develop_cpu.
#include "lx_image/gpu.hpp"

#include <dlfcn.h>

#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define VK_NO_PROTOTYPES
#include <vulkan/vulkan.h>
#endif

#include "lx_core/log.hpp"
#include "lx_core/model/edit.hpp"
#include "lx_image/device.hpp"
#include "lx_image/engine/develop.hpp"
#include "gpu/params.hpp"
#include "gpu/vulkan.hpp"
#include "test_frames.hpp"

namespace lx_image::gpu {
namespace {

using engine::OpValues;
using lx_core::log::Level;
using lx_core::model::EditParams;

// The agreement bound between the two paths: the CPU decodes and encodes
// through tables, the GPU by the formulas; the GPU's powers come from its
// own functions; rounding ties go to the even neighbour on the GPU.
constexpr int kAgreement = 2;

// --- The parameter record -------------------------------------------------

template <class T>
T at_offset(const Params& p, std::size_t offset) {
  T v;
  std::memcpy(&v, reinterpret_cast<const std::byte*>(&p) + offset, sizeof v);
  return v;
}

TEST(GpuParams, EveryValueSitsAtItsOffsetOfTheShadersBlock) {
  OpValues v;
  v.wb_on = true, v.wb_r = 1.25f, v.wb_b = 0.75f;
  v.gain = 2.0f, v.c_exp = 1.375f, v.hl_ev = -1.5f, v.sh_ev = 0.5f, v.sat = 0.2f, v.vib = 0.4f;
  v.vignette_on = true, v.vig_ev = -1.0f, v.vig_inner = 0.4385f, v.vig_outer = 1.2065f;
  const Params p = params_for(v, FLAG_WB | FLAG_VIGNETTE, 4097, 1025, 1, 1024);
  ASSERT_EQ(sizeof p, 464u);
  struct U {
    std::size_t offset;
    std::uint32_t want;
  };
  for (const U& u : {U{0, 1024}, U{4, FLAG_WB | FLAG_VIGNETTE}, U{8, 4097}, U{12, 4'194'304}, U{48, 1025}, U{52, 0}})
    EXPECT_EQ(at_offset<std::uint32_t>(p, u.offset), u.want) << "offset " << u.offset;
  struct F {
    std::size_t offset;
    float want;
  };
  for (const F& f : {F{16, 2.0f}, F{20, 1.25f}, F{24, 0.75f}, F{28, 1.375f}, F{32, -1.5f}, F{36, 0.5f}, F{40, 0.2f},
                     F{44, 0.4f}, F{56, -1.0f}, F{60, 0.4385f}, F{64, 1.2065f}, F{68, 0.0f}, F{72, 0.0f},
                     F{76, 0.0f}})
    EXPECT_EQ(at_offset<float>(p, f.offset), f.want) << "offset " << f.offset;
}

TEST(GpuParams, InactiveWhiteBalanceAndVignetteSendNeutralValues) {
  // Values left over in the record of inactive operators must not reach the shader.
  OpValues v;
  v.wb_on = false, v.wb_r = 3.0f, v.wb_b = 0.2f;
  v.vignette_on = false, v.vig_ev = -2.0f, v.vig_inner = 0.3f, v.vig_outer = 0.9f;
  const Params p = params_for(v, 0, 10, 10, 0, 100);
  EXPECT_EQ(at_offset<float>(p, 20), 1.0f);
  EXPECT_EQ(at_offset<float>(p, 24), 1.0f);
  EXPECT_EQ(at_offset<float>(p, 56), 0.0f);
  EXPECT_EQ(at_offset<float>(p, 60), 0.0f);
  EXPECT_EQ(at_offset<float>(p, 64), 1.0f);
  // The same from an edit without either operator.
  const Params q = params_for(engine::op_values(EditParams{}, std::pair{5000.0f, 3.0f}), 0, 10, 10, 0, 100);
  EXPECT_EQ(at_offset<float>(q, 20), 1.0f);
  EXPECT_EQ(at_offset<float>(q, 64), 1.0f);
}

TEST(GpuParams, UnusedRangeSlotsHoldTheFiller) {
  using Slot = std::array<float, 4>;
  const std::array<Slot, 3> filler{Slot{0, 0, 1, 0}, Slot{0, 0, 0.5f, 0}, Slot{1, 0, 1, 0}};
  OpValues v;
  const Params none = params_for(v, 0, 4, 4, 0, 16);
  for (std::size_t j = 0; j < kRangeSlots; ++j)
    for (std::size_t k = 0; k < 3; ++k)
      EXPECT_EQ(at_offset<Slot>(none, 80 + (j * 3 + k) * 16), filler[k]) << "slot " << j << ", vec4 " << k;
  // A range that exists fills its slot (for the record's sake: such frames stay on the CPU).
  const auto range = *color::RangeOps::from_dials({.neutrals = true, .hue = 20.0f, .saturation = 40.0f});
  v.ranges = {range};
  const Params one = params_for(v, 0, 4, 4, 0, 16);
  EXPECT_EQ(at_offset<std::uint32_t>(one, 52), 1u);
  EXPECT_EQ(at_offset<Slot>(one, 80), (Slot{range.hue, range.inner, range.outer, range.hue_shift}));
  EXPECT_EQ(at_offset<Slot>(one, 96), (Slot{range.sat, range.ev, range.tone, range.tone_inner}));
  EXPECT_EQ(at_offset<Slot>(one, 112), (Slot{range.tone_outer, 1.0f, range.weight, 0.0f}));
  EXPECT_EQ(at_offset<Slot>(one, 128), filler[0]);
}

TEST(GpuParams, FlagsFollowTheEdit) {
  struct Case {
    const char* name;
    void (*set)(EditParams&);
    std::uint32_t flags;
  } cases[] = {
      {"neutral", [](EditParams&) {}, 0},
      {"temperature", [](EditParams& e) { e.wb_temp = 4000.0f; }, FLAG_WB},
      {"tint alone", [](EditParams& e) { e.wb_tint = 20.0f; }, 0},
      {"exposure alone", [](EditParams& e) { e.ev = 1.0f; }, 0},
      {"contrast", [](EditParams& e) { e.contrast = -10.0f; }, FLAG_CONTRAST},
      {"shadows", [](EditParams& e) { e.shadows = 30.0f; }, FLAG_ZONES},
      {"vibrance", [](EditParams& e) { e.vibrance = 5.0f; }, FLAG_SATVIB},
      {"vignette 0.009", [](EditParams& e) { e.vignette.amount = 0.009f; }, 0},
      {"vignette -20", [](EditParams& e) { e.vignette.amount = -20.0f; }, FLAG_VIGNETTE},
      {"whites", [](EditParams& e) { e.whites = 10.0f; }, FLAG_CURVE},
      {"blacks", [](EditParams& e) { e.blacks = -10.0f; }, FLAG_CURVE},
      {"midtones", [](EditParams& e) { e.midtones = 0.4f; }, FLAG_CURVE},
      {"blue curve", [](EditParams& e) { e.curve_b = {{0.5f, 0.6f}}; }, FLAG_CURVE},
      {"every dial but the tables",
       [](EditParams& e) {
         e.wb_temp = 7000.0f, e.contrast = 20.0f, e.highlights = -30.0f, e.saturation = 10.0f;
         e.vignette.amount = 15.0f, e.ev = 0.5f;
       },
       FLAG_WB | FLAG_CONTRAST | FLAG_ZONES | FLAG_SATVIB | FLAG_VIGNETTE},
  };
  for (const Case& c : cases) {
    EditParams e;
    c.set(e);
    EXPECT_EQ(flags_of(e, engine::op_values(e, std::nullopt)), c.flags) << c.name;
  }
}

TEST(GpuParams, PixelsTravelAsOneWordEachAndComeBack) {
  const RgbImage f = test::noise(7, 3);
  std::vector<std::uint32_t> words(f.pixel_count());
  pack_pixels(f, 0, words);
  EXPECT_EQ(words[0], std::uint32_t{f.data[0]} | f.data[1] << 8 | f.data[2] << 16 | 0xFF000000u);
  // Unpacking ignores the top byte and fills only its own pixels.
  words[5] &= 0x00FFFFFFu;
  RgbImage back(7, 3);
  unpack_pixels(std::span(words).subspan(4), 4, back);
  EXPECT_EQ(std::vector(back.data.begin() + 12, back.data.end()), std::vector(f.data.begin() + 12, f.data.end()));
  EXPECT_EQ(std::count(back.data.begin(), back.data.begin() + 12, 0), 12);
}

// --- On a real device -------------------------------------------------------

// The process's engine, or a skip saying why there is none.
#define LX_REQUIRE_ENGINE(engine)                                                                                   \
  const GpuDevelop* engine = get();                                                                                 \
  if (!engine) GTEST_SKIP() << "no Vulkan device here (Debian's mesa-vulkan-drivers gives the software one)"

TEST(GpuDevelop, EmptyFramesAreRefused) {
  LX_REQUIRE_ENGINE(engine);
  for (const RgbImage& f : {RgbImage(0, 7), RgbImage(7, 0)}) {
    auto got = engine->develop(f, EditParams{}, std::nullopt);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "empty image");
  }
}

TEST(GpuDevelop, ReportsTheDeviceAndKeepsOneEngine) {
  LX_REQUIRE_ENGINE(engine);
  EXPECT_EQ(get(), engine);
  EXPECT_EQ(engine->backend, "Vulkan");
  EXPECT_FALSE(engine->adapter.empty());
  device::LAST = 0;
  const device::DeviceReport r = device::report();
  EXPECT_EQ(r.adapter, engine->adapter);
  EXPECT_EQ(r.backend, "Vulkan");
  EXPECT_FALSE(r.last_used_gpu);
}

// --- Agreement with the CPU ---------------------------------------------------

void expect_agreement(const RgbImage& gpu, const RgbImage& cpu, const std::string& what) {
  ASSERT_EQ(std::pair(gpu.width, gpu.height), std::pair(cpu.width, cpu.height)) << what;
  int worst = 0;
  std::size_t where = 0;
  for (std::size_t i = 0; i < cpu.data.size(); ++i) {
    const int d = std::abs(int(gpu.data[i]) - int(cpu.data[i]));
    if (d > worst) worst = d, where = i;
  }
  EXPECT_LE(worst, kAgreement) << what << ": byte " << where << " (pixel " << where / 3 << ", channel " << where % 3
                               << ") is " << int(gpu.data[where]) << " on the GPU and " << int(cpu.data[where])
                               << " on the CPU";
}

struct NamedEdit {
  const char* name;
  void (*set)(EditParams&);
  engine::AsShotWb as_shot;
};

// The dials of the CPU tone and chain tests, alone and together (no colour
// ranges: those frames never reach the GPU).
const NamedEdit kEdits[] = {
    {"neutral", [](EditParams&) {}, {}},
    {"exposure +1", [](EditParams& e) { e.ev = 1.0f; }, {}},
    {"exposure -1.5", [](EditParams& e) { e.ev = -1.5f; }, {}},
    {"contrast +50", [](EditParams& e) { e.contrast = 50; }, {}},
    {"contrast -100", [](EditParams& e) { e.contrast = -100; }, {}},
    {"highlights -100", [](EditParams& e) { e.highlights = -100; }, {}},
    {"highlights +50, shadows +60", [](EditParams& e) { e.highlights = 50, e.shadows = 60; }, {}},
    {"white balance 3200 K", [](EditParams& e) { e.wb_temp = 3200.0f; }, {{6500.0f, 0.0f}}},
    {"white balance 9000 K from 5200 K", [](EditParams& e) { e.wb_temp = 9000.0f; }, {{5200.0f, 4.0f}}},
    {"white balance tint +30", [](EditParams& e) { e.wb_temp = 6500.0f, e.wb_tint = 30.0f; }, {{6500.0f, 0.0f}}},
    {"vibrance +50", [](EditParams& e) { e.vibrance = 50; }, {}},
    {"vibrance -50", [](EditParams& e) { e.vibrance = -50; }, {}},
    {"saturation -100", [](EditParams& e) { e.saturation = -100; }, {}},
    {"saturation +80", [](EditParams& e) { e.saturation = 80; }, {}},
    {"vignette -100", [](EditParams& e) { e.vignette.amount = -100, e.vignette.size = 60, e.vignette.feather = 20; }, {}},
    {"vignette +40", [](EditParams& e) { e.vignette.amount = 40; }, {}},
    {"whites +30, blacks -20", [](EditParams& e) { e.whites = 30, e.blacks = -20; }, {}},
    {"midtones +40", [](EditParams& e) { e.midtones = 40; }, {}},
    {"curves", [](EditParams& e) { e.curve = {{0.25f, 0.2f}, {0.75f, 0.82f}}, e.curve_r = {{0.5f, 0.6f}}; }, {}},
    {"everything at once",
     [](EditParams& e) {
       e.wb_temp = 4200.0f, e.wb_tint = 12.0f, e.ev = 0.3f, e.contrast = 35.0f, e.highlights = -40.0f;
       e.shadows = 30.0f, e.saturation = 20.0f, e.vibrance = 15.0f, e.vignette.amount = -25.0f;
       e.midtones = 10.0f, e.whites = 5.0f, e.curve = {{0.25f, 0.2f}, {0.75f, 0.82f}};
     },
     {{5500.0f, 3.0f}}},
};

TEST(GpuDevelop, AgreesWithTheCpuOverTheEditsAndFrameSizes) {
  LX_REQUIRE_ENGINE(engine);
  struct Size {
    std::uint32_t w, h;
  };
  for (const Size s : {Size{1, 1}, Size{17, 5}, Size{301, 199}, Size{1024, 1000}}) {
    // A photograph-like frame, and hashed noise in which every level turns up.
    const RgbImage frames[] = {test::scene(s.w, s.h), test::noise(s.w, s.h, 3)};
    for (const NamedEdit& ne : kEdits) {
      EditParams e;
      ne.set(e);
      for (const RgbImage& f : frames) {
        auto got = engine->develop(f, e, ne.as_shot);
        ASSERT_TRUE(got) << got.error();
        expect_agreement(*got, engine::develop_cpu(f, e, ne.as_shot),
                         std::string(ne.name) + " at " + std::to_string(s.w) + "x" + std::to_string(s.h));
      }
    }
  }
}

TEST(GpuDevelop, FramesOverAChunkAreCutWithoutAVignetteSeam) {
  LX_REQUIRE_ENGINE(engine);
  // Exactly one chunk: a fault set on the second chunk never fires; one
  // pixel more makes a second chunk, and it is run.
  {
    const testing::FailChunk second(1);
    EXPECT_TRUE(engine->develop(test::constant(2048, 2048, {140, 140, 140}), EditParams{}, std::nullopt));
    const RgbImage over = test::constant(838861, 5, {140, 140, 140});
    ASSERT_EQ(over.pixel_count(), std::size_t{kChunkPixels} + 1);
    EXPECT_FALSE(engine->develop(over, EditParams{}, std::nullopt));
  }
  // A vignette that changes all the way from the centre, on a frame whose
  // second chunk starts in the middle row: each pixel of that chunk must be
  // darkened for its place in the whole frame, not in its chunk, or the
  // ring breaks at the cut.
  EditParams e;
  e.vignette.amount = -100, e.vignette.size = 100, e.vignette.feather = 50;
  const RgbImage two = test::constant(2900, 2900, {140, 140, 140});
  ASSERT_EQ(two.pixel_count() / kChunkPixels, 2u);
  auto got = engine->develop(two, e, std::nullopt);
  ASSERT_TRUE(got) << got.error();
  expect_agreement(*got, engine::develop_cpu(two, e, std::nullopt), "2900 x 2900");
}

TEST(GpuDevelop, EightThreadsDevelopAtOnceOnOneEngine) {
  constexpr int kThreads = 8;
  std::array<const GpuDevelop*, kThreads> seen{};
  std::array<std::vector<RgbImage>, kThreads> results;
  std::vector<RgbImage> frames;
  for (int t = 0; t < kThreads; ++t) frames.push_back(test::scene(300 + 37 * t, 200 + 11 * t, t));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // The first callers of get() race for the one initialisation.
      seen[t] = get();
      if (!seen[t]) return;
      const NamedEdit& ne = kEdits[(3 * t + 1) % std::size(kEdits)];
      EditParams e;
      ne.set(e);
      for (int round = 0; round < 3; ++round) {
        auto got = seen[t]->develop(frames[t], e, ne.as_shot);
        results[t].push_back(got ? std::move(*got) : RgbImage{});
      }
    });
  for (std::thread& th : threads) th.join();
  if (!seen[0]) GTEST_SKIP() << "no Vulkan device here (Debian's mesa-vulkan-drivers gives the software one)";
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(seen[t], seen[0]) << "thread " << t;
    const NamedEdit& ne = kEdits[(3 * t + 1) % std::size(kEdits)];
    EditParams e;
    ne.set(e);
    const RgbImage cpu = engine::develop_cpu(frames[t], e, ne.as_shot);
    ASSERT_EQ(results[t].size(), 3u);
    for (const RgbImage& r : results[t]) expect_agreement(r, cpu, std::string(ne.name) + ", thread " + std::to_string(t));
    // The same frame and edit give the same bytes every time.
    EXPECT_EQ(results[t][0], results[t][2]) << "thread " << t;
  }
}

// --- Falling back to the CPU -----------------------------------------------

// The chain's bytes for `src` when the process has no engine.
RgbImage developed_on_the_cpu(const RgbImage& src, const EditParams& e) {
  const testing::EngineOverride none(nullptr);
  return engine::develop(DynamicImage(src), e, std::nullopt);
}

TEST(GpuFallback, AFaultInTheSecondChunkGivesTheCpuBytesAndTheNextFrameTriesAgain) {
  LX_REQUIRE_ENGINE(engine);
  EditParams e;
  e.ev = 0.4f, e.contrast = 20.0f, e.vignette.amount = -30.0f;
  const RgbImage src = test::scene(2049, 2049);  // two chunks
  const RgbImage cpu = developed_on_the_cpu(src, e);
  device::MODE = 2;
  {
    const testing::FailChunk second(1);
    lx_core::log::ScopedCapture cap;
    device::LAST = 0;
    EXPECT_EQ(engine::develop(DynamicImage(src), e, std::nullopt), cpu);
    EXPECT_EQ(device::LAST.load(), 1);
    EXPECT_TRUE(cap->contains(Level::Warn, "lx_image::engine",
                              "GPU develop failed, using CPU: poll: device lost (VK_ERROR_DEVICE_LOST)"));
  }
  device::LAST = 0;
  const RgbImage again = engine::develop(DynamicImage(src), e, std::nullopt);
  device::MODE = 0;
  EXPECT_EQ(device::LAST.load(), 2);
  expect_agreement(again, cpu, "the frame after the fault");
}

TEST(GpuFallback, AutomaticModeKeepsFramesOnTheCpuWhenTheOnlyDeviceIsSoftware) {
  LX_REQUIRE_ENGINE(engine);
  if (!engine->software) GTEST_SKIP() << "this machine's device is hardware: " << engine->adapter;
  EditParams e;
  e.ev = 0.4f;
  const RgbImage src = test::scene(1000, 1000);
  device::MODE = 0;
  device::LAST = 0;
  EXPECT_EQ(engine::develop(DynamicImage(src), e, std::nullopt), developed_on_the_cpu(src, e));
  EXPECT_EQ(device::LAST.load(), 1);
  // Asked for by name, the software device takes the frame.
  device::MODE = 2;
  engine::develop(DynamicImage(src), e, std::nullopt);
  device::MODE = 0;
  EXPECT_EQ(device::LAST.load(), 2);
}

TEST(GpuFallback, ADeviceThatDoesNotFinishCostsOneFrameNotTheThread) {
  LX_REQUIRE_ENGINE(engine);
  EditParams e;
  e.ev = 0.4f;
  const RgbImage src = test::scene(2049, 2049);
  // No time at all to finish: the device is still busy when the call looks.
  const auto bound = vulkan::wait_bound.load();
  vulkan::wait_bound = std::chrono::nanoseconds(0);
  auto got = engine->develop(src, e, std::nullopt);
  vulkan::wait_bound = bound;
  if (got) GTEST_SKIP() << "this driver finishes its work before the submission returns";
  EXPECT_EQ(got.error(), "poll: the device did not finish within 0 ms");
  // The given-up call's buffers stay with the engine until the device is
  // done with them; the next frames develop as usual.
  for (int i = 0; i < 2; ++i) {
    auto next = engine->develop(src, e, std::nullopt);
    ASSERT_TRUE(next) << next.error();
    expect_agreement(*next, engine::develop_cpu(src, e, std::nullopt), "after a frame that was given up");
  }
}

// The engine is decided once per process, so a machine without a driver is
// tried in a child process of its own.
TEST(GpuFallbackDeathTest, WithoutADriverTheProcessHasNoEngineAndSaysSo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::setenv("VK_ICD_FILENAMES", "/nonexistent/no_driver_icd.json", 1);
        ::unsetenv("VK_DRIVER_FILES");
        lx_core::log::ScopedCapture cap;
        const device::DeviceReport r = device::report();
        const bool said = cap->contains(Level::Info, "lx_image::gpu", "no GPU develop engine (no adapter: ") &&
                          cap->contains(Level::Info, "lx_image::gpu", "); using the CPU path");
        const bool ok = !r.adapter && !r.backend && r.compiled && get() == nullptr && said;
        if (!ok) {
          std::fprintf(stderr, "adapter %s, said %d\n", r.adapter ? r.adapter->c_str() : "none", int(said));
          for (const auto& entry : cap->entries()) std::fprintf(stderr, "log: %s\n", entry.message.c_str());
        }
        std::fflush(stderr);
        std::_Exit(ok ? 0 : 1);  // no exit handlers: the child only answers
      },
      ::testing::ExitedWithCode(0), "");
}

#if defined(__SANITIZE_ADDRESS__)
// Vulkan's info records name only the members that matter; the language
// zeroes the rest, which is what Vulkan wants.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

[[noreturn]] void child_fails(const char* why) {
  std::fprintf(stderr, "%s\n", why);
  std::fflush(stderr);
  std::_Exit(1);
}

// The driver's own set-up, passed over as the engine's is: an instance and
// a device on the first physical device.
VkDevice quiet_device(PFN_vkGetInstanceProcAddr gipa, VkInstance& instance) {
  __lsan_disable();
  auto create_instance = reinterpret_cast<PFN_vkCreateInstance>(gipa(VK_NULL_HANDLE, "vkCreateInstance"));
  const VkInstanceCreateInfo info{.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
  if (create_instance(&info, nullptr, &instance) != VK_SUCCESS) child_fails("no instance");
  auto enumerate = reinterpret_cast<PFN_vkEnumeratePhysicalDevices>(gipa(instance, "vkEnumeratePhysicalDevices"));
  std::uint32_t count = 1;
  VkPhysicalDevice physical = VK_NULL_HANDLE;
  enumerate(instance, &count, &physical);
  if (count == 0) child_fails("no physical device");
  const float priority = 1.0f;
  const VkDeviceQueueCreateInfo queue{.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO,
                                      .queueFamilyIndex = 0,
                                      .queueCount = 1,
                                      .pQueuePriorities = &priority};
  const VkDeviceCreateInfo dev_info{
      .sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO, .queueCreateInfoCount = 1, .pQueueCreateInfos = &queue};
  auto create_device = reinterpret_cast<PFN_vkCreateDevice>(gipa(instance, "vkCreateDevice"));
  VkDevice device = VK_NULL_HANDLE;
  if (create_device(physical, &dev_info, nullptr, &device) != VK_SUCCESS) child_fails("no logical device");
  __lsan_enable();
  return device;
}

// The child of the test below: exits 0 when both checks hold.
[[noreturn]] void check_leaks_in_child() {
  const RgbImage frame = test::ramp(64, 48);
  if (!get() || !get()->develop(frame, EditParams{}, std::nullopt)) child_fails("the engine did not develop");
  if (__lsan_do_recoverable_leak_check() != 0) child_fails("the engine's set-up or a develop was reported");

  void* lib = ::dlopen("libvulkan.so.1", RTLD_NOW | RTLD_LOCAL);
  if (!lib) child_fails("no Vulkan loader");
  auto gipa = reinterpret_cast<PFN_vkGetInstanceProcAddr>(::dlsym(lib, "vkGetInstanceProcAddr"));
  VkInstance instance = VK_NULL_HANDLE;
  const VkDevice device = quiet_device(gipa, instance);
  auto gdpa = reinterpret_cast<PFN_vkGetDeviceProcAddr>(gipa(instance, "vkGetDeviceProcAddr"));
  auto create_buffer = reinterpret_cast<PFN_vkCreateBuffer>(gdpa(device, "vkCreateBuffer"));
  // Made on a thread that then ends, so no stack still holds the handle.
  std::thread([&] {
    const VkBufferCreateInfo info{.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO,
                                  .size = 4096,
                                  .usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                                  .sharingMode = VK_SHARING_MODE_EXCLUSIVE};
    VkBuffer lost = VK_NULL_HANDLE;
    if (create_buffer(device, &info, nullptr, &lost) != VK_SUCCESS) child_fails("no buffer");
  }).join();
  if (__lsan_do_recoverable_leak_check() == 0) child_fails("a buffer never destroyed went unreported");
  std::_Exit(0);
}

// The leak checker passes over the driver's own set-up and nothing else: the
// engine developing a frame leaves nothing behind, while a Vulkan buffer made
// and never destroyed is reported (passing over the driver's whole module
// once hid such a buffer). In a process of its own, so that nothing another
// test left shows up in the checks.
TEST(GpuLeakDeathTest, AVulkanObjectLeftAliveIsReported) {
  if (!get()) GTEST_SKIP() << "no Vulkan device here (Debian's mesa-vulkan-drivers gives the software one)";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(check_leaks_in_child(), ::testing::ExitedWithCode(0), "");
}
#pragma GCC diagnostic pop
#endif

}  // namespace
}  // namespace lx_image::gpu
