// The USB connection: the absent device through libusb itself, and through simulated buses how
// the device is chosen, how messages are reassembled from bulk IN packets (a scripted packet
// source), what goes out, and QLRPC calls to a simulated target.
#include <flatbuffers/flatbuffers.h>
#include <gtest/gtest.h>

#include <memory>
#include <new>
#include <string>
#include <vector>

#include "BA22Bench.hpp"
#include "Platform/Usb/SimulatedUsb.hpp"
#include "Service/Connection/QLRPCClientSTL.hpp"
#include "Service/Connection/USB/USBConnection.hpp"
#include "kit/LoopbackConnection.hpp"

namespace {

using namespace Quillon;
using namespace Quillon::Corvane::TestKit;

// The ids the connection looks for; devices added with either id different are passed over, as the
// first test shows.
constexpr Usb::SimulatedDeviceIds kCorvane{0x2FE3, 0x0100};

// A message of `size` bytes whose length field says `length`, the rest a pattern.
Bytes Packet(size_t size, uint32_t length) {
  // Fills every byte with 0x40 + i, then writes the low 24 bits of `length` into bytes 0 to 2 and
  // 1 into byte 3. Packet(64, 100) starts 64 00 00 01 and goes on 0x44, 0x45, and so on. As the
  // cases below show, the length counts the bytes after the first 8. Sizes under 4 keep only part
  // of this header.
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(0x40 + i);
  if (size > 0) bytes[0] = static_cast<uint8_t>(length);
  if (size > 1) bytes[1] = static_cast<uint8_t>(length >> 8);
  if (size > 2) bytes[2] = static_cast<uint8_t>(length >> 16);
  if (size > 3) bytes[3] = 1;
  return bytes;
}

// One matching device fed by a scripted packet source on a simulated bus, with a connection whose
// callbacks are set from the start.
struct UsbLink {
  UsbLink() {
    bus->AddDevice(kCorvane, packets);
    connection = std::make_unique<USBConnection>(bus);
    connection->SetCallbacks(received.OnMessage(), received.OnError());
  }
  // The destructor body runs before any member is destroyed, so the device is unplugged before the
  // connection goes.
  ~UsbLink() {
    // Ends the receive thread's wait at once.
    packets->Unplug();
  }
  std::shared_ptr<Usb::SimulatedBus> bus = std::make_shared<Usb::SimulatedBus>();
  std::shared_ptr<Usb::ScriptedPackets> packets = std::make_shared<Usb::ScriptedPackets>();
  // Declared before `connection`, so it is destroyed after it and outlives any callback the
  // connection may still make while it ends.
  Received received;
  std::unique_ptr<USBConnection> connection;
};

// With real devices listed, the default constructor could find one. The expected text therefore
// only holds on a machine with an empty bus.
TEST(UsbConnection, WithoutADeviceConstructionFailsAsDocumented) {
  const auto context = Usb::Init(0);
  if (!context->GetDeviceList().empty()) GTEST_SKIP() << "this machine lists USB devices";
  try {
    USBConnection connection;
    FAIL() << "found a device on an empty bus";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "USBConnection: Corvane Service device not found.");
  }
  // The same on a simulated bus holding only other devices.
  auto bus = std::make_shared<Usb::SimulatedBus>();
  bus->AddDevice({0x2FE3, 0x0101}, std::make_shared<Usb::ScriptedPackets>());
  bus->AddDevice({0x2FE4, 0x0100}, std::make_shared<Usb::ScriptedPackets>());
  EXPECT_THROW(USBConnection{bus}, std::runtime_error);
  // No open or claim was recorded, so passing over the non-matching devices touched none of them.
  EXPECT_TRUE(bus->Calls().empty());
}

