#include "proxycore/common/singleflight/singleflight.h"

#include <execinfo.h>

#include <cstdlib>

namespace quarl::singleflight {

namespace {

std::string StackText() {
  void* frames[64];
  int n = backtrace(frames, 64);
  char** names = backtrace_symbols(frames, n);
  std::string text;
  // The first frame is this function.
  for (int i = 1; i < n; ++i) {
    if (!text.empty()) text += '\n';
    text += names ? names[i] : "?";
  }
  std::free(names);
  return text;
}

}  // namespace

std::shared_ptr<const PanicError> PanicError::Capture() {
  std::exception_ptr value = std::current_exception();
  std::string what;
  bool is_exception = false;
  try {
    std::rethrow_exception(value);
  } catch (const PanicError& e) {
    // Rethrown from another call: keep the original description.
    return std::make_shared<const PanicError>(e);
  } catch (const std::exception& e) {
    what = e.what();
    is_exception = true;
  } catch (...) {
    what = "unknown exception";
  }
  std::string stack = StackText();
  std::string text = what + "\n\n" + stack;
  return std::shared_ptr<const PanicError>(
      new PanicError(std::move(value), is_exception, std::move(text), std::move(stack)));
}

}  // namespace quarl::singleflight
