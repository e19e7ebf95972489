#include "handlers/restimage/restimage.h"

#include <string>

#include "fs/fs.h"
#include "handlers/restutil/error.h"
#include "handlers/restutil/params.h"
#include "log/log.h"

namespace site::restimage {

void Handler::getImage(http::ResponseWriter& w, http::Request& r) {
  const std::string uid(r.PathValue("uid"));

  base::Result<int64_t> h = restutil::IntParam(r, "h");
  if (h.err) return restutil::SendErr(w, h.err);
  base::Result<int64_t> wd = restutil::IntParam(r, "w");
  if (wd.err) return restutil::SendErr(w, wd.err);
  base::Result<int64_t> q = restutil::IntParam(r, "q");
  if (q.err) return restutil::SendErr(w, q.err);

  const images::Options options{
      .Width = wd.value, .Height = h.value, .Quality = q.value};
  images::Rendition img = img_.GetImage(r.context(), uid, options);
  if (base::Is(img.err, images::ErrAnswersBusy)) {
    // Large answers fill their budget (slow readers, most likely): the
    // same answer the server gives when its unsent bytes are spent.
    w.header().Set("Retry-After", "5");
    w.WriteHeader(503);
    return;
  }
  if (base::Is(img.err, images::ErrBusy)) {
    w.header().Set("Retry-After", "1");
    w.WriteHeader(503);
    return;
  }
  if (base::Is(img.err, fs::ErrUnavailable)) {
    // The content store is down or full; its client logs the change of
    // state once, so the request adds no record of its own.
    w.header().Set("Retry-After", "5");
    w.WriteHeader(503);
    return;
  }
  if (img.err && !img.mimeType.empty()) {
    // Only the store of a new rendition failed: the answer is complete.
    log::Warn("image rendition could not be stored",
              {{"err", img.err}, {"uid", uid}});
  } else if (img.err) {
    log::Error("error wile serving image", {{"err", img.err}, {"uid", uid}});
    w.WriteHeader(500);
    return;
  }
  w.header().Set("Content-Type", img.mimeType);
  w.header().Set("Content-Length", std::to_string(img.img.size()));
  w.WriteHeader(200);
  // A client that went away is nobody to answer to. `img` (and with it
  // the rendition's hold on the answer budget) lives until the bytes are
  // written or queued.
  (void)w.Write(img.img);
}

void Register(http::Router& mux, Handler& h) {
  mux.Handle("GET /images/{uid}", [&h](http::ResponseWriter& w,
                                       http::Request& r) { h.getImage(w, r); });
}

std::unique_ptr<Handler> New(http::Router& mux, imageService& srv) {
  auto h = std::make_unique<Handler>(srv);
  Register(mux, *h);
  return h;
}

}  // namespace site::restimage
