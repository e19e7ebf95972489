#include "handlers/restutil/error.h"

#include "base/json.h"
#include "log/log.h"

namespace site::restutil {

std::string Error::Text() const {
  if (!err_) return Message;
  return Message + ": " + err_.Text();
}

int Error::StatusCode() const {
  if (Type == kValidation) return 400;
  if (Type == kNotFound) return 404;
  return 500;
}

std::string Error::JSON() const {
  std::string out = "{\"type\":";
  base::AppendJSONString(out, Type, base::JSONEscapeSet::kShortControls);
  out += ",\"message\":";
  base::AppendJSONString(out, Message, base::JSONEscapeSet::kShortControls);
  out += '}';
  return out;
}

base::Error WrappErr(base::Error err, std::string_view type,
                     std::string message) {
  return base::Make<Error>(type, std::move(message), std::move(err));
}

void SendErr(http::ResponseWriter& w, const base::Error& err) {
  const Error* record = base::As<Error>(err);
  const Error fallback(kServerError, "");
  if (record == nullptr) {
    log::Error("internal server error", {{"err", err}});
    record = &fallback;
  }
  // Set, not Add: the answer must carry exactly one content type.
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(record->StatusCode());
  std::string body = record->JSON();
  body += '\n';
  if (base::Error werr = w.Write(body)) {
    log::Error("could not send error", {{"err", werr}});
  }
}

}  // namespace site::restutil
