// The scripted body tracker (Platform/K4a/K4abtApi.hpp): no pose estimation. Each enqueued capture
// keeps its place in the tracker's queue with the people its simulated camera put into it, and
// comes back as a body frame once `latency` later captures were enqueued; the calls that time out
// or fail on request are those of the selected cameras' SimulatedTrackerOptions. A pop that fails
// takes the oldest capture out of the queue with it, as a tracker that failed on it.
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Platform/K4a/K4aObjects.hpp"
#include "Platform/K4a/K4abtApi.hpp"
#include "Platform/K4a/SimulatedCameras.hpp"

namespace {

using Quillon::Platform::K4a::ScriptedBody;
using Quillon::Platform::K4a::SimulatedTrackerOptions;

// As many captures as a tracker holds before enqueueing times out (its queue is full); the latency
// option stays below it.
constexpr size_t kQueueCapacity = 16;

using Bodies = std::shared_ptr<const std::vector<ScriptedBody>>;

}  // namespace

struct _k4abt_tracker_t {
  SimulatedTrackerOptions options;
  k4abt_tracker_configuration_t configuration{};
  std::string modelPath;
  float smoothing = 0;
  std::mutex mutex;
  std::deque<k4a_capture_t> queue;  // one reference each
  uint64_t enqueueCalls = 0;
  uint64_t popCalls = 0;

  ~_k4abt_tracker_t() {
    for (k4a_capture_t capture : queue) k4a_capture_release(capture);
  }
};

struct _k4abt_frame_t {
  k4a_capture_t capture = nullptr;  // one reference
  Bodies bodies;
  std::set<uint32_t> skeletonFailures;

  ~_k4abt_frame_t() { k4a_capture_release(capture); }
  size_t Count() const { return bodies ? bodies->size() : 0; }
};

k4a_result_t k4abt_tracker_create(const k4a_calibration_t* sensor_calibration, k4abt_tracker_configuration_t config,
                                  k4abt_tracker_t* tracker_handle) {
  if (tracker_handle == nullptr) return K4A_RESULT_FAILED;
  *tracker_handle = nullptr;
  if (sensor_calibration == nullptr || sensor_calibration->depth_camera_calibration.resolution_width <= 0) {
    return K4A_RESULT_FAILED;  // tracking needs the depth camera
  }
  if (config.sensor_orientation < K4ABT_SENSOR_ORIENTATION_DEFAULT ||
      config.sensor_orientation > K4ABT_SENSOR_ORIENTATION_FLIP180 ||
      config.processing_mode < K4ABT_TRACKER_PROCESSING_MODE_GPU ||
      config.processing_mode > K4ABT_TRACKER_PROCESSING_MODE_GPU_DIRECTML) {
    return K4A_RESULT_FAILED;
  }
  std::shared_ptr<Quillon::Platform::K4a::SimulatedCameras> cameras;
  try {
    cameras = Quillon::Platform::K4a::CurrentCameras();
  } catch (const std::exception&) {
    return K4A_RESULT_FAILED;
  }
  if (!cameras || cameras->Tracker().createFails) return K4A_RESULT_FAILED;
  auto* tracker = new _k4abt_tracker_t;
  tracker->options = cameras->Tracker();
  tracker->configuration = config;
  if (config.model_path != nullptr) tracker->modelPath = config.model_path;
  tracker->configuration.model_path = nullptr;  // the caller's text may not outlive the call
  *tracker_handle = tracker;
  return K4A_RESULT_SUCCEEDED;
}

void k4abt_tracker_destroy(k4abt_tracker_t tracker_handle) { delete tracker_handle; }

void k4abt_tracker_set_temporal_smoothing(k4abt_tracker_t tracker_handle, float smoothing_factor) {
  if (tracker_handle == nullptr) return;
  std::lock_guard lock(tracker_handle->mutex);
  tracker_handle->smoothing = smoothing_factor;
}

