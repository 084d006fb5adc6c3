/* Tools-extension client library (stand-in for the platform's closed
 * libqvToolsExt_lite.so, see platform/README.md).
 *
 * One process holds at most one client. Every text returned here, or handed
 * to the stream callback, is a heap text that the caller releases with free().
 * Texts passed in stay the caller's. */
#ifndef QVTOOLSEXT_LITE_H
#define QVTOOLSEXT_LITE_H

#ifdef __cplusplus
extern "C" {
#endif

/* Opens the client for srv:port. ts: milliseconds to wait for the connection
 * in each attempt; retry: attempts made by the next qvtxTracerParamsSet.
 * Returns 0, or -1 when the arguments are unusable. Does not block. */
int qvtxRpcInit(const char *srv, int port, int ts, int retry);

/* Sends the pti config text. Reply: a text containing "Failed" when the server
 * cannot be reached (retry later), exactly "Fail" when the runtime refuses the
 * capture, any other text once configured; null only when out of memory. */
char *qvtxTracerParamsSet(const char *config);

/* Releases the client; harmless when none is open. */
void qvtxRpcFree(void);

/* Blocks for the whole capture, calling callback once per batch (one JSON
 * array text, in order, owned by the callback). Returns a text containing
 * "Failed" when the stream ends, however it ends; it begins with
 * "Failed: stream ended" at the normal end (the runtime ended the stream;
 * "Failed: stream ended at exec" when its process replaced its program after
 * delivering every record), "Failed: stream refused by the runtime" when the
 * runtime did not open it (the capture is another tracer's),
 * "Failed: capture dropped by the runtime" when the runtime gave the capture
 * up, "Failed: stream cut" when the connection broke or the stream stopped
 * being read early (records may be missing). */
char *qvtxStreamTracerSliceDataGet(void (*callback)(char *batch));

/* Stops the capture in the target. Returns 1, or 0 on error. The argument is
 * reserved and should be 0. */
int qvtxTracerToggle(int reserved);

#ifdef __cplusplus
}

#include <string>

/* Asks the target to end the stream once its pending batches are delivered.
 * The argument is a note passed to the runtime (may be empty); the reply is a
 * text meant for the log. */
std::string qvtxTracerExit(const std::string &note);
#endif

#endif
