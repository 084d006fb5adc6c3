/* Leveled logger: one process-wide console filter and up to 32 sinks.
 * A message carries one level bit; it reaches the console (standard output)
 * when the console mask holds the bit, and every sink whose own mask holds it.
 * The console mask is set before main from the environment variable TLOG_CTRL;
 * a thread may put a mask of its own in its place for its own messages.
 * Sinks are walked under a lock of the logger's own (the console is not); the
 * console mask and the prompt are atomic values. */
#ifndef VIRER_LOG_H
#define VIRER_LOG_H

#include <stdarg.h>
#include <stdio.h>
#include <time.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
/* log_log takes a level bit (up to 32) in this type, so C++ needs a fixed
 * underlying type for the bits above the largest code to be valid values. */
#define LOG_LEVEL_BASE : int
#else
#define LOG_LEVEL_BASE
#endif

typedef enum log_level_t LOG_LEVEL_BASE {
  TRACE_CODE = 0,
  DEBUG_CODE = 1,
  INFO_CODE = 2,
  WARN_CODE = 3,
  ERROR_CODE = 4,
  FATAL_CODE = 5
} log_level_t;

#undef LOG_LEVEL_BASE

/* The bit of a level, as log_log and the masks take it. */
#define LOG_BIT(code) ((log_level_t)(1 << (code)))
#define LOG_TRACE LOG_BIT(TRACE_CODE) /* 1 */
#define LOG_DEBUG LOG_BIT(DEBUG_CODE) /* 2 */
#define LOG_INFO LOG_BIT(INFO_CODE)   /* 4 */
#define LOG_WARN LOG_BIT(WARN_CODE)   /* 8 */
#define LOG_ERROR LOG_BIT(ERROR_CODE) /* 16 */
#define LOG_FATAL LOG_BIT(FATAL_CODE) /* 32 */

typedef struct {
  va_list ap;       /* arguments after fmt, started anew for every receiver */
  const char* fmt;
  struct tm* time;  /* local time of the message; null until a receiver needs it */
  void* udata;      /* the receiver's user data; the FILE* for console and file sinks */
  int level;        /* the message's level bit */
} log_Event;

typedef void (*log_LogFn)(log_Event* ev);
typedef void (*log_LockFn)(bool lock, void* udata);

/* level carries the level's bit (LOG_INFO etc.), not its code. */
void log_log(log_level_t level, const char* fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

/* The process-wide console mask: every thread's, unless it set its own. */
void log_set_filter(int filter);
int log_get_filter(void);
void log_add_filter(int level);
/* The console mask of the calling thread's messages from now on, in place of
 * the process-wide one: `filter` while that is not 0, `silenced` while it is
 * (a console silenced for the process stays so unless `silenced` says
 * otherwise). Other threads' messages are not affected. A child forked by
 * this thread keeps it. */
void log_set_thread_filter(int filter, int silenced);
/* The calling thread's messages follow the process-wide mask again. */
void log_clear_thread_filter(void);
/* Only the pointer is kept: the text must stay alive while it is set. */
void log_set_prompt(const char* p);
/* 0 on success, -1 when all 32 slots are taken. A null fn takes no slot. */
int log_add_callback(log_LogFn fn, void* udata, int filter);
int log_add_fp(FILE* fp, int filter);
/* Takes every file sink of fp away, waiting for a message that another thread
 * is writing to it; returns how many. The caller may close fp afterwards. */
int log_remove_fp(FILE* fp);
void log_set_lock(log_LockFn fn, void* udata);
/* From here on a console message is written only as far as the console
 * takes it at once: a thread waiting for a console nobody reads (a FIFO
 * without reader, a paused pager) gives its message up. For the stop of a
 * process, which must not wait on its console. Safe in a signal handler. */
void log_console_stop_waiting(void);

#ifdef __cplusplus
}
#endif

#endif /* VIRER_LOG_H */
