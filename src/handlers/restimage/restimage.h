#pragma once
// The image endpoint: "GET /images/{uid}" (HEAD too) with the query
// parameters h, w and q, answered with the rendition of the picture.
//
//   400 + JSON "VALIDATION" record  h, w or q present, not empty and not an
//                                   integer (read in the order h, w, q; the
//                                   first failure is answered)
//   503, no body, "Retry-After: 1"  the service is busy (images::ErrBusy:
//                                   its rendition queue is full); not
//                                   logged
//   503, no body, "Retry-After: 5"  large renditions held by requests fill
//                                   their budget (images::ErrAnswersBusy);
//                                   not logged
//   500, no body, no content type   any other failure of the image
//                                   service, logged as "error wile serving
//                                   image" with "err" and "uid"
//   200 + the service's content     success; Content-Length is the
//   type and bytes                  rendition's size. Also when only the
//                                   store of a new rendition failed (a
//                                   rendition and its content type beside
//                                   the error): that is logged at Warn as
//                                   "image rendition could not be stored"
//                                   with "err" and "uid"
//
// Thread-safety: a Handler holds only its image service, which must be safe
// for concurrent use; getImage may run on any number of threads.

#include <memory>
#include <string_view>
#include <type_traits>

#include "base/context.h"
#include "components/images/service.h"
#include "http/http.h"
#include "http/router.h"

namespace site::restimage {

// What the endpoint needs from the rendition service.
class imageService {
 public:
  virtual ~imageService() = default;
  virtual images::Rendition GetImage(const base::Context& ctx,
                                     std::string_view uid,
                                     const images::Options& options) = 0;
};

// Presents any object with a GetImage of that shape (such as
// images::Service) as an imageService. Borrows `s`, which must outlive it.
template <class S>
class ImageServiceOf final : public imageService {
 public:
  explicit ImageServiceOf(S& s) : s_(s) {}
  images::Rendition GetImage(const base::Context& ctx, std::string_view uid,
                             const images::Options& options) override {
    return s_.GetImage(ctx, uid, options);
  }

 private:
  S& s_;
};

class Handler {
 public:
  // Borrows `img`, which must outlive the handler.
  explicit Handler(imageService& img) : img_(img) {}
  // Owns `img`.
  explicit Handler(std::unique_ptr<imageService> img)
      : img_(*img), owned_(std::move(img)) {}
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // GET /images/{uid}: see the table above.
  void getImage(http::ResponseWriter& w, http::Request& r);

 private:
  imageService& img_;
  std::unique_ptr<imageService> owned_;
};

// Registers "GET /images/{uid}" of `h` on `mux`; a conflicting
// registration aborts start-up (Router::Handle). `h` must outlive `mux`'s
// use of it.
void Register(http::Router& mux, Handler& h);

// Makes the Handler over `srv` (borrowed) and registers it on `mux`.
std::unique_ptr<Handler> New(http::Router& mux, imageService& srv);

// The same for an image service that is not an imageService itself (such
// as images::Service, borrowed); the handler owns the adapter.
template <class S>
requires(!std::is_base_of_v<imageService, S>) std::unique_ptr<Handler> New(
    http::Router& mux, S& srv) {
  auto h = std::make_unique<Handler>(std::make_unique<ImageServiceOf<S>>(srv));
  Register(mux, *h);
  return h;
}

}  // namespace site::restimage
