/*
 * Interprets a byte stream of pin and clocking commands against a model of the low and high pin
 * banks, and answers pin reads and clocked-in bits through a read queue. Write splits the stream
 * into commands and keeps an incomplete trailing command for the next call. SetLowPins watches for
 * SDA changing while SCL stays high to open and close I2C transactions, and ClockOut and ClockIn
 * record each clocked bit at its place in the open transaction. When a transaction closes, Close
 * decodes its address and data, asks the wiring to read or write, and ANDs the chip's bits into
 * the answers clocked in during it. Flush then moves finished answers, in order, to the queue that
 * Read drains.
 */
#include "Platform/Ftdi/MpsseEngine.hpp"

#include <algorithm>

namespace Quillon::Platform::Ftdi {
namespace {

constexpr uint8_t kScl = 0x01;
constexpr uint8_t kSdaOut = 0x02;
constexpr uint8_t kInterrupt = 0x08;
constexpr uint8_t kEnable = 0x10;
constexpr uint8_t kBadCommand = 0xFA;

// Places of a transaction: the address byte (0-7), its acknowledge (8), then 9 per byte.
constexpr size_t kFirstDataPlace = 9;
constexpr size_t kPlacesPerByte = 9;

uint8_t ByteAt(const std::vector<uint8_t>& line, size_t first) {
  uint8_t value = 0;
  // Takes bit 0 of each of eight places, with the first place as the most significant bit.
  for (size_t i = 0; i < 8; ++i) value = static_cast<uint8_t>(value << 1 | (line[first + i] & 1));
  return value;
}

}  // namespace

void MpsseEngine::Write(std::span<const uint8_t> bytes, MpsseWiring& wiring) {
  std::vector<uint8_t> joined;
  std::span<const uint8_t> rest = bytes;
  // Bytes of a command left incomplete by the previous call go in front of the new ones.
  if (!partial_.empty()) {
    joined = std::move(partial_);
    partial_.clear();
    joined.insert(joined.end(), bytes.begin(), bytes.end());
    rest = joined;
  }
  while (!rest.empty()) {
    const size_t used = Command(rest, wiring);
    // Zero means the command needs more bytes than remain, so they wait in partial_ for the next
    // Write.
    if (used == 0) {
      partial_.assign(rest.begin(), rest.end());
      break;
    }
    rest = rest.subspan(used);
  }
  Flush();
}

size_t MpsseEngine::Read(std::span<uint8_t> out) {
  const size_t n = std::min(out.size(), answers_.size());
  std::copy_n(answers_.begin(), n, out.begin());
  answers_.erase(answers_.begin(), answers_.begin() + static_cast<std::ptrdiff_t>(n));
  return n;
}

void MpsseEngine::Purge() {
  partial_.clear();
  pending_.clear();
  answers_.clear();
  // Drops an open transaction without reporting it to the wiring.
  open_.reset();
}

size_t MpsseEngine::Command(std::span<const uint8_t> bytes, MpsseWiring& wiring) {
  // Queues an eight-bit answer tied to no bus place, so Close never changes it.
  const auto known = [this](uint8_t byte) {
    Answer answer;
    answer.count = 8;
    for (size_t i = 0; i < 8; ++i) {
      answer.bit[i] = (byte >> (7 - i)) & 1;
      answer.place[i] = -1;
    }
    pending_.push_back(answer);
  };
  const uint8_t op = bytes[0];
  switch (op) {
    case 0x80:
      if (bytes.size() < 3) return 0;
      SetLowPins(bytes[1], bytes[2], wiring);
      return 3;
    case 0x82:
      if (bytes.size() < 3) return 0;
      highValue_ = bytes[1];
      highDirection_ = bytes[2];
      return 3;
    case 0x81: {
      uint8_t pins = 0xFF & ~lowDirection_;  // undriven inputs are pulled up
      // An undriven interrupt pin reads low while the wiring reports its line low; other undriven
      // pins read high.
      if (!(lowDirection_ & kInterrupt) && !wiring.InterruptLine()) pins &= ~kInterrupt;
      known(static_cast<uint8_t>(pins | (lowValue_ & lowDirection_)));
      return 1;
    }
    case 0x83:
      known(static_cast<uint8_t>((0xFF & ~highDirection_) | (highValue_ & highDirection_)));
      return 1;
    case 0x13:
      if (bytes.size() < 3) return 0;
      // The low three bits of the length give one to eight bits: a length of 7 clocks a whole
      // byte.
      ClockOut(bytes[2], (bytes[1] & 7) + 1);
      return 3;
    case 0x22:
      if (bytes.size() < 2) return 0;
      ClockIn((bytes[1] & 7) + 1);
      return 2;
    case 0x86:
      if (bytes.size() < 3) return 0;
      divisor_ = static_cast<uint16_t>(bytes[1] | bytes[2] << 8);
      return 3;
    case 0x84:
    case 0x85:
    case 0x87:
    case 0x8A:
    case 0x8B:
    case 0x8C:
    case 0x8D:
    case 0x96:
    case 0x97:
      return 1;
    // Any other opcode is consumed alone and answered with kBadCommand followed by the opcode.
    default:
      known(kBadCommand);
      known(op);
      return 1;
  }
}

bool MpsseEngine::Scl() const { return (lowDirection_ & kScl) ? (lowValue_ & kScl) != 0 : true; }

bool MpsseEngine::Sda() const { return (lowDirection_ & kSdaOut) ? (lowValue_ & kSdaOut) != 0 : true; }

void MpsseEngine::SetLowPins(uint8_t value, uint8_t direction, MpsseWiring& wiring) {
  const bool sclBefore = Scl(), sdaBefore = Sda();
  lowValue_ = value;
  lowDirection_ = direction;
  // SDA changing while SCL stays high is a bus condition: SDA falling opens a transaction, while
  // SDA rising only closes one.
  if (sclBefore && Scl() && sdaBefore != Sda()) {
    if (open_) Close(wiring);                        // a stop, or a repeated start
    if (!Sda()) open_ = Transaction{nextTx_++, {}};  // a start
  }
  const bool enable = (direction & kEnable) && (value & kEnable);
  if (enable != enable_) {
    enable_ = enable;
    wiring.EnableLine(enable);
  }
}

void MpsseEngine::ClockOut(uint8_t byte, int bits) {
  const bool driven = (lowDirection_ & kSdaOut) != 0;
  for (int i = 0; i < bits; ++i) {
    const uint8_t bit = (byte >> (7 - i)) & 1;
    // Bits count as bus places only while a transaction is open and SCL is driven; an undriven SDA
    // records 1, the released line.
    if (open_ && (lowDirection_ & kScl)) open_->line.push_back(driven ? bit : 1);
    // The data pin keeps the last bit clocked out.
    if (driven && i == bits - 1) lowValue_ = static_cast<uint8_t>((lowValue_ & ~kSdaOut) | (bit ? kSdaOut : 0));
  }
}

void MpsseEngine::ClockIn(int bits) {
  Answer answer;
  answer.count = static_cast<uint8_t>(bits);
  // The engine samples only its own SDA level, and Close ANDs in the chip's part as on an
  // open-drain line: a released 1 at place 8 becomes the chip's acknowledge 0.
  const uint8_t level = Sda() ? 1 : 0;
  for (int i = 0; i < bits; ++i) {
    answer.bit[i] = level;
    answer.place[i] = -1;
    if (open_ && (lowDirection_ & kScl)) {
      answer.tx = open_->id;
      answer.place[i] = static_cast<int32_t>(open_->line.size());
      open_->line.push_back(level);
    }
  }
  pending_.push_back(answer);
}

void MpsseEngine::Close(MpsseWiring& wiring) {
  const Transaction tx = std::move(*open_);
  open_.reset();
  const std::vector<uint8_t>& line = tx.line;

  I2cReply reply = I2cReply::AddressNack;
  bool read = false;
  std::vector<uint8_t> data;
  if (line.size() >= 8) {
    const uint8_t addressByte = ByteAt(line, 0);
    read = (addressByte & 1) != 0;
    const uint8_t address = addressByte >> 1;
    if (read) {
      // Bytes to read come from the places after the address acknowledge, rounded up: 27 places
      // give (27-9+8)/9 = 2.
      const size_t n =
          line.size() > kFirstDataPlace ? (line.size() - kFirstDataPlace + kPlacesPerByte - 1) / kPlacesPerByte : 0;
      data.assign(n, 0xFF);
      reply = wiring.I2cRead(address, data);
    } else {
      for (size_t first = kFirstDataPlace; first + 8 <= line.size(); first += kPlacesPerByte)
        data.push_back(ByteAt(line, first));
      reply = wiring.I2cWrite(address, data);
    }
  }

  // What the chip puts on SDA at a place (1: it leaves the line released).
  const auto chip = [&](size_t place) -> uint8_t {
    if (reply == I2cReply::AddressNack || place < 8) return 1;
    if (place == 8) return 0;
    const size_t byte = (place - kFirstDataPlace) / kPlacesPerByte;
    const size_t bit = (place - kFirstDataPlace) % kPlacesPerByte;
    // During a read the chip drives the data bits and leaves every acknowledge place released for
    // the master.
    if (read) return bit < 8 && byte < data.size() ? (data[byte] >> (7 - bit)) & 1 : 1;
    if (bit < 8 || byte >= data.size()) return 1;
    return reply == I2cReply::DataNack && byte + 1 == data.size() ? 1 : 0;  // the refused byte is not acknowledged
  };
  for (Answer& answer : pending_) {
    // Answers of other transactions keep waiting; clearing tx lets Flush release this one.
    if (answer.tx != tx.id) continue;
    for (size_t i = 0; i < answer.count; ++i)
      if (answer.place[i] >= 0) answer.bit[i] &= chip(static_cast<size_t>(answer.place[i]));
    answer.tx = 0;
  }
}

void MpsseEngine::Flush() {
  // Stops at the first answer still waiting for its transaction, so bytes reach Read in command
  // order.
  while (!pending_.empty() && pending_.front().tx == 0) {
    const Answer& answer = pending_.front();
    uint8_t value = 0;
    for (size_t i = 0; i < answer.count; ++i) value = static_cast<uint8_t>(value << 1 | answer.bit[i]);
    answers_.push_back(value);
    pending_.pop_front();
  }
}

}  // namespace Quillon::Platform::Ftdi
