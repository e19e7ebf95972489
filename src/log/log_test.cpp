#include "log/log.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace site::log {
namespace {

using std::chrono::nanoseconds;

TEST(LogTest, DurationsAsGoWritesThem) {
  struct Case {
    int64_t ns;
    std::string want;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1000, "1\xC2\xB5s"},
      {250300, "250.3\xC2\xB5s"},
      {1500000, "1.5ms"},
      {1000000000, "1s"},
      {2000417000, "2.000417s"},
      {90000000000, "1m30s"},
      {3600000000000, "1h0m0s"},
      {5 * 3600000000000LL + 1, "5h0m0.000000001s"},
      {-1500000, "-1.5ms"},
      {1001, "1.001\xC2\xB5s"},
      {1234567, "1.234567ms"},
      {10000010, "10.00001ms"},
      {60999999999, "1m0.999999999s"},
      {INT64_MAX, "2562047h47m16.854775807s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ns);
    EXPECT_EQ(FormatDuration(nanoseconds(c.ns)), c.want);
  }
}

TEST(LogTest, TextIsQuotedOnlyWhenNeeded) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {":8080", ":8080"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"a=b", "\"a=b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"tab\there", "\"tab\\there\""},
      {"line\n", "\"line\\n\""},
      {"back\\slash", "back\\slash"},
      {"gr\xC3\xBC\xC3\x9F", "gr\xC3\xBC\xC3\x9F"},
      {"bad\xFF", "\"bad\\xff\""},
      {"/de/images/abc", "/de/images/abc"},
      {"webdav:read:/de/pages/gr\xC3\xBC\xC3\x9F/index.md",
       "webdav:read:/de/pages/gr\xC3\xBC\xC3\x9F/index.md"},
      {"1234567\xC3\xBC", "1234567\xC3\xBC"},
      {"123456\xE2\x80\xA8tail", "\"123456\\u2028tail\""},
      {"a long text that has one space", "\"a long text that has one space\""},
      // Runes beyond ASCII in several pieces of sixteen, then one that is
      // not printable far behind them.
      {"/de/gr\xC3\xBC\xC3\x9F/gr\xC3\xBC\xC3\x9F/gr\xC3\xBC\xC3\x9F/"
       "gr\xC3\xBC\xC3\x9F/gr\xC3\xBC\xC3\x9F/index.md",
       "/de/gr\xC3\xBC\xC3\x9F/gr\xC3\xBC\xC3\x9F/gr\xC3\xBC\xC3\x9F/"
       "gr\xC3\xBC\xC3\x9F/gr\xC3\xBC\xC3\x9F/index.md"},
      {"\xC3\xBC\xC3\xBC\xC3\xBC\xC3\xBC\xC3\xBC\xC3\xBC\xC3\xBC\xC3\xBC"
       "0123456789abcdef0123456789\xE2\x80\xA8",
       "\"\xC3\xBC\xC3\xBC\xC3\xBC\xC3\xBC\xC3\xBC\xC3\xBC\xC3\xBC\xC3\xBC"
       "0123456789abcdef0123456789\\u2028\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out;
    AppendText(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

// Bare or quoted by the same rule wherever the byte stands, in texts of
// every length around the sizes scanned at once (8 and 16 bytes).
TEST(LogTest, EveryByteAtEveryPositionFollowsTheRule) {
  for (size_t len : {1, 7, 8, 9, 15, 16, 17, 19, 24, 31, 32, 33, 40}) {
    for (int b = 0; b < 256; ++b) {
      bool bare = b >= 0x21 && b < 0x7F && b != '=' && b != '"';
      for (size_t pos = 0; pos < len; ++pos) {
        std::string in(len, 'a');
        in[pos] = static_cast<char>(b);
        std::string out;
        AppendText(out, in);
        ASSERT_EQ(out == in, bare)
            << "byte " << b << " at " << pos << " of " << len;
      }
    }
  }
}

TEST(LogTest, LevelNames) {
  struct Case {
    std::string text;
    std::optional<Level> want;
  } cases[] = {
      {"debug", Level::kDebug}, {"info", Level::kInfo},
      {"warn", Level::kWarn},   {"error", Level::kError},
      {"INFO", Level::kInfo},   {"Warn", Level::kWarn},
      {"", std::nullopt},       {"warning", std::nullopt},
      {"inf", std::nullopt},    {" info", std::nullopt},
      {"trace", std::nullopt},  {"0", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseLevel(c.text), c.want);
  }
}

// Each line (every line of a multi-line server line too) starts with its
// syslog priority; without the prefix the line is as before.
TEST(LogTest, PriorityPrefixPerLine) {
  std::vector<std::string> lines;
  SetSinkForTesting([&](std::string_view l) { lines.emplace_back(l); });
  SetLevel(Level::kDebug);
  SetPriorityPrefix(true);
  Debug("d");
  Info("i", {{"k", "v"}});
  Warn("w", {{"k", "two words"}, {"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}});
  Error("e");
  Plain("panic: boom\ntrace line 1\ntrace line 2");
  SetPriorityPrefix(false);
  Info("plain again");
  SetSinkForTesting(nullptr);
  SetLevel(Level::kInfo);
  ASSERT_EQ(lines.size(), 6u);
  const char* want[] = {"<7>", "<6>", "<4>", "<3>", "<4>"};
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(lines[i]);
    EXPECT_EQ(lines[i].substr(0, 3), want[i]);
    // The date follows at once.
    EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(lines[i][3])));
  }
  EXPECT_NE(lines[1].find(" INFO i k=v\n"), std::string::npos);
  EXPECT_NE(lines[2].find(" WARN w k=\"two words\" a=1 b=2 c=3 d=4\n"),
            std::string::npos);
  EXPECT_NE(lines[4].find(" panic: boom\n<4>trace line 1\n<4>trace line 2\n"),
            std::string::npos)
      << lines[4];
  EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(lines[5][0])));
  EXPECT_NE(lines[5].find(" INFO plain again\n"), std::string::npos);
}

// Standard error is the journal's stream only when JOURNAL_STREAM names the
// very file descriptor 2 is (a child whose output goes elsewhere keeps the
// variable).
TEST(LogTest, JournalStreamIsRecognisedByItsFile) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    char path[] = "/tmp/log-journal-XXXXXX";
    int fd = ::mkstemp(path);
    if (fd < 0) ::_exit(10);
    ::unlink(path);
    ::dup2(fd, STDERR_FILENO);
    struct stat st;
    if (::fstat(STDERR_FILENO, &st) != 0) ::_exit(11);
    const std::string same =
        std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    const std::string other =
        std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1);
    ::unsetenv("JOURNAL_STREAM");
    if (StderrIsJournal()) ::_exit(12);
    ::setenv("JOURNAL_STREAM", other.c_str(), 1);
    if (StderrIsJournal()) ::_exit(13);
    ::setenv("JOURNAL_STREAM", (same + "x").c_str(), 1);
    if (StderrIsJournal()) ::_exit(14);
    ::setenv("JOURNAL_STREAM", same.c_str(), 1);
    ::_exit(StderrIsJournal() ? 0 : 15);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(LogTest, LineShapeAndLevelFilter) {
  std::vector<std::string> lines;
  SetSinkForTesting([&](std::string_view l) { lines.emplace_back(l); });
  SetLevel(Level::kInfo);
  Debug("hidden");
  Info("Server started", {{"addr", ":8080"}});
  Error(
      "request",
      {{"err", base::New("boom here")}, {"n", 3}, {"d", nanoseconds(1500000)}});
  SetLevel(Level::kDebug);
  Debug("cache hit", {{"key", "webdav:read:/a b"}});
  Plain("http: Accept error: too many open files; retrying in 5ms");
  Info("many", {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}, {"e", "5"}});
  Info("mixed", {{"k", std::string("owned")}, {"e", ""}, {"x y", "z"}});
  Info("request", {{"method", "GET"},
                   {"n", -3},
                   {"ok", true},
                   {"duration", nanoseconds::min()}});
  SetSinkForTesting(nullptr);
  SetLevel(Level::kInfo);
  ASSERT_EQ(lines.size(), 7u);
  // "2025/03/14 09:26:53 ": digits everywhere but the separators.
  const std::string shape = "dddd/dd/dd dd:dd:dd ";
  for (auto& l : lines) {
    ASSERT_GE(l.size(), shape.size());
    for (size_t i = 0; i < shape.size(); ++i) {
      if (shape[i] == 'd') {
        EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(l[i]))) << l;
      } else {
        EXPECT_EQ(l[i], shape[i]) << l;
      }
    }
  }
  EXPECT_EQ(lines[0].substr(20), "INFO Server started addr=:8080\n");
  EXPECT_EQ(lines[1].substr(20),
            "ERROR request err=\"boom here\" n=3 d=1.5ms\n");
  EXPECT_EQ(lines[2].substr(20), "DEBUG cache hit key=\"webdav:read:/a b\"\n");
  EXPECT_EQ(lines[3].substr(20),
            "http: Accept error: too many open files; retrying in 5ms\n");
  EXPECT_EQ(lines[4].substr(20), "INFO many a=1 b=2 c=3 d=4 e=5\n");
  EXPECT_EQ(lines[5].substr(20), "INFO mixed k=owned e=\"\" \"x y\"=z\n");
  EXPECT_EQ(lines[6].substr(20),
            "INFO request method=GET n=-3 ok=true "
            "duration=-2562047h47m16.854775808s\n");
}

