// The fake e-ink driver linked into an in-process test (target fake_eink,
// which wraps ioctl and mmap). The same driver is preloaded into real
// programs as fake_eink_preload; see README.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fake_eink/fake_eink_log.h"

namespace fake_eink {

// Requests recorded by this process since the last reset, in order.
const std::vector<Request>& recorded_requests();

// The last mapping of the framebuffer this process made (null before any).
struct Mapping {
    void* address = nullptr;
    size_t length = 0;
    uint16_t* pixels() const { return static_cast<uint16_t*>(address); }
};
Mapping last_mapping();

// install_framebuffer(config), then forgets what this process recorded.
void reset(const Config& config = Config{});

}  // namespace fake_eink
