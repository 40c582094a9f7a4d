// Per-packet records indexed by packet number: slot i holds packet
// firstPacket + i, and a number without a record costs one absent slot, not
// a search. Records are added in increasing packet number only.
#pragma once

#include <cstdint>

#include "proxycore/transport/quic/congestion/controller.h"
#include "proxycore/transport/quic/congestion/v2/ring_buffer.h"

namespace quarl::quic::congestion_v2 {

using congestion::kInvalidPacketNumber;
using congestion::PacketNumber;

template <class T>
struct entryWrapper {
  bool present = false;
  T entry{};
};

template <class T>
class packetNumberIndexedQueue {
 public:
  explicit packetNumberIndexedQueue(size_t size) { entries.Init(size); }

  // False for packet number -1 or a number not above LastPacket.
  bool Emplace(PacketNumber packet_number, const T& entry) {
    if (packet_number == kInvalidPacketNumber) return false;
    if (IsEmpty()) {
      entries.Clear();
      entries.PushBack({true, entry});
      numberOfPresentEntries = 1;
      firstPacket = packet_number;
      return true;
    }
    if (packet_number <= LastPacket()) return false;
    int64_t absent = packet_number - firstPacket - static_cast<int64_t>(entries.Len());
    for (int64_t i = 0; i < absent; ++i) entries.PushBack({});
    entries.PushBack({true, entry});
    ++numberOfPresentEntries;
    return true;
  }

  T* GetEntry(PacketNumber packet_number) {
    entryWrapper<T>* w = getEntryWrapper(packet_number);
    return w == nullptr ? nullptr : &w->entry;
  }

  template <class Visit>
  bool Remove(PacketNumber packet_number, Visit&& visit) {
    entryWrapper<T>* w = getEntryWrapper(packet_number);
    if (w == nullptr) return false;
    visit(w->entry);
    w->present = false;
    --numberOfPresentEntries;
    if (packet_number == firstPacket) clearup();
    return true;
  }
  bool Remove(PacketNumber packet_number) {
    return Remove(packet_number, [](const T&) {});
  }

  // Forgets every slot below packet_number.
  void RemoveUpTo(PacketNumber packet_number) {
    while (!entries.Empty() && firstPacket != kInvalidPacketNumber && firstPacket < packet_number) {
      if (entries.Front().present) --numberOfPresentEntries;
      entries.PopFront();
      ++firstPacket;
    }
    clearup();
  }

  PacketNumber FirstPacket() const { return firstPacket; }
  PacketNumber LastPacket() const {
    if (IsEmpty()) return kInvalidPacketNumber;
    return firstPacket + static_cast<int64_t>(entries.Len()) - 1;
  }
  size_t EntrySlotsUsed() const { return entries.Len(); }
  int NumberOfPresentEntries() const { return numberOfPresentEntries; }
  bool IsEmpty() const { return numberOfPresentEntries == 0; }

  RingBuffer<entryWrapper<T>> entries;
  int numberOfPresentEntries = 0;
  PacketNumber firstPacket = kInvalidPacketNumber;

 private:
  entryWrapper<T>* getEntryWrapper(PacketNumber packet_number) {
    if (packet_number == kInvalidPacketNumber || IsEmpty() || packet_number < firstPacket) return nullptr;
    int64_t offset = packet_number - firstPacket;
    if (offset >= static_cast<int64_t>(entries.Len())) return nullptr;
    entryWrapper<T>& w = entries.Offset(static_cast<size_t>(offset));
    return w.present ? &w : nullptr;
  }
  void clearup() {
    while (!entries.Empty() && !entries.Front().present) {
      entries.PopFront();
      ++firstPacket;
    }
    if (entries.Empty()) firstPacket = kInvalidPacketNumber;
  }
};

}  // namespace quarl::quic::congestion_v2
