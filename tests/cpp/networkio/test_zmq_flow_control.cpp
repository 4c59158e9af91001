// "zmqFlowControl" commanded by a plain libzmq PUSH peer, commanding a PULL peer in turn.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "Core/CorvaneExceptions.hpp"
#include "Nodes/NetworkIO/ZmqFlowControl.hpp"
#include "cpp/networkio/ZmqTestSupport.hpp"
#include "kit/ErrorText.hpp"
#include "kit/LogCapture.hpp"
#include "kit/ScratchFolder.hpp"

using namespace ZmqTesting;
using TestKit::ErrorText;
using TestKit::LogCapture;
using P = std::vector<std::pair<std::string, TestKit::ParameterValue>>;

namespace {

constexpr const char* kAnyPort = "tcp://127.0.0.1:*";

class FlowControlTest : public testing::Test {
 protected:
  // Records [tick, parent, own].
  void Start(P parameters) {
    parameters.emplace_back("ControlEP", std::string(kAnyPort));
    node_ = MakeNode<ZMQFlowControl>(parameters);
    node_->services = &services_;
    node_->BuildUp();
    commands_ = std::make_unique<Peer>(zmq::socket_type::push);
    commands_->Connect(node_->BoundControlEndpoint());
    TestKit::WriteCountingFrame(records_[1], 1, 10, 111);
    records_[1].lastResult = 0;
  }
  ProcessResult Step() { return node_->Process(records_, parent_, 2); }
  // Sends `command`, waits until the node has taken it, and gives the result of the next step.
  // The wait is the node's own wait for a command (whose end the peer's message decides, however
  // slowly it comes); an Interrupt ends it only when nothing arrived in the generous time.
  ProcessResult Command(const std::string& command, FlowControlState expected) {
    commands_->Send(command);
    auto taken = std::async(std::launch::async, [this] { return node_->WaitForCommand(); });
    if (taken.wait_for(kGenerous) != std::future_status::ready) node_->Interrupt();
    if (!taken.get()) {
      ADD_FAILURE() << "the command " << command << " never arrived";
      return ProcessResult::EndOfSubgraphData;
    }
    EXPECT_EQ(node_->State(), expected) << command;
    return Step();
  }

  std::unique_ptr<Peer> commands_;
  RecordingServices services_;
  std::unique_ptr<ZMQFlowControl> node_;
  std::vector<FrameRecord> records_ = std::vector<FrameRecord>(3);
  const std::vector<uint32_t> parent_{1};
};

}  // namespace

TEST(FlowControlStates, NamesAndParsingAreExactInverses) {
  const std::vector<std::pair<const char*, uint32_t>> cases{{"Run", 0}, {"Break", 1}, {"Block", 2}, {"Stop", 3},
                                                            {"run", 4}, {"Pause", 4}, {"", 4},      {"Stop ", 4}};
  for (const auto& [text, value] : cases) EXPECT_EQ(static_cast<uint32_t>(ParseFlowControlState(text)), value) << text;
  EXPECT_EQ(FlowControlStateName(FlowControlState::Run), "Run");
  EXPECT_EQ(FlowControlStateName(FlowControlState::Stop), "Stop");
  EXPECT_EQ(FlowControlStateName(FlowControlState::Invalid), "Invalid");
  EXPECT_EQ(FlowControlStateName(static_cast<FlowControlState>(9)), "");
}

TEST_F(FlowControlTest, RunPassesTheFrameAndBreakHoldsUntilRun) {
  Start({});
  ASSERT_EQ(Step(), ProcessResult::Continue);
  EXPECT_EQ(ToBytes(records_[2].GetFrameBytes()), ToBytes(records_[1].GetFrameBytes()));

  LogCapture log;
  EXPECT_EQ(Command("Break", FlowControlState::Break), ProcessResult::Break);
  EXPECT_TRUE(log.Contains("Received command: Break"));
  for (int tick = 0; tick < 3; ++tick) EXPECT_EQ(Step(), ProcessResult::Break);
  records_[2].Clear();
  EXPECT_EQ(Command("Run", FlowControlState::Run), ProcessResult::Continue);
  EXPECT_EQ(ToBytes(records_[2].GetFrameBytes()), ToBytes(records_[1].GetFrameBytes()));
  EXPECT_EQ(Command("Stop", FlowControlState::Stop), ProcessResult::EndOfData);
  node_->TearDown();
}

