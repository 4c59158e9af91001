# CMSIS-DSP (Apache-2.0): a static library of only the files the nodes call, compiled from the
# pinned source distribution that scripts/setup.sh fetches into a cache outside the checkout.
# Families that call it link `corvane_cmsisdsp`; only .cpp files include its headers.
#
# Host build without CMSIS-Core (__GNUC_PYTHON__), portable C kernels. No -ffast-math and no FMA
# contraction, so element-wise results equal plain float32 arithmetic.
if(NOT DEFINED CORVANE_CMSISDSP_DIR AND DEFINED ENV{CORVANE_CMSISDSP_DIR})
  set(CORVANE_CMSISDSP_DIR $ENV{CORVANE_CMSISDSP_DIR})
endif()
set(CORVANE_CMSISDSP_DIR "${CORVANE_CMSISDSP_DIR}" CACHE PATH
    "The unpacked CMSIS-DSP 1.10.3 source distribution (scripts/setup.sh fetches it)")
if(NOT CORVANE_CMSISDSP_DIR OR NOT EXISTS "${CORVANE_CMSISDSP_DIR}/Include/arm_math.h")
  message(FATAL_ERROR
    "CMSIS-DSP sources not found (CORVANE_CMSISDSP_DIR='${CORVANE_CMSISDSP_DIR}'): run scripts/setup.sh, "
    "which fetches and verifies them under ~/.cache/corvane/, or pass "
    "-DCORVANE_CMSISDSP_DIR=<unpacked cmsisdsp-1.10.3 sdist> (the environment variable of that name also works)")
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
