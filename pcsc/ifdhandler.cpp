// The pcsc-lite reader driver: pcscd's IFD handler calls, each mapped onto
// one velkar reader. pcscd numbers the readers of one driver in the high
// half of the logical unit number; each has one slot. Calls for different
// readers run at the same time; calls for one reader are serialised by its
// own lock.
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "pcsc/reader.h"

// pcsc-lite's header declares the calls without C linkage for C++: they
// are C functions, found by name, and the only ones this module exports.
#pragma GCC visibility push(default)
extern "C" {
#include <ifdhandler.h>
}
#pragma GCC visibility pop
#include <reader.h>

namespace {

using velkar::pcsc::Bytes;
using velkar::pcsc::Outcome;
using velkar::pcsc::Presence;
using velkar::pcsc::Reader;

// How many readers one loaded driver serves.
constexpr DWORD kMaxReaders = 16;

// One reader and the lock that serialises its calls. Entries are held by shared_ptr, so a call
// that found one keeps it alive even if the channel is closed and the table drops it meanwhile.
struct Entry {
  std::mutex lock;
  Reader reader;
  // Name is a std::string or an int, depending on which create call came in, and picks the
  // matching Reader constructor.
  template <typename Name>
  explicit Entry(Name name) : reader(name) {}
};

// Guards the table alone, not the readers in it. It is never held together with an entry's lock:
// each function releases one before taking the other, so a slow reader does not hold up lookups of
// the others and no lock order can deadlock.
std::mutex table_lock;
// Callers hold table_lock for as long as they use the map or an iterator into it.
std::map<DWORD, std::shared_ptr<Entry>>& table() {
  static std::map<DWORD, std::shared_ptr<Entry>> readers;
  return readers;
}

// The slot in the low half is dropped: 0x00030000 and 0x00030001 both give reader 3.
DWORD reader_of(DWORD lun) { return lun >> 16; }

std::shared_ptr<Entry> find(DWORD lun) {
  std::lock_guard<std::mutex> hold(table_lock);
  const auto it = table().find(reader_of(lun));
  return it == table().end() ? nullptr : it->second;
}

// Works in three steps: check the table, connect without table_lock, then enter the reader. The
// entry is published only once connected, so no other call can find a reader still starting; if
// connecting fails, the only share goes and the entry with it.
template <typename Name>
RESPONSECODE create(DWORD lun, Name name) {
  {
    std::lock_guard<std::mutex> hold(table_lock);
    if (table().count(reader_of(lun)) != 0 || table().size() >= kMaxReaders)
      return IFD_COMMUNICATION_ERROR;
  }
  auto entry = std::make_shared<Entry>(name);
  {
    // Starting the reader takes a while; other readers go on meanwhile.
    std::lock_guard<std::mutex> hold(entry->lock);
    if (!entry->reader.connect()) return IFD_COMMUNICATION_ERROR;
  }
  std::lock_guard<std::mutex> hold(table_lock);
  // The number may have been taken while table_lock was free during the connect; emplace then
  // leaves the existing entry in place and this call fails.
  if (!table().emplace(reader_of(lun), entry).second) return IFD_COMMUNICATION_ERROR;
  return IFD_SUCCESS;
}

// On entry *length is the room in value, on return the bytes written. Nothing is copied in part: a
// 20-byte ATR offered 16 bytes of room sets *length to 0 and returns the error.
RESPONSECODE put(PUCHAR value, PDWORD length, const void* bytes, std::size_t n) {
  if (value == nullptr || length == nullptr) return IFD_COMMUNICATION_ERROR;
  if (*length < n) {
    *length = 0;
    return IFD_ERROR_INSUFFICIENT_BUFFER;
  }
  // An empty vector may give a null data pointer, which memcpy must not get even for zero bytes.
  if (n != 0) std::memcpy(value, bytes, n);
  *length = static_cast<DWORD>(n);
  return IFD_SUCCESS;
}

RESPONSECODE put_byte(PUCHAR value, PDWORD length, std::uint8_t byte) {
  return put(value, length, &byte, 1);
}

}  // namespace

RESPONSECODE IFDHCreateChannelByName(DWORD Lun, LPSTR DeviceName) {
  if (DeviceName == nullptr) return IFD_COMMUNICATION_ERROR;
  return create(Lun, std::string(DeviceName));
}

