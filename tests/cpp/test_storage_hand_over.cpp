// A record's storage handed to readers that keep it (buffers exported to Python) when memory for the
// copy it goes on in runs out: the record stays as it was, and the readers' storage is never freed
// under them. The copy fails through the replaced allocation functions, under the sanitizers too.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "Core/FrameRecord.hpp"
#include "Core/Serialization/Schema.hpp"
#include "kit/AllocationCounter.hpp"
#include "python/FrameViews.hpp"

using namespace Quillon::Corvane;
namespace ser = Quillon::Serialization;
using TestKit::failAllocationsFrom;

namespace {

constexpr size_t kValues = 256 * 1024;  // 1 MiB of floats: the only allocations that large are copies
constexpr size_t kLarge = 512 * 1024;

// Allocations of at least kLarge bytes fail while it lives.
struct LargeAllocationsFail {
  LargeAllocationsFail() { failAllocationsFrom = kLarge; }
  ~LargeAllocationsFail() { failAllocationsFrom = SIZE_MAX; }
  LargeAllocationsFail(const LargeAllocationsFail&) = delete;
  LargeAllocationsFail& operator=(const LargeAllocationsFail&) = delete;
};

// A frame of one Float array of kValues values, each `value`; or the same bytes as a raw buffer.
void WriteLargeFrame(FrameRecord& record, float value, bool raw) {
  flatbuffers::FlatBufferBuilder& b = record.builder;
  record.Clear();
  const std::vector<float> values(kValues, value);
  const std::array<uint16_t, 2> dims{static_cast<uint16_t>(kValues / 1024), 1024};
  const auto array = ser::CreateVariantArray(b, ser::VariantType::Float, b.CreateVector(dims.data(), dims.size()), 0, 0,
                                             0, b.CreateVector(values));
  const auto signalArray = ser::CreateSignalArray(b, 1, array);
  const auto signal = ser::CreateSignal(b, 1, b.CreateVector(&signalArray, 1));
  b.FinishSizePrefixed(ser::CreateSignalFrame(b, 1, 2, 0, 0, b.CreateVector(&signal, 1)));
  if (raw) {
    record.MarkWrittenRaw();
  } else {
    record.MarkBuilt();
  }
}

std::vector<uint8_t> Copy(std::span<const uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

}  // namespace

TEST(StorageHandOver, AFailedCopyLeavesTheRecordAndItsStorageAsTheyWere) {
  for (const bool raw : {false, true}) {
    SCOPED_TRACE(raw ? "raw bytes" : "frame");
    FrameRecord record;
    WriteLargeFrame(record, 3.0f, raw);
    const std::span<const uint8_t> before = record.GetBufferBytes();
    const std::vector<uint8_t> content = Copy(before);
    const uint32_t revision = record.revision;
    {
      const LargeAllocationsFail failing;
      EXPECT_THROW(record.HandOverStorage(), std::bad_alloc);
    }
    EXPECT_EQ(record.GetBufferBytes().data(), before.data());  // the same storage, not a copy
    EXPECT_EQ(Copy(record.GetBufferBytes()), content);
    EXPECT_EQ(record.revision, revision);
    EXPECT_EQ(record.HoldsRawBuffer(), raw);
    EXPECT_EQ(record.GetSignalFrame() != nullptr, !raw);

    // With the memory there: the storage goes, the record goes on with the same content elsewhere.
    const std::shared_ptr<const void> kept = record.HandOverStorage();
    ASSERT_NE(kept, nullptr);
    const auto* storage = static_cast<const flatbuffers::DetachedBuffer*>(kept.get());
    EXPECT_EQ(storage->data(), before.data());
    EXPECT_NE(record.GetBufferBytes().data(), before.data());
    EXPECT_EQ(Copy(record.GetBufferBytes()), content);
    EXPECT_EQ(record.revision, revision);
  }
}

// Buffers exported from a call's views outlive it: when it ends, the covered record's storage goes
// to them. Without memory for the record's fresh copy they get the storage all the same, the
// record loses its frame, and the source says so for the caller to end the run with.
TEST(StorageHandOver, BuffersKeptBeyondACallKeepTheirStorageWhenTheCopyFails) {
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "copy fails" : "copy made");
    FrameRecord record;
    WriteLargeFrame(record, 5.0f, false);
    const std::span<const uint8_t> viewed = record.GetFrameBytes();
    const std::vector<uint8_t> content = Copy(viewed);
    Python::ViewSource views;
    std::shared_ptr<Python::detail::ExportedStorage> exported;
    {
      Python::ViewCall call(views);
      call.Cover(record);
      exported = call.Token().Export();  // a buffer exported from a view of the record
      std::unique_ptr<LargeAllocationsFail> failing;
      if (fails) failing = std::make_unique<LargeAllocationsFail>();
      call.End();
    }
    ASSERT_EQ(exported->kept.size(), 1u);
    const auto* storage = static_cast<const flatbuffers::DetachedBuffer*>(exported->kept[0].get());
    EXPECT_EQ(storage->data(), viewed.data());
    if (fails) {
      EXPECT_TRUE(record.GetFrameBytes().empty());
      EXPECT_EQ(views.LostFrame(),
                "out of memory copying a frame of " + std::to_string(content.size()) +
                    " bytes into fresh storage, away from the arrays kept beyond the call (numpy.asarray or "
                    "memoryview of its views), which keep the storage it was in: the frame is lost to its readers "
                    "after the call");
    } else {
      EXPECT_EQ(Copy(record.GetFrameBytes()), content);
      EXPECT_NE(record.GetFrameBytes().data(), viewed.data());
      EXPECT_EQ(views.LostFrame(), "");
    }
    // The record is written again; what the buffer reads stays its own.
    WriteLargeFrame(record, 7.0f, false);
    EXPECT_EQ(std::memcmp(viewed.data(), content.data(), content.size()), 0);
    Python::ViewToken::ReleaseExport(*exported);
    exported.reset();  // the last holder frees it
  }
}
