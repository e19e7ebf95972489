#pragma once
// The HTML component runtime: components write their markup straight into a
// pooled, buffered output; nothing is assembled as one string, and inserted
// values are escaped while they are written, in one pass.
//
// Writing a component
// -------------------
// A component is a small object deriving from Component. It holds only the
// values it was made with (usually non-owning: std::string_view, references,
// pointers), so building one costs nothing; everything it refers to must
// outlive the rendering. Its Render writes markup with the Output methods:
//
//   out.Raw("<p>")     a fixed text or trusted markup, unchanged
//   out.Text(title)    a value as element content or attribute value;
//                      & ' < > " become &amp; &#39; &lt; &gt; &#34;
//   out.URL(href)      an href value: sanitized (see below), then escaped
//   out.URL({"/", uid})  the same for a value made of pieces, without
//                      assembling it
//   out.Int(n)         a decimal number
//
// Each method returns the Output, so calls chain. After the first failure
// (a failed write to the client, or an error returned by a component) every
// later write and nested rendering is skipped; a component simply ends with
// `return out.err();`.
//
//   class Card final : public html::Component {
//    public:
//     Card(std::string_view title, std::string_view href)
//         : title_(title), href_(href) {}
//     base::Error Render(const base::Context& ctx,
//                        html::Output& out) const override {
//       const html::Component& children = out.TakeChildren();
//       out.Raw("<a class=\"card\" href=\"").URL(href_).Raw("\"><h2>")
//           .Text(title_).Raw("</h2>");
//       out.Render(ctx, children);   // nothing when none were handed over
//       return out.Raw("</a>").err();
//     }
//    private:
//     std::string_view title_, href_;
//   };
//
// Children
// --------
// Children are one component handed to the next component rendered:
// out.Render(ctx, card, children) or, outermost, html::Render(ctx, w, card,
// children). A component that accepts children calls out.TakeChildren() at
// the start of its Render; it gets them once, and the components it renders
// in turn receive nothing unless it passes them on explicitly
// (out.Render(ctx, inner, children)). Without children TakeChildren gives a
// component that renders nothing. Always render nested components through
// out.Render, which is what keeps the children record straight.
//
// Ready-made components: Text(s) writes `s` escaped, Raw(s) writes it
// unchanged (trusted HTML such as page content), Func(fn) turns a callable
// `base::Error(const base::Context&, Output&)` (or returning void) into a
// component without any allocation; handy for children built in a loop:
//
//   for (const auto& p : pages) {
//     auto link = html::Func([&](const base::Context&, html::Output& o) {
//       o.Raw("<a href=\"").URL({"/", p.UID}).Raw("\">").Text(p.Title)
//           .Raw("</a>");
//     });
//     out.Render(ctx, SomeTile(p.Cover), link);
//   }
//
// URL sanitizing: when the value holds a ":" and no "/" stands before the
// first one, the part before it is a scheme, which must be http, https,
// mailto, tel, ftp or ftps (ASCII letters compared without regard to case);
// otherwise the whole value is replaced by kInertURL. Relative addresses and
// addresses beginning with "/" pass unchanged.
//
// Output and buffers
// ------------------
// The outermost html::Render takes a kBufferSize buffer from a process-wide
// pool; every nested component writes into that same buffer, which is
// passed to the ResponseWriter whenever it is full (a larger single write
// into an empty buffer goes to the ResponseWriter directly). When the
// outermost component returns, the rest of the buffer is written (also
// after a component's failure, so produced markup reaches the client),
// ResponseWriter::FlushLast pushes the answer out (so it is sent chunked,
// without Content-Length; the server sends it when the handler returns,
// with the end of the answer, so the handler should return right after
// the outermost rendering) and the buffer goes back to the pool.
// With a warm pool a rendering of components like the one above allocates
// nothing on the heap. The pool keeps at most 256 idle buffers (2 MiB);
// buffers returned beyond that are freed. A write failure ends the
// rendering without a Flush.
//
// Thread-safety: a rendering (its Output and children record) belongs to
// the thread that runs it; components are immutable and may be rendered by
// many threads at once. The buffer pool is safe for concurrent use.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "http/http.h"

