#pragma once
// The picture tile: a picture filling a grid cell with the tile's children
// laid over it in the same cell.
//
// Thread-safety: the component is immutable and may be rendered by many
// threads at once; makeSrcset is stateless.

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "html/html.h"

namespace site::components {

// Renders, with `src` escaped (not URL-sanitized):
//   <div class="grid grid-cols-1 grid-rows-1"><img src="SRC" srcset="SRCSET"
//   fetchpriority="high" class="row-start-1 col-start-1 pointer-events-none
//   w-full h-96 object-cover"><div class="row-start-1 col-start-1">CHILDREN
//   </div></div>
// (one line, single blanks), SRCSET being makeSrcset(src) escaped, written
// piece by piece. Holds `src` by reference: it must outlive the rendering.
class ImageTileComponent final : public html::Component {
 public:
  explicit ImageTileComponent(std::string_view src) : src_(src) {}
  base::Error Render(const base::Context& ctx,
                     html::Output& out) const override;

 private:
  std::string_view src_;
};

inline ImageTileComponent ImageTile(std::string_view src) {
  return ImageTileComponent(src);
}

// The srcset text for `src`: 20 entries separated by ", ", entry n (1..19)
// being src + "?w=" + 100n + " " + 50n + "w", the last src + "?w=2100 1050w".
// "?w=" is appended even when src holds a query.
std::string makeSrcset(std::string_view src);

// Writes makeSrcset(src), escaped, into `out` without assembling it.
void WriteSrcset(html::Output& out, std::string_view src);

}  // namespace site::components
