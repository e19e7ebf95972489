#include "html/html.h"

#include <array>
#include <charconv>
#include <cstring>
#include <memory>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/mutex.h"

namespace site::html {
namespace {

// The process-wide pool of rendering buffers. Idle buffers are kept up to
// kMaxIdle; beyond that, returned buffers are freed, so memory stays
// bounded after a burst of concurrent renderings.
class BufferPool {
 public:
  static constexpr size_t kMaxIdle = 256;

  BufferPool() { idle_.reserve(kMaxIdle); }

  char* Get() {
    {
      base::MutexLock lock(mu_);
      if (!idle_.empty()) {
        char* b = idle_.back();
        idle_.pop_back();
        return b;
      }
      ++live_;
    }
    return new char[kBufferSize];
  }

  void Put(char* b) {
    {
      base::MutexLock lock(mu_);
      if (idle_.size() < kMaxIdle) {
        idle_.push_back(b);  // never reallocates: capacity reserved
        return;
      }
      --live_;
    }
    delete[] b;
  }

  PoolStats Stats() {
    base::MutexLock lock(mu_);
    return PoolStats{live_, idle_.size()};
  }

 private:
  base::Mutex mu_;
  std::vector<char*> idle_ SITE_GUARDED_BY(mu_);
  size_t live_ SITE_GUARDED_BY(mu_) = 0;
};

BufferPool& Pool() {
  // Never destroyed: renderings on other threads may still return buffers
  // while the process exits.
  static BufferPool* pool = new BufferPool;
  return *pool;
}

// The rendering in progress on this thread, innermost first.
thread_local Output* t_active = nullptr;

// Marks the five escaped characters.
constexpr std::array<bool, 256> MakeSpecial() {
  std::array<bool, 256> t{};
  for (unsigned char c : {'&', '\'', '<', '>', '"'}) t[c] = true;
  return t;
}
constexpr std::array<bool, 256> kSpecial = MakeSpecial();

constexpr std::string_view Replacement(char c) {
  switch (c) {
    case '&':
      return "&amp;";
    case '\'':
      return "&#39;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    default:
      return "&#34;";
  }
}

// The first of the five escaped characters in [p, end), or end. Sixteen
// bytes at a time where SSE2 is there (it always is on x86-64).
const char* FindSpecial(const char* p, const char* const end) {
#if defined(__SSE2__)
  const __m128i amp = _mm_set1_epi8('&'), apos = _mm_set1_epi8('\''),
                lt = _mm_set1_epi8('<'), gt = _mm_set1_epi8('>'),
                quot = _mm_set1_epi8('"');
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hit = _mm_or_si128(
        _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(v, amp), _mm_cmpeq_epi8(v, apos)),
            _mm_or_si128(_mm_cmpeq_epi8(v, lt), _mm_cmpeq_epi8(v, gt))),
        _mm_cmpeq_epi8(v, quot));
    const int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  for (; p != end; ++p) {
    if (kSpecial[static_cast<unsigned char>(*p)]) return p;
  }
  return end;
}

// Calls sink with the runs of unchanged bytes and the replacements, in order.
template <class Sink>
void Escape(std::string_view s, Sink&& sink) {
  const char* run = s.data();
  const char* const end = run + s.size();
  for (const char* p = FindSpecial(run, end); p != end;
       p = FindSpecial(p + 1, end)) {
    if (p != run) sink(std::string_view(run, static_cast<size_t>(p - run)));
    sink(Replacement(*p));
    run = p + 1;
  }
  if (run != end) sink(std::string_view(run, static_cast<size_t>(end - run)));
}

char LowerASCII(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

// A component that renders nothing: the children when none were handed over.
class Nothing final : public Component {
 public:
  base::Error Render(const base::Context&, Output& out) const override {
    return out.err();
  }
};
const Nothing kNothing;

}  // namespace

bool IsSafeURL(std::initializer_list<std::string_view> pieces) {
  // The scheme is the text before the first ":", unless a "/" comes first.
  // The longest allowed scheme has 6 letters.
  char scheme[7];
  size_t len = 0;
  bool too_long = false;
  for (std::string_view p : pieces) {
    for (char c : p) {
      if (c == '/') return true;
      if (c == ':') {
        if (too_long) return false;
        const std::string_view s(scheme, len);
        for (std::string_view ok :
             {"http", "https", "mailto", "tel", "ftp", "ftps"}) {
          if (s == ok) return true;
        }
        return false;
      }
      if (len < sizeof scheme) {
        scheme[len++] = LowerASCII(c);
      } else {
        too_long = true;
      }
    }
  }
  return true;  // no scheme
}

