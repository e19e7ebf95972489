#pragma once
// The cache store client: the few Valkey commands the site sends, each as
// one command and one reply. Keys and values are byte strings sent
// unchanged (binary-safe).
//
// Commands that take a Context stop waiting when it is cancelled and then
// fail. Every command is also bounded by the client's command time-out.
//
// Thread-safety: a Client accepts concurrent calls from any number of
// threads.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace site::valkey {

struct ScanPage {
  uint64_t cursor = 0;  // next cursor; 0 ends the walk
  std::vector<std::string> keys;
};

class Client {
 public:
  virtual ~Client() = default;
  // "GET" key: the value, or nullopt for a missing key. A transport failure
  // or an error reply fails.
  virtual base::Result<std::optional<std::string>> Get(
      std::string_view key, const base::Context& ctx = base::Context()) = 0;
  // "GET" for several keys at once, pipelined on one connection; one result
  // per key, in order, each as Get would give it.
  virtual std::vector<base::Result<std::optional<std::string>>> GetMany(
      const std::vector<std::string>& keys,
      const base::Context& ctx = base::Context()) = 0;
  // One reply of VisitMany: the value (nullopt for a missing key), valid
  // only during the call it is handed to, or the failure.
  using GotView = base::Result<std::optional<std::string_view>>;
  using GetVisitor = std::function<void(size_t i, const GotView& got)>;
  // GetMany without copying the values out: calls fn(i, got) once for
  // every key, in order, with what GetMany would give for keys[i] (a key
  // left unanswered by a failure gets that failure). The calls may come
  // while the replies are still being read, on the calling thread. The
  // default goes through GetMany.
  virtual void VisitMany(const std::vector<std::string>& keys,
                         const GetVisitor& fn,
                         const base::Context& ctx = base::Context()) {
    std::vector<base::Result<std::optional<std::string>>> got =
        GetMany(keys, ctx);
    for (size_t i = 0; i < keys.size(); ++i) {
      GotView view;
      if (i < got.size()) {
        view.err = got[i].err;
        if (got[i].value) view.value = std::string_view(*got[i].value);
      } else {
        view.err = base::New("valkey: no reply");
      }
      fn(i, view);
    }
  }
  // "SET" key value "EX" seconds.
  virtual base::Error Set(std::string_view key, std::string_view value,
                          int64_t ex_seconds,
                          const base::Context& ctx = base::Context()) = 0;
  // "EXPIRE" key seconds.
  virtual base::Error Expire(std::string_view key, int64_t seconds) = 0;
  // "DEL" key.
  virtual base::Error Del(std::string_view key) = 0;
  // "SCAN" cursor "MATCH" pattern (no COUNT).
  virtual base::Result<ScanPage> Scan(uint64_t cursor,
                                      std::string_view match) = 0;
};

struct Options {
  std::vector<std::string> addrs;  // "host:port"; the first is used
  std::string password;  // AUTH with the password alone when not empty
  std::chrono::milliseconds connect_timeout{2000};
  std::chrono::milliseconds command_timeout{5000};
  int max_connections = 64;
};

// Creates a client and contacts the server at once (connect, AUTH, PING);
// fails when it cannot be reached or refuses the login.
base::Result<std::unique_ptr<Client>> New(const Options& options);

}  // namespace site::valkey