namespace site::html {

// The size of a rendering's buffer.
// 8 KiB: as large as the server's response buffer and no larger, so that
// the first full buffer is still held there when the head is composed and
// the content type is sniffed from it.
inline constexpr size_t kBufferSize = 8 * 1024;

// The address written instead of an href value that fails sanitizing.
inline constexpr std::string_view kInertURL = "about:invalid#unsafe-url";

class Component;
class Output;

// Renders `c` into the response `w` with `children` (may be null) handed
// over, as the outermost component (see "Output and buffers" above); gives
// the first failure of the rendering, writing or flushing. Called while a
// rendering into the same `w` is in progress on this thread (from inside a
// component), it renders into that rendering's output instead.
base::Error Render(const base::Context& ctx, http::ResponseWriter& w,
                   const Component& c, const Component* children = nullptr);

// Anything that writes markup. Components are immutable while rendered.
class Component {
 public:
  virtual ~Component() = default;
  // Writes the markup into `out` with the request context `ctx`; gives the
  // first failure (usually out.err()), or no error. Called by Output and
  // html::Render, not directly.
  virtual base::Error Render(const base::Context& ctx, Output& out) const = 0;
};

// The response body of one rendering. Made only by html::Render.
class Output {
 public:
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  ~Output();

  // Writes `s` unchanged.
  Output& Raw(std::string_view s);
  // Writes `s` with & ' < > " escaped as &amp; &#39; &lt; &gt; &#34;.
  Output& Text(std::string_view s);
  // Writes the href value `s`, sanitized, then escaped like Text.
  Output& URL(std::string_view s);
  // Writes the href value made of `pieces` in order, sanitized as a whole,
  // then escaped.
  Output& URL(std::initializer_list<std::string_view> pieces);
  // Writes `n` in decimal.
  Output& Int(int64_t n);
  // Writes, unchanged, the `n` bytes that fill(char* dst) puts at dst (it
  // must write exactly n): in place when they fit the buffer, else through
  // a temporary copy. For markup assembled from many pieces at once.
  template <class F>
  Output& RawFill(size_t n, F&& fill) {
    if (err_) return *this;
    if (n <= kBufferSize - n_) {
      fill(buf_ + n_);
      n_ += n;
      return *this;
    }
    std::string tmp(n, '\0');
    fill(tmp.data());
    AppendSlow(tmp.data(), n);
    return *this;
  }

  // Renders `c` into this output, handing over no children.
  Output& Render(const base::Context& ctx, const Component& c) {
    return RenderWith(ctx, c, nullptr);
  }
  // Renders `c` into this output with `children` handed over.
  Output& Render(const base::Context& ctx, const Component& c,
                 const Component& children) {
    return RenderWith(ctx, c, &children);
  }
  // The children handed to the component being rendered, once: later calls
  // (and components rendered from here on) get nothing. A component that
  // renders nothing when none were handed over.
  const Component& TakeChildren();

  // From now on, also appends every byte written to this output to
  // `*capture` (borrowed until EndCapture), until EndCapture. One capture
  // at a time; costs nothing on the usual write path (bytes are copied when
  // the buffer is passed on, and at EndCapture).
  void StartCapture(std::string* capture);
  // Ends the capture; *capture then holds exactly the bytes written since
  // StartCapture (also after a failure, up to it).
  void EndCapture();

  // The first failure of this rendering, or no error.
  const base::Error& err() const { return err_; }
  bool failed() const { return static_cast<bool>(err_); }
  // Records a failure of the caller's own; the rendering stops.
  void Fail(base::Error err);

 private:
  friend base::Error Render(const base::Context&, http::ResponseWriter&,
                            const Component&, const Component*);
  explicit Output(http::ResponseWriter& w);

