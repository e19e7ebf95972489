#include "log/log.h"

#include <emmintrin.h>
#include <errno.h>
#include <linux/futex.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/quote.h"

namespace site::log {
namespace {

std::atomic<int> g_level{static_cast<int>(Level::kInfo)};
std::atomic<bool> g_prefix{false};

std::string_view PriorityPrefix(Level level) {
  switch (level) {
    case Level::kDebug:
      return "<7>";
    case Level::kInfo:
      return "<6>";
    case Level::kWarn:
      return "<4>";
    case Level::kError:
      return "<3>";
  }
  return "<6>";
}
constexpr std::string_view kPlainPrefix = "<4>";
base::Mutex g_sink_mu;
std::function<void(std::string_view)>* g_sink SITE_GUARDED_BY(g_sink_mu) =
    nullptr;
// Set while g_sink is; read without the lock on every line.
std::atomic<bool> g_has_sink{false};

// The local time of a second is formatted once per thread, keyed by the
// second: localtime_r takes a process-wide lock, which busy threads would
// contend for, and formatting costs more than the rest of a short line.
// Zone offsets change only at whole seconds and each second is converted
// on its own, so the text stays exact across summer time. The zone
// itself the C library reads once (localtime_r does not look at TZ again;
// tzset would), so a change of TZ while the process runs is not looked
// for. The "date time " prefix of a line made now.
//
// The second comes from the coarse clock (the time of the last tick, a
// few nanoseconds to read) whenever that clock is far enough from the
// next second that the exact time cannot be in it yet; within kNearNs of
// a second's end the exact clock is read instead. The coarse clock lags
// the exact one by at most a tick (1-10 ms), so the second is always the
// exact clock's.
constexpr long kNearNs = 20'000'000;  // 20 ms: two ticks at the slowest rate

bool CoarseClockUsable() {
  timespec res;
  return clock_getres(CLOCK_REALTIME_COARSE, &res) == 0 && res.tv_sec == 0 &&
         res.tv_nsec <= kNearNs / 2;
}

time_t NowSecond() {
  static const bool coarse = CoarseClockUsable();
  timespec ts;
  if (coarse && clock_gettime(CLOCK_REALTIME_COARSE, &ts) == 0 &&
      ts.tv_nsec < 1'000'000'000L - kNearNs) {
    return ts.tv_sec;
  }
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec;
}

std::string_view Timestamp() {
  timespec ts{NowSecond(), 0};
  thread_local time_t cached_sec = -1;
  thread_local char cached[32];
  thread_local size_t cached_len = 0;
  if (ts.tv_sec != cached_sec) {
    tm local;
    localtime_r(&ts.tv_sec, &local);
    int n =
        std::snprintf(cached, sizeof cached, "%04d/%02d/%02d %02d:%02d:%02d ",
                      local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                      local.tm_hour, local.tm_min, local.tm_sec);
    cached_len = n > 0 ? static_cast<size_t>(n) : 0;
    cached_sec = ts.tv_sec;
  }
  return std::string_view(cached, cached_len);
}

void AppendTimestamp(std::string& out) { out.append(Timestamp()); }

// Writes all of [p, p + n) to `fd`, retrying interrupted and partial
// writes and waiting (poll) while a non-blocking descriptor is full.
// Returns false when the descriptor fails for good; the rest is dropped.
// Only async-signal-safe calls.
bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w > 0) {
      p += w;
      n -= static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd pfd{fd, POLLOUT, 0};
      int r = ::poll(&pfd, 1, -1);
      if (r < 0 && errno != EINTR) return false;
      if (r > 0 && (pfd.revents & POLLNVAL)) return false;
      continue;  // writable, or hung up / in error: write tells which
    }
    return false;  // EPIPE, EBADF, EIO, ENOSPC, or a write of nothing
  }
  return true;
}

// The buffer between the logging threads and a descriptor (standard
// error for records, standard output for WriteStdout), and the thread
// that writes it. Lines are appended under mu_ in the order their calls
// take the lock; the writer swaps the whole buffer out and writes it
// without the lock, so appending never waits for a write (until 4 MiB
// wait). The object is never destroyed: threads may log while the process
// exits.
template <int kFd>
class Writer {
 public:
  static Writer& Get() {
    static Writer* const writer = new Writer();
    return *writer;
  }

