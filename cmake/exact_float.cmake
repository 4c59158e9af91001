# corvane_require_exact_float(<target>): fails the configuration unless <target> is compiled so that
# its float arithmetic is exactly as written (no contraction into fused multiply-adds, no
# fast-math, no -march that enables FMA). The Trevi core, the nodes around it and TarnBench's core
# give the sensor firmware's results bit for bit and call it.
function(corvane_require_exact_float target)
  get_target_property(options ${target} COMPILE_OPTIONS)
  if(NOT "-ffp-contract=off" IN_LIST options)
    message(FATAL_ERROR "${target} must be compiled with -ffp-contract=off (its results are compared bit for bit)")
  endif()
  string(TOUPPER "${CMAKE_BUILD_TYPE}" type)
  set(flags "${options} ${CMAKE_C_FLAGS} ${CMAKE_C_FLAGS_${type}} ${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${type}}")
  get_directory_property(directory_options COMPILE_OPTIONS)
  string(APPEND flags " ${directory_options}")
  foreach(forbidden -ffast-math -Ofast -funsafe-math-optimizations -mfma -march=native -march=haswell
          -march=skylake -march=znver -march=x86-64-v3 -march=x86-64-v4 -mavx2)
    string(FIND "${flags}" "${forbidden}" at)
    if(NOT at EQUAL -1)
      message(FATAL_ERROR "${target}: ${forbidden} changes float results; the Trevi detector must be built without it")
    endif()
  endforeach()
endfunction()
