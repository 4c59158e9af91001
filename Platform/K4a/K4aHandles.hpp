#pragma once
// Owning handles over the depth camera's plain-function interface (Platform/K4a/K4aApi.hpp) and the
// error type in which its failures travel inside the plug-ins: `k4a::error`, a standard runtime
// error carrying a text.
#include <stdexcept>
#include <string>
#include <utility>

#include "Platform/K4a/K4aApi.hpp"

namespace k4a {

class error : public std::runtime_error {
 public:
  explicit error(const std::string& text) : std::runtime_error(text) {}
};

// Holds one reference (or the open device) and gives it back once.
template <class Handle, void (*Release)(Handle)>
class unique_handle {
 public:
  unique_handle() = default;
  explicit unique_handle(Handle handle) : handle_(handle) {}
  unique_handle(const unique_handle&) = delete;
  unique_handle& operator=(const unique_handle&) = delete;
  unique_handle(unique_handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  unique_handle& operator=(unique_handle&& other) noexcept {
    if (this != &other) reset(std::exchange(other.handle_, nullptr));
    return *this;
  }
  ~unique_handle() { reset(); }

  Handle get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  void reset(Handle handle = nullptr) {
    if (handle_ != nullptr) Release(handle_);
    handle_ = handle;
  }
  // For the calls that hand a handle out through a pointer: releases the one held first.
  Handle* out() {
    reset();
    return &handle_;
  }

 private:
  Handle handle_ = nullptr;
};

using device = unique_handle<k4a_device_t, k4a_device_close>;
using capture = unique_handle<k4a_capture_t, k4a_capture_release>;
using image = unique_handle<k4a_image_t, k4a_image_release>;
using transformation = unique_handle<k4a_transformation_t, k4a_transformation_destroy>;

}  // namespace k4a
