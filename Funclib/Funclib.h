/* The network SDK's flat interface: the FC_ functions, their callbacks and records. */
#ifndef ORVANTA_FUNCLIB_H
#define ORVANTA_FUNCLIB_H

#include "FuncDefine.h"  /* callback types, message codes and payload records */

#ifdef __cplusplus
extern "C" {
#endif

/* FC_ functions are declared below. */

#ifdef __cplusplus
}
#endif

#endif
