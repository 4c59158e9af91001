#pragma once
// One presence decision as the library's presence logics publish it: frame counter, present flag,
// level, movement code and range.
#include <cstdint>

class steadfastOutput {
 public:
  virtual ~steadfastOutput() = default;
  virtual uint32_t GetFrameCounter() const = 0;
  virtual uint32_t GetPresent() const = 0;
  virtual uint8_t GetDirection() const = 0;
  virtual float GetRange() const = 0;
  virtual uint32_t GetConfidence() const = 0;
  virtual void SetFrameCounter(uint32_t value) = 0;
  virtual void SetPresent(uint32_t value) = 0;
  virtual void SetRange(float value) = 0;
  virtual void SetDirection(uint8_t value) = 0;
  virtual void SetConfidence(uint32_t value) = 0;
};

// Holders keep decisions by value: copies are plain value copies.
class steadfastOutputImpl : public steadfastOutput {
 public:
  steadfastOutputImpl() = default;
  steadfastOutputImpl(const steadfastOutputImpl&) = default;
  steadfastOutputImpl& operator=(const steadfastOutputImpl&) = default;
  ~steadfastOutputImpl() override = default;

  uint32_t GetFrameCounter() const override { return frameCounter; }
  uint32_t GetPresent() const override { return present; }
  uint8_t GetDirection() const override { return direction; }
  float GetRange() const override { return range; }
  uint32_t GetConfidence() const override { return confidence; }
  void SetFrameCounter(uint32_t value) override { frameCounter = value; }
  void SetPresent(uint32_t value) override { present = value; }
  void SetRange(float value) override { range = value; }
  void SetDirection(uint8_t value) override { direction = value; }
  void SetConfidence(uint32_t value) override { confidence = value; }

  uint32_t frameCounter = 0;
  uint32_t present = 0;     // 1 present, 0 absent (any non-zero counts as present)
  uint32_t confidence = 0;  // level of the decision, 0 when absent
  uint8_t direction = 0;    // 0 stationary, 1 negative, 2 positive radial speed
  float range = 0.0f;       // m
};
