// Images and captures: reference-counted records over pixel memory.
#include <cstring>
#include <limits>
#include <new>

#include "Platform/K4a/K4aObjects.hpp"

namespace Quillon::Platform::K4a {

namespace {

// The largest image a call makes: well above a 4096 x 3072 BGRA32 frame, far below what a size_t
// product of two ints can overflow to.
constexpr uint64_t kMaxImageBytes = uint64_t{1} << 30;

// Bytes per row of a packed image of `format`; 0 when the format has no fixed row size.
uint64_t PackedStride(k4a_image_format_t format, int width) {
  const auto w = static_cast<uint64_t>(width);
  // Row size of the first plane: one byte per pixel for NV12's luma and CUSTOM8, two for YUY2 and
  // the 16-bit formats, and four for BGRA32, so DEPTH16 at width 640 gives 1280; MJPG and CUSTOM
  // get 0.
  switch (format) {
    case K4A_IMAGE_FORMAT_COLOR_NV12:
    case K4A_IMAGE_FORMAT_CUSTOM8:
      return w;
    case K4A_IMAGE_FORMAT_COLOR_YUY2:
    case K4A_IMAGE_FORMAT_DEPTH16:
    case K4A_IMAGE_FORMAT_IR16:
    case K4A_IMAGE_FORMAT_CUSTOM16:
      return 2 * w;
    case K4A_IMAGE_FORMAT_COLOR_BGRA32:
      return 4 * w;
    default:
      return 0;
  }
}

// Bytes an image of these dimensions needs; 0 when they are not usable.
uint64_t ImageBytes(k4a_image_format_t format, int width, int height, int stride) {
  // Empty sizes and negative strides are rejected before any arithmetic.
  if (width <= 0 || height <= 0 || stride < 0) return 0;
  const uint64_t packed = PackedStride(format, width);
  const uint64_t rowBytes = stride == 0 ? packed : static_cast<uint64_t>(stride);
  // A stride of 0 on a format without a packed size (CUSTOM, MJPG) fails, so those formats need an
  // explicit stride; a stride below the packed row also fails, as with DEPTH16 at width 640 and
  // stride 1000 against 1280.
  if (rowBytes == 0 || rowBytes < packed) return 0;
  uint64_t rows = static_cast<uint64_t>(height);
  // NV12 keeps a half-height chroma plane after the luma rows, so 1280 x 720 with stride 0 gives
  // 1280 x 1080 = 1,382,400 bytes.
  if (format == K4A_IMAGE_FORMAT_COLOR_NV12) rows = rows * 3 / 2;
  const uint64_t bytes = rowBytes * rows;
  // Both factors fit in 32 bits, so the product cannot overflow 64; anything above the cap is
  // reported as unusable.
  return bytes <= kMaxImageBytes ? bytes : 0;
}

void Reference(std::atomic<int>& references) { references.fetch_add(1, std::memory_order_relaxed); }
// True only for the call that takes the count from 1 to 0; acquire-release orders every earlier
// use of the object before the delete that follows.
bool Unreference(std::atomic<int>& references) { return references.fetch_sub(1, std::memory_order_acq_rel) == 1; }

void ReplaceImage(k4a_image_t& slot, k4a_image_t image) {
  // The new image is referenced before the old one is released, so setting the image a slot
  // already holds does not free it in between.
  if (image != nullptr) k4a_image_reference(image);
  if (slot != nullptr) k4a_image_release(slot);
  slot = image;
}

k4a_image_t ShareImage(k4a_image_t image) {
  // Hands out a reference of the caller's own, matching the capture getters' rule that the caller
  // releases the returned image.
  if (image != nullptr) k4a_image_reference(image);
  return image;
}

}  // namespace

k4a_image_t MakeImage(k4a_image_format_t format, int width, int height, int stride, uint8_t* bytes, size_t size,
                      std::shared_ptr<void> keeper, uint64_t deviceTimestampUsec) {
  auto* image = new _k4a_image_t;
  image->format = format;
  image->width = width;
  image->height = height;
  image->stride = stride;
  image->buffer = bytes;
  image->size = size;
  // The keeper owns or releases the pixel memory, and `buffer` only points into it, so the bytes
  // last as long as the keeper does.
  image->keeper = std::move(keeper);
  image->deviceTimestampUsec = deviceTimestampUsec;
  return image;
}

}  // namespace Quillon::Platform::K4a

using Quillon::Platform::K4a::ImageBytes;
using Quillon::Platform::K4a::MakeImage;
using Quillon::Platform::K4a::PackedStride;
using Quillon::Platform::K4a::ReplaceImage;
using Quillon::Platform::K4a::ShareImage;

// --- images ---

k4a_result_t k4a_image_create(k4a_image_format_t format, int width_pixels, int height_pixels, int stride_bytes,
                              k4a_image_t* image_handle) {
  if (image_handle == nullptr) return K4A_RESULT_FAILED;
  *image_handle = nullptr;
  const uint64_t bytes = ImageBytes(format, width_pixels, height_pixels, stride_bytes);
  if (bytes == 0) return K4A_RESULT_FAILED;
  // When the caller passed 0, the packed stride is stored; it fits in an int because it is no
  // larger than bytes, which is at most 1 GiB.
  const int stride = stride_bytes != 0 ? stride_bytes : static_cast<int>(PackedStride(format, width_pixels));
  // The pixels are value-initialised to zero, and nothrow turns an allocation failure into a
  // failed result instead of an exception.
  std::shared_ptr<uint8_t[]> memory(new (std::nothrow) uint8_t[bytes]());
  if (!memory) return K4A_RESULT_FAILED;
  uint8_t* data = memory.get();
  *image_handle =
      MakeImage(format, width_pixels, height_pixels, stride, data, static_cast<size_t>(bytes), std::move(memory), 0);
  return K4A_RESULT_SUCCEEDED;
}

