# The Tarn chip driver (TarnDriver/): corvane_tarndriver, below the node families. It includes Common,
# Platform and ChipInterface (and Core's header-only ForcedUnwind.hpp), never a family.
#
# The microcontroller images the driver uploads are placeholders unless real ones are given here;
# a file of any other length than the image's is refused.
set(CORVANE_TARN_SPI_FIRMWARE "" CACHE FILEPATH "Tarn microcontroller image for chips on SPI (2068 bytes)")
set(CORVANE_TARN_I2C_FIRMWARE "" CACHE FILEPATH "Tarn microcontroller image for chips on I2C (1263 bytes)")

file(GLOB CORVANE_TARNDRIVER_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/TarnDriver/*.cpp)
add_library(corvane_tarndriver STATIC ${CORVANE_TARNDRIVER_SOURCES})
target_link_libraries(corvane_tarndriver PUBLIC corvane_chipinterface corvane_platform corvane_common)

# corvane_embed_tarn_image(<setting> <size> <macro>): the image the cache variable <setting> names
# as a C initialiser list in the build tree, named to TarnDriver/TarnFirmware.cpp through <macro>
# (corvane_firmware_bytes: cmake/firmware_image.cmake).
function(corvane_embed_tarn_image setting size macro)
  if(NOT ${setting})
    return()
  endif()
  corvane_firmware_bytes(${setting} ${size} bytes)
  string(TOLOWER "${macro}" name)
  set(output ${CMAKE_BINARY_DIR}/generated/TarnDriver/${name}.inc)
  file(WRITE ${output} "${bytes}\n")
  target_compile_definitions(corvane_tarndriver PRIVATE ${macro}="${output}")
endfunction()
corvane_embed_tarn_image(CORVANE_TARN_SPI_FIRMWARE 2068 CORVANE_TARN_SPI_FIRMWARE_BYTES)
corvane_embed_tarn_image(CORVANE_TARN_I2C_FIRMWARE 1263 CORVANE_TARN_I2C_FIRMWARE_BYTES)
