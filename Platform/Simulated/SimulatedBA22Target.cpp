/*
 * Simulates BA22 target firmware on a simulated Wren chip. Start lays out the host and target
 * mailboxes (and, for the ring transport, the transport info, ring descriptors and ring) in chip
 * memory, installs a host-access observer and starts a worker thread. Host writes run Work on the
 * bus thread, and Queue wakes Run to call Work; Work serves the host mailbox and then pumps
 * replies out. Records pass through HandleRecord and FromHost into a QlrpcTargetCore, and replies
 * come from TakeOutgoing. workMutex_ lets only one Work run at a time, and mutex_ guards the state
 * the accessors read. The file also parses the "ba22" set-up options and registers the firmware
 * under that name.
 */
#include "Platform/Simulated/SimulatedBA22Target.hpp"

#include <algorithm>
#include <sstream>
#include <stdexcept>

#include "Common/LittleEndian.hpp"
#include "Common/Log.hpp"
#include "Core/ForcedUnwind.hpp"

namespace Quillon::Platform::Simulated {
namespace {

namespace Layout = BA22TargetLayout;

constexpr uint8_t kTypeInterruptPin = 0xC5;
constexpr uint8_t kTypeLargeBuffer = 0x04;
constexpr uint8_t kTypeIndirect = 0x05;
constexpr uint8_t kTypeLog = 0x07;
constexpr uint8_t kTypeRequest = 0;
constexpr uint8_t kTypeStatus = 2;
constexpr uint8_t kResourceExhausted = 8;
constexpr size_t kErrorsKept = 100;
constexpr uint32_t kGapWord = 0x47415021;  // never read by the host

// Formats a value as "0x" and lowercase hex digits for error texts.
std::string Hex(uint32_t value) {
  std::ostringstream text;
  text << "0x" << std::hex << value;
  return text.str();
}

}  // namespace

// Only keeps the options; the chip is first touched by Start.
SimulatedBA22Target::SimulatedBA22Target(SimulatedBA22TargetOptions options) : options_(std::move(options)) {}

// Stop joins the thread and removes the observer, so no callback reaches a destroyed target.
SimulatedBA22Target::~SimulatedBA22Target() { Stop(); }

// Stop first, so a second Start replaces the previous boot. The second argument is unused.
// workMutex_ stays held until the observer is installed, so a Work from an early host write waits
// for the finished layout.
void SimulatedBA22Target::Start(SimulatedWrenChip& chip, uint32_t) {
  Stop();
  std::unique_lock work(workMutex_);
  const bool ring = options_.transport == BA22TargetTransport::Ring;
  // An out-of-range count is clamped, e.g. 1 becomes 2.
  const uint32_t words = std::clamp<uint32_t>(options_.ringWords, 2, Layout::kMaxRingWords);
  // For these two places the ring starts at its last word, so the first message written spans the
  // ring's end and its start.
  const bool wrapFirst = options_.failAt == 639 || options_.failAt == 647;
  // Otherwise ringStart is taken modulo the ring, e.g. ringStart 10 in 8 words gives 2.
  const uint32_t start = wrapFirst ? words - 1 : options_.ringStart % words;
  {
    // A fresh core per boot, so the loaded flow, streams and counters start again; boots_ counts
    // the Starts.
    std::lock_guard lock(mutex_);
    chip_ = &chip;
    ++boots_;
    core_ = std::make_shared<QlrpcTargetCore>(options_.core);
    queued_.clear();
    pending_.reset();
    stop_ = newWork_ = false;
    interruptMode_ = faultDone_ = false;
    ringWords_ = words;
    writep_ = start;
  }

  std::array<uint8_t, 20> hostMailbox{};
  // The flag word at offset 16 reads as a posted record; with stuckFlag, ServeMailbox never takes
  // it, so the host finds its mailbox busy for good.
  if (options_.stuckFlag) LittleEndian::Write32(hostMailbox.data() + 16, 0xFFFFFFFF);
  chip.WriteMemory(Layout::kHostMailbox, hostMailbox);
  if (ring) {
    // Info block: info version in bytes 0 and 1, sending and receiving versions from offsets 2 and
    // 5, and the addresses of the sending and receiving descriptors at 8 and 12.
    std::array<uint8_t, 16> info{};
    info[0] = options_.infoVersion[0];
    info[1] = options_.infoVersion[1];
    std::copy(options_.sendingVersion.begin(), options_.sendingVersion.end(), info.begin() + 2);
    std::copy(options_.receivingVersion.begin(), options_.receivingVersion.end(), info.begin() + 5);
    LittleEndian::Write32(info.data() + 8, Layout::kSendingInfo);
    LittleEndian::Write32(info.data() + 12, Layout::kReceivingInfo);
    chip.WriteMemory(Layout::kTransportInfo, info);
    // Sending descriptor: ring address, length in words, then readp (+8) and writep (+12), both at
    // start so the ring reads as empty. The ringlength fault publishes one word more than the
    // maximum, while the target itself still uses `words`.
    std::array<uint8_t, 16> sending{};
    LittleEndian::Write32(sending.data(), Layout::kRing);
    LittleEndian::Write32(sending.data() + 4,
                          options_.fault == BA22TargetFault::RingLengthTooLarge ? Layout::kMaxRingWords + 1 : words);
    LittleEndian::Write32(sending.data() + 8, start);
    LittleEndian::Write32(sending.data() + 12, start);
    chip.WriteMemory(Layout::kSendingInfo, sending);
    chip.WriteMemory(Layout::kReceivingInfo, std::array<uint8_t, 16>{});
    // The mailbox points at the info block only after the info and both descriptors are written.
    chip.WriteWord(Layout::kTargetMailbox, Layout::kTransportInfo);
  } else {
    // A zero first word reads as released, so PumpLegacy may write the first reply. The
    // legacylength fault instead leaves a full mailbox whose header claims a type-1 body of 5000
    // bytes, above the legacy limit.
    std::array<uint8_t, 20> mailbox{};
    if (options_.fault == BA22TargetFault::LegacyLongLength) {
      mailbox[0] = 1;
      const uint32_t length = 5000;
      mailbox[4] = static_cast<uint8_t>(length);
      mailbox[5] = static_cast<uint8_t>(length >> 8);
      mailbox[6] = static_cast<uint8_t>(length >> 16);
      mailbox[7] = 1;
    }
    chip.WriteMemory(Layout::kTargetMailbox, mailbox);
  }

  using Kind = WrenHostAccess::Kind;
  // Each accepted failat value arms a failing host access at one address of the layout.
  // ParseBA22TargetOptions lets only these values through, so the default case is reached only
  // with options built in code.
  switch (options_.failAt) {
    case 0:
      break;
    case 469:
      chip.FailAccessesAt(Kind::Read, Layout::kTargetMailbox, 1, 4);
      break;
    case 485:
      chip.FailAccessesAt(Kind::Read, Layout::kTransportInfo, 1, 16);
      break;
    case 600:
      chip.FailAccessesAt(Kind::Read, Layout::kSendingInfo, 1, 16);
      break;
    case 612:
      chip.FailAccessesAt(Kind::Read, Layout::kSendingInfo + 8, 1, 8);
      break;
    case 639:
      chip.FailAccessesAt(Kind::Read, Layout::kRing + (words - 1) * 4, 1);
      break;
    case 647:
      chip.FailAccessesAt(Kind::Read, Layout::kRing, 1);
      break;
    case 653:
      chip.FailAccessesAt(Kind::Write, Layout::kSendingInfo + 8, 1, 4);
      break;
    case 710:
      chip.FailAccessesAt(Kind::Read, Layout::kTargetMailbox, 1, 20);
      break;
    default:
      Error("no transport place " + std::to_string(options_.failAt) + " to fail");
      break;
  }

  // A host write is served at once, on the host's bus thread: a record is taken before the host's
  // write returns, so the host never finds its mailbox busy with a record the target would take.
  chip.SetHostAccessObserver([this](const WrenHostAccess& access) {
    // Reads change nothing the target watches, so only writes start work; the notify lets
    // WaitHostIdle check again.
    if (access.kind != WrenHostAccess::Kind::Write) return;
    Work();
    changed_.notify_all();
  });
  // Released before the thread starts; Run's Work takes workMutex_ itself.
  work.unlock();
  thread_ = std::thread(&SimulatedBA22Target::Run, this);
}

// Joins the Run thread first. Clearing chip_ under workMutex_ waits for an observer Work in
// progress, and any later one returns at its null check. Lock order is workMutex_ then mutex_, as
// in Work.
void SimulatedBA22Target::Stop() {
  SimulatedWrenChip* chip = nullptr;
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
    chip = chip_;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
  {
    std::lock_guard work(workMutex_);
    std::lock_guard lock(mutex_);
    chip_ = nullptr;
  }
  // An observer call still on its way finds no chip and does nothing.
  if (chip != nullptr) chip->SetHostAccessObserver(nullptr);
}

// Exceptions end up in Errors instead of reaching the chip's bus thread or the worker.
// abi::__forced_unwind is rethrown because thread cancellation must not be swallowed.
CORVANE_CATCHES_FORCED_UNWIND void SimulatedBA22Target::Work() {
  try {
    std::lock_guard work(workMutex_);
    {
      std::lock_guard lock(mutex_);
      if (chip_ == nullptr || stop_) return;
    }
    ServeMailbox();
    Pump();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::exception& e) {
    Error(std::string("the target failed: ") + e.what());
  } catch (...) {
    Error("the target failed");
  }
}

// newWork_ is cleared before Work, so a Queue during that pass brings another pass. The notify
// after each pass lets WaitHostIdle check again.
void SimulatedBA22Target::Run() {
  std::unique_lock lock(mutex_);
  while (!stop_) {
    changed_.wait(lock, [&] { return stop_ || newWork_; });
    if (stop_) break;
    newWork_ = false;
    lock.unlock();
    Work();
    lock.lock();
    changed_.notify_all();
  }
}

// An all-ones flag word at offset 16 marks a posted record. It is kept in records_ for HostRecords
// before it is handled.
void SimulatedBA22Target::ServeMailbox() {
  std::array<uint8_t, 20> record{};
  chip_->ReadMemory(Layout::kHostMailbox, record);
  if (LittleEndian::Read32(record.data() + 16) != 0xFFFFFFFF || options_.stuckFlag) return;
  {
    std::lock_guard lock(mutex_);
    records_.push_back(record);
  }
  // The flag is released once the record, and the large message it points to, are copied.
  HandleRecord(record);
  chip_->WriteWord(Layout::kHostMailboxFlag, 0);
}

void SimulatedBA22Target::HandleRecord(const std::array<uint8_t, 20>& record) {
  // A record whose header and inline body are all zero is ignored.
  if (std::all_of(record.begin(), record.begin() + 16, [](uint8_t byte) { return byte == 0; })) return;
  const uint8_t type = record[3];
  // The record holds an 8-byte header (24-bit length, type at byte 3, call id at 4) and up to 8
  // inline body bytes, so a length of 9 (17 bytes) is refused.
  const uint32_t length = LittleEndian::Read24(record.data());
  if (8 + length > 16) {
    Error("a host record claims a message of " + std::to_string(8 + length) + " bytes");
    return;
  }
  // Every record's message is passed on for HostMessages; FromHost keeps control types from the
  // core.
  FromHost(QlrpcBytes(record.begin(), record.begin() + 8 + length));
  switch (type) {
    // The pin is the first body byte. The answer echoes the type with no body and switches replies
    // to raising interrupts.
    case kTypeInterruptPin: {
      std::lock_guard lock(mutex_);
      interruptPin_ = record[8];
      if (options_.answerInterruptPin) interruptMode_ = true;
      if (options_.answerInterruptPin) queued_.push_back(Outgoing{{QlrpcTargetCore::Message(kTypeInterruptPin, 0)}});
      return;
    }
    case kTypeLargeBuffer:
      // Announces the large-message buffer's address in an 8-byte body.
      if (options_.announceBuffer) {
        std::array<uint8_t, 8> body{};
        LittleEndian::Write32(body.data(), Layout::kLargeBuffer);
        std::lock_guard lock(mutex_);
        queued_.push_back(Outgoing{{QlrpcTargetCore::Message(kTypeLargeBuffer, 0, body)}});
      }
      return;
    case kTypeIndirect: {
      // Only the announced buffer is accepted as a target of indirection.
      const uint32_t address = LittleEndian::Read32(record.data() + 8);
      if (address != Layout::kLargeBuffer) {
        Error("an indirection to " + Hex(address) + ", not to the large-message buffer " + Hex(Layout::kLargeBuffer));
        return;
      }
      std::array<uint8_t, 8> prefix{};
      chip_->ReadMemory(address, prefix);
      // The buffer's own 8-byte header gives the message size: a body length of 100 means 108
      // bytes.
      const size_t size = 8 + size_t{LittleEndian::Read24(prefix.data())};
      if (size > options_.largeBufferBytes) {
        Error("a host message of " + std::to_string(size) + " bytes overran the " +
              std::to_string(options_.largeBufferBytes) + "-byte large-message buffer; refused");
        // A refused request still gets status 8 under the call id from the buffer's header, so
        // that call ends.
        if (prefix[3] == kTypeRequest) {
          const uint8_t status[] = {kResourceExhausted};
          std::lock_guard lock(mutex_);
          queued_.push_back(
              Outgoing{{QlrpcTargetCore::Message(kTypeStatus, LittleEndian::Read32(prefix.data() + 4), status)}});
        }
        return;
      }
      // The whole message is copied before ServeMailbox releases the flag.
      QlrpcBytes message(size);
      chip_->ReadMemory(address, message);
      FromHost(std::move(message));
      return;
    }
    default:
      return;
  }
}

// Callers pass at least an 8-byte header, so byte 3 is the type. The core is called outside mutex_
// through a copied pointer.
void SimulatedBA22Target::FromHost(QlrpcBytes message) {
  const uint8_t type = message[3];
  const bool control = type == kTypeInterruptPin || type == kTypeLargeBuffer || type == kTypeIndirect;
  std::shared_ptr<QlrpcTargetCore> core;
  {
    std::lock_guard lock(mutex_);
    hostMessages_.push_back(message);
    core = core_;
  }
  if (!control) core->Receive(message);
}

// Priority: pending_ (an item that did not fit the ring, or the rest of a legacy item), then
// queued_, then the core. A core reply is produced only here, so data messages come only as fast
// as the transport takes them.
bool SimulatedBA22Target::TakeOutgoing(Outgoing& item) {
  std::shared_ptr<QlrpcTargetCore> core;
  {
    std::lock_guard lock(mutex_);
    if (pending_) {
      item = std::move(*pending_);
      pending_.reset();
      return true;
    }
    if (!queued_.empty()) {
      item = std::move(queued_.front());
      queued_.pop_front();
      return true;
    }
    core = core_;
  }
  std::optional<QlrpcBytes> reply = core->NextReply();
  if (!reply) return false;
  item = Outgoing{{std::move(*reply)}};
  return true;
}

// The legacy loop goes on only after a dropped item (PumpLegacy returns true), so it stops once a
// message is placed or nothing is due.
void SimulatedBA22Target::Pump() {
  if (options_.transport == BA22TargetTransport::Ring) {
    PumpRing();
  } else {
    while (PumpLegacy()) {
    }
  }
}

bool SimulatedBA22Target::PumpRing() {
  // A target that published a writep beyond its ring has lost it: it writes nothing more.
  if (options_.fault == BA22TargetFault::WritepBeyondLength && faultDone_) return false;
  const uint32_t words = ringWords_;
  // A sending version with second byte at least 1 puts a gap word before each message.
  const uint32_t gap = options_.sendingVersion[1] >= 1 ? 4 : 0;
  const uint32_t readp = chip_->ReadWord(Layout::kSendingInfo + 8);
  if (readp >= words) {
    Error("the host set readp to " + std::to_string(readp) + " in a ring of " + std::to_string(words) + " words");
    return false;
  }
  // One word stays unused so that readp equal to writep means empty: 8 words, readp 2, writep 5
  // give (2+8-5-1)%8 = 4 free.
  uint32_t freeWords = (readp + words - writep_ - 1) % words;
  uint32_t at = writep_;
  bool wrote = false;
  Outgoing item;
  while (TakeOutgoing(item)) {
    QlrpcBytes bytes;
    // Raw pieces are joined and padded as one block, without gap words or header checks.
    if (item.raw) {
      for (const QlrpcBytes& piece : item.messages) bytes.insert(bytes.end(), piece.begin(), piece.end());
      bytes.resize((bytes.size() + 3) / 4 * 4, 0);
    } else {
      for (QlrpcBytes& message : item.messages) {
        if (gap != 0) {
          bytes.resize(bytes.size() + 4);
          LittleEndian::Write32(bytes.data() + bytes.size() - 4, kGapWord);
        }
        // The pastcollected fault, once per boot, rewrites the first message's 24-bit length to
        // 0xFFFFF0, far beyond the bytes written.
        if (options_.fault == BA22TargetFault::MessagePastCollected && !faultDone_ && message.size() >= 3) {
          faultDone_ = true;
          message[0] = 0xF0;
          message[1] = message[2] = 0xFF;
        }
        bytes.insert(bytes.end(), message.begin(), message.end());
        // Each message is padded to whole words: gap 4 + header 8 + body 5 = 17 bytes, so 20
        // bytes, 5 words.
        bytes.resize((bytes.size() + 3) / 4 * 4, 0);
      }
    }
    const auto need = static_cast<uint32_t>(bytes.size() / 4);
    // An item longer than the ring can never fit, so it is dropped and the loop takes the next.
    if (need > words - 1) {
      Error("a message of " + std::to_string(bytes.size()) + " bytes does not fit the ring of " +
            std::to_string(words) + " words; dropped");
      continue;
    }
    // It is parked in pending_ and tried first on the next Pump, after the host has moved readp.
    if (need > freeWords) {
      std::lock_guard lock(mutex_);
      pending_ = std::move(item);
      break;
    }
    // Split at the ring's end: 8 words, at 6, 12 bytes give 8 bytes at words 6 and 7, 4 at word 0,
    // and a new at of 1.
    const size_t first = std::min<size_t>(bytes.size(), size_t{words - at} * 4);
    chip_->WriteMemory(Layout::kRing + at * 4, std::span<const uint8_t>(bytes).first(first));
    if (first < bytes.size()) chip_->WriteMemory(Layout::kRing, std::span<const uint8_t>(bytes).subspan(first));
    at = (at + need) % words;
    freeWords -= need;
    wrote = true;
  }
  if (!wrote) return false;
  uint32_t published = at;
  bool raise = false;
  {
    std::lock_guard lock(mutex_);
    writep_ = at;
    if (options_.fault == BA22TargetFault::WritepBeyondLength && !faultDone_) {
      faultDone_ = true;
      published = words + 5;
    }
    raise = interruptMode_;
  }
  chip_->WriteWord(Layout::kSendingInfo + 12, published);
  if (raise) chip_->RaiseInterrupt();
  return false;
}

// A non-zero first word means the host has not yet released the last reply.
bool SimulatedBA22Target::PumpLegacy() {
  if (chip_->ReadWord(Layout::kTargetMailbox) != 0) return false;  // not yet released
  Outgoing item;
  if (!TakeOutgoing(item)) return false;
  // Raw ring bytes cannot go through the mailbox; returning true lets Pump try the next item.
  if (item.raw || item.messages.empty()) {
    Error("ring bytes sent through the legacy mailbox; dropped");
    return true;
  }
  QlrpcBytes message = std::move(item.messages.front());
  item.messages.erase(item.messages.begin());
  bool raise = false;
  {
    std::lock_guard lock(mutex_);
    // One message per release; the rest of a multi-message item waits in pending_. It is kept even
    // when the message below is dropped.
    if (!item.messages.empty()) pending_ = std::move(item);
    raise = interruptMode_;
  }
  const uint32_t length = message.size() >= 8 ? LittleEndian::Read24(message.data()) : 0;
  if (message.size() < 8 || message.size() != 8 + size_t{length} || length > Layout::kMaxLegacyBody) {
    Error("a message of " + std::to_string(message.size()) + " bytes does not fit the legacy mailbox; dropped");
    return true;
  }
  // Word 0 = 1 marks the mailbox full, and the header goes to bytes 4 to 11. A body of up to 8
  // bytes goes inline at 12; a longer one goes to the legacy body area, with its address at 12.
  std::array<uint8_t, 20> mailbox{};
  mailbox[0] = 1;
  std::copy_n(message.begin(), 8, mailbox.begin() + 4);
  if (length <= 8) {
    std::copy(message.begin() + 8, message.end(), mailbox.begin() + 12);
  } else {
    chip_->WriteMemory(Layout::kLegacyBody, std::span<const uint8_t>(message).subspan(8));
    LittleEndian::Write32(mailbox.data() + 12, Layout::kLegacyBody);
  }
  chip_->WriteMemory(Layout::kTargetMailbox, mailbox);
  if (raise) chip_->RaiseInterrupt();
  return false;  // one message per release
}

// Work is not done here: newWork_ wakes Run, which pumps on its own thread.
void SimulatedBA22Target::Queue(Outgoing item) {
  {
    std::lock_guard lock(mutex_);
    queued_.push_back(std::move(item));
    newWork_ = true;
  }
  changed_.notify_all();
}

// Several messages form one item, so a ring pass writes them one after another, each behind its
// own gap word.
void SimulatedBA22Target::Send(std::vector<QlrpcBytes> messages) { Queue(Outgoing{std::move(messages), false}); }

void SimulatedBA22Target::SendRingBytes(QlrpcBytes bytes) { Queue(Outgoing{{std::move(bytes)}, true}); }

// A type-7 message with `number` in the call-id field and the text as body.
void SimulatedBA22Target::Log(uint32_t number, std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  Send({QlrpcTargetCore::Message(kTypeLog, number, std::span<const uint8_t>(bytes, text.size()))});
}

// Called with mutex_ held, from WaitHostIdle's predicate. Idle means no work left on either side
// and the host has taken every reply: on the ring readp equals writep, in legacy the mailbox is
// released. Without a chip it counts as idle.
bool SimulatedBA22Target::IdleLocked() {
  if (chip_ == nullptr) return true;
  if (!queued_.empty() || pending_ || newWork_ || (core_ && core_->HasReply())) return false;
  // A record the host left in its mailbox is work too.
  if (!options_.stuckFlag && chip_->ReadWord(Layout::kHostMailboxFlag) == 0xFFFFFFFF) return false;
  if (options_.transport == BA22TargetTransport::Ring) return chip_->ReadWord(Layout::kSendingInfo + 8) == writep_;
  return chip_->ReadWord(Layout::kTargetMailbox) == 0;
}

// False when safetyNet runs out first. The predicate is checked again on each notify: host writes,
// a Run pass, Queue and Stop.
bool SimulatedBA22Target::WaitHostIdle(std::chrono::milliseconds safetyNet) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, safetyNet, [&] { return IdleLocked(); });
}

