// The shared 1920x1080 test frames (TAVMIR_SHARED_DIR/testdata/frames, PNG)
// as RGBA frames with A = 255, read once per process.
#pragma once

#include <png.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <string>

#include "desktop/frame.h"

namespace tavmir::bench {

// LoadFrame returns the named frame ("office", "office_next", ...); an empty
// frame when it cannot be read. With bgra the bytes come as B, G, R, A (what
// a 24-bit X visual takes on little-endian machines) instead of R, G, B, A.
inline const desktop::Frame& LoadFrame(const std::string& name, bool bgra = false) {
  static std::map<std::string, desktop::Frame> cache;
  const std::string key = bgra ? name + "/bgra" : name;
  auto it = cache.find(key);
  if (it != cache.end()) return it->second;
  desktop::Frame f;
  const std::string path = std::string(TAVMIR_SHARED_DIR) + "/testdata/frames/" + name + ".png";
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_file(&img, path.c_str())) {
    img.format = bgra ? PNG_FORMAT_BGRA : PNG_FORMAT_RGBA;  // RGB files come back with A = 255
    f = desktop::NewFrame(static_cast<int>(img.width), static_cast<int>(img.height));
    if (!png_image_finish_read(&img, nullptr, f.Pix.data(), f.Stride, nullptr)) f = desktop::Frame{};
  }
  return cache.emplace(key, std::move(f)).first->second;
}

// HaveFrames ends the benchmark with an error when a frame is missing.
inline bool HaveFrames(benchmark::State& state, const desktop::Frame& a, const desktop::Frame* b = nullptr) {
  if (a.Pix.empty() || (b != nullptr && b->Pix.empty())) {
    state.SkipWithError("cannot read the test frames");
    return false;
  }
  return true;
}

}  // namespace tavmir::bench
