# FFTW (single and double precision) for the FFT and range-Doppler benchmarks only: a reference for speed
# and a float64 transform for the error. Nothing else links it.
if(CORVANE_BUILD_BENCH)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(CORVANE_FFTW REQUIRED IMPORTED_TARGET fftw3f fftw3)
  # The benchmark executables are made after the fragments; link this one then.
  function(corvane_link_fft_bench)
    target_link_libraries(bench_cfft PRIVATE PkgConfig::CORVANE_FFTW)
    target_link_libraries(bench_range_doppler PRIVATE PkgConfig::CORVANE_FFTW)
  endfunction()
  cmake_language(DEFER CALL corvane_link_fft_bench)
endif()
