#pragma once
// The cache store client: the few Valkey commands the site sends, each as
// one command and one reply. Keys and values are byte strings sent
// unchanged (binary-safe).
//
// Commands that take a Context stop waiting when it is cancelled and then
// fail. Every wait for the store is bounded: a connect by connect_timeout,
// each wait for the store's next bytes (or for room to send more) by
// stall_timeout, and a whole call by call_timeout plus one second per MiB
// it moves, so a large value that keeps arriving is never cut off. Once a
// call has waited command_timeout for the store's next bytes, new calls
// fail at once, unsent, until bytes move again; so a store that stops
// answering costs a call at most stall_timeout, and only the calls under
// way when it stopped. The store copies a large value before it sends its
// first byte: for the large values the client knows of (those it has
// written or read lately), the waits grow by one millisecond per 64 KiB.
//
// Circuit breaker: after a call's time-out or a refused, failed or broken
// connection (not after an error reply or a cancellation) the store counts
// as down: every command fails at once, without being sent, until a
// background probe (a fresh connection, login and PING) succeeds. The
// first probe comes down_first after the failure, each further one after
// twice the wait before, at most down_max. The change to down is logged
// once at Warn ("cache store down"), the way back once at Info ("cache
// store back").
//
// Local copies (local_copies_bytes > 0): the client keeps the values that
// GET brings back (and keys found missing) within that many bytes and
// answers a later GET of the same key from them, without a round trip.
// One connection of its own has the store report every change of any key
// (CLIENT TRACKING ON BCAST, redirected to itself, subscribed to
// __redis__:invalidate); a reported key is dropped the moment the report
// arrives, a FLUSHALL or FLUSHDB drops all, and so does the loss of that
// connection (also a stall: it is PINGed when quiet) or a data connection
// finding the store gone. A copy is only used while that connection is up
// and has no report waiting unread, so a change that the store made before
// a read began is never answered from an older copy. A read under way
// while its key changes is not kept. Set, Expire and Del drop the key's
// copy themselves before they are sent and again after their reply.
//
// Thread-safety: a Client accepts concurrent calls from any number of
// threads.

#include <chrono>
#include <cstddef>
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
  std::chrono::milliseconds connect_timeout{100};
  // The first contact made by New (connect, login, PING) may take this
  // long: a store slow to answer then is not given up on for good.
  std::chrono::milliseconds start_timeout{2000};
  // How long the store may be silent (no next bytes of a reply, no room
  // to send) before new calls fail at once; the silent call itself fails
  // after stall_timeout (at least command_timeout).
  std::chrono::milliseconds command_timeout{100};
  std::chrono::milliseconds stall_timeout{500};
  // Longest whole call, plus one second per MiB sent and received.
  std::chrono::milliseconds call_timeout{5000};
  // Longest wait for a free connection when all are in use.
  std::chrono::milliseconds pool_timeout{1000};
  int max_connections = 64;
  // Circuit breaker: the first wait before probing a store that went down,
  // doubling up to down_max.
  std::chrono::milliseconds down_first{250};
  std::chrono::milliseconds down_max{10000};
  // Byte budget of the local copies; 0 keeps none.
  size_t local_copies_bytes = 0;
};

// The byte budget of local copies that the text of the setting
// VALKEY_CLIENT_CACHE asks for: a whole number of MiB from 0 to 65536,
// where empty text and 0 mean none. Anything else fails, saying why.
base::Result<size_t> LocalCopiesSetting(std::string_view text);

// Creates a client and contacts the server at once (connect, AUTH, PING);
// fails when it cannot be reached or refuses the login. With local copies,
// also waits (bounded by the time-outs) for the connection that reports
// changes; until it is up, every GET goes to the store.
base::Result<std::unique_ptr<Client>> New(const Options& options);

}  // namespace site::valkey
