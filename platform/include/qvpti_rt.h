/* The profiling runtime inside a traced program (stand-in for the platform's
 * qvpti runtime, see platform/README.md), with the small simulated compute API
 * that the sample programs call. "Device" memory is host memory and kernels run
 * their body on the calling thread; every call yields the activity records a
 * real device would. */
#ifndef QVPTI_RT_H
#define QVPTI_RT_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  unsigned x, y, z;
} qvDim3;

/* Copy directions, as the records carry them. */
enum qvMemcpyKind {
  qvMemcpyHostToDevice = 1,
  qvMemcpyDeviceToHost = 2,
  qvMemcpyDeviceToDevice = 8,
  qvMemcpyHostToHost = 9
};

/* The compute API; each returns 0, or -1 on a bad argument. */
int qvSetDevice(int device); /* device of the calling thread, 0 to 255 */
int qvMalloc(void **ptr, size_t bytes);
int qvFree(void *ptr);
int qvMemcpy(void *dst, const void *src, size_t bytes, int kind);
int qvMemset(void *dst, int value, size_t bytes, int stream);
int qvLaunchKernel(const char *mangled_name, qvDim3 grid, qvDim3 block, int stream,
                   void (*body)(void *), void *arg);
int qvStreamSynchronize(int stream);

/* Annotations. Push/pop nest per thread; start/end ranges may overlap and
 * cross threads; the id returned by qvtxRangeStartA ends its range. */
void qvtxRangePushA(const char *name);
void qvtxRangePushPayloadA(const char *name, long long payload);
void qvtxRangePop(void);
unsigned long long qvtxRangeStartA(const char *name);
void qvtxRangeEnd(unsigned long long id);
void qvtxMarkA(const char *name);
void qvtxMarkPayloadA(const char *name, long long payload);

/* Replay: queue one batch text unchanged, outside the configured filters.
 * Returns 1 when queued, 0 when no capture is running. */
int qvptiReplayBatch(const char *text);

#ifdef __cplusplus
}
#endif

#endif