// Every error is logged, but only the first kErrorsKept (100) are kept. It takes mutex_, so
// callers must not hold it.
void SimulatedBA22Target::Error(std::string text) {
  CVLOG(LogLevel::Error) << "Simulated BA22 target: " << text;
  std::lock_guard lock(mutex_);
  if (errors_.size() < kErrorsKept) errors_.push_back(std::move(text));
}

std::vector<std::array<uint8_t, 20>> SimulatedBA22Target::HostRecords() const {
  std::lock_guard lock(mutex_);
  return records_;
}

std::vector<QlrpcBytes> SimulatedBA22Target::HostMessages() const {
  std::lock_guard lock(mutex_);
  return hostMessages_;
}

std::optional<uint8_t> SimulatedBA22Target::InterruptPin() const {
  std::lock_guard lock(mutex_);
  return interruptPin_;
}

std::vector<std::string> SimulatedBA22Target::Errors() const {
  std::lock_guard lock(mutex_);
  return errors_;
}

int SimulatedBA22Target::Boots() const {
  std::lock_guard lock(mutex_);
  return boots_;
}

std::shared_ptr<QlrpcTargetCore> SimulatedBA22Target::Core() const {
  std::lock_guard lock(mutex_);
  return core_;
}

// The live readp word from chip memory, 0 without a chip.
uint32_t SimulatedBA22Target::Readp() const {
  std::lock_guard lock(mutex_);
  return chip_ != nullptr ? chip_->ReadWord(Layout::kSendingInfo + 8) : 0;
}

