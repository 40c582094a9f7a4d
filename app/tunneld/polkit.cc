// polkit's CheckAuthorization over sd-bus. Each check runs its own bus
// connection on its own thread: an interactive check may wait minutes for the
// user, and polkit only honours a cancellation sent by the connection that
// asked, so the thread also sends CancelCheckAuthorization when told to.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <systemd/sd-bus.h>

#include "app/tunneld/authorizer.h"

namespace quarl::tunneld {
namespace {

constexpr const char* kPolkit = "org.freedesktop.PolicyKit1";
constexpr const char* kAuthorityPath = "/org/freedesktop/PolicyKit1/Authority";
constexpr const char* kAuthority = "org.freedesktop.PolicyKit1.Authority";
constexpr uint64_t kInteractiveTimeoutUsec = 15ull * 60 * 1000 * 1000;
constexpr uint64_t kQuickTimeoutUsec = 25ull * 1000 * 1000;

struct CheckState {
  bool done = false;
  AuthOutcome outcome;
};

int OnReply(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* st = static_cast<CheckState*>(userdata);
  st->done = true;
  if (const sd_bus_error* e = sd_bus_message_get_error(m)) {
    std::string name = e->name ? e->name : "";
    if (name == "org.freedesktop.PolicyKit1.Error.Cancelled") {
      st->outcome = {AuthOutcome::kCancelled, ""};
    } else {
      st->outcome = {AuthOutcome::kDenied, e->message ? e->message : name};
    }
    return 0;
  }
  int authorized = 0, challenge = 0;
  if (sd_bus_message_enter_container(m, 'r', "bba{ss}") < 0 ||
      sd_bus_message_read(m, "bb", &authorized, &challenge) < 0) {
    st->outcome = {AuthOutcome::kDenied, "polkit gave an unreadable answer"};
    return 0;
  }
  if (authorized) st->outcome = {AuthOutcome::kGranted, ""};
  else if (challenge) st->outcome = {AuthOutcome::kChallenge, ""};
  else st->outcome = {AuthOutcome::kDenied, "Not authorized to control the VPN tunnel"};
  return 0;
}

std::string BusError(const char* what, int r) {
  return std::string(what) + ": " + strerror(-r);
}

AuthOutcome RunCheck(const Subject& s, bool interactive, const std::string& cancel_id, int cancel_fd) {
  sd_bus* bus = nullptr;
  int r = sd_bus_open_system(&bus);
  if (r < 0) return {AuthOutcome::kDenied, BusError("cannot reach the system bus", r)};
  sd_bus_message* m = nullptr;
  CheckState st;
  AuthOutcome fail;
  r = sd_bus_message_new_method_call(bus, &m, kPolkit, kAuthorityPath, kAuthority, "CheckAuthorization");
  if (r >= 0) r = sd_bus_message_open_container(m, 'r', "sa{sv}");
  if (r >= 0) r = sd_bus_message_append(m, "s", "unix-process");
  if (r >= 0) {
    r = sd_bus_message_append(m, "a{sv}", 3, "pid", "u", static_cast<uint32_t>(s.pid), "start-time", "t",
                              s.start_time, "uid", "i", static_cast<int32_t>(s.uid));
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  if (r >= 0) r = sd_bus_message_append(m, "s", kControlAction);
  if (r >= 0) r = sd_bus_message_append(m, "a{ss}", 0);
  if (r >= 0) r = sd_bus_message_append(m, "us", interactive ? 1u : 0u, cancel_id.c_str());
  if (r >= 0) {
    r = sd_bus_call_async(bus, nullptr, m, OnReply, &st,
                          interactive ? kInteractiveTimeoutUsec : kQuickTimeoutUsec);
  }
  sd_bus_message_unref(m);
  if (r < 0) {
    sd_bus_flush_close_unref(bus);
    return {AuthOutcome::kDenied, BusError("cannot ask polkit", r)};
  }
  bool cancel_sent = false;
  while (!st.done) {
    r = sd_bus_process(bus, nullptr);
    if (r < 0) {
      fail = {AuthOutcome::kDenied, BusError("system bus", r)};
      break;
    }
    if (r > 0) continue;
    uint64_t timeout = 0;
    int ms = -1;
    if (sd_bus_get_timeout(bus, &timeout) >= 0 && timeout != UINT64_MAX) {
      struct timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      uint64_t n = uint64_t(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
      ms = timeout > n ? static_cast<int>((timeout - n + 999) / 1000) : 0;
    }
    pollfd fds[2] = {{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0},
                     {cancel_fd, POLLIN, 0}};
    if (poll(fds, cancel_sent ? 1 : 2, ms) < 0 && errno != EINTR) break;
    if (!cancel_sent && (fds[1].revents & POLLIN)) {
      cancel_sent = true;
      sd_bus_call_method_async(bus, nullptr, kPolkit, kAuthorityPath, kAuthority,
                               "CancelCheckAuthorization", nullptr, nullptr, "s", cancel_id.c_str());
    }
  }
  sd_bus_flush_close_unref(bus);
  if (!st.done) return fail.text.empty() ? AuthOutcome{AuthOutcome::kDenied, "polkit did not answer"} : fail;
  if (cancel_sent && st.outcome.kind != AuthOutcome::kGranted) return {AuthOutcome::kCancelled, ""};
  return st.outcome;
}

class PolkitAuthorizer final : public Authorizer {
 public:
  void Check(Subject subject, bool interactive, std::string cancel_id,
             std::function<void(AuthOutcome)> done) override {
    int fd = eventfd(0, EFD_CLOEXEC);
    {
      std::lock_guard lock(mu_);
      pending_[cancel_id] = fd;
    }
    std::thread([this, subject, interactive, cancel_id, fd, done = std::move(done)] {
      AuthOutcome o = RunCheck(subject, interactive, cancel_id, fd);
      {
        std::lock_guard lock(mu_);
        pending_.erase(cancel_id);
        close(fd);
      }
      done(std::move(o));
    }).detach();
  }
  void Cancel(const std::string& cancel_id) override {
    std::lock_guard lock(mu_);
    auto it = pending_.find(cancel_id);
    if (it == pending_.end()) return;
    uint64_t one = 1;
    [[maybe_unused]] auto n = write(it->second, &one, sizeof one);
  }

 private:
  std::mutex mu_;
  std::map<std::string, int> pending_;
};

}  // namespace

std::unique_ptr<Authorizer> MakePolkitAuthorizer() { return std::make_unique<PolkitAuthorizer>(); }

uint64_t ProcessStartTime(pid_t pid) {
  // Plain read(): the caller may be exiting, and a stream's read error there
  // would be an exception in the accept loop.
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[1024];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return 0;
  std::string all(buf, static_cast<size_t>(n));
  // The command name may hold blanks and parentheses: count from the last ')'.
  auto close = all.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  // Fields 3 .. 21 come before the start time (field 22).
  for (int i = 3; i <= 21; ++i) rest >> field;
  uint64_t start = 0;
  rest >> start;
  return start;
}

}  // namespace quarl::tunneld
