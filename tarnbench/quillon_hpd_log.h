#ifndef QUILLON_HPD_LOG_H
#define QUILLON_HPD_LOG_H
/* The presence core's log line, for the core and the parts below it (the configuration blob's
 * readers): it goes to the program's quillon_hpd_log_message. */
#include <stdint.h>

#include "quillon_hpd.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Formats "[QUILLON_HPD <function>:<line>] " and the message into the context's scratch buffer,
 * cut to 126 characters, and hands it to quillon_hpd_log_message. */
void quillon_hpd_log(quillon_hpd_context_t* context, uint32_t level, const char* function, int line, const char* format,
                     ...) __attribute__((format(printf, 5, 6)));

#define HPD_LOG(context, level, ...) quillon_hpd_log((context), (level), __func__, __LINE__, __VA_ARGS__)

#ifdef __cplusplus
}
#endif

#endif