  void Append(std::string_view line) SITE_EXCLUDES(mu_) {
    // The lock is held for a copy of one line (or a swap): spinning
    // briefly is cheaper than sleeping in the kernel.
    if (!SpinToLock()) mu_.Lock();
    base::MutexLock lock(mu_, std::adopt_lock);
    if (direct_) {
      WriteAll(kFd, line.data(), line.size());
      return;
    }
    if (!started_) Start();
    while (pending_.size() >= kMaxBytes && !direct_) {
      ++blocked_;
      Urge();
      if (pending_.size() >= kMaxBytes && !direct_) drained_.Wait(lock);
      --blocked_;
    }
    if (direct_) {
      WriteAll(kFd, line.data(), line.size());
      return;
    }
    pending_.append(line);
    appended_ += line.size();
    // Only the first line of a batch wakes the writer (which then collects
    // for kCollectNs), and the line that makes the batch big enough to write
    // at once; all others cost no system call.
    bool ring = sleeping_ && (!collecting_ || pending_.size() >= kSoonBytes);
    if (ring) sleeping_ = false;
    lock.Unlock();
    if (ring) Ring();
  }

  void Flush() SITE_EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    uint64_t target = appended_;
    if (written_ >= target) return;
    ++flushers_;
    Urge();
    while (written_ < target) drained_.Wait(lock);
    --flushers_;
  }

  // Flushes at exit; lines made later (by other threads, or destructors
  // of statics) are written directly, in order, by their callers.
  void FlushAndGoDirect() SITE_EXCLUDES(mu_) {
    Flush();
    base::MutexLock lock(mu_);
    direct_ = true;
    drained_.SignalAll();
  }

  // For std::terminate, which may be called on any thread, with mu_ held
  // by the caller itself (an exception escaping while a line was being
  // appended) or on the writer thread: never waits for long.
  void FlushForTerminate() {
    if (!SleepToLock()) return;
    base::MutexLock lock(mu_, std::adopt_lock);
    if (started_ && std::this_thread::get_id() != writer_id_) {
      uint64_t target = appended_;
      ++flushers_;
      Urge();
      const auto give_up =
          std::chrono::steady_clock::now() + std::chrono::seconds(2);
      while (written_ < target && drained_.WaitUntil(lock, give_up)) {
      }
      --flushers_;
    }
    // What is still here is written by this thread; it follows whatever
    // the writer has written (it is not writing unless it is stuck).
    if (!writing_) {
      WriteAll(kFd, pending_.data(), pending_.size());
      written_ += pending_.size();
      pending_.clear();
    }
    direct_ = true;
    drained_.SignalAll();
  }

 private:
  // Each batch costs the writer a wake-up and a write: a busy process
  // writes a batch every kSoonBytes, a quiet one kCollectNs after its
  // first line.
  static constexpr size_t kSoonBytes = 256 * 1024;
  static constexpr size_t kMaxBytes = 4 * 1024 * 1024;
  static constexpr long kCollectNs = 2000000;  // 2 ms
  static constexpr size_t kKeptBytes = 4 * kSoonBytes;
  static constexpr std::chrono::seconds kTrimWindow{10};

  Writer() = default;

  // Tries to take mu_ a hundred times, pausing in between; true when it
  // got it. (Not followed by the analysis: a lock taken in a loop.)
  bool SpinToLock() SITE_TRY_ACQUIRE(true, mu_) SITE_NO_THREAD_SAFETY_ANALYSIS {
    for (int i = 0; i < 100; ++i) {
      if (mu_.TryLock()) return true;
      __builtin_ia32_pause();
    }
    return false;
  }

  // The same for about 200 ms, sleeping in between.
  bool SleepToLock()
      SITE_TRY_ACQUIRE(true, mu_) SITE_NO_THREAD_SAFETY_ANALYSIS {
    for (int i = 0; i < 200; ++i) {
      if (mu_.TryLock()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  // Gets a sleeping writer going, ringing with mu_ released for the
  // moment (the caller's MutexLock still owns it afterwards).
  void Urge() SITE_REQUIRES(mu_) {
    if (!sleeping_) return;
    sleeping_ = false;
    mu_.Unlock();
    Ring();
    mu_.Lock();
  }

  // Wakes the writer from Sleep. The writer and the callers meet on one
  // futex word rather than a condition variable: waking from a condition
  // variable marks the mutex contended, which would cost a futex call on
  // every later unlock.
  void Ring() {
    bell_.fetch_add(1, std::memory_order_release);
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&bell_),
              FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }

  // Sleeps without mu_ until rung (or for `timeout` when not null; a
  // spurious return is harmless: callers check again).
  void Sleep(bool collecting, const timespec* timeout) SITE_REQUIRES(mu_) {
    sleeping_ = true;
    collecting_ = collecting;
    uint32_t seen = bell_.load(std::memory_order_acquire);
    mu_.Unlock();
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&bell_),
              FUTEX_WAIT_PRIVATE, seen, timeout, nullptr, 0);
    mu_.Lock();
    sleeping_ = false;
    collecting_ = false;
  }

  // Called by the first line (of the process, or of a child after fork).
  // The writer thread takes no signals (they are meant for the threads
  // that serve). Without a thread the callers write directly.
  void Start() SITE_REQUIRES(mu_) {
    started_ = true;
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    try {
      std::thread t([this] { Run(); });
      writer_id_ = t.get_id();
      t.detach();
    } catch (const std::system_error&) {
      direct_ = true;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (direct_ || hooked_) return;
    hooked_ = true;
    std::atexit([] { Writer::Get().FlushAndGoDirect(); });
    previous_terminate_ = std::set_terminate(OnTerminate);
    pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild);
  }

  // In a child of fork only this thread runs, and mu_ is held (taken
  // before the fork). The lines waiting belong to the parent, which writes
  // them; the child's first line starts its own writer thread.
  // The fork handlers: mu_ is held across fork, taken in the first and
  // given back in the others, which the analysis cannot pair up.
  static void BeforeFork() SITE_NO_THREAD_SAFETY_ANALYSIS { Get().mu_.Lock(); }
  static void AfterForkInParent() SITE_NO_THREAD_SAFETY_ANALYSIS {
    Get().mu_.Unlock();
  }
  static void AfterForkInChild() SITE_NO_THREAD_SAFETY_ANALYSIS {
    Get().ForkedChild();
  }
  void ForkedChild() SITE_RELEASE(mu_) {
    new (&drained_) base::CondVar();
    pending_.clear();
    written_ = appended_;
    flushers_ = 0;
    blocked_ = 0;
    writing_ = false;
    sleeping_ = false;
    collecting_ = false;
    started_ = false;
    mu_.Unlock();
  }

  static void OnTerminate() {
    Writer& w = Get();
    w.FlushForTerminate();
    if (w.previous_terminate_) w.previous_terminate_();
    std::abort();
  }

  // The buffers keep their capacity, so that a steady stream of lines
  // appends and writes without allocating or touching new pages. One
  // larger than kKeptBytes goes when the batches of a whole kTrimWindow
  // needed less than a quarter of it, or after a kTrimWindow without
  // lines: a burst's memory is given back once the burst is over.
  void Run() {
    // A batch may wait a moment for a CPU: the writer does not push a
    // serving thread off its CPU when it wakes.
    sched_param batch_param{};
    (void)pthread_setschedparam(pthread_self(), SCHED_BATCH, &batch_param);
    std::string batch;
    batch.reserve(2 * kSoonBytes);
    size_t peak = 0;  // the largest batch of this window
    auto window_end = std::chrono::steady_clock::now() + kTrimWindow;
    base::MutexLock lock(mu_);
    for (;;) {
      if (pending_.empty() &&
          (pending_.capacity() > kKeptBytes || batch.capacity() > kKeptBytes)) {
        timespec idle{std::chrono::seconds(kTrimWindow).count(), 0};
        Sleep(false, &idle);
        if (pending_.empty()) {
          std::string().swap(pending_);
          std::string().swap(batch);
        }
      }
      while (pending_.empty()) Sleep(false, nullptr);
      if (pending_.size() < kSoonBytes && flushers_ == 0 && blocked_ == 0) {
        timespec collect{0, kCollectNs};
        Sleep(true, &collect);
      }
      if (pending_.empty()) continue;  // taken by FlushForTerminate
      batch.swap(pending_);
      writing_ = true;
      if (blocked_ > 0) drained_.SignalAll();  // there is room again
      lock.Unlock();
      WriteAll(kFd, batch.data(), batch.size());
      const size_t n = batch.size();
      batch.clear();
      peak = std::max(peak, n);
      const auto now = std::chrono::steady_clock::now();
      if (now >= window_end) {
        if (batch.capacity() > kKeptBytes && batch.capacity() / 4 > peak) {
          std::string().swap(batch);
        }
        peak = 0;
        window_end = now + kTrimWindow;
      }
      lock.Lock();
      writing_ = false;
      written_ += n;
      if (flushers_ > 0 || blocked_ > 0) drained_.SignalAll();
    }
  }

  base::Mutex mu_;
  std::atomic<uint32_t> bell_{0};  // futex word the writer sleeps on
  base::CondVar drained_;          // callers wait for written lines
  // Lines not yet taken by the writer.
  std::string pending_ SITE_GUARDED_BY(mu_);
  uint64_t appended_ SITE_GUARDED_BY(mu_) = 0;  // bytes ever appended
  // Bytes ever written (or refused).
  uint64_t written_ SITE_GUARDED_BY(mu_) = 0;
  int flushers_ SITE_GUARDED_BY(mu_) = 0;  // callers in Flush
  int blocked_ SITE_GUARDED_BY(mu_) = 0;   // callers waiting for room
  bool started_ SITE_GUARDED_BY(mu_) = false;
  // Exit, terminate and fork hooks installed.
  bool hooked_ SITE_GUARDED_BY(mu_) = false;
  bool writing_ SITE_GUARDED_BY(mu_) = false;
  // The writer sleeps on bell_, or is about to ...
  bool sleeping_ SITE_GUARDED_BY(mu_) = false;
  // ... to collect lines for kCollectNs.
  bool collecting_ SITE_GUARDED_BY(mu_) = false;
  // Callers write themselves (at exit).
  bool direct_ SITE_GUARDED_BY(mu_) = false;
  std::thread::id writer_id_ SITE_GUARDED_BY(mu_);
  std::terminate_handler previous_terminate_ = nullptr;
};

