#pragma once
// The depth camera's plain-function interface as the depth-camera plug-ins call it: devices,
// captures, images, IMU samples, the factory calibration and the transformations made from it.
// Written from our own call sites; the record layouts are the ones the calibration store archives
// (`_k4a_calibration_t` and its members), the enumerator values are the ones the plug-ins' name
// tables and stored files use (depth modes, colour resolutions, frame rates, wired sync modes,
// calibration types).
//
// Behind these functions there is no vendor library. With nothing selected the process sees no
// device ("No k4a devices attached!" in the node). A set of *simulated* cameras
// (Platform/K4a/SimulatedCameras.hpp) is chosen by a test directly or, for a whole process, by the
// environment variable CORVANE_SIM_K4A. It is a simulation mode, not hardware support.
//
// The raw calibration is a JSON text of this project's own (Platform/K4a/RawCalibration.hpp), not
// the vendor's format; k4a_calibration_get_from_raw decodes it. Projections, the point cloud and
// the depth-to-colour warp follow the Brown-Conrady model with OpenCV's rational coefficients
// (k1..k6, p1, p2; codx and cody are not used): close to the vendor's results, not bit-identical.
//
// Handles are reference-counted; every handle a call hands out is released by the caller with the
// matching *_release / *_close / *_destroy call. Calls take null handles and report failure.
#include <cstddef>
#include <cstdint>

// --- handles ---
typedef struct _k4a_device_t* k4a_device_t;
typedef struct _k4a_capture_t* k4a_capture_t;
typedef struct _k4a_image_t* k4a_image_t;
typedef struct _k4a_transformation_t* k4a_transformation_t;

// --- results ---
typedef enum { K4A_RESULT_SUCCEEDED = 0, K4A_RESULT_FAILED } k4a_result_t;
typedef enum { K4A_WAIT_RESULT_SUCCEEDED = 0, K4A_WAIT_RESULT_FAILED, K4A_WAIT_RESULT_TIMEOUT } k4a_wait_result_t;
typedef enum {
  K4A_BUFFER_RESULT_SUCCEEDED = 0,
  K4A_BUFFER_RESULT_FAILED,
  K4A_BUFFER_RESULT_TOO_SMALL
} k4a_buffer_result_t;

// A time-out that never ends.
#define K4A_WAIT_INFINITE (-1)

// --- enumerations ---
typedef enum {
  K4A_DEPTH_MODE_OFF = 0,
  K4A_DEPTH_MODE_NFOV_2X2BINNED = 1,
  K4A_DEPTH_MODE_NFOV_UNBINNED = 2,
  K4A_DEPTH_MODE_WFOV_2X2BINNED = 3,
  K4A_DEPTH_MODE_WFOV_UNBINNED = 4,
  K4A_DEPTH_MODE_PASSIVE_IR = 5,
} k4a_depth_mode_t;

typedef enum {
  K4A_COLOR_RESOLUTION_OFF = 0,
  K4A_COLOR_RESOLUTION_720P = 1,
  K4A_COLOR_RESOLUTION_1080P = 2,
  K4A_COLOR_RESOLUTION_1440P = 3,
  K4A_COLOR_RESOLUTION_1536P = 4,
  K4A_COLOR_RESOLUTION_2160P = 5,
  K4A_COLOR_RESOLUTION_3072P = 6,
} k4a_color_resolution_t;

typedef enum {
  K4A_IMAGE_FORMAT_COLOR_MJPG = 0,
  K4A_IMAGE_FORMAT_COLOR_NV12 = 1,
  K4A_IMAGE_FORMAT_COLOR_YUY2 = 2,
  K4A_IMAGE_FORMAT_COLOR_BGRA32 = 3,
  K4A_IMAGE_FORMAT_DEPTH16 = 4,
  K4A_IMAGE_FORMAT_IR16 = 5,
  K4A_IMAGE_FORMAT_CUSTOM8 = 6,
  K4A_IMAGE_FORMAT_CUSTOM16 = 7,
  K4A_IMAGE_FORMAT_CUSTOM = 8,
} k4a_image_format_t;

typedef enum { K4A_FRAMES_PER_SECOND_5 = 0, K4A_FRAMES_PER_SECOND_15 = 1, K4A_FRAMES_PER_SECOND_30 = 2 } k4a_fps_t;

typedef enum {
  K4A_WIRED_SYNC_MODE_STANDALONE = 0,
  K4A_WIRED_SYNC_MODE_MASTER = 1,
  K4A_WIRED_SYNC_MODE_SUBORDINATE = 2,
} k4a_wired_sync_mode_t;

typedef enum {
  K4A_CALIBRATION_TYPE_UNKNOWN = -1,
  K4A_CALIBRATION_TYPE_DEPTH = 0,
  K4A_CALIBRATION_TYPE_COLOR = 1,
  K4A_CALIBRATION_TYPE_GYRO = 2,
  K4A_CALIBRATION_TYPE_ACCEL = 3,
  K4A_CALIBRATION_TYPE_NUM = 4,
} k4a_calibration_type_t;

