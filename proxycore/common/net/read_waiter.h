// A connection that can wait for its next read without a buffer in hand.
//
//   if (auto* w = dynamic_cast<net::ReadWaiter*>(src)) co_await w->WaitReadable();
//   auto buf = TakeBuffer();           // only now: an idle reader holds none
//   auto n = co_await src->Read(buf);
#pragma once

#include <boost/asio/awaitable.hpp>

namespace quarl::net {

class ReadWaiter {
 public:
  // Returns once a Read would not wait: data is there, or the end of the
  // stream, an error, Close or a passed read deadline (which the Read then
  // reports). Part of the reading side: not while a Read is pending.
  virtual boost::asio::awaitable<void> WaitReadable() = 0;

 protected:
  ~ReadWaiter() = default;
};

}  // namespace quarl::net