using ErrWriter = Writer<STDERR_FILENO>;
using OutWriter = Writer<STDOUT_FILENO>;

// The lines of this thread's Gather scopes. The buffer is empty outside
// them; once it is destroyed (thread end, or exit for the main thread,
// whose exit handlers flush after that) it is never touched again.
thread_local int t_gather_depth = 0;
thread_local bool t_gathered_gone = false;  // trivial: valid until thread end
struct GatheredLines {
  std::string lines;
  ~GatheredLines() { t_gathered_gone = true; }
};
thread_local GatheredLines t_gathered_lines;

// Empties `buf`, keeping its memory for the next use unless it grew past
// `keep` (elements).
template <class Buffer>
void EmptyKeeping(Buffer& buf, size_t keep) {
  if (buf.capacity() > keep) {
    Buffer().swap(buf);
  } else {
    buf.clear();
  }
}
constexpr size_t kGatherBytes = 16 * 1024;
constexpr size_t kKeptGatherBytes = 64 * 1024;

void HandOverGathered() {
  if (t_gathered_gone) return;
  std::string& lines = t_gathered_lines.lines;
  if (lines.empty()) return;
  ErrWriter::Get().Append(lines);
  // Kept for the next lines, unless one very long line made it large.
  EmptyKeeping(lines, kKeptGatherBytes);
}

