// Just enough of the D-Bus wire protocol to call a method without
// arguments on the system bus (and, for tests, to own a name and answer):
// EXTERNAL authentication, messages whose header fields are strings,
// object paths, signatures and uint32s, bodies passed through as bytes.
//
//   auto c = dbus::Conn::Open(dbus::SystemBusAddress(), deadline);
//   auto r = c->Call({.path = "/org/freedesktop/resolve1", .interface = "...",
//                     .member = "FlushCaches", .destination = "..."}, deadline);
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "proxycore/common/error/error.h"

namespace quarl::tunstack::dbus {

enum Type : uint8_t { kMethodCall = 1, kMethodReturn = 2, kError = 3, kSignal = 4 };
inline constexpr uint8_t kNoAutoStart = 0x2;

struct Message {
  uint8_t type = kMethodCall;
  uint8_t flags = 0;
  uint32_t serial = 0;
  uint32_t reply_serial = 0;
  std::string path{}, interface{}, member{}, error_name{}, destination{}, sender{}, signature{};
  std::vector<uint8_t> body{};  // little-endian, as `signature` says
};

// The bytes of a message (little-endian).
std::vector<uint8_t> Marshal(const Message& m);
// A whole message from the front of `bytes`: the message and its length;
// 0 when more bytes are needed; an error when they are no message.
Result<std::pair<Message, size_t>> Unmarshal(const std::vector<uint8_t>& bytes);

// DBUS_SYSTEM_BUS_ADDRESS, else the standard socket.
std::string SystemBusAddress();

using Deadline = std::chrono::steady_clock::time_point;

class Conn {
 public:
  // Connects to the first usable unix:path= or unix:abstract= address,
  // authenticates and says Hello.
  static Result<Conn> Open(const std::string& address, Deadline deadline);
  Conn(Conn&& o) noexcept : fd_(o.fd_), serial_(o.serial_), buf_(std::move(o.buf_)) { o.fd_ = -1; }
  Conn& operator=(Conn&&) = delete;
  ~Conn();

  // Sends with the next serial, which it returns.
  Result<uint32_t> Send(Message m);
  Result<Message> Read(Deadline deadline);
  // Sends and waits for the reply; an error reply is an error carrying the
  // error name.
  Result<Message> Call(Message m, Deadline deadline);

 private:
  explicit Conn(int fd) : fd_(fd) {}
  int fd_ = -1;
  uint32_t serial_ = 0;
  std::vector<uint8_t> buf_;
};

}  // namespace quarl::tunstack::dbus
