#include "web/components/image_tile.h"

#include <cstdint>
#include <cstring>
#include <iterator>

namespace site::components {
namespace {

// The (width, descriptor) pairs of the srcset: 100..1900 by 100, then 2100;
// each descriptor is half the width.
template <class F>
void ForEachWidth(F&& f) {
  for (int64_t n = 1; n <= 19; ++n) f(100 * n, 50 * n, n == 1);
  f(2100, 1050, false);
}

// Copies n bytes from p to d, short pieces with a few fixed-size moves
// (overlapping, reading and writing only inside the n bytes) instead of a
// call.
inline void CopyShort(char* d, const char* p, size_t n) {
  if (n > 32 && n <= 64) {
    std::memcpy(d, p, 32);
    std::memcpy(d + n - 32, p + n - 32, 32);
  } else if (n >= 16 && n <= 32) {
    std::memcpy(d, p, 16);
    std::memcpy(d + n - 16, p + n - 16, 16);
  } else if (n >= 8 && n < 16) {
    std::memcpy(d, p, 8);
    std::memcpy(d + n - 8, p + n - 8, 8);
  } else if (n > 0) {
    std::memcpy(d, p, n);
  }
}

}  // namespace

std::string makeSrcset(std::string_view src) {
  std::string out;
  out.reserve(20 * (src.size() + 16));
  ForEachWidth([&](int64_t width, int64_t descriptor, bool first) {
    if (!first) out += ", ";
    out += src;
    out += "?w=";
    out += std::to_string(width);
    out += ' ';
    out += std::to_string(descriptor);
    out += 'w';
  });
  return out;
}

void WriteSrcset(html::Output& out, std::string_view src) {
  // What follows the address in each entry, separator included; the same
  // texts makeSrcset builds (the tests hold them to it).
  static constexpr std::string_view kSuffixes[20] = {
      "?w=100 50w, ",   "?w=200 100w, ",  "?w=300 150w, ",  "?w=400 200w, ",
      "?w=500 250w, ",  "?w=600 300w, ",  "?w=700 350w, ",  "?w=800 400w, ",
      "?w=900 450w, ",  "?w=1000 500w, ", "?w=1100 550w, ", "?w=1200 600w, ",
      "?w=1300 650w, ", "?w=1400 700w, ", "?w=1500 750w, ", "?w=1600 800w, ",
      "?w=1700 850w, ", "?w=1800 900w, ", "?w=1900 950w, ", "?w=2100 1050w",
  };
  // The address is written 20 times: scan it once.
  if (html::NeedsEscaping(src)) {
    for (std::string_view suffix : kSuffixes) out.Text(src).Raw(suffix);
    return;
  }
  static constexpr size_t kSuffixBytes = [] {
    size_t n = 0;
    for (std::string_view suffix : kSuffixes) n += suffix.size();
    return n;
  }();
  out.RawFill(std::size(kSuffixes) * src.size() + kSuffixBytes, [src](char* d) {
    for (std::string_view suffix : kSuffixes) {
      CopyShort(d, src.data(), src.size());
      d += src.size();
      CopyShort(d, suffix.data(), suffix.size());
      d += suffix.size();
    }
  });
}

base::Error ImageTileComponent::Render(const base::Context& ctx,
                                       html::Output& out) const {
  const html::Component& children = out.TakeChildren();
  out.Raw("<div class=\"grid grid-cols-1 grid-rows-1\"><img src=\"")
      .Text(src_)
      .Raw("\" srcset=\"");
  WriteSrcset(out, src_);
  out.Raw(
      "\" fetchpriority=\"high\" class=\"row-start-1 col-start-1 "
      "pointer-events-none w-full h-96 "
      "object-cover\"><div class=\"row-start-1 col-start-1\">");
  out.Render(ctx, children);
  return out.Raw("</div></div>").err();
}

}  // namespace site::components