bool NeedsEscaping(std::string_view s) {
  const char* const end = s.data() + s.size();
  return FindSpecial(s.data(), end) != end;
}

void AppendEscaped(std::string& out, std::string_view s) {
  Escape(s, [&](std::string_view piece) { out.append(piece); });
}

Output::Output(http::ResponseWriter& w)
    : w_(w), buf_(Pool().Get()), enclosing_(t_active) {
  t_active = this;
}

Output::~Output() {
  t_active = enclosing_;
  Pool().Put(buf_);
}

void Output::Fail(base::Error err) {
  if (!err_) err_ = std::move(err);
}

void Output::WriteOut(std::string_view data) {
  if (base::Error e = w_.Write(data)) {
    write_failed_ = true;
    Fail(std::move(e));
  }
}

void Output::Spill() {
  if (capture_ != nullptr) {
    capture_->append(buf_ + capture_from_, n_ - capture_from_);
    capture_from_ = 0;
  }
  WriteOut(std::string_view(buf_, n_));
  n_ = 0;
}

void Output::StartCapture(std::string* capture) {
  capture_ = capture;
  capture_from_ = n_;
}

void Output::EndCapture() {
  if (capture_ == nullptr) return;
  capture_->append(buf_ + capture_from_, n_ - capture_from_);
  capture_ = nullptr;
  capture_from_ = 0;
}

void Output::AppendSlow(const char* p, size_t n) {
  if (err_) return;
  while (n > kBufferSize - n_) {
    if (n_ == 0) {
      // Larger than the whole buffer: pass it on without copying.
      if (capture_ != nullptr) capture_->append(p, n);
      WriteOut(std::string_view(p, n));
      return;
    }
    const size_t k = kBufferSize - n_;
    std::memcpy(buf_ + n_, p, k);
    n_ += k;
    p += k;
    n -= k;
    Spill();
    if (err_) return;
  }
  std::memcpy(buf_ + n_, p, n);
  n_ += n;
}

void Output::WriteEscaped(std::string_view s) {
  Escape(s, [this](std::string_view piece) {
    Append(piece.data(), piece.size());
  });
}

Output& Output::Raw(std::string_view s) {
  Append(s.data(), s.size());
  return *this;
}

Output& Output::Text(std::string_view s) {
  if (!err_) WriteEscaped(s);
  return *this;
}

Output& Output::URL(std::string_view s) { return URL({s}); }

Output& Output::URL(std::initializer_list<std::string_view> pieces) {
  if (err_) return *this;
  if (!IsSafeURL(pieces)) {
    WriteEscaped(kInertURL);
    return *this;
  }
  for (std::string_view p : pieces) WriteEscaped(p);
  return *this;
}

Output& Output::Int(int64_t n) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
  Append(digits, static_cast<size_t>(end - digits));
  return *this;
}

Output& Output::RenderWith(const base::Context& ctx, const Component& c,
                           const Component* children) {
  if (err_) return *this;
  const Component* saved = children_;
  children_ = children;
  base::Error e = c.Render(ctx, *this);
  children_ = saved;
  if (e) Fail(std::move(e));
  return *this;
}

const Component& Output::TakeChildren() {
  const Component* c = children_;
  children_ = nullptr;
  return c ? *c : kNothing;
}

base::Error Output::Finish() {
  if (!write_failed_) {
    if (n_ > 0) Spill();
    if (!write_failed_) {
      if (base::Error e = w_.FlushLast()) Fail(std::move(e));
    }
  }
  return err_;
}

base::Error Render(const base::Context& ctx, http::ResponseWriter& w,
                   const Component& c, const Component* children) {
  for (Output* o = t_active; o != nullptr; o = o->enclosing_) {
    if (&o->w_ == &w) {
      o->RenderWith(ctx, c, children);
      return o->err();
    }
  }
  Output out(w);
  out.RenderWith(ctx, c, children);
  return out.Finish();
}

PoolStats BufferPoolStats() { return Pool().Stats(); }

}  // namespace site::html
