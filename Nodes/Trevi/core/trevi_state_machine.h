#ifndef TREVI_STATE_MACHINE_H
#define TREVI_STATE_MACHINE_H
/*
 * The presence sensor's five-state presence machine, as its firmware runs it: plain functions
 * over one record, fixed sizes, float32 only, no allocation, no shared tables.
 *
 * States: 0 start-up countdown, 1 searching, 2 no presence, 3 minor presence, 4 major presence.
 * Per frame the host calls trevi_sm_step with the detector's major and minor detections (0-based
 * bins), then trevi_sm_distance with the state the step returned. Nothing is validated: tables
 * are used as given (an N above 512 walks the ring more than once).
 *
 * Built without -ffast-math and with -ffp-contract=off: results are compared bit for bit.
 */
#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TREVI_SM_STATES 5
#define TREVI_SM_HISTORY_LENGTH 512
#define TREVI_SM_RAMP_FRAMES 20

typedef struct {
  uint8_t bits[TREVI_SM_HISTORY_LENGTH / 8]; /* entry i is bit i % 8 of byte i / 8 */
  uint16_t writeIndex;                       /* the entry written next */
} DetectionHistory;

typedef struct {
  uint16_t M;
  uint16_t N;
} TreviMofN;

typedef struct {
  float min;
  float max;
} TreviWindow;

typedef struct {
  int32_t state;
  int32_t startupCountdown;
  /* 0: nothing relevant to the current state, 1: in the state-3 window, 2: in the state-4 window */
  DetectionHistory histories[3];
  TreviMofN mOfN[TREVI_SM_STATES * TREVI_SM_STATES];     /* [current * 5 + target] */
  TreviWindow windows[TREVI_SM_STATES][TREVI_SM_STATES]; /* [current][target], metres */
  int32_t updateOrder[TREVI_SM_STATES];                  /* 1: try state 4 before state 3 */
  uint8_t windowHits[3];                                 /* minor in W3, major in W3, major in W4 (of the last frame) */
  float rangeOffset;
  float binLength;
  float heldDistance;         /* exactly 0: nothing held */
  float trackCoefficients[2]; /* state 3, state 4 */
  uint8_t stateChanged;
  uint16_t presenceCount;
  uint16_t absenceCount;
  float confidence;
  float entryConfidence;
  uint8_t framesInState; /* up to TREVI_SM_RAMP_FRAMES */
} TreviStateMachineCore;

void history_push(DetectionHistory* history, uint8_t bit);
uint16_t history_count(const DetectionHistory* history, uint16_t n);
bool history_m_of_n(const DetectionHistory* history, uint16_t m, uint16_t n);
void history_clear(DetectionHistory* history);

void trevi_sm_init(TreviStateMachineCore* core, int32_t startupCountdown,
                   const TreviMofN mOfN[TREVI_SM_STATES * TREVI_SM_STATES],
                   const TreviWindow windows[TREVI_SM_STATES][TREVI_SM_STATES],
                   const int32_t updateOrder[TREVI_SM_STATES], float rangeOffset, float binLength);
void trevi_sm_set_range_scale(TreviStateMachineCore* core, const float coefficients[2], float rangeOffset,
                              float binLength);
void trevi_sm_update_histories(TreviStateMachineCore* core, uint8_t minorValid, uint8_t majorValid, uint8_t minorBin,
                               uint8_t majorBin);
bool trevi_sm_transition_ok(const TreviStateMachineCore* core, int32_t target);
void trevi_sm_step(TreviStateMachineCore* core, uint8_t majorValid, uint8_t minorValid, uint8_t minorBin,
                   uint8_t majorBin, int32_t* state, float* confidence);
float trevi_sm_distance(TreviStateMachineCore* core, uint32_t state, uint8_t majorBin, uint8_t minorBin,
                        float defaultDistance, float* distance);

#ifdef __cplusplus
}
#endif

#endif