// Two devices match; only the first is used. The second's source is never asked for a transfer.
TEST(UsbConnection, TheFirstMatchingDeviceIsOpenedAndItsInterfaceClaimed) {
  auto bus = std::make_shared<Usb::SimulatedBus>();
  auto other = std::make_shared<Usb::ScriptedPackets>();
  auto first = std::make_shared<Usb::ScriptedPackets>();
  auto second = std::make_shared<Usb::ScriptedPackets>();
  bus->AddDevice({0x0403, 0x601C}, other);
  bus->AddDevice(kCorvane, first);
  bus->AddDevice(kCorvane, second);
  {
    Received received;
    USBConnection connection(bus);
    connection.SetCallbacks(received.OnMessage(), received.OnError());
    first->Push(Packet(8, 0));
    ASSERT_TRUE(received.WaitForMessages(1));
    EXPECT_TRUE(second->InLengths().empty());
    // Unplugging the device before the connection's scope ends ends the receive thread's wait, as
    // in UsbLink.
    first->Unplug();
  }
  // The 1 is the first matching device's position on the bus, counting from 0 after `other`. The
  // interface is released when the connection is destroyed.
  EXPECT_EQ(bus->Calls(), (std::vector<std::string>{"open 1", "claim 1:0", "release 1:0"}));
}

// Each case ends with an 8-byte marker message: once it is delivered, everything before was handled.
TEST(UsbConnection, ReassemblesMessagesFromPackets) {
  // QlrpcEndOk gives an 8-byte message with no body; the connection treats it as whole at once.
  const Bytes marker = QlrpcEndOk(77);
  // 56 + 8 = 64, so one packet holds the whole message.
  const Bytes full = Packet(64, 56);
  // 100 + 8 = 108 bytes in all: 64 arrive in the first packet, so the connection asks for exactly
  // 44 more.
  const Bytes longFirst = Packet(64, 100);
  const Bytes longRest = Bytes(44, 0xA5);
  Bytes longWhole = longFirst;
  longWhole.insert(longWhole.end(), longRest.begin(), longRest.end());
  struct Step {
    Bytes bytes;
    int result = Usb::kSuccess;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<Bytes> delivered;  // before the marker
    std::vector<int> inLengths;    // the IN transfers asked for before the marker's
  };
  const std::vector<Case> cases = {
      {"a 64-byte packet with length 56 is whole", {{full}}, {full}, {64}},
      {"length 100 takes one 44-byte read", {{longFirst}, {longRest}}, {longWhole}, {64, 44}},
      {"a 2-byte packet is ignored", {{Packet(2, 0)}}, {}, {64}},
      {"a message shorter than its packet is dropped", {{Packet(20, 4)}}, {}, {64}},
      {"a time-out before the rest drops the message", {{longFirst}, {{}, Usb::kErrorTimeout}}, {}, {64, 44}},
      {"a short rest drops the message", {{longFirst}, {Bytes(40, 0xA5)}}, {}, {64, 44}},
      {"time-outs and errors between messages are silent",
       {{{}, Usb::kErrorTimeout}, {{}, Usb::kErrorIo}, {full}},
       {full},
       {64, 64, 64}},
  };
  // Each case gets a fresh link, so a dropped or half-read message cannot leak into the next case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UsbLink link;
    // Steps that succeed queue their bytes. The others queue only a result code, which the next IN
    // transfer returns in place of data.
    for (const Step& step : c.steps) {
      if (step.result == Usb::kSuccess) {
        link.packets->Push(step.bytes);
      } else {
        link.packets->PushResult(step.result);
      }
    }
    link.packets->Push(marker);
    ASSERT_TRUE(link.received.WaitForMessages(c.delivered.size() + 1));
    std::vector<Bytes> expected = c.delivered;
    expected.push_back(marker);
    EXPECT_EQ(link.received.Messages(), expected);
    // Reads started after the marker may also be recorded. The list is cut to the case's length so
    // that only the earlier transfers are compared. If fewer were recorded, the padding zeros make
    // the check fail.
    std::vector<int> asked = link.packets->InLengths();
    asked.resize(c.inLengths.size());
    EXPECT_EQ(asked, c.inLengths);
    EXPECT_EQ(link.received.Errors(), 0);
  }
}