// The writep the target keeps, which differs from the published one after the writep fault.
uint32_t SimulatedBA22Target::Writep() const {
  std::lock_guard lock(mutex_);
  return writep_;
}

// --- the set-up options ---

namespace {

constexpr const char* kNumberWhat = "simulated bridge set-up 'ba22'";
constexpr const char* kWhat = "simulated BA22 target";

// A boolean option read with this set-up's names for its error texts.
bool Flag(const Ftdi::SetupOptions& options, const std::string& key, bool fallback) {
  return FlagSimulationOption(kNumberWhat, kWhat, options, key, fallback);
}

// A missing key gives the fallback; a key that is present keeps its text, even when it is empty.
std::string Text(const Ftdi::SetupOptions& options, const std::string& key, const std::string& fallback) {
  const auto found = options.find(key);
  return found == options.end() ? fallback : found->second;
}

const std::vector<std::string> kOptionKeys{"transport",  "gap",    "ringwords", "ringstart", "flows", "frames",
                                           "framebytes", "status", "silent",    "badframe",  "irq",   "announce",
                                           "stuckflag",  "fault",  "failat",    "framefile"};

// Registers at static initialisation. Parsing happens per created target, so a bad option throws
// at creation.
[[maybe_unused]] const bool kRegistered = [] {
  RegisterSimulatedWrenFirmware("ba22", kOptionKeys, [](const Ftdi::SetupOptions& options) {
    return std::make_shared<SimulatedBA22Target>(ParseBA22TargetOptions(options));
  });
  return true;
}();

}  // namespace