// Hands over whole lines, one after the other in `lines` (line i ends at
// ends[i]): to the test sink line by line, to this thread's Gather, or to
// the writer in one piece.
void EmitLines(std::string_view lines, const size_t* ends, size_t count) {
  if (g_has_sink.load(std::memory_order_acquire)) {
    base::MutexLock lock(g_sink_mu);
    if (g_sink) {
      size_t start = 0;
      for (size_t i = 0; i < count; ++i) {
        (*g_sink)(lines.substr(start, ends[i] - start));
        start = ends[i];
      }
      return;
    }
  }
  if (t_gather_depth > 0 && !t_gathered_gone) {
    t_gathered_lines.lines.append(lines);
    if (t_gathered_lines.lines.size() >= kGatherBytes) HandOverGathered();
    return;
  }
  ErrWriter::Get().Append(lines);
}

void Emit(std::string_view line) {
  const size_t end = line.size();
  EmitLines(line, &end, 1);
}

// Each thread composes its lines in one buffer that keeps its capacity, so
// a record costs no allocation. A line made while the thread ends, after
// the buffer is gone (by a destructor of another thread_local object, or
// of a static at exit), is composed in `fallback`.
thread_local bool t_line_gone = false;  // trivial: valid until thread end
constexpr size_t kKeptLineBytes = 64 * 1024;
struct LineBuffer {
  // One line at a time; while a Held holds, the held lines one after the
  // other, and held_ends the end of each (for a sink, which takes them one
  // by one).
  std::string line;
  std::vector<size_t> held_ends;
  ~LineBuffer() { t_line_gone = true; }
};
thread_local LineBuffer t_line;

std::string& LineBufferOr(std::string& fallback) {
  if (t_line_gone) return fallback;
  std::string& line = t_line.line;
  EmptyKeeping(line, kKeptLineBytes);
  return line;
}

// The Held scope that holds this thread's lines, or null.
thread_local const Held* t_holder = nullptr;
// Whether t_line holds held lines. Until the first one, a Held touches
// nothing but these two (trivial) variables.
thread_local bool t_held_any = false;

// Whether this thread's lines are held (in t_line).
bool Holding() { return t_holder != nullptr && !t_line_gone; }

// The standard output lines held with them (see WriteStdout), in order.
thread_local std::string t_held_out;

// The held lines, to append one to (then NoteHeldLine).
std::string& HeldLines() {
  if (!t_held_any) {
    t_held_any = true;
    t_line.line.clear();
    t_line.held_ends.clear();
  }
  return t_line.line;
}
void NoteHeldLine() { t_line.held_ends.push_back(t_line.line.size()); }

// Ends holding: the held lines are forgotten, a large buffer goes.
void EndHolding() {
  t_holder = nullptr;
  if (!t_held_out.empty()) EmptyKeeping(t_held_out, kKeptLineBytes);
  if (!t_held_any) return;
  t_held_any = false;
  if (t_line_gone) return;
  EmptyKeeping(t_line.line, kKeptLineBytes);
  EmptyKeeping(t_line.held_ends, 1024);
}

