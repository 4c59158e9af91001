#pragma once
// The body tracker's plain-function interface as "depthFeed" calls it: a tracker made from a depth
// camera's calibration takes captures and hands back body frames, each with the tracked bodies'
// ids and skeletons (32 joints: position in the depth camera in millimetres, orientation,
// confidence) and the capture it was computed from. Written from our own call sites; the joint
// numbering and the enumerator values are the ones the node's tables and the parameter names use.
//
// Behind these functions there is no pose estimation. The tracker is a *scripted* one
// (Platform/K4a/K4abtTracker.cpp): each capture of a simulated camera carries the people of its
// scene (SimulatedCameraOptions::bodies in Platform/K4a/SimulatedCameras.hpp), and a tracker hands
// them back a configurable number of captures late, with time-outs and failures on request
// (SimulatedTrackerOptions, chosen with the cameras: CORVANE_SIM_K4A). It is a simulation mode,
// not hardware support. Without simulated cameras a tracker cannot be made.
//
// Calls never wait: a time-out argument only tells a wait apart from none. Handles are released
// with k4abt_tracker_destroy and k4abt_frame_release; calls take null handles and report failure.
#include <cstdint>

#include "Platform/K4a/K4aApi.hpp"

typedef struct _k4abt_tracker_t* k4abt_tracker_t;
typedef struct _k4abt_frame_t* k4abt_frame_t;

typedef enum {
  K4ABT_SENSOR_ORIENTATION_DEFAULT = 0,
  K4ABT_SENSOR_ORIENTATION_CLOCKWISE90 = 1,
  K4ABT_SENSOR_ORIENTATION_COUNTERCLOCKWISE90 = 2,
  K4ABT_SENSOR_ORIENTATION_FLIP180 = 3,
} k4abt_sensor_orientation_t;

typedef enum {
  K4ABT_TRACKER_PROCESSING_MODE_GPU = 0,
  K4ABT_TRACKER_PROCESSING_MODE_CPU = 1,
  K4ABT_TRACKER_PROCESSING_MODE_GPU_CUDA = 2,
  K4ABT_TRACKER_PROCESSING_MODE_GPU_TENSORRT = 3,
  K4ABT_TRACKER_PROCESSING_MODE_GPU_DIRECTML = 4,
} k4abt_tracker_processing_mode_t;

typedef struct _k4abt_tracker_configuration_t {
  k4abt_sensor_orientation_t sensor_orientation;
  k4abt_tracker_processing_mode_t processing_mode;
  int32_t gpu_device_id;
  const char* model_path;  // null: the tracker's default model
} k4abt_tracker_configuration_t;

// The joints, in the order of a skeleton's joint table.
typedef enum {
  K4ABT_JOINT_PELVIS = 0,
  K4ABT_JOINT_SPINE_NAVEL,
  K4ABT_JOINT_SPINE_CHEST,
  K4ABT_JOINT_NECK,
  K4ABT_JOINT_CLAVICLE_LEFT,
  K4ABT_JOINT_SHOULDER_LEFT,
  K4ABT_JOINT_ELBOW_LEFT,
  K4ABT_JOINT_WRIST_LEFT,
  K4ABT_JOINT_HAND_LEFT,
  K4ABT_JOINT_HANDTIP_LEFT,
  K4ABT_JOINT_THUMB_LEFT,
  K4ABT_JOINT_CLAVICLE_RIGHT,
  K4ABT_JOINT_SHOULDER_RIGHT,
  K4ABT_JOINT_ELBOW_RIGHT,
  K4ABT_JOINT_WRIST_RIGHT,
  K4ABT_JOINT_HAND_RIGHT,
  K4ABT_JOINT_HANDTIP_RIGHT,
  K4ABT_JOINT_THUMB_RIGHT,
  K4ABT_JOINT_HIP_LEFT,
  K4ABT_JOINT_KNEE_LEFT,
  K4ABT_JOINT_ANKLE_LEFT,
  K4ABT_JOINT_FOOT_LEFT,
  K4ABT_JOINT_HIP_RIGHT,
  K4ABT_JOINT_KNEE_RIGHT,
  K4ABT_JOINT_ANKLE_RIGHT,
  K4ABT_JOINT_FOOT_RIGHT,
  K4ABT_JOINT_HEAD,
  K4ABT_JOINT_NOSE,
  K4ABT_JOINT_EYE_LEFT,
  K4ABT_JOINT_EAR_LEFT,
  K4ABT_JOINT_EYE_RIGHT,
  K4ABT_JOINT_EAR_RIGHT,
  K4ABT_JOINT_COUNT
} k4abt_joint_id_t;

typedef enum {
  K4ABT_JOINT_CONFIDENCE_NONE = 0,
  K4ABT_JOINT_CONFIDENCE_LOW = 1,
  K4ABT_JOINT_CONFIDENCE_MEDIUM = 2,
  K4ABT_JOINT_CONFIDENCE_HIGH = 3,
  K4ABT_JOINT_CONFIDENCE_LEVELS_COUNT = 4,
} k4abt_joint_confidence_level_t;

typedef union {
  struct _wxyz {
    float w;
    float x;
    float y;
    float z;
  } wxyz;
  float v[4];
} k4a_quaternion_t;

typedef struct _k4abt_joint_t {
  k4a_float3_t position;  // depth camera, millimetres
  k4a_quaternion_t orientation;
  k4abt_joint_confidence_level_t confidence_level;
} k4abt_joint_t;

typedef struct _k4abt_skeleton_t {
  k4abt_joint_t joints[K4ABT_JOINT_COUNT];
} k4abt_skeleton_t;

// What k4abt_frame_get_body_id gives for a body index the frame does not have.
#define K4ABT_INVALID_BODY_ID 0xFFFFFFFF

// --- tracker ---
k4a_result_t k4abt_tracker_create(const k4a_calibration_t* sensor_calibration, k4abt_tracker_configuration_t config,
                                  k4abt_tracker_t* tracker_handle);
void k4abt_tracker_destroy(k4abt_tracker_t tracker_handle);
// 0: every result from its own capture alone; towards 1: joints follow the earlier results more.
// The scripted tracker keeps the factor and hands the script back unsmoothed.
void k4abt_tracker_set_temporal_smoothing(k4abt_tracker_t tracker_handle, float smoothing_factor);
// The tracker takes its own reference to the capture. TIMEOUT: the tracker's input queue is full.
k4a_wait_result_t k4abt_tracker_enqueue_capture(k4abt_tracker_t tracker_handle, k4a_capture_t sensor_capture_handle,
                                                int32_t timeout_in_ms);
// TIMEOUT: no result is ready. FAILED: the tracker failed on its oldest capture, which leaves its
// queue without a result (when it holds one): the queue never stays full of captures it failed on.
k4a_wait_result_t k4abt_tracker_pop_result(k4abt_tracker_t tracker_handle, k4abt_frame_t* body_frame_handle,
                                           int32_t timeout_in_ms);

// --- body frames ---
void k4abt_frame_release(k4abt_frame_t body_frame_handle);
uint32_t k4abt_frame_get_num_bodies(k4abt_frame_t body_frame_handle);
// Leaves `skeleton` as it was when it fails.
k4a_result_t k4abt_frame_get_body_skeleton(k4abt_frame_t body_frame_handle, uint32_t index, k4abt_skeleton_t* skeleton);
uint32_t k4abt_frame_get_body_id(k4abt_frame_t body_frame_handle, uint32_t index);
// A new reference to the capture the frame was computed from (release it).
k4a_capture_t k4abt_frame_get_capture(k4abt_frame_t body_frame_handle);