k4a_wait_result_t k4abt_tracker_enqueue_capture(k4abt_tracker_t tracker_handle, k4a_capture_t sensor_capture_handle,
                                                int32_t /*timeout_in_ms*/) {
  if (tracker_handle == nullptr || sensor_capture_handle == nullptr) return K4A_WAIT_RESULT_FAILED;
  std::lock_guard lock(tracker_handle->mutex);
  const uint64_t call = ++tracker_handle->enqueueCalls;
  if (tracker_handle->options.enqueueFailures.count(call)) return K4A_WAIT_RESULT_FAILED;
  if (tracker_handle->options.enqueueTimeouts.count(call)) return K4A_WAIT_RESULT_TIMEOUT;
  if (tracker_handle->queue.size() >= kQueueCapacity) return K4A_WAIT_RESULT_TIMEOUT;
  k4a_capture_reference(sensor_capture_handle);
  tracker_handle->queue.push_back(sensor_capture_handle);
  return K4A_WAIT_RESULT_SUCCEEDED;
}

k4a_wait_result_t k4abt_tracker_pop_result(k4abt_tracker_t tracker_handle, k4abt_frame_t* body_frame_handle,
                                           int32_t /*timeout_in_ms*/) {
  if (body_frame_handle == nullptr) return K4A_WAIT_RESULT_FAILED;
  *body_frame_handle = nullptr;
  if (tracker_handle == nullptr) return K4A_WAIT_RESULT_FAILED;
  std::lock_guard lock(tracker_handle->mutex);
  const uint64_t call = ++tracker_handle->popCalls;
  if (tracker_handle->options.popFailures.count(call)) {
    // The tracker failed on its oldest capture: the capture leaves the queue without a result.
    if (!tracker_handle->queue.empty()) {
      k4a_capture_release(tracker_handle->queue.front());
      tracker_handle->queue.pop_front();
    }
    return K4A_WAIT_RESULT_FAILED;
  }
  if (tracker_handle->options.popTimeouts.count(call)) return K4A_WAIT_RESULT_TIMEOUT;
  if (tracker_handle->queue.size() <= tracker_handle->options.latency) return K4A_WAIT_RESULT_TIMEOUT;
  auto* frame = new _k4abt_frame_t;
  frame->capture = tracker_handle->queue.front();  // the queue's reference moves to the frame
  tracker_handle->queue.pop_front();
  frame->bodies = frame->capture->bodies;
  frame->skeletonFailures = tracker_handle->options.skeletonFailures;
  *body_frame_handle = frame;
  return K4A_WAIT_RESULT_SUCCEEDED;
}

void k4abt_frame_release(k4abt_frame_t body_frame_handle) { delete body_frame_handle; }

uint32_t k4abt_frame_get_num_bodies(k4abt_frame_t body_frame_handle) {
  return body_frame_handle != nullptr ? static_cast<uint32_t>(body_frame_handle->Count()) : 0;
}

k4a_result_t k4abt_frame_get_body_skeleton(k4abt_frame_t body_frame_handle, uint32_t index,
                                           k4abt_skeleton_t* skeleton) {
  if (body_frame_handle == nullptr || skeleton == nullptr || index >= body_frame_handle->Count()) {
    return K4A_RESULT_FAILED;
  }
  const ScriptedBody& body = (*body_frame_handle->bodies)[index];
  if (body_frame_handle->skeletonFailures.count(body.id)) return K4A_RESULT_FAILED;
  *skeleton = body.skeleton;
  return K4A_RESULT_SUCCEEDED;
}

uint32_t k4abt_frame_get_body_id(k4abt_frame_t body_frame_handle, uint32_t index) {
  if (body_frame_handle == nullptr || index >= body_frame_handle->Count()) return K4ABT_INVALID_BODY_ID;
  return (*body_frame_handle->bodies)[index].id;
}

k4a_capture_t k4abt_frame_get_capture(k4abt_frame_t body_frame_handle) {
  if (body_frame_handle == nullptr || body_frame_handle->capture == nullptr) return nullptr;
  k4a_capture_reference(body_frame_handle->capture);
  return body_frame_handle->capture;
}