// Hands the held lines over as if written now (see Held).
void HandOverHeld() {
  if (!t_held_out.empty()) OutWriter::Get().Append(t_held_out);
  if (!t_held_any || t_line.line.empty()) return;
  EmitLines(t_line.line, t_line.held_ends.data(), t_line.held_ends.size());
}

std::string_view LevelWord(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  return "INFO";
}

// Which bytes below 0x80 may stand bare: printable ASCII other than
// space, "=" and '"'.
constexpr auto kBareAscii = [] {
  std::array<bool, 128> t{};
  for (int c = 0x21; c < 0x7F; ++c) t[static_cast<size_t>(c)] = true;
  t['='] = t['"'] = false;
  return t;
}();

// Bit i set when byte i of the sixteen in `x` is not bare ASCII (below
// 0x21, above 0x7E, "=" or '"'). Bytes from 0x80 on are negative as signed
// bytes, so the signed "below 0x21" takes them in.
unsigned NotBareMask16(__m128i x) {
  __m128i bad = _mm_cmplt_epi8(x, _mm_set1_epi8(0x21));
  bad = _mm_or_si128(bad, _mm_cmpeq_epi8(x, _mm_set1_epi8(0x7F)));
  bad = _mm_or_si128(bad, _mm_cmpeq_epi8(x, _mm_set1_epi8('=')));
  bad = _mm_or_si128(bad, _mm_cmpeq_epi8(x, _mm_set1_epi8('"')));
  return static_cast<unsigned>(_mm_movemask_epi8(bad));
}
bool AnyNotBare16(__m128i x) { return NotBareMask16(x) != 0; }

// Copies [s + i, s + n) to [dst + i, dst + n) while the text may stand
// bare; false at the first character that needs quoting. Sixteen bytes at
// a time up to the next one that is not bare ASCII, which is looked at on
// its own (a printable rune beyond ASCII may stand bare).
[[gnu::noinline]] bool CopyIfBareFrom(char* dst, std::string_view s, size_t i) {
  const size_t n = s.size();
  while (i < n) {
    if (n - i >= 16) {
      const __m128i x =
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), x);
      const unsigned bad = NotBareMask16(x);
      if (bad == 0) {
        i += 16;
        continue;
      }
      i += static_cast<size_t>(__builtin_ctz(bad));
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (!kBareAscii[c]) return false;
      dst[i++] = static_cast<char>(c);
      continue;
    }
    size_t len;
    int32_t cp = base::DecodeRune(s, i, &len);
    if (cp < 0 || !base::IsPrintRune(cp)) return false;
    std::memcpy(dst + i, s.data() + i, len);
    i += len;
  }
  return true;
}

// Copies `s` to [dst, dst + s.size()) in the same pass that decides whether
// it may stand bare (see log.h); false when it must be quoted (then what
// `dst` holds is of no use). Plain ASCII goes sixteen, eight or four bytes
// at a time, a text's last piece overlapping the bytes already seen;
// anything else, from the piece where it stands, byte by byte. Reads and
// writes only inside the two ranges.
bool CopyIfBare(char* dst, std::string_view s) {
  const size_t n = s.size();
  const char* src = s.data();
  if (n >= 16) {
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
      const __m128i x =
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
      if (AnyNotBare16(x)) return CopyIfBareFrom(dst, s, i);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), x);
    }
    if (i < n) {
      const __m128i x =
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + n - 16));
      if (AnyNotBare16(x)) return CopyIfBareFrom(dst, s, i);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + n - 16), x);
    }
    return true;
  }
  // Shorter texts (most keys and values): their bytes, some twice, in one
  // register, tested at once.
  if (n >= 8) {
    uint64_t x, y;
    std::memcpy(&x, src, 8);
    std::memcpy(&y, src + n - 8, 8);
    if (AnyNotBare16(
            _mm_set_epi64x(static_cast<int64_t>(y), static_cast<int64_t>(x)))) {
      return CopyIfBareFrom(dst, s, 0);
    }
    std::memcpy(dst, &x, 8);
    std::memcpy(dst + n - 8, &y, 8);
    return true;
  }
  if (n >= 4) {
    uint32_t x, y;
    std::memcpy(&x, src, 4);
    std::memcpy(&y, src + n - 4, 4);
    if (AnyNotBare16(_mm_set1_epi64x(
            static_cast<int64_t>(uint64_t{x} | uint64_t{y} << 32)))) {
      return CopyIfBareFrom(dst, s, 0);
    }
    std::memcpy(dst, &x, 4);
    std::memcpy(dst + n - 4, &y, 4);
    return true;
  }
  if (n == 0) return false;  // written ""
  const unsigned char b0 = static_cast<unsigned char>(src[0]);
  const unsigned char b1 = static_cast<unsigned char>(src[n / 2]);
  const unsigned char b2 = static_cast<unsigned char>(src[n - 1]);
  const uint32_t x =
      b0 | uint32_t{b1} << 8 | uint32_t{b2} << 16 | uint32_t{b0} << 24;
  if (AnyNotBare16(_mm_set1_epi32(static_cast<int>(x)))) {
    return CopyIfBareFrom(dst, s, 0);
  }
  dst[0] = static_cast<char>(b0);
  dst[n / 2] = static_cast<char>(b1);
  dst[n - 1] = static_cast<char>(b2);
  return true;
}