SimulatedBA22TargetOptions ParseBA22TargetOptions(const Ftdi::SetupOptions& options) {
  SimulatedBA22TargetOptions parsed;
  const std::string transport = Text(options, "transport", "ring");
  if (transport != "ring" && transport != "legacy") {
    throw std::runtime_error("simulated BA22 target: transport must be ring or legacy, not '" + transport + "'");
  }
  parsed.transport = transport == "ring" ? BA22TargetTransport::Ring : BA22TargetTransport::Legacy;
  // The gap option switches the gap word through the second byte of the sending version.
  parsed.sendingVersion[1] = Flag(options, "gap", true) ? 1 : 0;
  parsed.ringWords = Ftdi::UnsignedSetupOption("ba22", options, "ringwords", parsed.ringWords);
  if (parsed.ringWords < 2 || parsed.ringWords > BA22TargetLayout::kMaxRingWords) {
    throw std::runtime_error("simulated BA22 target: ringwords must lie in 2 to 16384");
  }
  // Not range checked here; Start takes it modulo the ring length.
  parsed.ringStart = Ftdi::UnsignedSetupOption("ba22", options, "ringstart", 0);
  ReadQlrpcTargetOptions(parsed.core, options, kNumberWhat, kWhat);
  parsed.answerInterruptPin = Flag(options, "irq", true);
  parsed.announceBuffer = Flag(options, "announce", true);
  parsed.stuckFlag = Flag(options, "stuckflag", false);
  const std::string fault = Text(options, "fault", "none");
  if (fault == "none") {
    parsed.fault = BA22TargetFault::None;
  } else if (fault == "ringlength") {
    parsed.fault = BA22TargetFault::RingLengthTooLarge;
  } else if (fault == "writep") {
    parsed.fault = BA22TargetFault::WritepBeyondLength;
  } else if (fault == "pastcollected") {
    parsed.fault = BA22TargetFault::MessagePastCollected;
  } else if (fault == "legacylength") {
    parsed.fault = BA22TargetFault::LegacyLongLength;
  } else {
    throw std::runtime_error("simulated BA22 target: no fault '" + fault +
                             "' (known: none, ringlength, writep, pastcollected, legacylength)");
  }
  parsed.failAt = Ftdi::UnsignedSetupOption("ba22", options, "failat", 0);
  const uint32_t places[] = {0, 469, 485, 600, 612, 639, 647, 653, 710};
  if (std::find(std::begin(places), std::end(places), parsed.failAt) == std::end(places)) {
    throw std::runtime_error("simulated BA22 target: failat must be one of 469, 485, 600, 612, 639, 647, 653, 710");
  }
  // Last, because the check needs the transport, gap, ring length and the core's frames, all read
  // above.
  RefuseFramesThatCannotBeSent(parsed, Text(options, "framefile", ""));
  return parsed;
}

