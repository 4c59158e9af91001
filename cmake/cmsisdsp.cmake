# CMSIS-DSP (Apache-2.0): a static library of only the files the nodes call, compiled from the
# pinned source distribution that scripts/setup.sh fetches into a cache outside the checkout.
# Families that call it link `corvane_cmsisdsp`; only .cpp files include its headers.
#
# Host build without CMSIS-Core (__GNUC_PYTHON__), portable C kernels. No -ffast-math and no FMA
# contraction, so element-wise results equal plain float32 arithmetic.
#
# Where the sources are: CORVANE_CMSISDSP_DIR (the CMake variable, else the environment variable),
# else the set-up's cache (CORVANE_CACHE, default ~/.cache/corvane), where they are fetched now when
# missing, with the pin and checksum of scripts/cmsisdsp_sources.sh: so `pip install .` and a plain
# `cmake -S . -B build` need no set-up step of their own.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/../scripts/cmsisdsp_sources.sh CORVANE_CMSISDSP_PIN
     REGEX "^CMSISDSP_(VERSION|SHA256)=")
string(REGEX MATCH "CMSISDSP_VERSION=([0-9.]+)" _ "${CORVANE_CMSISDSP_PIN}")
set(CORVANE_CMSISDSP_VERSION ${CMAKE_MATCH_1})
string(REGEX MATCH "CMSISDSP_SHA256=([0-9a-f]+)" _ "${CORVANE_CMSISDSP_PIN}")
set(CORVANE_CMSISDSP_SHA256 ${CMAKE_MATCH_1})
if(NOT CORVANE_CMSISDSP_VERSION OR NOT CORVANE_CMSISDSP_SHA256)
  message(FATAL_ERROR "scripts/cmsisdsp_sources.sh holds no CMSISDSP_VERSION and CMSISDSP_SHA256 pin")
endif()

# The pinned sdist into the cache, verified before it is unpacked (as scripts/cmsisdsp_sources.sh does).
function(corvane_fetch_cmsisdsp cache dir)
  set(archive ${cache}/cmsisdsp-${CORVANE_CMSISDSP_VERSION}.tar.gz)
  if(NOT EXISTS ${archive})
    message(STATUS "Fetching the CMSIS-DSP ${CORVANE_CMSISDSP_VERSION} sources into ${cache}")
    file(MAKE_DIRECTORY ${cache})
    # pip of this interpreter; inside pip's isolated build environment, the pip on the path.
    find_program(CORVANE_PIP NAMES pip3 pip)
    set(result 1)
    foreach(pip "${Python3_EXECUTABLE};-m;pip" "${CORVANE_PIP}")
      if(result EQUAL 0 OR pip MATCHES "NOTFOUND$" OR pip STREQUAL "")
        continue()
      endif()
      execute_process(COMMAND ${pip} download -q cmsisdsp==${CORVANE_CMSISDSP_VERSION} --no-deps
                              --no-binary cmsisdsp -d ${cache}
                      RESULT_VARIABLE result ERROR_VARIABLE error OUTPUT_QUIET)
    endforeach()
    if(NOT result EQUAL 0 OR NOT EXISTS ${archive})
      message(FATAL_ERROR "Could not fetch cmsisdsp==${CORVANE_CMSISDSP_VERSION} with pip download: ${error}\n"
                          "Run scripts/setup.sh, or pass -DCORVANE_CMSISDSP_DIR=<unpacked sdist>.")
    endif()
  endif()
  file(SHA256 ${archive} actual)
  if(NOT actual STREQUAL CORVANE_CMSISDSP_SHA256)
    message(FATAL_ERROR "CMSIS-DSP: ${archive} has sha256 ${actual}, expected ${CORVANE_CMSISDSP_SHA256}; "
                        "refusing to unpack it (delete the file to fetch it again)")
  endif()
  # Unpacked beside and moved into place: an interrupted run leaves no half folder behind.
  string(RANDOM LENGTH 8 suffix)
  set(unpacking ${cache}/unpacking.${suffix})
  file(ARCHIVE_EXTRACT INPUT ${archive} DESTINATION ${unpacking})
  file(REMOVE_RECURSE ${dir})
  file(RENAME ${unpacking}/cmsisdsp-${CORVANE_CMSISDSP_VERSION} ${dir})
  file(REMOVE_RECURSE ${unpacking})