// Copies [s, s + n) to `p` and returns the end: short pieces (the usual
// message, key or level word) with two overlapping moves instead of a call.
[[gnu::always_inline]] inline char* Put(char* p, const char* s, size_t n) {
  if (n <= 16) {
    if (n >= 8) {
      uint64_t a, b;
      std::memcpy(&a, s, 8);
      std::memcpy(&b, s + n - 8, 8);
      std::memcpy(p, &a, 8);
      std::memcpy(p + n - 8, &b, 8);
    } else if (n >= 4) {
      uint32_t a, b;
      std::memcpy(&a, s, 4);
      std::memcpy(&b, s + n - 4, 4);
      std::memcpy(p, &a, 4);
      std::memcpy(p + n - 4, &b, 4);
    } else if (n > 0) {
      p[0] = s[0];
      p[n / 2] = s[n / 2];
      p[n - 1] = s[n - 1];
    }
  } else if (n <= 32) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    const __m128i b =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + n - 16));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), a);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + n - 16), b);
  } else {
    std::memcpy(p, s, n);
  }
  return p + n;
}
[[gnu::always_inline]] inline char* Put(char* p, std::string_view s) {
  return Put(p, s.data(), s.size());
}

// The longest number or duration text ("-2562047h47m16.854775808s",
// "-9223372036854775808", "18446744073709551615").
constexpr size_t kLongestNumber = 25;

char* WriteUint(char* p, uint64_t v) {
  return std::to_chars(p, p + kLongestNumber, v).ptr;
}

// "00" to "99".
constexpr auto kDigitPairs = [] {
  std::array<char, 200> t{};
  for (int i = 0; i < 100; ++i) {
    t[static_cast<size_t>(2 * i)] = static_cast<char>('0' + i / 10);
    t[static_cast<size_t>(2 * i + 1)] = static_cast<char>('0' + i % 10);
  }
  return t;
}();

// Writes v / 10^prec with trailing fractional zeros removed (Go's fmtFrac +
// fmtInt), for a non-negative v.
char* WriteFrac(char* p, uint64_t v, int prec) {
  uint64_t div = 1;
  for (int i = 0; i < prec; ++i) div *= 10;
  uint64_t whole = v / div, frac = v % div;
  p = WriteUint(p, whole);
  if (frac == 0) return p;
  while (frac % 10 == 0) {
    frac /= 10;
    --prec;
  }
  *p++ = '.';
  // The digits of frac, `prec` of them with leading zeros, two at a time
  // from the end.
  int i = prec;
  for (; i >= 2; i -= 2) {
    const size_t pair = 2 * static_cast<size_t>(frac % 100);
    frac /= 100;
    p[i - 2] = kDigitPairs[pair];
    p[i - 1] = kDigitPairs[pair + 1];
  }
  if (i == 1) p[0] = static_cast<char>('0' + frac);
  return p + prec;
}

// Go's time.Duration text, written at `p` (room for kLongestNumber bytes).
// It never needs quoting: digits, ".", "-", unit letters and the printable
// "µ".
char* WriteDuration(char* p, std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return Put(p, "0s", 2);
  // Work on the magnitude as unsigned so the minimum value does not overflow.
  uint64_t u =
      n < 0 ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  if (n < 0) *p++ = '-';
  if (u < 1000) {
    p = WriteUint(p, u);
    return Put(p, "ns", 2);
  }
  if (u < 1000000) {
    p = WriteFrac(p, u, 3);
    return Put(p, "\xC2\xB5s", 3);
  }
  if (u < 1000000000) {
    p = WriteFrac(p, u, 6);
    return Put(p, "ms", 2);
  }
  uint64_t secs_ns = u % 60000000000ULL;
  uint64_t mins = u / 60000000000ULL;
  uint64_t hours = mins / 60;
  mins %= 60;
  if (hours > 0) {
    p = WriteUint(p, hours);
    *p++ = 'h';
    p = WriteUint(p, mins);
    *p++ = 'm';
  } else if (mins > 0) {
    p = WriteUint(p, mins);
    *p++ = 'm';
  }
  p = WriteFrac(p, secs_ns, 9);
  *p++ = 's';
  return p;
}

}  // namespace

