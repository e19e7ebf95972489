// The assembly of every dynamic service from the environment.
#include <cstdlib>
#include <string>

#include "components/images/service.h"
#include "components/markdown/pictures.h"
#include "components/page/page.h"
#include "components/translate/translate.h"
#include "config/config.h"
#include "filesystem/cached_client.h"
#include "handlers/resthome/resthome.h"
#include "handlers/restimage/restimage.h"
#include "http/file_server.h"
#include "log/log.h"
#include "metrics/metrics.h"
#include "server/internal.h"
#include "server/observed.h"
#include "server/server.h"
#include "valkey/client.h"
#include "web/resource.h"
#include "webdav/client.h"

namespace site::server {
namespace {

// The refresh period of the cached filesystem; cached values live five
// periods.
std::chrono::nanoseconds g_refresh_period = std::chrono::hours(5);

// The start-up check and the readiness probe of the content store use a
// client of their own with short limits, so that a store that does not
// answer holds the start (and a probe) for seconds, not for the minute a
// page read may take.
constexpr std::chrono::milliseconds kCheckConnectTimeout{2000};
constexpr std::chrono::milliseconds kCheckTimeout{3000};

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
  std::shared_ptr<webdav::Client> dav_check;  // start-up check and probes
  std::shared_ptr<ObservedContentStore> observed_dav;
  std::shared_ptr<valkey::Client> cache;
  std::shared_ptr<ObservedCacheStore> observed_cache;
  std::shared_ptr<filesystem::CachedClient> cached;
  std::shared_ptr<filesystem::FS> fs;
  std::unique_ptr<page::Service> pages;
  std::unique_ptr<markdown::PictureSizes> picture_sizes;
  std::unique_ptr<resthome::Handler> home;
  std::unique_ptr<images::Service> renditions;
  std::unique_ptr<restimage::Handler> image;
  std::shared_ptr<translate::Service> languages;
  Controls controls;
};

// It stays reachable from a static, so leak checkers do not report it at
// exit.
Assembly& TheAssembly() {
  static Assembly* const assembly = new Assembly();
  return *assembly;
}

// Cache hits and misses, and the refresh rounds, read from the cached
// client when the metrics are written.
void RegisterCacheMetrics(const filesystem::CachedClient& c) {
  metrics::Registry& m = metrics::Default();
  const char* hits_help =
      "Reads answered from the cache store, by key namespace.";
  m.CounterFunc("site_cache_hits_total", hits_help, {{"namespace", "read"}},
                [&c] { return static_cast<double>(c.readHits()); });
  m.CounterFunc("site_cache_hits_total", hits_help, {{"namespace", "readdir"}},
                [&c] { return static_cast<double>(c.readDirHits()); });
  m.CounterFunc(
      "site_cache_hits_total", hits_help, {{"namespace", "stat"}}, [&c] {
        return static_cast<double>(c.hits() - c.readHits() - c.readDirHits());
      });
  const char* misses_help =
      "Reads the cache store could not answer (read through to the content "
      "store), by key namespace.";
  m.CounterFunc("site_cache_misses_total", misses_help, {{"namespace", "read"}},
                [&c] { return static_cast<double>(c.readMisses()); });
  m.CounterFunc("site_cache_misses_total", misses_help,
                {{"namespace", "readdir"}},
                [&c] { return static_cast<double>(c.readDirMisses()); });
  m.CounterFunc("site_cache_misses_total", misses_help, {{"namespace", "stat"}},
                [&c] {
                  return static_cast<double>(c.misses() - c.readMisses() -
                                             c.readDirMisses());
                });
  m.CounterFunc("site_revalidation_passes_total",
                "Refresh rounds of the cached copies (each walks the three "
                "key namespaces).",
                {}, [&c] { return static_cast<double>(c.revalidations()); });
  m.CounterFunc("site_revalidation_keys_refreshed_total",
                "Cached copies renewed or rewritten by refresh rounds.", {},
                [&c] { return static_cast<double>(c.keysRefreshed()); });
  m.CounterFunc("site_revalidation_keys_deleted_total",
                "Cached copies deleted by refresh rounds (their source is "
                "gone or failed).",
                {}, [&c] { return static_cast<double>(c.keysDeleted()); });
}

}  // namespace

void SetRefreshPeriod(std::chrono::nanoseconds period) {
  g_refresh_period = period;
}
std::chrono::nanoseconds RefreshPeriod() { return g_refresh_period; }

const Controls& controls() { return TheAssembly().controls; }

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
  webdav::Options check_options = dav_options;
  check_options.connect_timeout = kCheckConnectTimeout;
  check_options.total_timeout = kCheckTimeout;
  check_options.max_handles = 1;
  a->dav = webdav::Open(std::move(dav_options));
  a->dav_check = webdav::Open(std::move(check_options));
  a->observed_dav = std::make_shared<ObservedContentStore>(*a->dav);
  if (base::Error err = a->dav_check->Connect()) {
    log::Error("could not connect webdavClient", {{"err", err}});
  }
  a->controls.content_probe = [check = a->dav_check.get()] {
    return check->Connect();
  };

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
    a->controls.local_copies = cache_options.local_copies_bytes > 0;
    a->observed_cache = std::make_shared<ObservedCacheStore>(*a->cache);
  }

  a->fs = a->observed_dav;
  if (a->cache) {
    a->cached = filesystem::NewCachedClient(a->observed_dav, a->observed_cache,
                                            g_refresh_period);
    a->fs = a->cached;
    RegisterCacheMetrics(*a->cached);
    a->controls.refresh = [c = a->cached.get()] { return c->RefreshNow(); };
    a->controls.end_refresh = [c = a->cached.get()] { c->StopRevalidation(); };
    // A missing key is an answer: the store works.
    a->controls.cache_probe = [c = a->cache.get()] {
      return c->Get("site:ready-probe").err;
    };
  }

  a->pages = page::New(*a->fs);
  resthome::Options view = resthome::ParseOptions(std::getenv("PAGE_CONTENT"),
                                                  std::getenv("PAGE_RAW_HTML"));
  if (view.markdown) {
    a->picture_sizes = std::make_unique<markdown::PictureSizes>(*a->fs);
    view.sizes = a->picture_sizes.get();
  }
  a->home = resthome::New(a->inner, *a->pages, view);

  a->renditions = images::New(*a->fs, a->observed_cache.get());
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
