#pragma once
// End-to-end harness: starts the built executable as a child process with a
// chosen environment, captures its standard error (log records) and
// standard output (one line per rendered view) in separate files, and talks
// to it over HTTP on loopback.
//
//   auto site = e2e::SiteProcess::Start({"PORT=" + std::to_string(port), ...});
//   ASSERT_TRUE(site->AwaitServing()) << site->Stderr();
//   auto r = e2e::Fetch(port, "/de/");
//
// Also: the few encoders and decoders the tests need to check what the site
// answers (image identifiers, the rendition cache key, JPEG headers), and a
// generator of test pictures.
//
// Thread-safety: none; each object is driven by one test thread.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace site::e2e {

// The executable under test (set by the build).
std::string SiteExecutable();

// Environment entries of the test process that the child keeps even when it
// is otherwise started with nothing: the sanitizer runtimes' options.
std::vector<std::string> SanitizerEnvironment();

class SiteProcess {
 public:
  ~SiteProcess();
  SiteProcess(const SiteProcess&) = delete;
  SiteProcess& operator=(const SiteProcess&) = delete;

  // Starts the site with exactly `env` ("NAME=value") plus
  // SanitizerEnvironment(), and nothing else of this process's environment.
  // `port` is where AwaitServing looks; by default it is taken from a
  // "PORT=" entry that holds a plain decimal number. `args` follow the
  // program name on the command line. Null when the process could not be
  // started.
  static std::unique_ptr<SiteProcess> Start(std::vector<std::string> env,
                                            int port = -1,
                                            std::vector<std::string> args = {});

  // Waits until the process listens on port(). False when it ended first
  // (for instance because another process holds the port) or the deadline
  // passed.
  bool AwaitServing(
      std::chrono::milliseconds deadline = std::chrono::seconds(30));
  // Waits for the process to end; its exit status, -signal when a signal
  // ended it, or nullopt when it still runs at the deadline.
  std::optional<int> AwaitExit(
      std::chrono::milliseconds deadline = std::chrono::seconds(30));
  // Waits until the captured standard error holds `text` at or after byte
  // offset `from`. True when it does.
  bool AwaitStderr(
      std::string_view text, size_t from = 0,
      std::chrono::milliseconds deadline = std::chrono::seconds(10));
  // Waits until the captured standard error holds a complete line at or
  // after `from` that contains `text`, and returns that line ("" at the
  // deadline).
  std::string AwaitLine(
      std::string_view text, size_t from = 0,
      std::chrono::milliseconds deadline = std::chrono::seconds(10));

  std::string Stderr() const;
  std::string Stdout() const;
  // The complete lines of standard error.
  std::vector<std::string> StderrLines() const;

  // SIGKILL and reap. Idempotent.
  void Kill();
  // Sends `sig` to the process (nothing once it has been reaped).
  void Signal(int sig);
  bool Running();
  int port() const { return port_; }
  pid_t pid() const { return pid_; }

 private:
  SiteProcess() = default;

  int port_ = 0;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  std::optional<int> exit_status_;
  std::filesystem::path dir_;
};

// One HTTP exchange.
struct Response {
  long status = 0;  // 0 when the exchange failed (see error)
  std::vector<std::pair<std::string, std::string>> headers;  // in order
  std::string body;
  std::string error;  // libcurl's message when status is 0

  // The first value of header `name` (case-insensitive), "" when absent.
  std::string Header(std::string_view name) const;
  bool Has(std::string_view name) const;
};

struct RequestOptions {
  std::string method = "GET";        // GET, HEAD, POST, PROPFIND, ...
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
  // Basic or Digest login (the server's choice), when user is not empty.
  std::string user;
  std::string password;
};

// Sends one request for `target` (sent exactly as given: no dot-segment
// removal, no redirect following) to http://127.0.0.1:port.
Response Fetch(int port, std::string_view target,
               const RequestOptions& options = {});
// The same for a complete URL.
Response FetchURL(const std::string& url, const RequestOptions& options = {});

// A line of the log shape "YYYY/MM/DD HH:MM:SS LEVEL message attrs".
struct LogRecord {
  std::string level;
  std::string rest;  // message and attributes as written
};
// Parses a log line; nullopt when it does not have the shape.
std::optional<LogRecord> ParseLogLine(const std::string& line);
// The records of `lines` whose level is `level` and whose text after the
// level starts with `message` followed by a blank or the end.
std::vector<std::string> RecordsOf(const std::vector<std::string>& lines,
                                   std::string_view level,
                                   std::string_view message);

// Image identifier: raw DEFLATE (level 9) in URL-safe base64 without padding.
std::string EncodeImageUID(std::string_view path);
// Inverse of the above; nullopt when `uid` does not decode.
std::optional<std::string> DecodeImageUID(std::string_view uid);
// "img:" + the base64 (standard alphabet, unpadded) of the 128-bit FNV-1
// digest of `bytes` followed by height, width and quality as 8-byte
// little-endian values.
std::string RenditionKey(std::string_view bytes, int64_t width, int64_t height,
                         int64_t quality);

// A baseline JPEG of width x height with smooth gradients, at `quality`.
std::string MakeJpeg(int width, int height, int quality = 90);

struct JpegInfo {
  bool baseline = false;  // SOF0
  int width = 0;
  int height = 0;
  int components = 0;
  int luma_dc_quant = 0;  // first entry of quantisation table 0
};
// Reads the frame header and the first quantisation table; nullopt when the
// bytes are not a JPEG stream with both.
std::optional<JpegInfo> ReadJpegInfo(std::string_view bytes);

// Text escaping as the site's markup writes it (&, ', <, >, ").
std::string EscapeHTML(std::string_view s);

// Reads a whole file; "" when missing.
std::string ReadFile(const std::filesystem::path& p);

}  // namespace site::e2e