// Composes records for Log (a friend of Value).
class LineComposer {
 public:
  // Records whose line fits this are composed on the stack.
  static constexpr size_t kStackBytes = 1024;

  // Composes the line of a record into `buf` (kStackBytes): the line's
  // length, or 0 when the record does not fit. `*done` tells how many
  // attributes went in; when a key or text needs quoting the line stops
  // before that attribute, the rest is for AppendAttrs.
  static size_t Compose(char* buf, Level level, std::string_view msg,
                        std::initializer_list<Attr> attrs, size_t* done) {
    *done = 0;
    const std::string_view prefix = g_prefix.load(std::memory_order_relaxed)
                                        ? PriorityPrefix(level)
                                        : std::string_view();
    const std::string_view stamp = Timestamp();
    const std::string_view word = LevelWord(level);
    size_t bound =
        prefix.size() + stamp.size() + word.size() + 1 + msg.size() + 1;
    for (const Attr& a : attrs) {
      // " key=value"; an empty text is written as "".
      bound += 2 + a.key.size();
      std::string_view text;
      bound += a.value.Text(&text) ? std::max<size_t>(text.size(), 2)
                                   : kLongestNumber;
    }
    if (bound > kStackBytes) return 0;
    char* p = Put(buf, prefix);
    p = Put(p, stamp);
    p = Put(p, word);
    *p++ = ' ';
    p = Put(p, msg);
    for (const Attr& a : attrs) {
      char* const start = p;
      *p++ = ' ';
      if (!CopyIfBare(p, a.key)) return static_cast<size_t>(start - buf);
      p += a.key.size();
      *p++ = '=';
      std::string_view text;
      if (a.value.Text(&text)) {
        if (text.empty()) {
          p = Put(p, "\"\"", 2);
        } else if (CopyIfBare(p, text)) {
          p += text.size();
        } else {
          return static_cast<size_t>(start - buf);
        }
      } else {
        p = a.value.WriteNonText(p);
      }
      ++*done;
    }
    *p++ = '\n';
    return static_cast<size_t>(p - buf);
  }

  // Appends the head of a record's line (up to the message) to `line`.
  static void AppendHead(std::string& line, Level level, std::string_view msg) {
    if (g_prefix.load(std::memory_order_relaxed)) line += PriorityPrefix(level);
    line += Timestamp();
    line += LevelWord(level);
    line += ' ';
    line += msg;
  }

  // Appends " key=value" for the attributes from `first` on, and the end
  // of the line.
  static void AppendAttrs(std::string& line, std::initializer_list<Attr> attrs,
                          size_t first) {
    for (auto it = attrs.begin() + first; it != attrs.end(); ++it) {
      line += ' ';
      AppendText(line, it->key);
      line += '=';
      it->value.AppendTo(line);
    }
    line += '\n';
  }
};

namespace {

// Appends the record's line to `line`, the part `buf` (of `len` bytes)
// holds first: what LineComposer::Compose could not finish.
void ComposeRest(std::string& line, const char* buf, size_t len, size_t done,
                 Level level, std::string_view msg,
                 std::initializer_list<Attr> attrs) {
  if (len > 0) {
    line.append(buf, len);
  } else {
    LineComposer::AppendHead(line, level, msg);
  }
  LineComposer::AppendAttrs(line, attrs, done);
}

}  // namespace

void SetLevel(Level level) {
  g_level.store(static_cast<int>(level), std::memory_order_relaxed);
}
Level GetLevel() {
  return static_cast<Level>(g_level.load(std::memory_order_relaxed));
}
bool Enabled(Level level) {
  return static_cast<int>(level) >= g_level.load(std::memory_order_relaxed);
}

std::optional<Level> ParseLevel(std::string_view text) {
  auto is = [text](std::string_view word) {
    if (text.size() != word.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
      char c = text[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != word[i]) return false;
    }
    return true;
  };
  if (is("debug")) return Level::kDebug;
  if (is("info")) return Level::kInfo;
  if (is("warn")) return Level::kWarn;
  if (is("error")) return Level::kError;
  return std::nullopt;
}

void SetPriorityPrefix(bool on) {
  g_prefix.store(on, std::memory_order_relaxed);
}

