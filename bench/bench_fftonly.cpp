// Rows per second of the FFT-only node ("fftOnlyNode": read the frame, window, q31 and q15 FFTs,
// half swap, squared magnitudes, write the output frame) against the bare CMSIS-DSP calls on the
// same rows (copy in, arm_cfft_q31, arm_cfft_q15, arm_cmplx_mag_squared_q31). The ratio is the
// node's overhead. Prints, per FFT size and row count:
//   NFFT <n> rows <r> node rows/s <x> bare rows/s <y> ratio <node time / bare time>
//
//   bench_fftonly [repeats]
#include <arm_const_structs.h>
#include <arm_math.h>
#include <flatbuffers/flatbuffers.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "BenchSupport.hpp"
#include "Core/FrameRecord.hpp"
#include "Core/Serialization/Fnv1a32.hpp"
#include "Core/Serialization/Schema.hpp"
#include "Nodes/Trevi/FFTOnly.hpp"

namespace {

namespace ser = Quillon::Serialization;
using Quillon::Corvane::FFTOnly;
using Quillon::Corvane::FrameRecord;

// A size-prefixed parameter set with one section keyed by Fnv1a32("fft"), holding NFFT as an Int32
// array of shape {1}.
std::vector<uint8_t> NfftSet(int32_t nfft) {
  flatbuffers::FlatBufferBuilder b(256);
  const uint16_t one = 1;
  std::vector<flatbuffers::Offset<ser::Parameter>> p{ser::CreateParameter(
      b, ser::Fnv1a32("NFFT"),
      ser::CreateVariantArray(b, ser::VariantType::Int32, b.CreateVector(&one, 1), 0, 0, b.CreateVector(&nfft, 1)))};
  std::vector<flatbuffers::Offset<ser::ParameterSection>> s{
      ser::CreateParameterSection(b, ser::Fnv1a32("fft"), b.CreateVectorOfSortedTables(&p))};
  b.FinishSizePrefixed(ser::CreateParameterSet(b, b.CreateVectorOfSortedTables(&s), 0));
  return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

// The input frame holds I/Q samples as int32 of shape [rows, 2, n] and a window of shape [n] under
// one signal; CreateVectorOfSortedTables orders the two arrays by their key.
void WriteInput(FrameRecord& record, uint16_t rows, uint16_t n, const std::vector<int32_t>& iq,
                const std::vector<int32_t>& window) {
  record.Clear();
  auto& b = record.builder;
  const uint16_t dims[] = {rows, 2, n};
  auto iqArray = ser::CreateVariantArray(b, ser::VariantType::Int32, b.CreateVector(dims, 3), 0, 0, b.CreateVector(iq));
  auto windowArray =
      ser::CreateVariantArray(b, ser::VariantType::Int32, b.CreateVector(&n, 1), 0, 0, b.CreateVector(window));
  std::vector<flatbuffers::Offset<ser::SignalArray>> arrays{ser::CreateSignalArray(b, 0x1AA79BACu, iqArray),
                                                            ser::CreateSignalArray(b, 0xB6DD9CA0u, windowArray)};
  std::vector<flatbuffers::Offset<ser::Signal>> signals{
      ser::CreateSignal(b, 0x5AF51478u, b.CreateVectorOfSortedTables(&arrays))};
  b.FinishSizePrefixed(ser::CreateSignalFrame(b, 1, 1, 0, 0, b.CreateVector(signals)));
  record.MarkWritten();
}

// 16, 32 and 64 get their own table. Every other n, 128 included, falls through to the 128-point
// table, so only these four sizes are matched.
const arm_cfft_instance_q31* Q31(uint16_t n) {
  return n == 16   ? &arm_cfft_sR_q31_len16
         : n == 32 ? &arm_cfft_sR_q31_len32
         : n == 64 ? &arm_cfft_sR_q31_len64
                   : &arm_cfft_sR_q31_len128;
}
const arm_cfft_instance_q15* Q15(uint16_t n) {
  return n == 16   ? &arm_cfft_sR_q15_len16
         : n == 32 ? &arm_cfft_sR_q15_len32
         : n == 64 ? &arm_cfft_sR_q15_len64
                   : &arm_cfft_sR_q15_len128;
}

}  // namespace

int main(int argc, char** argv) {
  // Repeats per median, 21 by default; a non-numeric argument gives 0 through atoi.
  const int repeats = argc > 1 ? std::atoi(argv[1]) : 21;
  std::mt19937 rng(11);
  // Four FFT sizes times three row counts give twelve printed lines.
  for (uint16_t n : {16, 32, 64, 128}) {
    for (uint16_t rows : {1, 18, 144}) {
      std::vector<int32_t> iq(size_t{rows} * 2 * n), window(n);
      // I/Q values spread over [-2^19, 2^19 - 1] and window values over [0, 4095].
      for (auto& v : iq) v = static_cast<int32_t>(rng() % (1u << 20)) - (1 << 19);
      for (auto& v : window) v = static_cast<int32_t>(rng() % 4096u);
      std::vector<FrameRecord> records(2);
      WriteInput(records[0], rows, n, iq, window);
      // A fresh node per case, given NFFT through the section whose key matches NfftSet.
      FFTOnly node(1);
      const auto set = NfftSet(n);
      const std::vector<Quillon::Corvane::SectionRef> sections{{0, ser::Fnv1a32("fft")}};
      node.SetParameters({}, set, sections);
      const std::vector<uint32_t> parents{0};
      // Times a whole node call, reading record 0 and writing slot 1.
      const double nodeNs = Bench::MedianBatchedNs([&] { node.Process(records, parents, 1); }, repeats);

      // Buffers for one row: interleaved complex q31 and q15 of 2n values each, and n squared
      // magnitudes.
      std::vector<int32_t> q31(size_t{2} * n), power(n);
      std::vector<int16_t> q15(size_t{2} * n);
      const double bareNs = Bench::MedianBatchedNs(
          [&] {
            for (size_t r = 0; r < rows; ++r) {
              // Row r starts at r * 2n in `iq`, matching the [rows, 2, n] shape given to the
              // frame.
              std::memcpy(q31.data(), iq.data() + r * 2 * n, q31.size() * sizeof(int32_t));
              // The q15 input is the same row narrowed to int16 by a plain cast.
              for (size_t i = 0; i < q15.size(); ++i) q15[i] = static_cast<int16_t>(q31[i]);
              // ifftFlag 0 selects the forward transform, and bitReverseFlag 1 puts the output in
              // natural order.
              arm_cfft_q31(Q31(n), q31.data(), 0, 1);
              arm_cfft_q15(Q15(n), q15.data(), 0, 1);
              arm_cmplx_mag_squared_q31(q31.data(), power.data(), n);
              Bench::Keep(power[0]);
            }
          },
          repeats);
      // rows * 1e9 / ns gives rows per second; for example, 144 rows at 1e6 ns per call is 144000
      // rows/s.
      std::printf("NFFT %u rows %u node rows/s %.0f bare rows/s %.0f ratio %.2f\n", n, rows, rows * 1e9 / nodeNs,
                  rows * 1e9 / bareNs, nodeNs / bareNs);
    }
  }
  return 0;
}
