#include "base/context.h"

namespace site::base {

void CancelSignal::Cancel() {
  std::vector<std::pair<int, std::function<void()>>> callbacks;
  {
    MutexLock lock(mu_);
    if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
    callbacks.swap(callbacks_);
  }
  for (auto& [id, fn] : callbacks) fn();
}

int CancelSignal::Subscribe(std::function<void()> fn) {
  {
    MutexLock lock(mu_);
    if (!cancelled_.load(std::memory_order_acquire)) {
      int id = ++next_id_;
      callbacks_.emplace_back(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void CancelSignal::Unsubscribe(int id) {
  MutexLock lock(mu_);
  std::erase_if(callbacks_, [id](const auto& p) { return p.first == id; });
}

Context Context::WithCancel(std::shared_ptr<CancelSignal> signal) const {
  Context c = *this;
  c.signal_ = std::move(signal);
  return c;
}

std::string Context::String() const {
  std::vector<const Node*> nodes;
  for (const Node* n = node_.get(); n; n = n->parent.get()) nodes.push_back(n);
  std::string out = "context.Background";
  if (signal_) out += ".WithCancel";
  for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) {
    out += ".WithValue(";
    out += (*it)->name;
    out += ", ";
    out += (*it)->describe((*it)->value);
    out += ")";
  }
  return out;
}

namespace {
thread_local const Context* current_context = nullptr;
}  // namespace

const Context& CurrentContext() {
  static const Context background;
  return current_context ? *current_context : background;
}

ScopedContext::ScopedContext(Context ctx)
    : ctx_(std::move(ctx)), prev_(current_context) {
  current_context = &ctx_;
}

ScopedContext::~ScopedContext() { current_context = prev_; }

}  // namespace site::base