RESPONSECODE IFDHCreateChannel(DWORD Lun, DWORD Channel) {
  // Larger numbers would not fit the int that the Reader is made from.
  if (Channel > 0x7FFFFFFF) return IFD_COMMUNICATION_ERROR;
  return create(Lun, static_cast<int>(Channel));
}

RESPONSECODE IFDHCloseChannel(DWORD Lun) {
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard<std::mutex> hold(table_lock);
    const auto it = table().find(reader_of(Lun));
    if (it == table().end()) return IFD_COMMUNICATION_ERROR;
    entry = it->second;
    // Erased first, so no new call can find the reader; taking its lock below then waits for a
    // call already running on it.
    table().erase(it);
  }
  // Declared after entry, so it unlocks before the last share can destroy the mutex.
  std::lock_guard<std::mutex> hold(entry->lock);
  entry->reader.power_down();
  entry->reader.disconnect();
  return IFD_SUCCESS;
}

RESPONSECODE IFDHGetCapabilities(DWORD Lun, DWORD Tag, PDWORD Length, PUCHAR Value) {
  switch (Tag) {
    // These four answers need no entry, so they are given even for a Lun with no open channel.
    case TAG_IFD_SLOTS_NUMBER: return put_byte(Value, Length, 1);
    case TAG_IFD_SIMULTANEOUS_ACCESS: return put_byte(Value, Length, kMaxReaders);
    case TAG_IFD_THREAD_SAFE: return put_byte(Value, Length, 1);       // readers are independent
    case TAG_IFD_SLOT_THREAD_SAFE: return put_byte(Value, Length, 0);  // one slot
    case TAG_IFD_ATR:
    case SCARD_ATTR_ATR_STRING: {
      const auto entry = find(Lun);
      if (!entry) return IFD_COMMUNICATION_ERROR;
      // Held until put has copied the bytes, so no other call on this reader runs midway.
      std::lock_guard<std::mutex> hold(entry->lock);
      const Bytes& atr = entry->reader.atr();
      return put(Value, Length, atr.data(), atr.size());
    }
    case SCARD_ATTR_VENDOR_NAME: {
      static const char kVendor[] = "velkar";
      // sizeof counts the closing zero: 7 bytes for the six letters.
      return put(Value, Length, kVendor, sizeof kVendor);
    }
    default: return IFD_ERROR_TAG;
  }
}

RESPONSECODE IFDHSetCapabilities(DWORD Lun, DWORD Tag, DWORD Length, PUCHAR Value) {
  (void)Length;
  (void)Value;
  if (!find(Lun)) return IFD_COMMUNICATION_ERROR;
  (void)Tag;
  return IFD_ERROR_TAG;  // nothing can be set
}

RESPONSECODE IFDHSetProtocolParameters(DWORD Lun, DWORD Protocol, UCHAR Flags, UCHAR PTS1,
                                       UCHAR PTS2, UCHAR PTS3) {
  (void)Flags;
  (void)PTS1;
  (void)PTS2;
  (void)PTS3;
  if (!find(Lun)) return IFD_COMMUNICATION_ERROR;
  // A contactless storage card has no transmission protocol to choose;
  // the ATR offers T=0 and T=1 as PC/SC has it, and either is accepted.
  if (Protocol == SCARD_PROTOCOL_T0 || Protocol == SCARD_PROTOCOL_T1) return IFD_SUCCESS;
  return IFD_PROTOCOL_NOT_SUPPORTED;
}