// The callbacks are checked right after Send returns, with no wait, so both must have run on this
// thread before Send returned.
TEST(UsbConnection, SendsOneBulkTransferPerMessageOnItsCallersThread) {
  LogLines log(LogLevel::Everything);
  UsbLink link;
  const Bytes header = {0x0E, 0, 0, 0, 1, 0, 0, 0, 0xDE, 0x84, 0xD4, 0x13};
  const Bytes data(10, 0x33);
  const Bytes cancel = QlrpcCancel(3);
  bool first = false;
  bool second = false;
  link.connection->Send(header.data(), header.size(), data.data(), data.size(), [&](bool ok) { first = ok; });
  link.connection->Send(cancel.data(), cancel.size(), [&](bool ok) { second = ok; });
  EXPECT_TRUE(first);
  EXPECT_TRUE(second);
  Bytes joined = header;
  joined.insert(joined.end(), data.begin(), data.end());
  const auto out = link.packets->Out();
  ASSERT_EQ(out.size(), 2u);
  // Header and data go out joined in one transfer on endpoint 0x01; the cancel goes out alone.
  EXPECT_EQ(out[0], std::make_pair(uint8_t{0x01}, joined));
  EXPECT_EQ(out[1], std::make_pair(uint8_t{0x01}, cancel));
  // The log shows the data part on its own line, two hex digits and a space per byte.
  EXPECT_TRUE(log.Contains("-> Data  : 33 33 33 33 33 33 33 33 33 33 \n"));
}

TEST(UsbConnection, MessagesWithoutACallbackAreDroppedAndAGoneDeviceEndsReceiving) {
  LogLines log(LogLevel::Debug);
  UsbLink link;
  // Cleared callbacks make the receive thread log and drop the message instead of delivering it.
  link.connection->ClearCallbacks();
  link.packets->Push(Packet(8, 0));
  ASSERT_TRUE(log.WaitFor("USBConnection: no message callback set, dropped a message of 8 bytes"));
  link.connection->SetCallbacks(link.received.OnMessage(), link.received.OnError());
  link.packets->Unplug();
  ASSERT_TRUE(link.received.WaitForError());
  EXPECT_TRUE(log.Contains("USBConnection: the device is gone (LIBUSB_ERROR_NO_DEVICE), receiving stops"));
  bool sent = true;
  const Bytes cancel = QlrpcCancel(1);
  // Once the device is gone, a send completes at once with false.
  link.connection->Send(cancel.data(), cancel.size(), [&](bool ok) { sent = ok; });
  EXPECT_FALSE(sent);
  link.connection.reset();
  // The error is reported once, even with the connection's own end still to come.
  EXPECT_EQ(link.received.Errors(), 1);
  EXPECT_TRUE(link.received.Messages().empty());
}

// The device disappears before anyone listens; its loss must still reach the first listener.
TEST(UsbConnection, ADeviceLostBeforeTheCallbacksAreSetIsReportedOnceTheyCome) {
  // Straight to the connection's callbacks, and through a QLRPC client whose calls then end.
  for (const bool throughClient : {false, true}) {
    SCOPED_TRACE(throughClient ? "QLRPC client" : "callbacks");
    LogLines log(LogLevel::Error);
    auto bus = std::make_shared<Usb::SimulatedBus>();
    auto packets = std::make_shared<Usb::ScriptedPackets>();
    bus->AddDevice(kCorvane, packets);
    auto connection = std::make_shared<USBConnection>(bus);
    packets->Unplug();
    ASSERT_TRUE(log.WaitFor("USBConnection: the device is gone (LIBUSB_ERROR_NO_DEVICE), receiving stops"));
    // A client built on a connection whose device is already lost. Its calls end CANCELLED,
    // whether the loss is reported before or after the call opens.
    if (throughClient) {
      QLRPCClientSTL client(connection);
      const Bytes request(4, 0);
      auto call = client.Call(0x48E24E84, request.data(), request.size());
      // The report may come before or after the call was opened; either way it ends the call.
      EXPECT_EQ(call->Read(60000), nullptr);
      EXPECT_EQ(call->Status(), QLRPCStatus::CANCELLED);
      // A call opened after the loss is known is already CANCELLED when Call returns.
      EXPECT_EQ(client.Call(0x48E24E84, request.data(), request.size())->Status(), QLRPCStatus::CANCELLED);
    } else {
      Received received;
      connection->SetCallbacks(received.OnMessage(), received.OnError());
      ASSERT_TRUE(received.WaitForError());
      // Setting the callbacks again after the report must not report the loss a second time.
      // Errors stays 1 through the connection's end.
      connection->ClearCallbacks();
      connection->SetCallbacks(received.OnMessage(), received.OnError());
      connection.reset();
      EXPECT_EQ(received.Errors(), 1);
    }
  }
}