// Held lines reach the sink only when committed, in their order and with
// their bytes; dropped ones never; lines below the level are not held.
TEST(LogTest, HeldLinesReachTheSinkOnlyOnCommit) {
  std::vector<std::string> lines;
  SetSinkForTesting([&](std::string_view l) { lines.emplace_back(l); });
  SetLevel(Level::kInfo);
  Info("before");
  {
    Held held;
    Info("one", {{"k", "two words"}, {"d", nanoseconds(1500)}});
    Debug("below the level");
    Plain("server line\nsecond");
    Warn("three", {{"n", 3}});
    EXPECT_EQ(lines.size(), 1u);
    held.Commit();
    EXPECT_EQ(lines.size(), 4u);
    Info("after commit");
    EXPECT_EQ(lines.size(), 5u);
  }
  {
    Held dropped;
    Info("dropped", {{"k", "v"}});
    Plain("dropped too");
  }
  Info("last");
  SetSinkForTesting(nullptr);
  const std::vector<std::string> want = {
      "INFO before\n",         "INFO one k=\"two words\" d=1.5\xC2\xB5s\n",
      "server line\nsecond\n", "WARN three n=3\n",
      "INFO after commit\n",   "INFO last\n"};
  ASSERT_EQ(lines.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(lines[i].substr(20), want[i]);
  }
}