TEST_F(FlowControlTest, AnUnknownCommandRaisesUntilAValidOneArrivesNamingTheTextAndTheCommandsTaken) {
  Start({});
  const std::string control = node_->BoundControlEndpoint();
  const std::string taken = "; the node takes Run, Break, Block and Stop, spelt so";
  const std::vector<std::pair<std::string, std::string>> cases{
      {"run", "\"run\""}, {"Pause", "\"Pause\""}, {std::string("St\0p\n", 5), "\"St\\x00p\\x0a\""}};
  for (const auto& [text, shown] : cases) {
    const std::string expected =
        "Invalid flow control state: zmqFlowControl node 7: the command on ControlEP " + control + ": " + shown + taken;
    EXPECT_EQ(ErrorText([&] { Command(text, FlowControlState::Invalid); }), expected);
    EXPECT_EQ(ErrorText([&] { Step(); }), expected);
    EXPECT_EQ(Command("Run", FlowControlState::Run), ProcessResult::Continue) << shown;
  }
  node_->TearDown();

  auto keyed = MakeNode<ZMQFlowControl>({{"ControlEP", std::string(kAnyPort)}, {"FlowControl", std::string("Go")}});
  keyed->BuildUp();
  std::vector<FrameRecord> records(3);
  EXPECT_EQ(ErrorText([&] { keyed->Process(records, std::vector<uint32_t>{1}, 2); }),
            "Invalid flow control state: zmqFlowControl node 7: FlowControl = \"Go\"" + taken);
  keyed->TearDown();
}

TEST_F(FlowControlTest, BlockSendsTheRemoteBuildUpFirstThenWaitsForACommand) {
  Peer remote(zmq::socket_type::pull);
  const std::string remoteEndpoint = remote.Bind(kAnyPort);
  Start({{"FlowControl", std::string("Block")},
         {"RemoteControlEP", remoteEndpoint},
         {"RemoteBuildUpFlowControl", std::string("Run")}});
  LogCapture log;
  auto waiting = std::async(std::launch::async, [&] { return Step(); });
  EXPECT_EQ(remote.ReceiveText(), "Run") << "the build-up command comes before any frame passes";
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  EXPECT_EQ(records_[2].revision, 1u) << "nothing passed yet";
  commands_->Send(std::string("Stop"));
  EXPECT_EQ(waiting.get(), ProcessResult::EndOfData);
  EXPECT_TRUE(log.Contains("Sent remote buildup command: Run"));
  // Once per run.
  EXPECT_EQ(Step(), ProcessResult::EndOfData);
  EXPECT_FALSE(remote.Ready(std::chrono::milliseconds(50)));
  node_->TearDown();
}

TEST_F(FlowControlTest, TheBlockWaitEndsWithBreakOnInterruptOrStopAndBlockStays) {
  Start({{"FlowControl", std::string("Block")}});
  auto waiting = std::async(std::launch::async, [&] { return Step(); });
  while (waiting.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) node_->Interrupt();
  EXPECT_EQ(waiting.get(), ProcessResult::Break);
  EXPECT_EQ(node_->State(), FlowControlState::Block);
  services_.stop = true;
  EXPECT_EQ(Step(), ProcessResult::Break) << "the stop check is asked at every wake-up";
  EXPECT_EQ(node_->State(), FlowControlState::Block);
  node_->TearDown();
  EXPECT_FALSE(node_->Interrupt());
}

// Commands that keep the state Block come one after another without a wait timing out: the stop
// check is asked after each (it answers true from its 100th question, while they keep coming).
TEST_F(FlowControlTest, AFloodOfBlockCommandsEndsAtAStop) {
  Start({{"FlowControl", std::string("Block")}});
  services_.stopFromAsk = 100;
  Flood flood(*commands_, {Bytes{'B', 'l', 'o', 'c', 'k'}}, 3 * kGenerous);
  auto waiting = std::async(std::launch::async, [&] { return Step(); });
  const bool returned = waiting.wait_for(kGenerous) == std::future_status::ready;
  const bool stillFlooding = flood.Stop();
  if (!returned) node_->Interrupt();  // a failing test ends all the same
  EXPECT_TRUE(returned) << "the stop did not end the wait while the commands kept coming";
  EXPECT_EQ(waiting.get(), ProcessResult::Break);
  EXPECT_TRUE(stillFlooding) << "the flood ended first";
  EXPECT_EQ(node_->State(), FlowControlState::Block);
  node_->TearDown();
}