// The lens models a calibration may name; the stand-in computes with Brown-Conrady only.
typedef enum {
  K4A_CALIBRATION_LENS_DISTORTION_MODEL_UNKNOWN = 0,
  K4A_CALIBRATION_LENS_DISTORTION_MODEL_THETA = 1,
  K4A_CALIBRATION_LENS_DISTORTION_MODEL_POLYNOMIAL_3K = 2,
  K4A_CALIBRATION_LENS_DISTORTION_MODEL_RATIONAL_6KT = 3,
  K4A_CALIBRATION_LENS_DISTORTION_MODEL_BROWN_CONRADY = 4,
} k4a_calibration_model_type_t;

// --- records ---
typedef struct _k4a_device_configuration_t {
  k4a_image_format_t color_format;
  k4a_color_resolution_t color_resolution;
  k4a_depth_mode_t depth_mode;
  k4a_fps_t camera_fps;
  bool synchronized_images_only;
  int32_t depth_delay_off_color_usec;
  k4a_wired_sync_mode_t wired_sync_mode;
  uint32_t subordinate_delay_off_master_usec;
  bool disable_streaming_indicator;
} k4a_device_configuration_t;

typedef union {
  struct _xy {
    float x;
    float y;
  } xy;
  float v[2];
} k4a_float2_t;

typedef union {
  struct _xyz {
    float x;
    float y;
    float z;
  } xyz;
  float v[3];
} k4a_float3_t;

typedef struct _k4a_imu_sample_t {
  float temperature;        // degrees Celsius
  k4a_float3_t acc_sample;  // metres per second squared
  uint64_t acc_timestamp_usec;
  k4a_float3_t gyro_sample;  // radians per second
  uint64_t gyro_timestamp_usec;
} k4a_imu_sample_t;

// Maps a point of one sensor's frame into another's: X' = rotation * X + translation
// (rotation row-major, translation in millimetres).
typedef struct _k4a_calibration_extrinsics_t {
  float rotation[9];
  float translation[3];
} k4a_calibration_extrinsics_t;

// The intrinsic parameters in their stored order; the 15th is the metric radius.
typedef union {
  struct _param {
    float cx;
    float cy;
    float fx;
    float fy;
    float k1;
    float k2;
    float k3;
    float k4;
    float k5;
    float k6;
    float codx;
    float cody;
    float p2;
    float p1;
    float metric_radius;
  } param;
  float v[15];
} k4a_calibration_intrinsic_parameters_t;

typedef struct _k4a_calibration_intrinsics_t {
  k4a_calibration_model_type_t type;
  unsigned int parameter_count;
  k4a_calibration_intrinsic_parameters_t parameters;
} k4a_calibration_intrinsics_t;

typedef struct _k4a_calibration_camera_t {
  k4a_calibration_extrinsics_t extrinsics;  // from the depth camera into this camera
  k4a_calibration_intrinsics_t intrinsics;
  int resolution_width;
  int resolution_height;
  float metric_radius;  // normalised image radius beyond which a point is not valid; 0: no limit
} k4a_calibration_camera_t;

typedef struct _k4a_calibration_t {
  k4a_calibration_camera_t depth_camera_calibration;
  k4a_calibration_camera_t color_camera_calibration;
  // [source][target], sensors in the order of k4a_calibration_type_t.
  k4a_calibration_extrinsics_t extrinsics[K4A_CALIBRATION_TYPE_NUM][K4A_CALIBRATION_TYPE_NUM];
  k4a_depth_mode_t depth_mode;
  k4a_color_resolution_t color_resolution;
} k4a_calibration_t;

// --- devices ---
uint32_t k4a_device_get_installed_count();
k4a_result_t k4a_device_open(uint32_t index, k4a_device_t* device_handle);
void k4a_device_close(k4a_device_t device_handle);
// Serial number as text with its terminating zero. `serial_number` null or `*serial_number_size`
// too small: K4A_BUFFER_RESULT_TOO_SMALL with the size needed in `*serial_number_size`.
k4a_buffer_result_t k4a_device_get_serialnum(k4a_device_t device_handle, char* serial_number,
                                             size_t* serial_number_size);
k4a_result_t k4a_device_start_cameras(k4a_device_t device_handle, const k4a_device_configuration_t* config);
void k4a_device_stop_cameras(k4a_device_t device_handle);
// Only after the cameras started.
k4a_result_t k4a_device_start_imu(k4a_device_t device_handle);
void k4a_device_stop_imu(k4a_device_t device_handle);
k4a_wait_result_t k4a_device_get_capture(k4a_device_t device_handle, k4a_capture_t* capture_handle,
                                         int32_t timeout_in_ms);
k4a_wait_result_t k4a_device_get_imu_sample(k4a_device_t device_handle, k4a_imu_sample_t* imu_sample,
                                            int32_t timeout_in_ms);
k4a_result_t k4a_device_get_calibration(k4a_device_t device_handle, k4a_depth_mode_t depth_mode,
                                        k4a_color_resolution_t color_resolution, k4a_calibration_t* calibration);
// The raw calibration bytes (text and terminating zero); same size protocol as the serial number.
k4a_buffer_result_t k4a_device_get_raw_calibration(k4a_device_t device_handle, uint8_t* data, size_t* data_size);