bool StderrIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  unsigned long long dev = 0, ino = 0;
  char rest = 0;
  if (std::sscanf(stream, "%llu:%llu%c", &dev, &ino, &rest) != 2) return false;
  struct stat st;
  if (::fstat(STDERR_FILENO, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == dev &&
         static_cast<unsigned long long>(st.st_ino) == ino;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  char buf[kLongestNumber];
  return std::string(buf, WriteDuration(buf, d));
}

void Flush() {
  HandOverGathered();
  ErrWriter::Get().Flush();
  OutWriter::Get().Flush();
}

void WriteStdout(std::string_view line) {
  if (Holding()) {
    t_held_out.append(line);
    return;
  }
  OutWriter::Get().Append(line);
}

Held::Held() {
  if (t_holder != nullptr || t_line_gone) return;
  holds_ = true;
  t_holder = this;
}

Held::~Held() {
  if (holds_) EndHolding();
}

void Held::Commit() {
  if (!holds_) return;
  holds_ = false;
  if (!t_line_gone) HandOverHeld();
  EndHolding();
}

Gather::Gather() { ++t_gather_depth; }

Gather::~Gather() {
  if (--t_gather_depth == 0) HandOverGathered();
}

void AppendText(std::string& out, std::string_view s) {
  const size_t old = out.size();
  out.resize(old + s.size());
  if (CopyIfBare(out.data() + old, s)) return;
  out.resize(old);
  base::AppendQuoted(out, s);
}

char* Value::WriteNonText(char* p) const {
  if (auto* i = std::get_if<int64_t>(&v_)) {
    return std::to_chars(p, p + kLongestNumber, *i).ptr;
  } else if (auto* u = std::get_if<uint64_t>(&v_)) {
    return WriteUint(p, *u);
  } else if (auto* b = std::get_if<bool>(&v_)) {
    return *b ? Put(p, "true", 4) : Put(p, "false", 5);
  } else if (auto* d = std::get_if<std::chrono::nanoseconds>(&v_)) {
    return WriteDuration(p, *d);
  }
  return p;
}

void Value::AppendTo(std::string& out) const {
  std::string_view text;
  if (Text(&text)) {
    AppendText(out, text);
  } else {
    char buf[kLongestNumber];
    out.append(buf, WriteNonText(buf));
  }
}

namespace {
// Log for an enabled level: apart, so that a record below the level costs
// no set-up of this frame.
[[gnu::noinline]] void LogEnabled(Level level, std::string_view msg,
                                  std::initializer_list<Attr> attrs) {
  char buf[LineComposer::kStackBytes];
  size_t done;
  const size_t len = LineComposer::Compose(buf, level, msg, attrs, &done);
  if (done == attrs.size() && len > 0) {
    const std::string_view line(buf, len);
    if (Holding()) {
      HeldLines().append(line);
      NoteHeldLine();
    } else {
      Emit(line);
    }
    return;
  }
  // Too long for the stack, or a key or text to quote.
  if (Holding()) {
    ComposeRest(HeldLines(), buf, len, done, level, msg, attrs);
    NoteHeldLine();
    return;
  }
  if (t_gather_depth > 0 && !t_gathered_gone &&
      !g_has_sink.load(std::memory_order_acquire)) {
    // Straight into the gathered lines (see Emit).
    std::string& lines = t_gathered_lines.lines;
    ComposeRest(lines, buf, len, done, level, msg, attrs);
    if (lines.size() >= kGatherBytes) HandOverGathered();
    return;
  }
  std::string fallback;
  std::string& line = LineBufferOr(fallback);
  ComposeRest(line, buf, len, done, level, msg, attrs);
  Emit(line);
}
}  // namespace

void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  if (Enabled(level)) LogEnabled(level, msg, attrs);
}

namespace {
// Appends the server line to `line`.
void ComposePlain(std::string& line, std::string_view text) {
  const bool prefix = g_prefix.load(std::memory_order_relaxed);
  if (prefix) line += kPlainPrefix;
  AppendTimestamp(line);
  if (!prefix) {
    line += text;
  } else {
    // The journal takes every line as a record of its own: each carries
    // the priority.
    for (size_t pos = 0; pos < text.size();) {
      size_t end = text.find('\n', pos);
      if (end == std::string_view::npos) end = text.size() - 1;
      if (pos > 0) line += kPlainPrefix;
      line += text.substr(pos, end - pos + 1);
      pos = end + 1;
    }
  }
  // Never empty: the timestamp is there.
  if (line.back() != '\n') line += '\n';
}
}  // namespace

void Plain(std::string_view text) {
  if (Holding()) {
    ComposePlain(HeldLines(), text);
    NoteHeldLine();
    return;
  }
  std::string fallback;
  std::string& line = LineBufferOr(fallback);
  ComposePlain(line, text);
  Emit(line);
}

void SetSinkForTesting(std::function<void(std::string_view line)> sink) {
  Flush();
  base::MutexLock lock(g_sink_mu);
  delete g_sink;
  g_sink = sink ? new std::function<void(std::string_view)>(std::move(sink))
                : nullptr;
  g_has_sink.store(g_sink != nullptr, std::memory_order_release);
}

}  // namespace site::log
