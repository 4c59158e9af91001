/*
 * Runs the five-state presence machine one frame at a time. trevi_sm_step pushes this frame's
 * detections into three 512-entry bit rings (absence, hit in the state-3 window, hit in the
 * state-4 window), picks the next state by M-of-N tests over those rings, and derives a confidence
 * that ramps over 20 frames after each entry. trevi_sm_distance has to follow the step in the same
 * frame, because it reads the window hits and the stateChanged flag the step left and smooths
 * heldDistance toward the detection that hit. heldDistance in turn steers the next step: while it
 * is non-zero the windows are placed relative to it.
 */
#include "trevi_state_machine.h"

#include <math.h>
#include <string.h>

/* Which history a transition into each target state is judged on. */
static const uint8_t kTargetHistory[TREVI_SM_STATES] = {0, 0, 0, 1, 2};

/* Overwrites the entry pushed 512 pushes earlier, then advances modulo 512; writeIndex 9 sets or
   clears bit 1 of byte 1 and moves on to 10. */
void history_push(DetectionHistory* history, uint8_t bit) {
  const uint16_t i = history->writeIndex;
  const uint8_t mask = (uint8_t)(1u << (i % 8u));
  if (bit)
    history->bits[i / 8u] |= mask;
  else
    history->bits[i / 8u] &= (uint8_t)~mask;
  history->writeIndex = (uint16_t)((i + 1u) % TREVI_SM_HISTORY_LENGTH);
}

/* Walks backward from the entry before writeIndex, so with writeIndex 0 the first entry read is
   511; an n of 0 gives 0. */
uint16_t history_count(const DetectionHistory* history, uint16_t n) {
  uint16_t count = 0;
  uint32_t i = history->writeIndex % TREVI_SM_HISTORY_LENGTH;
  /* Newest first; a walk longer than the ring passes its entries again. */
  for (uint32_t k = 0; k < n; ++k) {
    i = (i + TREVI_SM_HISTORY_LENGTH - 1u) % TREVI_SM_HISTORY_LENGTH;
    count = (uint16_t)(count + ((history->bits[i / 8u] >> (i % 8u)) & 1u));
  }
  return count;
}

/* An m of 0 always passes, since the count is never negative. */
bool history_m_of_n(const DetectionHistory* history, uint16_t m, uint16_t n) { return history_count(history, n) >= m; }

/* Zeroing also resets writeIndex, so the next push lands at entry 0. */
void history_clear(DetectionHistory* history) { memset(history, 0, sizeof(*history)); }

/* Bin 5 with binLength 0.1 and rangeOffset 0.2 gives about 0.7 metres. */
static float bin_distance(const TreviStateMachineCore* core, uint8_t bin) {
  const float scaled = (float)bin * core->binLength;
  return scaled + core->rangeOffset;
}

/* The tables are copied in. heldDistance, trackCoefficients, windowHits and stateChanged are not
   written here; trevi_sm_set_range_scale writes the first two. */
void trevi_sm_init(TreviStateMachineCore* core, int32_t startupCountdown,
                   const TreviMofN mOfN[TREVI_SM_STATES * TREVI_SM_STATES],
                   const TreviWindow windows[TREVI_SM_STATES][TREVI_SM_STATES],
                   const int32_t updateOrder[TREVI_SM_STATES], float rangeOffset, float binLength) {
  core->state = 0;
  core->startupCountdown = startupCountdown;
  memcpy(core->mOfN, mOfN, sizeof(core->mOfN));
  memcpy(core->windows, windows, sizeof(core->windows));
  memcpy(core->updateOrder, updateOrder, sizeof(core->updateOrder));
  core->rangeOffset = rangeOffset;
  core->binLength = binLength;
  core->presenceCount = 0;
  core->absenceCount = 0;
  core->confidence = 0.0f;
  core->entryConfidence = 0.0f;
  core->framesInState = 0;
  history_clear(&core->histories[2]);
  history_clear(&core->histories[1]);
  history_clear(&core->histories[0]);
}

void trevi_sm_set_range_scale(TreviStateMachineCore* core, const float coefficients[2], float rangeOffset,
                              float binLength) {
  /* Computed before the new scale is stored, so heldDistance becomes bin 0's distance under the
     previous scale, which is the previous rangeOffset; if that is 0, nothing is held. */
  core->heldDistance = bin_distance(core, 0);
  core->rangeOffset = rangeOffset;
  core->binLength = binLength;
  core->trackCoefficients[0] = coefficients[0];
  core->trackCoefficients[1] = coefficients[1];
}

static bool in_window(float x, float low, float high) { return low <= x && x <= high; }