// A Held made while another holds is a no-op: its lines are the outer
// one's, its Commit and end change nothing. Once the outer one has
// committed, a new Held holds on its own.
TEST(LogTest, HeldWithinHeldIsANoOp) {
  std::vector<std::string> lines;
  SetSinkForTesting([&](std::string_view l) { lines.emplace_back(l); });
  SetLevel(Level::kInfo);
  {
    Held outer;
    Info("a");
    {
      Held inner;
      Info("b");
      inner.Commit();
      Info("c");
    }
    EXPECT_TRUE(lines.empty());
  }
  EXPECT_TRUE(lines.empty());  // all dropped with the outer one
  {
    Held outer;
    {
      Held inner;
      Info("b");
    }  // does not drop
    outer.Commit();
    outer.Commit();
    {
      Held again;
      Info("dropped");
    }
    Info("c");
  }
  SetSinkForTesting(nullptr);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].substr(20), "INFO b\n");
  EXPECT_EQ(lines[1].substr(20), "INFO c\n");
}

// Standard output lines go out in order through their own writer, and a
// held request's line goes or stays with its records.
TEST(LogTest, StdoutLinesAreWrittenInOrderAndHeldWithTheRecords) {
  std::vector<std::string> lines;
  SetSinkForTesting([&](std::string_view l) { lines.emplace_back(l); });
  SetLevel(Level::kInfo);
  ::testing::internal::CaptureStdout();
  WriteStdout("first\n");
  {
    Held dropped;
    Info("dropped");
    WriteStdout("dropped\n");
  }
  {
    Held kept;
    WriteStdout("kept\n");
    Info("kept");
    kept.Commit();
  }
  std::thread other([] { WriteStdout("other thread\n"); });
  other.join();
  WriteStdout("last\n");
  Flush();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "first\nkept\nother thread\nlast\n");
  SetSinkForTesting(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(20), "INFO kept\n");
}