k4a_result_t k4a_image_create_from_buffer(k4a_image_format_t format, int width_pixels, int height_pixels,
                                          int stride_bytes, uint8_t* buffer, size_t buffer_size,
                                          k4a_memory_destroy_cb_t* buffer_release_cb, void* buffer_release_cb_context,
                                          k4a_image_t* image_handle) {
  if (image_handle == nullptr) return K4A_RESULT_FAILED;
  *image_handle = nullptr;
  if (buffer == nullptr || width_pixels <= 0 || height_pixels <= 0 || stride_bytes < 0) return K4A_RESULT_FAILED;
  // A compressed image is as long as its bytes; every other one needs its rows.
  if (format != K4A_IMAGE_FORMAT_COLOR_MJPG) {
    const uint64_t bytes = ImageBytes(format, width_pixels, height_pixels, stride_bytes);
    // The caller's buffer must hold every row; MJPG skips the check and only needs a non-null
    // buffer.
    if (bytes == 0 || bytes > buffer_size) return K4A_RESULT_FAILED;
  }
  std::shared_ptr<void> keeper;
  // Without a callback the keeper stays empty and the image never frees the caller's buffer; with
  // one, the callback runs with its context when the last copy of the keeper is destroyed.
  if (buffer_release_cb != nullptr) {
    keeper = std::shared_ptr<void>(buffer, [buffer_release_cb, buffer_release_cb_context](void* memory) {
      buffer_release_cb(memory, buffer_release_cb_context);
    });
  }
  *image_handle =
      MakeImage(format, width_pixels, height_pixels, stride_bytes, buffer, buffer_size, std::move(keeper), 0);
  return K4A_RESULT_SUCCEEDED;
}

uint8_t* k4a_image_get_buffer(k4a_image_t image_handle) { return image_handle ? image_handle->buffer : nullptr; }
size_t k4a_image_get_size(k4a_image_t image_handle) { return image_handle ? image_handle->size : 0; }
k4a_image_format_t k4a_image_get_format(k4a_image_t image_handle) {
  // A null handle reads as CUSTOM, and the other getters give 0 or null.
  return image_handle ? image_handle->format : K4A_IMAGE_FORMAT_CUSTOM;
}
int k4a_image_get_width_pixels(k4a_image_t image_handle) { return image_handle ? image_handle->width : 0; }
int k4a_image_get_height_pixels(k4a_image_t image_handle) { return image_handle ? image_handle->height : 0; }
int k4a_image_get_stride_bytes(k4a_image_t image_handle) { return image_handle ? image_handle->stride : 0; }
uint64_t k4a_image_get_device_timestamp_usec(k4a_image_t image_handle) {
  return image_handle ? image_handle->deviceTimestampUsec : 0;
}
void k4a_image_set_device_timestamp_usec(k4a_image_t image_handle, uint64_t timestamp_usec) {
  if (image_handle) image_handle->deviceTimestampUsec = timestamp_usec;
}

void k4a_image_reference(k4a_image_t image_handle) {
  if (image_handle) Quillon::Platform::K4a::Reference(image_handle->references);
}

void k4a_image_release(k4a_image_t image_handle) {
  // Deleting the record drops its keeper, which frees created memory or runs the buffer's release
  // callback once no copy remains.
  if (image_handle && Quillon::Platform::K4a::Unreference(image_handle->references)) delete image_handle;
}

// --- captures ---

k4a_result_t k4a_capture_create(k4a_capture_t* capture_handle) {
  if (capture_handle == nullptr) return K4A_RESULT_FAILED;
  *capture_handle = new _k4a_capture_t;
  return K4A_RESULT_SUCCEEDED;
}

void k4a_capture_reference(k4a_capture_t capture_handle) {
  if (capture_handle) Quillon::Platform::K4a::Reference(capture_handle->references);
}

void k4a_capture_release(k4a_capture_t capture_handle) {
  // Only the last release frees the capture; it then gives back the reference each image slot
  // holds, and the image release ignores empty slots.
  if (capture_handle == nullptr || !Quillon::Platform::K4a::Unreference(capture_handle->references)) return;
  k4a_image_release(capture_handle->color);
  k4a_image_release(capture_handle->depth);
  k4a_image_release(capture_handle->ir);
  delete capture_handle;
}

k4a_image_t k4a_capture_get_color_image(k4a_capture_t capture_handle) {
  return capture_handle ? ShareImage(capture_handle->color) : nullptr;
}
k4a_image_t k4a_capture_get_depth_image(k4a_capture_t capture_handle) {
  return capture_handle ? ShareImage(capture_handle->depth) : nullptr;
}
k4a_image_t k4a_capture_get_ir_image(k4a_capture_t capture_handle) {
  return capture_handle ? ShareImage(capture_handle->ir) : nullptr;
}

void k4a_capture_set_color_image(k4a_capture_t capture_handle, k4a_image_t image_handle) {
  // The capture references the new image and drops the one it held; the caller keeps and still
  // releases its own reference.
  if (capture_handle) ReplaceImage(capture_handle->color, image_handle);
}
void k4a_capture_set_depth_image(k4a_capture_t capture_handle, k4a_image_t image_handle) {
  if (capture_handle) ReplaceImage(capture_handle->depth, image_handle);
}
void k4a_capture_set_ir_image(k4a_capture_t capture_handle, k4a_image_t image_handle) {
  if (capture_handle) ReplaceImage(capture_handle->ir, image_handle);
}