void trevi_sm_update_histories(TreviStateMachineCore* core, uint8_t minorValid, uint8_t majorValid, uint8_t minorBin,
                               uint8_t majorBin) {
  const int32_t s = core->state;
  const float d = core->heldDistance;
  const float major = bin_distance(core, majorBin);
  const float minor = bin_distance(core, minorBin);
  /* The core trusts its state; an impossible one is read as start-up rather than out of bounds. */
  const TreviWindow* row = core->windows[(s >= 0 && s < TREVI_SM_STATES) ? s : 0];
  /* Only the current state's columns for targets 3 and 4 are used: W3 for minor presence, W4 for
     major presence. */
  const TreviWindow w3 = row[3];
  const TreviWindow w4 = row[4];
  uint8_t minorW3 = 0, majorW3 = 0, majorW4 = 0;
  uint8_t absent;

  core->windowHits[0] = core->windowHits[1] = core->windowHits[2] = 0;
  /* With nothing held, the windows are absolute distances and W4 has no upper bound, so any valid
     major detection at or beyond w4.min counts. */
  if (d == 0.0f) {
    majorW4 = (uint8_t)(majorValid && major >= w4.min);
    majorW3 = (uint8_t)(majorValid && in_window(major, w3.min, w3.max));
    minorW3 = (uint8_t)(minorValid && in_window(minor, w3.min, w3.max));
    const uint8_t inW3 = (uint8_t)(majorW3 || minorW3);
    const uint8_t inW4 = majorW4;
    absent = (uint8_t) !(inW3 || inW4);
    history_push(&core->histories[0], absent);
    history_push(&core->histories[1], inW3);
    history_push(&core->histories[2], inW4);
  } else {
    /* With a held distance, both windows are offsets from it: held 2.0 with W3 of -0.5 .. 0.5
       accepts 1.5 .. 2.5. */
    const float low3 = d + w3.min, high3 = d + w3.max;
    const float low4 = d + w4.min, high4 = d + w4.max;
    majorW4 = (uint8_t)(majorValid && in_window(major, low4, high4));
    majorW3 = (uint8_t)(majorValid && in_window(major, low3, high3));
    minorW3 = (uint8_t)(minorValid && in_window(minor, low3, high3));
    const uint8_t inW3 = (uint8_t)(majorW3 || minorW3);
    const uint8_t inW4 = majorW4;
    /* inW3 was taken before this tie-break, so the rings still record the W3 hit; only windowHits
       keeps just one of the two. */
    if (majorW3 && minorW3) {
      /* Only the detection nearer the held distance smooths it; a tie goes to the major one. */
      if (fabsf(major - d) > fabsf(minor - d))
        majorW3 = 0;
      else
        minorW3 = 0;
    }
    /* In states 3 and 4 absence is judged against the state's own window, so in state 4 a
       detection that lies only in W3 still counts as absent. */
    if (s == 3)
      absent = (uint8_t)!inW3;
    else if (s == 4)
      absent = (uint8_t)!inW4;
    else
      absent = (uint8_t) !(inW3 || inW4);
    history_push(&core->histories[0], absent);
    history_push(&core->histories[1], inW3);
    history_push(&core->histories[2], inW4);
  }
  core->windowHits[0] = minorW3;
  core->windowHits[1] = majorW3;
  core->windowHits[2] = majorW4;
}

/* An out-of-range current state reads row 0; the target is not checked here. */
static const TreviMofN* entry(const TreviStateMachineCore* core, int32_t current, int32_t target) {
  const int32_t row = (current >= 0 && current < TREVI_SM_STATES) ? current : 0;
  return &core->mOfN[row * TREVI_SM_STATES + target];
}

bool trevi_sm_transition_ok(const TreviStateMachineCore* core, int32_t target) {
  if (target < 0 || target >= TREVI_SM_STATES) return false;
  const TreviMofN* e = entry(core, core->state, target);
  /* A rule with N of 0 or M above N never allows the move. */
  if (e->N == 0 || e->M > e->N) return false;
  /* Target 2 is judged on the absence ring, 3 on the W3 ring and 4 on the W4 ring; with M 3 and N
     5, three of the five newest frames must hold the bit. */
  return history_m_of_n(&core->histories[kTargetHistory[target]], e->M, e->N);
}

static void enter(TreviStateMachineCore* core, int32_t target) {
  /* The confidence reported on the previous frame, which the state-3 and state-4 ramp fades out
     from. */
  core->entryConfidence = core->confidence;
  core->framesInState = 0;
  core->stateChanged = 1;
  core->state = target;
  /* Entering no presence clears all three rings, so presence builds up again from nothing; any
     other entry clears only the absence ring and keeps the presence evidence that caused the move. */
  if (target == 2) {
    history_clear(&core->histories[0]);
    history_clear(&core->histories[1]);
    history_clear(&core->histories[2]);
  } else {
    history_clear(&core->histories[0]);
  }
}

