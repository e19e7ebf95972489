// The assembly of every dynamic service from the environment.
#include <cstdlib>
#include <string>

#include "components/images/service.h"
#include "components/page/page.h"
#include "components/translate/translate.h"
#include "config/config.h"
#include "filesystem/cached_client.h"
#include "handlers/resthome/resthome.h"
#include "handlers/restimage/restimage.h"
#include "http/file_server.h"
#include "log/log.h"
#include "server/server.h"
#include "valkey/client.h"
#include "web/resource.h"
#include "webdav/client.h"

namespace site::server {
namespace {

// The refresh period of the cached filesystem; cached values live five
// periods.
constexpr std::chrono::hours kRefreshTime{5};

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

namespace {

// Everything registerOther makes. It is made once and never freed: the
// handlers keep references into it until the process ends.
struct Assembly {
  http::Router inner;
  std::shared_ptr<webdav::Client> dav;
  std::shared_ptr<valkey::Client> cache;
  std::shared_ptr<filesystem::FS> fs;
  std::unique_ptr<page::Service> pages;
  std::unique_ptr<resthome::Handler> home;
  std::unique_ptr<images::Service> renditions;
  std::unique_ptr<restimage::Handler> image;
  std::shared_ptr<translate::Service> languages;
};

// It stays reachable from a static, so leak checkers do not report it at
// exit.
Assembly& TheAssembly() {
  static Assembly* const assembly = new Assembly();
  return *assembly;
}

}  // namespace

http::Handler registerOther() {
  Assembly* a = &TheAssembly();

  webdav::Options dav_options;
  dav_options.base_url = Env("WEBDAV_URL");
  if (dav_options.base_url.empty())
    dav_options.base_url = std::string(config::kWebdavURL);
  dav_options.user = Env("WEBDAV_USER");
  if (dav_options.user.empty())
    dav_options.user = std::string(config::kWebdavUser);
  dav_options.password = Env("TEST_PW");
  dav_options.allow_basic_over_http =
      Env("WEBDAV_ALLOW_BASIC_OVER_HTTP") == "1";
  a->dav = webdav::Open(std::move(dav_options));
  if (base::Error err = a->dav->Connect()) {
    log::Error("could not connect webdavClient", {{"err", err}});
  }

  valkey::Options cache_options;
  std::string addr = Env("VALKEY_ADDR");
  cache_options.addrs = {addr.empty() ? std::string("127.0.0.1:6379") : addr};
  cache_options.password = Env("VALKEY_PASSWORD");
  if (auto copies = valkey::LocalCopiesSetting(Env("VALKEY_CLIENT_CACHE"));
      copies.err) {
    log::Error("invalid VALKEY_CLIENT_CACHE; no local copies",
               {{"err", copies.err}});
  } else {
    cache_options.local_copies_bytes = copies.value;
  }
  if (auto [client, err] = valkey::New(cache_options); err) {
    log::Error("failed to create valkey client", {{"err", err}});
  } else {
    a->cache = std::move(client);
  }

  a->fs = a->dav;
  if (a->cache)
    a->fs = filesystem::NewCachedClient(a->dav, a->cache, kRefreshTime);

  a->pages = page::New(*a->fs);
  a->home = resthome::New(a->inner, *a->pages);

  a->renditions = images::New(*a->fs, a->cache.get());
  a->image = restimage::New(a->inner, *a->renditions);

  a->inner.Handle("/", http::FileServer(web::GetStaticFS()));

  a->languages = translate::New();
  // Content store transfers made while a request is handled end with it.
  http::Handler bound = [next = a->inner.AsHandler()](http::ResponseWriter& w,
                                                      http::Request& r) {
    webdav::ScopedContext scope(r.context());
    next(w, r);
  };
  return cacheMiddleware(std::chrono::seconds(45))(
      a->languages->Middleware(std::move(bound)));
}

}  // namespace site::server
