/* The presence core's log line; see quillon_hpd_log.h. */
#include "quillon_hpd_log.h"

#include <stdarg.h>
#include <stdio.h>

void quillon_hpd_log(quillon_hpd_context_t* context, uint32_t level, const char* function, int line, const char* format,
                     ...) {
  char* text = context->scratch;
  const int prefix = snprintf(text, QUILLON_HPD_SCRATCH_SIZE, "[QUILLON_HPD %s:%d] ", function, line);
  /* snprintf returns the length it would have needed, so a prefix of 126 characters or more has
     been cut; the message is then left out and only the cut prefix is passed on. */
  if (prefix >= 0 && (size_t)prefix < QUILLON_HPD_SCRATCH_SIZE - 1) {
    va_list args;
    va_start(args, format);
    vsnprintf(text + prefix, QUILLON_HPD_SCRATCH_SIZE - (size_t)prefix, format, args);
    va_end(args);
  }
  quillon_hpd_log_message(context, level, text);
}