// A receive thread that fails (an allocation, say) ends reading as a lost device does, instead of
// taking the process with it.
TEST(UsbConnection, AFailureOfTheReceiveThreadEndsReadingWithTheErrorCallback) {
  // IN endpoints have the 0x80 bit set in USB, so every read throws while every write reports all
  // its bytes sent.
  class FailingReceiver final : public Usb::SimulatedFunction {
   public:
    int BulkTransfer(uint8_t endpoint, uint8_t* /*data*/, int length, int* transferred,
                     unsigned /*timeoutMs*/) override {
      if ((endpoint & 0x80) != 0) throw std::bad_alloc();
      *transferred = length;
      return Usb::kSuccess;
    }
  };
  LogLines log(LogLevel::Error);
  auto bus = std::make_shared<Usb::SimulatedBus>();
  bus->AddDevice(kCorvane, std::make_shared<FailingReceiver>());
  Received received;
  {
    USBConnection connection(bus);
    connection.SetCallbacks(received.OnMessage(), received.OnError());
    ASSERT_TRUE(received.WaitForError());
    // Sending still works: only reading ended.
    bool sent = false;
    const Bytes cancel = QlrpcCancel(1);
    connection.Send(cancel.data(), cancel.size(), [&](bool ok) { sent = ok; });
    // Only the receive thread failed, so the send still completes with true on this thread.
    EXPECT_TRUE(sent);
  }
  EXPECT_EQ(received.Errors(), 1);
  EXPECT_TRUE(log.Contains("USBConnection: receiving failed (std::bad_alloc), receiving stops"));
}

TEST(UsbConnection, CarriesQlrpcCallsToASimulatedTarget) {
  auto bus = std::make_shared<Usb::SimulatedBus>();
  Platform::Simulated::QlrpcTargetOptions options;
  // 300-byte frames do not fit in one 64-byte packet, so each one is reassembled from several.
  options.frameBytes = 300;  // frames longer than a packet
  auto target = std::make_shared<Usb::QlrpcUsbTarget>(options);
  bus->AddDevice(kCorvane, target);
  auto connection = std::make_shared<USBConnection>(bus);
  QLRPCClientSTL client(connection);
  // Builds a one-table flatbuffer whose first field holds `flowRef`. A zero is left out, since it
  // equals the field's default.
  const auto table = [](uint32_t flowRef) {
    flatbuffers::FlatBufferBuilder builder;
    const auto start = builder.StartTable();
    if (flowRef != 0) builder.AddElement<uint32_t>(4, flowRef, 0);
    builder.Finish(flatbuffers::Offset<flatbuffers::Table>(builder.EndTable(start)));
    return Bytes(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
  };
  const Bytes load = table(Serialization::Fnv1a32("simulated"));
  const Bytes run = table(0);
  // Loading answers with no data and an OK status.
  auto loaded = client.Call(0x48E24E84, load.data(), load.size());
  EXPECT_EQ(loaded->Read(60000), nullptr);
  EXPECT_EQ(loaded->Status(), QLRPCStatus::OK);
  auto stream = client.Call(0x2F6775DF, run.data(), run.size());
  std::vector<std::unique_ptr<QLRPCMessage>> frames;
  while (auto frame = stream->Stream().WaitNext(60000)) frames.push_back(std::move(frame));
  EXPECT_EQ(stream->Status(), QLRPCStatus::OK);
  ASSERT_EQ(frames.size(), 3u);
  for (uint32_t i = 0; i < 3; ++i) {
    // Each frame's bytes after its 8-byte header must equal the target's body for frame number i +
    // 1.
    const auto body = Platform::Simulated::QlrpcTargetCore::FrameBody(i + 1, 300);
    EXPECT_EQ(Bytes(frames[i]->Bytes().begin() + 8, frames[i]->Bytes().end()), body);
  }
}

}  // namespace
