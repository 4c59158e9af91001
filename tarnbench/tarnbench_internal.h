#ifndef TARNBENCH_INTERNAL_H
#define TARNBENCH_INTERNAL_H
/* Inside TarnBench: the version record, the process-wide core context and the guard of the bridge
 * functions. Not exported; the tests link the library's objects to reach them. */
#include <stdint.h>

#include "quillon_hpd.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The version record, filled again by every TarnBench_getVersion. */
typedef struct {
  const char* build_text; /* "3.2.1.153" */
  uint8_t major, minor, patch, reserved;
  uint32_t build;
  uint32_t sample_id;
  const char* configuration_code; /* 6 characters of base64url: the configuration hash */
  const char* sample_id_text;     /* "%08x" */
  const char* identity;           /* "Quillon HPD v3_2_1" */
  const char* company;
  const char* designator; /* "TarnBasso <sample id text>-<configuration code>" */
  uint32_t requested_set;
  uint32_t firmware_length;
} tarnbench_version_t;

const tarnbench_version_t* tarnbench_version_record(void);
/* The 6-character code of a configuration hash (7 bytes with the terminator). */
void tarnbench_configuration_code(uint32_t hash, char code[7]);
/* The presence core TarnBench_open sets up (the simulated presence sensors copy its detector). */
quillon_hpd_context_t* tarnbench_core(void);

#ifdef __cplusplus
}

#include <exception>
#include <iostream>

/* Runs a bridge function's body; an exception (a faulty simulated-bridge selection, say) becomes a
 * line on standard error and false, never an unwinding through the C callers. */
template <class Body>
bool tarnbench_guarded(const char* function, Body&& body) noexcept {
  try {
    return body();
  } catch (const std::exception& e) {
    std::cerr << "Error: " << function << ": " << e.what() << "\n";
  } catch (...) {
    std::cerr << "Error: " << function << ": unknown exception\n";
  }
  return false;
}
#endif

#endif
