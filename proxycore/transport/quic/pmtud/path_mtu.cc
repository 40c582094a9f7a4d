#include "proxycore/transport/quic/pmtud/path_mtu.h"

#include <algorithm>

namespace quarl::quic::pmtud {

PathMtu::PathMtu(size_t ceiling, Duration raise_interval)
    : ceiling_(std::max(ceiling, kBasePlpmtu)), raise_interval_(raise_interval), failed_(ceiling_ + 1) {}

void PathMtu::SetCeiling(size_t ceiling) {
  ceiling_ = std::max(std::min(ceiling_, ceiling), kBasePlpmtu);
  failed_ = std::min(failed_, ceiling_ + 1);
  if (current_ > ceiling_) current_ = ceiling_;
  if (candidate_ > ceiling_) {
    candidate_ = 0;
    in_flight_ = false;
    lost_ = 0;
  }
}

void PathMtu::Start(Time now) {
  if (state_ != State::kBase) return;
  state_ = State::kSearching;
  if (NextCandidate() == 0) Complete(now);
}

size_t PathMtu::NextCandidate() const {
  if (failed_ <= current_ + kSearchGranularity) return 0;
  // The ceiling first: most paths take the interface's MTU.
  if (failed_ == ceiling_ + 1) return ceiling_;
  return current_ + (failed_ - current_) / 2;
}

void PathMtu::Complete(Time now) {
  state_ = State::kSearchComplete;
  candidate_ = 0;
  raise_at_ = now + raise_interval_;
}

std::optional<size_t> PathMtu::ProbeToSend(Time now) {
  if (state_ == State::kSearchComplete && now >= raise_at_ && current_ < ceiling_) {
    // Paths change: look again, from what works up to the ceiling.
    state_ = State::kSearching;
    failed_ = ceiling_ + 1;
    lost_ = 0;
  }
  if (state_ != State::kSearching || in_flight_) return std::nullopt;
  if (candidate_ == 0) candidate_ = NextCandidate();
  if (candidate_ == 0) {
    Complete(now);
    return std::nullopt;
  }
  return candidate_;
}

void PathMtu::OnProbeSent(size_t size) {
  if (size == candidate_) in_flight_ = true;
}

std::optional<size_t> PathMtu::OnProbeAcked(size_t size, Time now) {
  if (size == candidate_) {
    in_flight_ = false;
    candidate_ = 0;
    lost_ = 0;
  }
  if (size <= current_ || size > ceiling_) return std::nullopt;
  current_ = size;
  if (state_ == State::kSearching && NextCandidate() == 0) Complete(now);
  return current_;
}

void PathMtu::OnProbeLost(size_t size, Time now) {
  if (size != candidate_ || state_ != State::kSearching) return;
  in_flight_ = false;
  if (++lost_ < kMaxProbes) return;
  failed_ = size;
  candidate_ = 0;
  lost_ = 0;
  if (NextCandidate() == 0) Complete(now);
}

void PathMtu::OnBlackHole(Time now) {
  if (current_ == kBasePlpmtu) return;
  failed_ = current_;
  current_ = kBasePlpmtu;
  candidate_ = 0;
  lost_ = 0;
  in_flight_ = false;
  state_ = State::kSearching;
  if (NextCandidate() == 0) Complete(now);
}

}  // namespace quarl::quic::pmtud
