// The device calls over the selected set of simulated cameras (Platform/K4a/SimulatedCameras.hpp);
// with none selected there is no device.
#include <cstring>
#include <string>

#include "Platform/K4a/K4aObjects.hpp"
#include "Platform/K4a/SimulatedCameras.hpp"

namespace {

using Quillon::Platform::K4a::CurrentCameras;
using Quillon::Platform::K4a::SimulatedCamera;

SimulatedCamera* CameraOf(k4a_device_t device) { return device != nullptr ? device->camera : nullptr; }

// The size protocol of the calls that fill a caller's buffer.
k4a_buffer_result_t CopyOut(const std::string& text, void* buffer, size_t* size) {
  const size_t needed = text.size() + 1;  // with the terminating zero
  // A null buffer turns the call into a size query: for a serial "ABC" with *size 0 or 3, the call
  // reports TOO_SMALL and sets *size to 4, the length to allocate before calling again.
  if (buffer == nullptr || *size < needed) {
    *size = needed;
    return K4A_BUFFER_RESULT_TOO_SMALL;
  }
  // The text is copied with its zero, and *size then reports the bytes written, which can be less
  // than the capacity the caller passed.
  std::memcpy(buffer, text.c_str(), needed);
  *size = needed;
  return K4A_BUFFER_RESULT_SUCCEEDED;
}

}  // namespace

// Zero when no set of simulated cameras is selected, which is how the process comes to see no
// device.
uint32_t k4a_device_get_installed_count() {
  const auto cameras = CurrentCameras();
  return cameras ? static_cast<uint32_t>(cameras->Count()) : 0;
}

k4a_result_t k4a_device_open(uint32_t index, k4a_device_t* device_handle) {
  if (device_handle == nullptr) return K4A_RESULT_FAILED;
  *device_handle = nullptr;
  auto cameras = CurrentCameras();
  // Fails without a set, for an index past its count, or when the camera refuses to open, and the
  // handle stays null in each case.
  if (!cameras || index >= cameras->Count() || !cameras->At(index).Open()) return K4A_RESULT_FAILED;
  auto* device = new _k4a_device_t;
  // The camera pointer is taken before the set is moved into the handle, because after the move
  // the local `cameras` no longer refers to it; the handle keeps the set alongside the camera that
  // points into it.
  device->camera = &cameras->At(index);
  device->cameras = std::move(cameras);
  *device_handle = device;
  return K4A_RESULT_SUCCEEDED;
}

void k4a_device_close(k4a_device_t device_handle) {
  if (device_handle == nullptr) return;
  // Closes the camera that open succeeded on, then frees the record, so the handle must not be
  // used afterwards.
  device_handle->camera->Close();
  delete device_handle;
}

k4a_buffer_result_t k4a_device_get_serialnum(k4a_device_t device_handle, char* serial_number,
                                             size_t* serial_number_size) {
  std::string serial;
  // A null size pointer fails here rather than reaching CopyOut, which writes through it; a camera
  // that cannot give a serial also fails.
  if (CameraOf(device_handle) == nullptr || serial_number_size == nullptr || !device_handle->camera->Serial(serial)) {
    return K4A_BUFFER_RESULT_FAILED;
  }
  return CopyOut(serial, serial_number, serial_number_size);
}

k4a_result_t k4a_device_start_cameras(k4a_device_t device_handle, const k4a_device_configuration_t* config) {
  if (CameraOf(device_handle) == nullptr || config == nullptr) return K4A_RESULT_FAILED;
  return device_handle->camera->StartCameras(*config) ? K4A_RESULT_SUCCEEDED : K4A_RESULT_FAILED;
}

void k4a_device_stop_cameras(k4a_device_t device_handle) {
  if (CameraOf(device_handle) != nullptr) device_handle->camera->StopCameras();
}

k4a_result_t k4a_device_start_imu(k4a_device_t device_handle) {
  if (CameraOf(device_handle) == nullptr) return K4A_RESULT_FAILED;
  return device_handle->camera->StartImu() ? K4A_RESULT_SUCCEEDED : K4A_RESULT_FAILED;
}

void k4a_device_stop_imu(k4a_device_t device_handle) {
  if (CameraOf(device_handle) != nullptr) device_handle->camera->StopImu();
}

k4a_wait_result_t k4a_device_get_capture(k4a_device_t device_handle, k4a_capture_t* capture_handle,
                                         int32_t /*timeout_in_ms*/) {
  if (capture_handle == nullptr) return K4A_WAIT_RESULT_FAILED;
  *capture_handle = nullptr;
  // The time-out is ignored. The output is cleared before the device check, so any failure leaves
  // the caller a null capture, and the camera's own wait result passes through unchanged.
  if (CameraOf(device_handle) == nullptr) return K4A_WAIT_RESULT_FAILED;
  return device_handle->camera->NextCapture(*capture_handle);
}

k4a_wait_result_t k4a_device_get_imu_sample(k4a_device_t device_handle, k4a_imu_sample_t* imu_sample,
                                            int32_t /*timeout_in_ms*/) {
  if (CameraOf(device_handle) == nullptr || imu_sample == nullptr) return K4A_WAIT_RESULT_FAILED;
  // Unlike the capture call, a failed check leaves *imu_sample untouched.
  return device_handle->camera->NextImuSample(*imu_sample);
}

k4a_result_t k4a_device_get_calibration(k4a_device_t device_handle, k4a_depth_mode_t depth_mode,
                                        k4a_color_resolution_t color_resolution, k4a_calibration_t* calibration) {
  if (CameraOf(device_handle) == nullptr || calibration == nullptr) return K4A_RESULT_FAILED;
  return device_handle->camera->GetCalibration(depth_mode, color_resolution, *calibration) ? K4A_RESULT_SUCCEEDED
                                                                                           : K4A_RESULT_FAILED;
}

k4a_buffer_result_t k4a_device_get_raw_calibration(k4a_device_t device_handle, uint8_t* data, size_t* data_size) {
  std::string raw;
  // The same checks as the serial number are made, then the same size protocol is applied to the
  // raw calibration text.
  if (CameraOf(device_handle) == nullptr || data_size == nullptr || !device_handle->camera->GetRawCalibration(raw)) {
    return K4A_BUFFER_RESULT_FAILED;
  }
  return CopyOut(raw, data, data_size);
}