TEST_F(FlowControlTest, TheTearDownCommandGoesUnlessTheNodeItselfStopped) {
  for (const bool stopped : {false, true}) {
    Peer remote(zmq::socket_type::pull);
    const std::string remoteEndpoint = remote.Bind(kAnyPort);
    Start({{"RemoteControlEP", remoteEndpoint},
           {"RemoteBuildUpFlowControl", std::string("Block")},
           {"RemoteTearDownFlowControl", std::string("Stop")}});
    ASSERT_EQ(Step(), ProcessResult::Continue);
    EXPECT_EQ(remote.ReceiveText(), "Block");
    if (stopped) {
      EXPECT_EQ(Command("Stop", FlowControlState::Stop), ProcessResult::EndOfData);
    }
    LogCapture log;
    node_->TearDown();
    if (stopped) {
      EXPECT_FALSE(log.Contains("Sent remote teardown command"));
      EXPECT_FALSE(remote.Ready(std::chrono::milliseconds(100)));
    } else {
      EXPECT_TRUE(log.Contains("Sent remote teardown command: Stop"));
      EXPECT_EQ(remote.ReceiveText(), "Stop");
      // The next run connects again and sends its build-up command again.
      node_->BuildUp();
      ASSERT_EQ(Step(), ProcessResult::Continue);
      EXPECT_EQ(remote.ReceiveText(), "Block");
      node_->TearDown();
      EXPECT_EQ(remote.ReceiveText(), "Stop");
    }
  }
}

TEST_F(FlowControlTest, InPlaceRunTouchesNoRecordAndNoParentIsRefused) {
  Start({});
  node_->flags |= NodeFlags::InPlace;
  const uint32_t revision = records_[2].revision;
  EXPECT_EQ(node_->Process(records_, parent_, 1), ProcessResult::Continue);
  EXPECT_EQ(records_[2].revision, revision);
  EXPECT_EQ(records_[1].revision, 2u);
  node_->flags &= ~NodeFlags::InPlace;
  const std::string text = ErrorText([&] { node_->Process(records_, {}, 2); });
  EXPECT_NE(text.find("there is no frame to pass on"), std::string::npos) << text;
  // A published set means nothing here.
  node_->SetParameters(FlowContext{}, TestKit::MakeParameterSet({{"zmq", {{"FlowControl", std::string("Stop")}}}}), {});
  EXPECT_EQ(node_->State(), FlowControlState::Run);
  node_->TearDown();
}

TEST(ZmqFlowControlConfiguration, TheControlEndpointIsFreeAgainAfterTearDown) {
  // A tcp port the first node is given, then named by the later ones: each binds it at once.
  auto first = MakeNode<ZMQFlowControl>({{"ControlEP", std::string(kAnyPort)}});
  first->BuildUp();
  const std::string port = first->BoundControlEndpoint();
  first->TearDown();
  ExpectRebindsAfterTearDown<ZMQFlowControl>("ControlEP", port, &ZMQFlowControl::BoundControlEndpoint);
}

TEST(ZmqFlowControlConfiguration, RefusalsAndTheAcceptedBlankRemote) {
  struct Case {
    const char* what;
    P parameters;
    const char* text;  // empty: accepted
  };
  const std::string any = kAnyPort;
  const std::vector<Case> cases{
      {"no ControlEP", {}, "ControlEP must be configured"},
      {"blank ControlEP", {{"ControlEP", std::string("  ")}}, "ControlEP must be configured"},
      {"command without remote",
       {{"ControlEP", any}, {"RemoteTearDownFlowControl", std::string("Stop")}},
       "Valid remote control endpoint must be configured inorder to send remote control commands."},
      {"command with a blank remote",
       {{"ControlEP", any}, {"RemoteControlEP", std::string(" \t")}, {"RemoteBuildUpFlowControl", std::string("Run")}},
       "Valid remote control endpoint must be configured inorder to send remote control commands."},
      {"remote without command",
       {{"ControlEP", any}, {"RemoteControlEP", std::string("tcp://127.0.0.1:5")}},
       "Either or both of remote Control commands must be configured to send to the RemoteControlEP: "
       "tcp://127.0.0.1:5"},
      {"blank remote without command", {{"ControlEP", any}, {"RemoteControlEP", std::string("   ")}}, ""},
  };
  for (const Case& c : cases) {
    auto node = MakeNode<ZMQFlowControl>(c.parameters);
    if (std::string(c.text).empty()) {
      EXPECT_NO_THROW(node->BuildUp()) << c.what;
      node->TearDown();
      continue;
    }
    try {
      node->BuildUp();
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const FlowConfigurationError& e) {
      EXPECT_STREQ(e.what(), c.text) << c.what;
    }
  }
}

TEST(FlowControl, AWildcardControlEndpointTellsThePortTaken) {
  const TestKit::ScratchFolder folder("corvane-zmq");
  for (const std::string& given : {std::string(kAnyPort), "ipc://" + folder.File("control")}) {
    auto node = MakeNode<ZMQFlowControl>({{"ControlEP", given}});
    LogCapture log;
    node->BuildUp();
    const std::string line =
        "zmqFlowControl node 7: ControlEP = \"" + given + "\" bound to " + node->BoundControlEndpoint();
    EXPECT_EQ(log.Contains(line), given == kAnyPort) << log.Text();
    if (given != kAnyPort) EXPECT_FALSE(log.Contains(" bound to ")) << log.Text();
    node->TearDown();
  }
}