/* The next state of s, or s itself; tries in order, the first success decides. */
static int32_t decide(const TreviStateMachineCore* core) {
  const int32_t s = core->state;
  const bool fourFirst = core->updateOrder[(s >= 0 && s < TREVI_SM_STATES) ? s : 0] == 1;
  const int32_t first = fourFirst ? 4 : 3, second = fourFirst ? 3 : 4;
  switch (s) {
    case 0:
      /* The countdown is lowered after this decision, so a countdown of 3 reaches state 1 on the
         fourth step. */
      return core->startupCountdown == 0 ? 1 : 0;
    case 1:
    case 2:
    case 3:
    case 4:
      /* A target equal to s that passes returns s, so the targets after it are not tried in that
         frame. */
      if (trevi_sm_transition_ok(core, first)) return first;
      if (trevi_sm_transition_ok(core, second)) return second;
      /* No presence is the fall-back from states 1, 3 and 4. */
      if (s != 2 && trevi_sm_transition_ok(core, 2)) return 2;
      return s;
    default:
      return s;
  }
}

static uint16_t windowed_count(const TreviStateMachineCore* core, int32_t target) {
  const TreviMofN* e = entry(core, core->state, target);
  /* An N above 32767 turns negative in the int16_t and gives a count of 0. */
  const int16_t n = (int16_t)e->N;
  return n > 0 ? history_count(&core->histories[kTargetHistory[target]], (uint16_t)n) : 0;
}

void trevi_sm_step(TreviStateMachineCore* core, uint8_t majorValid, uint8_t minorValid, uint8_t minorBin,
                   uint8_t majorBin, int32_t* state, float* confidence) {
  trevi_sm_update_histories(core, minorValid, majorValid, minorBin, majorBin);
  /* Cleared before the decision, so it marks only a change made in this frame. */
  core->stateChanged = 0;
  const int32_t next = decide(core);
  if (next != core->state) enter(core, next);
  if (core->startupCountdown != 0) core->startupCountdown -= 1;

  /* Counted after any entry and over the new state's row; since every entry clears the absence
     ring, absenceCount is 0 on the frame of a change. */
  core->presenceCount = windowed_count(core, 3);
  core->absenceCount = windowed_count(core, 2);

  if (core->framesInState < TREVI_SM_RAMP_FRAMES) core->framesInState += 1;
  /* framesInState is 1 on the entry frame, so ramp runs 0.05, 0.10 and so on, and stays at 1 from
     the 20th frame on. */
  const float ramp = (float)core->framesInState / (float)TREVI_SM_RAMP_FRAMES;

  float value;
  switch (core->state) {
    case 2:
      value = 100.0f;
      break;
    case 3:
    /* With the leave rule's M 10, 4 absences and a full ramp, the value is 60; on the entry frame
       after coming from state 2 it is 5 + 95 = 100. */
    case 4: {
      const uint16_t m = entry(core, core->state, 2)->M;
      const float divisor = m == 0 ? 1.0f : (float)m;
      const float share = 1.0f - (float)core->absenceCount / divisor;
      const float fresh = share * ramp * 100.0f;
      const float kept = (1.0f - ramp) * core->entryConfidence;
      const float sum = fresh + kept;
      /* No lower clamp: more absences than M drive it below zero. */
      value = sum > 100.0f ? 100.0f : sum;
      break;
    }
    default:
      value = 0.0f;
      break;
  }
  /* Any value that rounds to 0, including every frame in states 0 and 1, is reported as 1. */
  const float reported = roundf(value) == 0.0f ? 1.0f : value;
  core->confidence = reported;
  *state = core->state;
  *confidence = reported;
}

float trevi_sm_distance(TreviStateMachineCore* core, uint32_t state, uint8_t majorBin, uint8_t minorBin,
                        float defaultDistance, float* distance) {
  const float held = core->heldDistance;
  /* Tracking needs something held and no state change in this frame; an entry frame starts again
     from a fresh bin distance. */
  const bool tracking = held != 0.0f && !core->stateChanged;
  /* States 0 to 2 drop the held distance; state values above 4 leave it as it is. */
  if (state <= 2) {
    core->heldDistance = 0.0f;
  } else if (state == 3) {
    const float c = core->trackCoefficients[0];
    /* Exponential smoothing toward the detection that hit: c 0.25, held 2.0 and a major detection
       at 3.0 give 2.25; a major hit in W3 wins over a minor one. */
    if (tracking) {
      if (core->windowHits[1])
        core->heldDistance = (1.0f - c) * held + c * bin_distance(core, majorBin);
      else if (core->windowHits[0])
        core->heldDistance = (1.0f - c) * held + c * bin_distance(core, minorBin);
    } else if (minorBin != 0) {
      /* Bin 0 counts as no detection and leaves heldDistance as it was. */
      core->heldDistance = bin_distance(core, minorBin);
    }
  } else if (state == 4) {
    const float c = core->trackCoefficients[1];
    if (tracking) {
      if (core->windowHits[2]) core->heldDistance = (1.0f - c) * held + c * bin_distance(core, majorBin);
    } else if (majorBin != 0) {
      core->heldDistance = bin_distance(core, majorBin);
    }
  }
  const float value = core->heldDistance != 0.0f ? core->heldDistance : defaultDistance;
  /* Rounded to the millimetre, so 1.23456 becomes 1.235; with nothing held, the caller's default
     is reported instead. */
  const float result = roundf(value * 1000.0f) / 1000.0f;
  *distance = result;
  return result;
}
