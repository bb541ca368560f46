/*
 * Declares the version query with C linkage for C callers.
 */
#ifndef ORVANTA_FUNCLIB_VERSION_H
#define ORVANTA_FUNCLIB_VERSION_H
#ifdef __cplusplus
extern "C" {
#endif
const char* FC_LibraryVersion(void);
#ifdef __cplusplus
}
#endif
#endif