RESPONSECODE IFDHPowerICC(DWORD Lun, DWORD Action, PUCHAR Atr, PDWORD AtrLength) {
  const auto entry = find(Lun);
  if (!entry) return IFD_COMMUNICATION_ERROR;
  if (AtrLength == nullptr) return IFD_COMMUNICATION_ERROR;
  // The room is saved before the length is zeroed, so every later failure reports an empty ATR.
  const DWORD capacity = *AtrLength;
  *AtrLength = 0;
  std::lock_guard<std::mutex> hold(entry->lock);
  Reader& reader = entry->reader;
  switch (Action) {
    case IFD_POWER_DOWN:
      reader.power_down();
      if (Atr != nullptr) std::memset(Atr, 0, capacity);
      return IFD_SUCCESS;
    // A reset takes the same path as a power-up, with no power_down from here first.
    case IFD_POWER_UP:
    case IFD_RESET:
      switch (reader.power_up()) {
        case Outcome::Ok: {
          DWORD n = capacity;
          const Bytes& atr = reader.atr();
          // put works on the copy n; a null or short Atr fails the power action and leaves
          // *AtrLength at 0.
          if (put(Atr, &n, atr.data(), atr.size()) != IFD_SUCCESS) return IFD_ERROR_POWER_ACTION;
          *AtrLength = n;
          return IFD_SUCCESS;
        }
        case Outcome::ReaderDown: return IFD_COMMUNICATION_ERROR;
        default: return IFD_ERROR_POWER_ACTION;
      }
    default: return IFD_NOT_SUPPORTED;
  }
}

RESPONSECODE IFDHTransmitToICC(DWORD Lun, SCARD_IO_HEADER SendPci, PUCHAR TxBuffer, DWORD TxLength,
                               PUCHAR RxBuffer, PDWORD RxLength, PSCARD_IO_HEADER RecvPci) {
  if (RxLength == nullptr) return IFD_COMMUNICATION_ERROR;
  const DWORD capacity = *RxLength;
  *RxLength = 0;
  const auto entry = find(Lun);
  if (!entry) return IFD_COMMUNICATION_ERROR;
  Bytes response;
  Outcome outcome;
  {
    std::lock_guard<std::mutex> hold(entry->lock);
    // Checked under the same lock as the transmit, so the card cannot be powered down between the
    // two.
    if (!entry->reader.powered()) return IFD_ICC_NOT_PRESENT;
    outcome = entry->reader.transmit(TxBuffer, TxLength, response);
  }
  if (outcome != Outcome::Ok) return IFD_COMMUNICATION_ERROR;
  DWORD n = capacity;
  const RESPONSECODE rc = put(RxBuffer, &n, response.data(), response.size());
  if (rc != IFD_SUCCESS) return rc;
  *RxLength = n;
  if (RecvPci != nullptr) RecvPci->Protocol = SendPci.Protocol;
  return IFD_SUCCESS;
}

RESPONSECODE IFDHControl(DWORD Lun, DWORD dwControlCode, PUCHAR TxBuffer, DWORD TxLength,
                         PUCHAR RxBuffer, DWORD RxLength, LPDWORD pdwBytesReturned) {
  if (pdwBytesReturned != nullptr) *pdwBytesReturned = 0;
  const auto entry = find(Lun);
  if (!entry) return IFD_COMMUNICATION_ERROR;
  // A null buffer counts as an empty one, whatever length came with it.
  if (TxBuffer == nullptr) TxLength = 0;
  Bytes response;
  Outcome outcome;
  {
    std::lock_guard<std::mutex> hold(entry->lock);
    // The room passed here is what bounds the response: the copy into RxBuffer further down does
    // not compare sizes again. A null RxBuffer counts as no room.
    outcome = entry->reader.control(static_cast<std::uint32_t>(dwControlCode), TxBuffer, TxLength,
                                    RxBuffer == nullptr ? 0 : RxLength, response);
  }
  switch (outcome) {
    case Outcome::Ok: break;
    case Outcome::NotSupported: return IFD_ERROR_NOT_SUPPORTED;
    case Outcome::TooSmall: return IFD_ERROR_INSUFFICIENT_BUFFER;
    default: return IFD_COMMUNICATION_ERROR;
  }
  if (!response.empty()) std::memcpy(RxBuffer, response.data(), response.size());
  if (pdwBytesReturned != nullptr) *pdwBytesReturned = static_cast<DWORD>(response.size());
  return IFD_SUCCESS;
}

RESPONSECODE IFDHICCPresence(DWORD Lun) {
  const auto entry = find(Lun);
  if (!entry) return IFD_COMMUNICATION_ERROR;
  std::lock_guard<std::mutex> hold(entry->lock);
  switch (entry->reader.presence()) {
    case Presence::Present: return IFD_ICC_PRESENT;
    case Presence::Absent: return IFD_ICC_NOT_PRESENT;
    // Neither present nor absent: reported as a communication error rather than as a card removed.
    default: return IFD_COMMUNICATION_ERROR;
  }
}