endfunction()

if(NOT DEFINED CORVANE_CMSISDSP_DIR AND DEFINED ENV{CORVANE_CMSISDSP_DIR})
  set(CORVANE_CMSISDSP_DIR $ENV{CORVANE_CMSISDSP_DIR})
endif()
if(NOT CORVANE_CMSISDSP_DIR)
  if(DEFINED ENV{CORVANE_CACHE})
    set(_cache $ENV{CORVANE_CACHE})
  else()
    set(_cache $ENV{HOME}/.cache/corvane)
  endif()
  set(_dir ${_cache}/cmsisdsp-${CORVANE_CMSISDSP_VERSION})
  if(NOT EXISTS ${_dir}/Include/arm_math.h)
    corvane_fetch_cmsisdsp(${_cache} ${_dir})
  endif()
  set(CORVANE_CMSISDSP_DIR ${_dir})
endif()
set(CORVANE_CMSISDSP_DIR "${CORVANE_CMSISDSP_DIR}" CACHE PATH
    "The unpacked CMSIS-DSP ${CORVANE_CMSISDSP_VERSION} source distribution (found or fetched into the cache when empty)")
if(NOT EXISTS "${CORVANE_CMSISDSP_DIR}/Include/arm_math.h")
  message(FATAL_ERROR
    "CMSIS-DSP sources not found (CORVANE_CMSISDSP_DIR='${CORVANE_CMSISDSP_DIR}'): pass "
    "-DCORVANE_CMSISDSP_DIR=<unpacked cmsisdsp-${CORVANE_CMSISDSP_VERSION} sdist> (the environment variable of that "
    "name also works), or leave it unset to use the cache that scripts/setup.sh fills")
endif()

set(CORVANE_CMSISDSP_FILES
  CommonTables/arm_common_tables.c
  CommonTables/arm_const_structs.c
  # complex FFT f32: dispatch, radix-8 kernels (radix-8-by-2/-by-4 live in arm_cfft_f32.c), bit reversal
  TransformFunctions/arm_cfft_f32.c
  TransformFunctions/arm_cfft_radix8_f32.c
  TransformFunctions/arm_bitreversal2.c
  ComplexMathFunctions/arm_cmplx_mag_squared_f32.c
  # fixed point for the Trevi detector: complex FFT q31 (radix-4 and radix-4-by-2), shift, magnitude
  TransformFunctions/arm_cfft_q31.c
  TransformFunctions/arm_cfft_radix4_q31.c
  TransformFunctions/arm_bitreversal.c
  BasicMathFunctions/arm_shift_q31.c
  ComplexMathFunctions/arm_cmplx_mag_squared_q31.c
  # complex FFT q15 (radix-4 and radix-4-by-2) for the FFT-only node
  TransformFunctions/arm_cfft_q15.c
  TransformFunctions/arm_cfft_radix4_q15.c
  BasicMathFunctions/arm_mult_f32.c
  FilteringFunctions/arm_fir_init_f32.c
  FilteringFunctions/arm_fir_f32.c
  FilteringFunctions/arm_conv_f32.c
  FastMathFunctions/arm_sin_f32.c
  FastMathFunctions/arm_cos_f32.c)
list(TRANSFORM CORVANE_CMSISDSP_FILES PREPEND "${CORVANE_CMSISDSP_DIR}/Source/")

add_library(corvane_cmsisdsp STATIC ${CORVANE_CMSISDSP_FILES})
target_include_directories(corvane_cmsisdsp SYSTEM PUBLIC ${CORVANE_CMSISDSP_DIR}/Include
                           PRIVATE ${CORVANE_CMSISDSP_DIR}/PrivateInclude)
target_compile_definitions(corvane_cmsisdsp PUBLIC __GNUC_PYTHON__)
# After the build type's flags, so -O3 holds in Debug (sanitizer) trees too.
target_compile_options(corvane_cmsisdsp PRIVATE -O3 -fno-fast-math -ffp-contract=off -w)
# The q31 kernels shift negative values left (arm_shift_q31 widens to q63 first): GCC defines that
# as a two's-complement shift, but the sanitizer tree's -fsanitize=undefined reports it.
if(CORVANE_SANITIZE)
  target_compile_options(corvane_cmsisdsp PRIVATE -fno-sanitize=shift-base)
endif()