// The "date time " prefix of a line made in second `t`.
std::string StampOf(time_t t) {
  tm local;
  localtime_r(&t, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(buf);
}

// A held line keeps the time it was written at, not the time of Commit.
TEST(LogTest, HeldLineKeepsItsOwnTimestamp) {
  auto now = [] {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec;
  };
  std::vector<std::string> lines;
  SetSinkForTesting([&](std::string_view l) { lines.emplace_back(l); });
  SetLevel(Level::kInfo);
  {
    Held held;
    const time_t before = now();
    Info("held");
    const time_t after = now();
    while (now() <= after) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    held.Commit();
    Info("later");
    SetSinkForTesting(nullptr);
    ASSERT_EQ(lines.size(), 2u);
    const std::string held_stamp = lines[0].substr(0, 20);
    EXPECT_TRUE(held_stamp == StampOf(before) || held_stamp == StampOf(after))
        << lines[0];
    EXPECT_NE(held_stamp, lines[1].substr(0, 20));
    EXPECT_EQ(lines[0].substr(20), "INFO held\n");
  }
}

// Around the turn of a second every line carries the second the exact
// clock read while it was made: a clock that lags (a coarse one read
// without care) would still show the second before.
TEST(LogTest, LinesAroundTheTurnOfASecondCarryTheExactSecond) {
  auto now = [] {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts;
  };
  std::vector<std::string> lines;
  SetSinkForTesting([&](std::string_view l) { lines.emplace_back(l); });
  SetLevel(Level::kInfo);
  // From 30 ms before a second's end to 30 ms after it.
  const timespec start = now();
  std::this_thread::sleep_for(std::chrono::nanoseconds(
      1'000'000'000L - 30'000'000L - start.tv_nsec +
      (start.tv_nsec > 970'000'000L ? 1'000'000'000L : 0)));
  const time_t turn = now().tv_sec + 1;
  int exact = 0;
  for (timespec t = now(); t.tv_sec < turn || t.tv_nsec < 30'000'000L;) {
    lines.clear();
    const time_t before = now().tv_sec;
    Info("tick");
    t = now();
    ASSERT_EQ(lines.size(), 1u);
    if (before != t.tv_sec) continue;  // made across the turn: either
    ASSERT_EQ(lines[0].substr(0, 20), StampOf(before)) << lines[0];
    if (before == turn) ++exact;
  }
  SetSinkForTesting(nullptr);
  EXPECT_GT(exact, 0);
}

// A record's line is its parts as AppendText and FormatDuration write them,
// whether it is composed in one go or in pieces: texts with every kind of
// byte at every position of lengths around the sizes handled at once,
// after bare and before numbers; lines around the length composed on the
// stack; keys that need quoting; the extreme numbers.
TEST(LogTest, RecordsAreTheirParts) {
  std::vector<std::string> lines;
  SetSinkForTesting([&](std::string_view l) { lines.emplace_back(l); });
  SetLevel(Level::kInfo);
  auto text = [](std::string_view s) {
    std::string out;
    AppendText(out, s);
    return out;
  };
  auto check = [&](const std::string& want) {
    ASSERT_EQ(lines.size(), 1u);
    ASSERT_GE(lines[0].size(), 20u);
    EXPECT_EQ(lines[0].substr(20), want);
    lines.clear();
  };
  for (size_t len : {1, 3, 4, 7, 8, 9, 15, 16, 17, 31, 32, 33, 40}) {
    // NUL, tab, space, "!", '"', "=", "\", "~", DEL, bytes beyond ASCII.
    for (int b : {0x00, 0x09, 0x20, 0x21, 0x22, 0x3D, 0x5C, 0x7E, 0x7F, 0x80,
                  0xC3, 0xFF}) {
      for (size_t pos = 0; pos < len; ++pos) {
        std::string v(len, 'a');
        v[pos] = static_cast<char>(b);
        if (b == 0xC3 && pos + 1 < len) v[pos + 1] = '\xBC';  // "ü"
        SCOPED_TRACE(testing::Message()
                     << "byte " << b << " at " << pos << " of " << len);
        Info("m", {{"a", "bare"}, {"v", v}, {"n", 7}});
        check("INFO m a=bare v=" + text(v) + " n=7\n");
        Info("m", {{v, 1}, {"w", std::string(v)}});
        check("INFO m " + text(v) + "=1 w=" + text(v) + "\n");
      }
    }
  }
  for (size_t len = 960; len < 1060; ++len) {
    SCOPED_TRACE(len);
    const std::string v(len, 'x');
    Info("long", {{"v", v}, {"d", nanoseconds(2000417000)}});
    check("INFO long v=" + v + " d=2.000417s\n");
    Info("long", {{"v", v}, {"q", "a b"}});
    check("INFO long v=" + v + " q=\"a b\"\n");
  }
  Info("numbers", {{"min", INT64_MIN},
                   {"max", UINT64_MAX},
                   {"t", true},
                   {"f", false},
                   {"u", 0u},
                   {"d", nanoseconds(999)},
                   {"e", ""}});
  check(
      "INFO numbers min=-9223372036854775808 max=18446744073709551615 t=true "
      "f=false u=0 d=999ns e=\"\"\n");
  SetSinkForTesting(nullptr);
}

struct LogsWhenDestroyed {
  ~LogsWhenDestroyed() { Info("thread ends"); }
};

// A thread_local object made before the thread's first line is destroyed
// after the logger's per-thread buffer; its line still arrives.
TEST(LogTest, LineFromAThreadLocalDestructorArrives) {
  SetLevel(Level::kInfo);
  std::vector<std::string> lines;
  SetSinkForTesting([&](std::string_view l) { lines.emplace_back(l); });
  std::thread([] {
    thread_local LogsWhenDestroyed last;
    (void)&last;
    Info("thread runs", {{"pad", std::string(100, 'p')}});
  }).join();
  SetSinkForTesting(nullptr);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].substr(20, 17), "INFO thread runs ");
  EXPECT_EQ(lines[1].substr(20), "INFO thread ends\n");
}

// Points standard error at another descriptor for the life of the object
// (or closes it, for -1) and back at the old one after, flushing the
// logger at both ends.
class StderrTo {
 public:
  explicit StderrTo(int fd) {
    Flush();
    saved_ = ::dup(STDERR_FILENO);
    if (fd < 0) {
      ::close(STDERR_FILENO);
    } else {
      EXPECT_EQ(::dup2(fd, STDERR_FILENO), STDERR_FILENO);
    }
  }
  ~StderrTo() {
    Flush();
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

std::string ReadAll(int fd) {
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) {
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string TempFile() {
  char name[] = "/tmp/log_test_XXXXXX";
  int fd = ::mkstemp(name);
  EXPECT_GE(fd, 0);
  ::close(fd);
  return name;
}

std::string ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0) << path;
  std::string out = ReadAll(fd);
  ::close(fd);
  return out;
}

// Logs `per_thread` numbered Info records from each of `threads` threads;
// `pad` makes the lines longer.
void LogFromThreads(int threads, int per_thread, const std::string& pad) {
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([=] {
      for (int i = 0; i < per_thread; ++i) {
        Info("line", {{"t", t}, {"i", i}, {"pad", pad}});
      }
    });
  }
  for (auto& th : pool) th.join();
}

// Checks that `out` holds exactly the lines LogFromThreads made, whole,
// each once, and those of a thread in their order.
void ExpectAllLines(const std::string& out, int threads, int per_thread,
                    const std::string& pad) {
  std::vector<int> next(static_cast<size_t>(threads), 0);
  size_t pos = 0, count = 0;
  const std::string tail = " pad=" + pad + "\n";
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    ASSERT_NE(end, std::string::npos) << "torn last line";
    std::string line = out.substr(pos, end + 1 - pos);
    pos = end + 1;
    int t = -1, i = -1;
    ASSERT_GT(line.size(), 20u);
    ASSERT_EQ(std::sscanf(line.c_str() + 20, "INFO line t=%d i=%d", &t, &i), 2)
        << line;
    ASSERT_TRUE(line.ends_with(tail)) << line;
    ASSERT_GE(t, 0);
    ASSERT_LT(t, threads);
    ASSERT_EQ(i, next[static_cast<size_t>(t)]) << "thread " << t;
    ++next[static_cast<size_t>(t)];
    ++count;
  }
  EXPECT_EQ(count, static_cast<size_t>(threads * per_thread));
}

TEST(LogOutputTest, LinesFromManyThreadsArriveWholeOnceAndInOrder) {
  SetLevel(Level::kInfo);
  std::string path = TempFile();
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  {
    StderrTo redirect(fd);
    LogFromThreads(8, 5000, "x");
    Flush();
    // Everything is in the file once Flush returns.
    ExpectAllLines(ReadFile(path), 8, 5000, "x");
    Plain("after flush");
    Flush();
    EXPECT_TRUE(ReadFile(path).ends_with(" after flush\n"));
  }
  ::close(fd);
  ::unlink(path.c_str());
}

// Lines written under a Gather arrive whole, each once, in order, and
// those of one Gather scope together (no other thread's line between
// them); they are held until the outermost scope ends, and a Flush on
// the gathering thread hands them over first.
TEST(LogOutputTest, GatheredLinesArriveTogether) {
  SetLevel(Level::kInfo);
  std::string path = TempFile();
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  {
    StderrTo redirect(fd);
    constexpr int kThreads = 8, kScopes = 200, kPerScope = 25;
    std::vector<std::thread> pool;
    for (int t = 0; t < kThreads; ++t) {
      pool.emplace_back([=] {
        for (int i = 0; i < kScopes * kPerScope;) {
          Gather g;
          for (int j = 0; j < kPerScope; ++j, ++i) {
            Info("line", {{"t", t}, {"i", i}, {"pad", "g"}});
          }
        }
      });
    }
    for (auto& th : pool) th.join();
    Flush();
    const std::string out = ReadFile(path);
    ExpectAllLines(out, kThreads, kScopes * kPerScope, "g");
    // Each scope's lines in one run: a thread changes only every kPerScope
    // lines.
    size_t pos = 0, n = 0;
    int run_thread = -1, run_length = 0;
    while (pos < out.size()) {
      size_t end = out.find('\n', pos);
      int t = -1, i = -1;
      ASSERT_EQ(
          std::sscanf(out.c_str() + pos + 20, "INFO line t=%d i=%d", &t, &i),
          2);
      pos = end + 1;
      if (i % kPerScope == 0) {
        ASSERT_TRUE(run_thread < 0 || run_length == kPerScope)
            << "line " << n << ": a scope of thread " << run_thread
            << " was broken after " << run_length << " lines";
        run_thread = t;
        run_length = 0;
      }
      ASSERT_EQ(t, run_thread) << "line " << n;
      ++run_length;
      ++n;
    }

    // Held until the outermost scope ends; another thread's Flush does not
    // see them, this thread's does.
    const size_t before = ReadFile(path).size();
    {
      Gather outer;
      {
        Gather inner;
        Plain("held");
      }
      std::thread([] { Flush(); }).join();
      EXPECT_EQ(ReadFile(path).size(), before);
      Plain("flushed");
      Flush();
      const std::string added = ReadFile(path).substr(before);
      const size_t first_end = added.find('\n');
      ASSERT_NE(first_end, std::string::npos) << added;
      EXPECT_TRUE(added.substr(0, first_end + 1).ends_with(" held\n")) << added;
      EXPECT_TRUE(added.substr(first_end + 1).ends_with(" flushed\n")) << added;
    }
  }
  ::close(fd);
  ::unlink(path.c_str());
}

// Standard error sent to a temporary file for the life of the object.
class StderrFile {
 public:
  StderrFile() : path_(TempFile()) {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND);
    EXPECT_GE(fd_, 0);
    redirect_.emplace(fd_);
  }
  ~StderrFile() {
    redirect_.reset();
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  std::string Read() const { return ReadFile(path_); }

 private:
  std::string path_;
  int fd_ = -1;
  std::optional<StderrTo> redirect_;
};

// Held lines reach standard error only when committed, whole and in one
// piece after what was written before; Flush and other threads' lines do
// not hand them over; dropped lines never arrive.
TEST(LogOutputTest, HeldLinesArriveOnCommitOnly) {
  SetLevel(Level::kInfo);
  StderrFile err;
  const std::string pad(40000, 'p');  // past the 16 KiB of a Gather
  {
    Held held;
    Info("held one", {{"pad", pad}});
    Plain("held two\nand more");
    std::thread([] { Info("other thread"); }).join();
    Flush();
    const std::string out = err.Read();
    EXPECT_TRUE(out.ends_with(" INFO other thread\n")) << out;
    EXPECT_EQ(out.find("held"), std::string::npos);
    held.Commit();
    Info("after");
  }
  {
    Held dropped;
    Info("dropped", {{"pad", pad}});
    Flush();
  }
  Flush();
  const std::string out = err.Read();
  const size_t first = out.find('\n');
  ASSERT_NE(first, std::string::npos);
  std::string rest = out.substr(first + 1);
  const std::string want[] = {"INFO held one pad=" + pad + "\n",
                              "held two\nand more\n", "INFO after\n"};
  for (const std::string& w : want) {
    ASSERT_GE(rest.size(), 20 + w.size()) << rest.substr(0, 200);
    EXPECT_EQ(rest.substr(20, w.size()), w);
    rest.erase(0, 20 + w.size());
  }
  EXPECT_EQ(rest, "");
}

// Under a Gather, committed lines join the gathered ones where they were
// committed; a Held around a Gather holds what the Gather would gather;
// Flush inside a Held hands over the Gather's earlier lines only.
TEST(LogOutputTest, HeldAndGatherTogether) {
  SetLevel(Level::kInfo);
  StderrFile err;
  auto flush_elsewhere = [] { std::thread([] { Flush(); }).join(); };
  {
    Gather gather;
    Info("g1");
    {
      Held held;
      Info("h1");
      {
        Gather inner;
        Info("h2");
      }
      held.Commit();
    }
    {
      Held dropped;
      Info("dropped");
    }
    Info("g2");
    flush_elsewhere();
    EXPECT_EQ(err.Read(), "");  // all still gathered
  }
  Flush();
  {
    Held held;
    {
      Gather gather;
      Info("h3");
    }
    flush_elsewhere();
    EXPECT_EQ(err.Read().find("h3"), std::string::npos);
    {
      Gather gather;
      Info("h4");
      {
        Held inner;  // a no-op: "h5" is the outer Held's
        Info("h5");
      }
    }
    Flush();
    held.Commit();
  }
  {
    Gather gather;
    Info("g3");
    Held held;
    Info("h6");
    Flush();  // writes "g3", holds "h6"
    EXPECT_TRUE(err.Read().ends_with(" INFO g3\n"));
    held.Commit();
  }
  Flush();
  std::vector<std::string> got;
  const std::string out = err.Read();
  for (size_t pos = 0; pos < out.size();) {
    size_t end = out.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    got.push_back(out.substr(pos + 20, end - pos - 20));
    pos = end + 1;
  }
  const std::vector<std::string> want = {"INFO g1", "INFO h1", "INFO h2",
                                         "INFO g2", "INFO h3", "INFO h4",
                                         "INFO h5", "INFO g3", "INFO h6"};
  EXPECT_EQ(got, want);
}

// Threads holding, committing and dropping at once: the committed lines
// arrive whole, each once, in order, each scope's in one run; no dropped
// line arrives.
TEST(LogOutputTest, HeldLinesFromManyThreads) {
  SetLevel(Level::kInfo);
  StderrFile err;
  constexpr int kThreads = 6, kScopes = 200, kPerScope = 5;
  std::vector<std::thread> pool;
  for (int t = 0; t < kThreads; ++t) {
    pool.emplace_back([=] {
      for (int i = 0; i < kScopes * kPerScope;) {
        {
          Held dropped;
          Info("dropped", {{"t", t}});
        }
        Held held;
        for (int j = 0; j < kPerScope; ++j, ++i) {
          Info("line", {{"t", t}, {"i", i}, {"pad", "h"}});
        }
        held.Commit();
      }
    });
  }
  for (auto& th : pool) th.join();
  Flush();
  const std::string out = err.Read();
  ExpectAllLines(out, kThreads, kScopes * kPerScope, "h");
  int run_thread = -1;
  for (size_t pos = 0, n = 0; pos < out.size(); ++n) {
    int t = -1, i = -1;
    ASSERT_EQ(
        std::sscanf(out.c_str() + pos + 20, "INFO line t=%d i=%d", &t, &i), 2);
    if (i % kPerScope == 0) run_thread = t;
    ASSERT_EQ(t, run_thread) << "line " << n << ": a held scope was broken";
    pos = out.find('\n', pos) + 1;
  }
}

// More than the 4 MiB the logger keeps goes through a pipe read slowly, so
// that callers wait for room; nothing may be lost. The
// non-blocking case makes the writer wait in poll.
TEST(LogOutputTest, SlowReaderLosesNothing) {
  SetLevel(Level::kInfo);
  for (bool nonblocking : {false, true}) {
    SCOPED_TRACE(nonblocking ? "non-blocking" : "blocking");
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    if (nonblocking) {
      ::fcntl(p[1], F_SETFL, ::fcntl(p[1], F_GETFL) | O_NONBLOCK);
    }
    std::string got;
    // Slow on purpose: about 16 KiB per 200 µs, far below what four
    // logging threads make, so that the 4 MiB fill up.
    std::thread reader([&] {
      char buf[16384];
      ssize_t n;
      while ((n = ::read(p[0], buf, sizeof buf)) > 0) {
        got.append(buf, static_cast<size_t>(n));
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    const std::string pad(200, 'p');
    {
      StderrTo redirect(p[1]);
      LogFromThreads(4, 12000, pad);  // about 11 MiB
    }
    ::close(p[1]);
    reader.join();
    ::close(p[0]);
    ExpectAllLines(got, 4, 12000, pad);
  }
}

// A standard error that refuses lines (no reader, closed) costs the lines
// but neither hangs nor crashes the logger, which works again afterwards.
TEST(LogOutputTest, FailingOutputNeitherHangsNorCrashes) {
  SetLevel(Level::kInfo);
  auto old_pipe = ::signal(SIGPIPE, SIG_IGN);
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ::close(p[0]);
  for (int fd : {p[1], -1}) {
    SCOPED_TRACE(fd < 0 ? "closed" : "no reader");
    StderrTo redirect(fd);
    LogFromThreads(2, 1000, "lost");
    Flush();
  }
  ::close(p[1]);
  ::signal(SIGPIPE, old_pipe);

  std::string path = TempFile();
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  {
    StderrTo redirect(fd);
    LogFromThreads(2, 10, "kept");
  }
  ExpectAllLines(ReadFile(path), 2, 10, "kept");
  ::close(fd);
  ::unlink(path.c_str());
}

// Run as a child by the test below (which sets LOG_TEST_CHILD to how the
// child ends), before main: the child logs from several threads and ends
// at once.
const bool kRanAsChild = [] {
  const char* how = std::getenv("LOG_TEST_CHILD");
  if (how == nullptr) return false;
  LogFromThreads(3, 2000, "child");
  if (std::string(how) == "terminate") std::terminate();
  std::exit(0);
}();

// A process loses no line when it ends through exit or std::terminate,
// and a child forked while the writer thread runs logs with a writer of
// its own without repeating the parent's waiting lines.
TEST(LogOutputTest, NothingLostAtExitTerminateAndInForkedChild) {
  SetLevel(Level::kInfo);
  ASSERT_FALSE(kRanAsChild);
  struct Case {
    const char* how;
    bool fork_only;
  } cases[] = {{"exit", false}, {"terminate", false}, {"exit", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.how) + (c.fork_only ? " after fork" : ""));
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's allocator may stay locked in a child of a process
    // with running threads; only exec is safe there.
    if (c.fork_only) continue;
#endif
    std::string path = TempFile();
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    pid_t pid;
    {
      StderrTo redirect(fd);
      Info("parent before fork");
      // The forked child finds the line waiting; the exec'ed one after it.
      if (!c.fork_only) Flush();
      pid = ::fork();
      if (pid == 0 && c.fork_only) {
        LogFromThreads(3, 2000, "child");
        std::exit(0);
      }
      if (pid == 0) {
        std::string env = std::string("LOG_TEST_CHILD=") + c.how;
        char* argv[] = {const_cast<char*>("log_test"), nullptr};
        char* envp[] = {env.data(), nullptr};
        ::execve("/proc/self/exe", argv, envp);
        ::_exit(127);
      }
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    bool terminate = std::string(c.how) == "terminate";
    if (terminate) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT);
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // The parent's line is there once (before the child's, unless the
    // child wrote before the parent's writer did).
    std::string out = ReadFile(path);
    const std::string parent_line = " INFO parent before fork\n";
    size_t at = out.find(parent_line);
    ASSERT_GE(at, 19u);
    EXPECT_EQ(out.find(parent_line, at + 1), std::string::npos);
    if (!c.fork_only) {
      EXPECT_EQ(at, 19u);
    }
    out.erase(at - 19, 19 + parent_line.size());
    // The standard terminate handler, called after the logger's, reports.
    size_t report = out.find("terminate called");
    EXPECT_EQ(report != std::string::npos, terminate);
    ExpectAllLines(out.substr(0, report), 3, 2000, "child");
    ::close(fd);
    ::unlink(path.c_str());
  }
}

}  // namespace
}  // namespace site::log
