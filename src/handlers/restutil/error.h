#pragma once
// Typed errors of the HTTP handlers and their JSON answers.
//
// An Error record is an error value of its own (base::Make<Error>), so it can
// be wrapped and is found again with base::As<Error>. SendErr turns any
// error value into a JSON answer with a status that matches its type.
//
// Thread-safety: records are immutable; every function may be called from
// any number of threads at once.

#include <string>
#include <string_view>

#include "base/error.h"
#include "http/http.h"

namespace site::restutil {

// The kind of a failure; compared exactly (case and length).
using ErrorType = std::string;

inline constexpr std::string_view kValidation = "VALIDATION";  // 400
inline constexpr std::string_view kNotFound = "NOT_FOUND";     // 404
inline constexpr std::string_view kServerError =
    "SERVER_ERROR";  // 500; any other type too

class Error : public base::ErrorValue {
 public:
  Error(std::string_view type, std::string message, base::Error err = {})
      : Type(type), Message(std::move(message)), err_(std::move(err)) {}

  // Sent to the client as "type" and "message".
  const ErrorType Type;
  const std::string Message;

  // "Message: text of the cause"; Message alone when there is no cause.
  std::string Text() const override;
  // 400 for "VALIDATION", 404 for "NOT_FOUND", 500 for any other type.
  int StatusCode() const;
  // The cause (never sent to the client), or no error.
  base::Error Unwrap() const override { return err_; }

  // {"type":"...","message":"..."}: compact, in this order, strings
  // escaped as base::AppendJSONString does with the short set ("<", ">" and
  // "&" as \u003c, \u003e, \u0026; backspace and form feed as \b and \f).
  std::string JSON() const;

 private:
  base::Error err_;
};

// A new Error record as an error value, with `err` as its cause.
base::Error WrappErr(base::Error err, std::string_view type,
                     std::string message);

// Answers with the first Error record in the chain of `err`, or, when there
// is none, logs "internal server error" (Error, "err") and answers with
// {"type":"SERVER_ERROR","message":""}. Sets Content-Type
// "application/json", sends the record's status and writes its JSON and a
// line feed in one write; a failed write is logged as "could not send
// error".
void SendErr(http::ResponseWriter& w, const base::Error& err);

}  // namespace site::restutil
