#pragma once
// CachedClientTestPeer: the tests' way into a CachedClient's revalidation,
// which in the server only its timer starts: the three passes one by one
// on the calling thread, a round as the timer starts it, the wait for the
// passes, and the SCAN walk beneath them. Only tests include this.
//
// Thread-safety: that of the calls it makes (cached_client.h).

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "filesystem/cached_client.h"

namespace site::filesystem {

class CachedClientTestPeer {
 public:
  explicit CachedClientTestPeer(CachedClient& client) : client_(client) {}

  void Revalidate(const base::Context& ctx) { client_.revalidate(ctx); }
  void RevalidateReadDir(const base::Context& ctx) {
    client_.revalidateReadDir(ctx);
  }
  void RevalidateRead(const base::Context& ctx) { client_.revalidateRead(ctx); }
  void RevalidateStat(const base::Context& ctx) { client_.revalidateStat(ctx); }
  void WaitForPasses() { client_.WaitForPasses(); }
  void ScanAndProcess(
      const base::Context& ctx, std::string_view match,
      const std::function<base::Error(const std::string& key)>& process) {
    client_.scanAndProcess(ctx, match, process);
  }

 private:
  CachedClient& client_;
};

}  // namespace site::filesystem
