#include "base/error.h"

namespace site::base {
namespace {

class TextError final : public ErrorValue {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

class WrapError final : public ErrorValue {
 public:
  WrapError(std::string text, Error cause)
      : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string Text() const override { return text_; }
  Error Unwrap() const override { return cause_; }

 private:
  std::string text_;
  Error cause_;
};

}  // namespace

Error ErrorValue::Unwrap() const { return Error(); }

Error Error::Unwrap() const { return value_ ? value_->Unwrap() : Error(); }

Error New(std::string text) { return Make<TextError>(std::move(text)); }

Error Wrap(std::string_view format, Error cause) {
  std::string text;
  const std::string cause_text = cause.Text();
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 'w') {
      text += cause_text;
      ++i;
    } else {
      text += format[i];
    }
  }
  return Make<WrapError>(std::move(text), std::move(cause));
}

bool Is(const Error& err, const Error& target) {
  for (Error e = err; e; e = e.Unwrap()) {
    if (e == target) return true;
  }
  return false;
}

}  // namespace site::base
