# Sourced by the scripts that run sanitized programs.

# In every run's ASAN_OPTIONS. Up to GCC 13 and LLVM 16 the runtime's __tls_get_addr interceptor
# takes a dynamic TLS block that happens to start 16 bytes into a page for one with a pre-2.25 glibc
# header and reads the words before it as its bounds; LeakSanitizer's tracer then dies on them at
# exit ("Tracer caught signal 11"), rarely and at random, in a process that loaded many modules with
# thread-local storage (an interpreter with the extension modules).
SANITIZER_TLS_OPTION=intercept_tls_get_addr=0

# sanitizer_preload BUILD_DIR prints the sanitizer runtimes of the compiler that built
# BUILD_DIR, for LD_PRELOAD into programs that must have them first and do not (the interpreter,
# the fuzz harnesses, which link libFuzzer's C++ library ahead of them); fails naming a missing one.
sanitizer_preload() {
  local compiler path name paths=() names=()
  compiler=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$1/CMakeCache.txt")
  compiler=${compiler:-g++}
  case "$(basename "$compiler")" in
    clang*) names=("libclang_rt.asan-$(uname -m).so") ;;  # carries UBSan's runtime too
    *) names=(libasan.so libubsan.so) ;;
  esac
  for name in "${names[@]}"; do
    path=$("$compiler" -print-file-name="$name")
    if [ ! -f "$path" ]; then
      echo "sanitizer runtime $name not found ($compiler -print-file-name=$name gave '$path')" >&2
      return 1
    fi
    paths+=("$path")
  done
  echo "${paths[*]}"
}
