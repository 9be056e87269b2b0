// The Vulkan side of the GPU engine: what the engine's front and the tests
// reach of it.
#pragma once

#include <atomic>
#include <chrono>

namespace lx_image::gpu::vulkan {

// The chunk (from 0) of every develop that fails as a lost device would,
// after the device has run it; -1 for none. Set by testing::FailChunk.
inline std::atomic<int> fail_chunk{-1};

// How long a develop waits for the device to finish one chunk before it
// gives up with "poll: {}". A hung driver then costs one frame this long,
// not every render thread for ever. Lowered by tests to see the give-up.
inline std::atomic<std::chrono::nanoseconds> wait_bound{std::chrono::seconds(20)};

}  // namespace lx_image::gpu::vulkan