void RefuseFramesThatCannotBeSent(const SimulatedBA22TargetOptions& options, const std::string& frameFile) {
  // A run's data message is the frame body behind an 8-byte header; the ring takes it behind the
  // gap word, padded to whole words, and holds at most one word less than its length (a full ring
  // would read as empty); the legacy mailbox takes bodies of at most 4,096 bytes. A frame beyond
  // that would be dropped at every run, which then ends well without it.
  const uint64_t gap = options.sendingVersion[1] >= 1 ? 4 : 0;
  const bool ring = options.transport == BA22TargetTransport::Ring;
  // One word less than the ring, as in PumpRing: with 16 words, 60 bytes.
  const uint64_t ringBytes = (uint64_t{options.ringWords} - 1) * 4;
  const auto check = [&](uint64_t body, const std::string& which) {
    if (ring) {
      // Gap 4, header 8 and a body of 64 give (4+8+64+3)/4*4 = 76 bytes, too many for a 16-word
      // ring (60). The ring branch returns or throws and never reaches the legacy limit.
      const uint64_t held = (gap + 8 + body + 3) / 4 * 4;
      if (held <= ringBytes) return;
      throw std::runtime_error(std::string(kWhat) + ": " + which + " is " + std::to_string(body) +
                               " bytes, a message of " + std::to_string(held) + " bytes in the ring (header" +
                               (gap != 0 ? " and gap word" : "") + " included), and the ring of " +
                               std::to_string(options.ringWords) + " words holds one of at most " +
                               std::to_string(ringBytes) + " bytes");
    }
    if (body <= Layout::kMaxLegacyBody) return;
    throw std::runtime_error(std::string(kWhat) + ": " + which + " is " + std::to_string(body) +
                             " bytes, and the legacy mailbox takes bodies of at most " +
                             std::to_string(Layout::kMaxLegacyBody) + " bytes");
  };
  const QlrpcTargetOptions& core = options.core;
  // Frame bodies from the frame file are checked one by one; the file name appears only in the
  // error text.
  if (!core.frameBodies.empty()) {
    for (size_t i = 0; i < core.frameBodies.size(); ++i) {
      check(core.frameBodies[i].size(), "frame " + std::to_string(i + 1) + " of framefile '" + frameFile + "'");
    }
  } else if (core.frames > 0) {
    check(QlrpcTargetCore::FrameBody(1, core.frameBytes).size(),
          "a frame of framebytes=" + std::to_string(core.frameBytes));
  }
}

}  // namespace Quillon::Platform::Simulated
