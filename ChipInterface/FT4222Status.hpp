#pragma once
// Names of the FT4222 bridge's status codes and the text of a failed bridge call:
//   Failure: "<call as written>" = <status name>(<code>)
// FT4222 library calls (FT4222_...) are named from the FT4222 table, driver calls (FT_...) from the
// D2XX table; a code outside its table is "unknown".
#include <cstdint>
#include <string>
#include <string_view>

namespace Quillon {

const char* Ft4222StatusName(uint32_t code);
const char* FtStatusName(uint32_t code);

std::string Ft4222FailureText(std::string_view call, uint32_t status);
std::string FtFailureText(std::string_view call, uint32_t status);

// Throw std::runtime_error with the failure text (no source location) unless `status` is 0.
void CheckFt4222Call(uint32_t status, std::string_view call);
void CheckFtCall(uint32_t status, std::string_view call);

// "Read interrupt event failure: <FT4222 status name> (<code>)\n": a failed read of the interrupt line.
std::string ReadInterruptFailureText(uint32_t status);

}  // namespace Quillon