  Output& RenderWith(const base::Context& ctx, const Component& c,
                     const Component* children);
  // The common case inline: the bytes fit the buffer.
  void Append(const char* p, size_t n) {
    if (n <= kBufferSize - n_ && !err_) {
      char* d = buf_ + n_;
      n_ += n;
      // Most pieces are short: copy them without a call (two overlapping
      // fixed-size moves, reading only inside [p, p + n)).
      if (n >= 8 && n <= 16) {
        std::memcpy(d, p, 8);
        std::memcpy(d + n - 8, p + n - 8, 8);
      } else if (n >= 4 && n < 8) {
        std::memcpy(d, p, 4);
        std::memcpy(d + n - 4, p + n - 4, 4);
      } else if (n < 4) {
        for (size_t i = 0; i < n; ++i) d[i] = p[i];
      } else {
        std::memcpy(d, p, n);
      }
    } else {
      AppendSlow(p, n);
    }
  }
  void AppendSlow(const char* p, size_t n);
  void WriteEscaped(std::string_view s);
  void Spill();
  void WriteOut(std::string_view data);
  // Writes what the buffer holds and flushes the response.
  base::Error Finish();

  http::ResponseWriter& w_;
  char* buf_;
  size_t n_ = 0;
  base::Error err_;
  bool write_failed_ = false;
  const Component* children_ = nullptr;
  Output* enclosing_;
  std::string* capture_ = nullptr;  // see StartCapture
  size_t capture_from_ = 0;         // the first captured byte in buf_
};

// html::Render with `children` handed over.
inline base::Error Render(const base::Context& ctx, http::ResponseWriter& w,
                          const Component& c, const Component& children) {
  return Render(ctx, w, c, &children);
}

// True when Output::Text would change `s` (it holds one of the five
// escaped characters). Lets a component that writes one value many times
// scan it once and write it with Raw.
bool NeedsEscaping(std::string_view s);

// True when the href value made of `pieces` passes sanitizing.
bool IsSafeURL(std::initializer_list<std::string_view> pieces);

// Appends `s` escaped as Output::Text does; for texts that are not markup
// output (tests, attribute values built elsewhere).
void AppendEscaped(std::string& out, std::string_view s);

// Writes a text escaped.
class TextComponent final : public Component {
 public:
  explicit TextComponent(std::string_view s) : s_(s) {}
  base::Error Render(const base::Context&, Output& out) const override {
    return out.Text(s_).err();
  }

 private:
  std::string_view s_;
};
inline TextComponent Text(std::string_view s) { return TextComponent(s); }

// Writes a text unchanged (trusted markup).
class RawComponent final : public Component {
 public:
  explicit RawComponent(std::string_view s) : s_(s) {}
  base::Error Render(const base::Context&, Output& out) const override {
    return out.Raw(s_).err();
  }

 private:
  std::string_view s_;
};
inline RawComponent Raw(std::string_view s) { return RawComponent(s); }

// A component made of a callable invoked as fn(ctx, out), giving a
// base::Error or nothing. Holds the callable by value.
template <class F>
class FuncComponent final : public Component {
 public:
  explicit FuncComponent(F fn) : fn_(std::move(fn)) {}
  base::Error Render(const base::Context& ctx, Output& out) const override {
    if constexpr (std::is_void_v<std::invoke_result_t<
                      const F&, const base::Context&, Output&>>) {
      fn_(ctx, out);
      return out.err();
    } else {
      return fn_(ctx, out);
    }
  }

 private:
  F fn_;
};
template <class F>
FuncComponent<std::decay_t<F>> Func(F&& fn) {
  return FuncComponent<std::decay_t<F>>(std::forward<F>(fn));
}

// The process-wide buffer pool, for tests and metrics.
struct PoolStats {
  size_t live = 0;  // buffers that exist, in use or idle
  size_t idle = 0;  // buffers waiting in the pool
};
PoolStats BufferPoolStats();

}  // namespace site::html