// --- captures ---
k4a_result_t k4a_capture_create(k4a_capture_t* capture_handle);
void k4a_capture_reference(k4a_capture_t capture_handle);
void k4a_capture_release(k4a_capture_t capture_handle);
// A new reference to the capture's image (release it), or null when the capture has none.
k4a_image_t k4a_capture_get_color_image(k4a_capture_t capture_handle);
k4a_image_t k4a_capture_get_depth_image(k4a_capture_t capture_handle);
k4a_image_t k4a_capture_get_ir_image(k4a_capture_t capture_handle);
// The capture takes its own reference; null removes the image.
void k4a_capture_set_color_image(k4a_capture_t capture_handle, k4a_image_t image_handle);
void k4a_capture_set_depth_image(k4a_capture_t capture_handle, k4a_image_t image_handle);
void k4a_capture_set_ir_image(k4a_capture_t capture_handle, k4a_image_t image_handle);

// --- images ---
// A zero-filled image; stride 0 takes the format's packed stride (CUSTOM needs one).
k4a_result_t k4a_image_create(k4a_image_format_t format, int width_pixels, int height_pixels, int stride_bytes,
                              k4a_image_t* image_handle);
typedef void(k4a_memory_destroy_cb_t)(void* buffer, void* context);
// An image over the caller's buffer; `buffer_release_cb` (may be null) runs when the last
// reference goes.
k4a_result_t k4a_image_create_from_buffer(k4a_image_format_t format, int width_pixels, int height_pixels,
                                          int stride_bytes, uint8_t* buffer, size_t buffer_size,
                                          k4a_memory_destroy_cb_t* buffer_release_cb, void* buffer_release_cb_context,
                                          k4a_image_t* image_handle);
uint8_t* k4a_image_get_buffer(k4a_image_t image_handle);
size_t k4a_image_get_size(k4a_image_t image_handle);
k4a_image_format_t k4a_image_get_format(k4a_image_t image_handle);
int k4a_image_get_width_pixels(k4a_image_t image_handle);
int k4a_image_get_height_pixels(k4a_image_t image_handle);
int k4a_image_get_stride_bytes(k4a_image_t image_handle);
uint64_t k4a_image_get_device_timestamp_usec(k4a_image_t image_handle);
void k4a_image_set_device_timestamp_usec(k4a_image_t image_handle, uint64_t timestamp_usec);
void k4a_image_reference(k4a_image_t image_handle);
void k4a_image_release(k4a_image_t image_handle);

// --- calibration ---
// Decodes a raw calibration (Platform/K4a/RawCalibration.hpp: the text up to its first zero byte)
// for one depth mode and colour resolution.
k4a_result_t k4a_calibration_get_from_raw(char* raw_calibration, size_t raw_calibration_size,
                                          k4a_depth_mode_t depth_mode, k4a_color_resolution_t color_resolution,
                                          k4a_calibration_t* calibration);
k4a_result_t k4a_calibration_3d_to_3d(const k4a_calibration_t* calibration, const k4a_float3_t* source_point3d_mm,
                                      k4a_calibration_type_t source_camera, k4a_calibration_type_t target_camera,
                                      k4a_float3_t* target_point3d_mm);
// `valid` is 0 when the point lies behind the camera or outside its metric radius.
k4a_result_t k4a_calibration_3d_to_2d(const k4a_calibration_t* calibration, const k4a_float3_t* source_point3d_mm,
                                      k4a_calibration_type_t source_camera, k4a_calibration_type_t target_camera,
                                      k4a_float2_t* target_point2d, int* valid);
// `valid` is 0 when the pixel's ray cannot be found (the lens model does not invert there).
k4a_result_t k4a_calibration_2d_to_3d(const k4a_calibration_t* calibration, const k4a_float2_t* source_point2d,
                                      float source_depth_mm, k4a_calibration_type_t source_camera,
                                      k4a_calibration_type_t target_camera, k4a_float3_t* target_point3d_mm,
                                      int* valid);

// --- transformations ---
// Null when the calibration's cameras cannot be used.
k4a_transformation_t k4a_transformation_create(const k4a_calibration_t* calibration);
void k4a_transformation_destroy(k4a_transformation_t transformation_handle);
// Each depth pixel becomes three int16 (X, Y, Z, millimetres) in `camera`'s frame; pixels without
// depth or a valid ray give 0, 0, 0. `xyz_image`: CUSTOM, the depth image's size, stride >= 6 bytes
// per pixel.
k4a_result_t k4a_transformation_depth_image_to_point_cloud(k4a_transformation_t transformation_handle,
                                                           k4a_image_t depth_image, k4a_calibration_type_t camera,
                                                           k4a_image_t xyz_image);
// The depth image seen from the colour camera (DEPTH16 of the colour size): each depth pixel's
// footprint is drawn with its colour-camera depth, the nearest surface winning; 0 where none.
k4a_result_t k4a_transformation_depth_image_to_color_camera(k4a_transformation_t transformation_handle,
                                                            k4a_image_t depth_image,
                                                            k4a_image_t transformed_depth_image);
