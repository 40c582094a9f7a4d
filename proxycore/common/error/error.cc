#include "proxycore/common/error/error.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

namespace quarl {

struct Error::Node {
  std::string message;
  std::optional<Error> cause;
  std::vector<Error> joined;
  bool timeout = false;
  int code = 0;
};

Error::Error(std::string message)
    : node_(std::make_shared<const Node>(Node{std::move(message), std::nullopt, {}, false, 0})) {}

Error::Error(std::string message, Error cause)
    : node_(std::make_shared<const Node>(
          Node{std::move(message), std::move(cause), {}, false, 0})) {}

Error Error::Sentinel(std::string message, bool timeout) {
  auto node = std::make_shared<const Node>(Node{std::move(message), std::nullopt, {}, timeout, 0});
  // Sentinels live in static storage and are destroyed at exit while worker
  // threads may still copy them; a reference held by a list that is never
  // destroyed keeps their node alive to the very end.
  static std::mutex mu;
  static auto* keep = new std::vector<std::shared_ptr<const Node>>;
  {
    std::lock_guard lock(mu);
    keep->push_back(node);
  }
  return Error(std::move(node));
}

Error Error::FromErrno(int errnum) {
  bool timeout = errnum == ETIMEDOUT;
  return Error(std::make_shared<const Node>(
      Node{std::strerror(errnum), std::nullopt, {}, timeout, errnum}));
}

Error Error::FromErrorCode(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return FromErrno(ec.value());
  }
  return Error(ec.message());
}

Error Error::Join(std::vector<Error> errors) {
  std::string text;
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i) text += '\n';
    text += errors[i].Message();
  }
  return Error(std::make_shared<const Node>(
      Node{std::move(text), std::nullopt, std::move(errors), false, 0}));
}

const std::string& Error::Message() const { return node_->message; }

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e; e = e->Cause()) {
    if (e->node_ == target.node_) return true;
    for (const Error& j : e->node_->joined) {
      if (j.Is(target)) return true;
    }
  }
  return false;
}

bool Error::IsTimeout() const {
  for (const Error* e = this; e; e = e->Cause()) {
    if (e->node_->timeout) return true;
    for (const Error& j : e->node_->joined) {
      if (j.IsTimeout()) return true;
    }
  }
  return false;
}

int Error::Code() const {
  for (const Error* e = this; e; e = e->Cause()) {
    if (e->node_->code) return e->node_->code;
  }
  return 0;
}

const Error* Error::Cause() const { return node_->cause ? &*node_->cause : nullptr; }

const std::vector<Error>& Error::Joined() const { return node_->joined; }

Error Wrap(const Error& cause, std::string_view context) {
  return Error(fmt::format("{}: {}", context, cause.Message()), cause);
}

}  // namespace quarl
