#pragma once
// The chip addresses of a Wren chip, by chip revision. The revisions this system supports, IC002
// and IC003, share one address map.
#include <cstdint>
#include <memory>
#include <string>

namespace Quillon {

// The chip-id register and what it reads (`WrenChipId`): 0x101 is the first revision (IC001,
// unsupported), 0x102 IC002, 0x103 IC003.
inline constexpr uint32_t kWrenChipIdAddress = 0x78000008;

// "IC" and the low byte of `chipId` as three zero-padded decimal digits ("IC002").
std::string WrenChipDesignator(uint32_t chipId);

namespace WrenAddresses {

struct Addresses {
  virtual ~Addresses() = default;
  // Target-to-host mailbox; in newer firmware it holds the address of the transport information.
  virtual uint32_t TargetMailboxAddress() const = 0;
  // Host-to-target mailbox and its last word, the flag.
  virtual uint32_t HostMailboxAddress() const = 0;
  virtual uint32_t HostMailboxFlagAddress() const = 0;
  virtual uint32_t AuxiliaryRegisterA() const = 0;
  // Start address written by the SPI jump command.
  virtual uint32_t JumpRegisterAddress() const = 0;
  // BA22 core reset: 1 holds the core in reset, 0 releases it.
  virtual uint32_t CmuResetAddress() const = 0;
  virtual uint32_t AuxiliaryRegisterB() const = 0;
  // Bases of the lower and the upper code region (legacy images load at one of them; images of
  // several partitions start at the upper one).
  virtual uint32_t LowCodeRegion() const = 0;
  virtual uint32_t HighCodeRegion() const = 0;
};

// The address map of the supported revisions.
struct StandardAddresses : Addresses {
  static constexpr uint32_t kTargetMailbox = 0x60000000;
  static constexpr uint32_t kHostMailbox = 0x60000014;
  static constexpr uint32_t kHostMailboxFlag = 0x60000024;
  static constexpr uint32_t kAuxiliaryA = 0x75000018;
  static constexpr uint32_t kJumpRegister = 0x78000014;
  static constexpr uint32_t kCmuReset = 0x71000004;
  static constexpr uint32_t kAuxiliaryB = 0x7C000004;
  static constexpr uint32_t kLowCodeRegion = 0x08000000;
  static constexpr uint32_t kHighCodeRegion = 0x10000000;

  uint32_t TargetMailboxAddress() const override { return kTargetMailbox; }
  uint32_t HostMailboxAddress() const override { return kHostMailbox; }
  uint32_t HostMailboxFlagAddress() const override { return kHostMailboxFlag; }
  uint32_t AuxiliaryRegisterA() const override { return kAuxiliaryA; }
  uint32_t JumpRegisterAddress() const override { return kJumpRegister; }
  uint32_t CmuResetAddress() const override { return kCmuReset; }
  uint32_t AuxiliaryRegisterB() const override { return kAuxiliaryB; }
  uint32_t LowCodeRegion() const override { return kLowCodeRegion; }
  uint32_t HighCodeRegion() const override { return kHighCodeRegion; }
};

struct IC002 final : StandardAddresses {};
struct IC003 final : StandardAddresses {};

}  // namespace WrenAddresses

// The address table of a chip id: IC002 for 0x102, IC003 for 0x103; none for the unsupported first
// revision 0x101 ("IC001 is not supported") and for any other value ("Invalid chip id"), each
// logged as an Error. Logs the id at Debug.
std::unique_ptr<WrenAddresses::Addresses> SelectAddressTable(uint32_t chipId);

}  // namespace Quillon
