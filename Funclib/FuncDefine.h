/* Callback types, message codes and payload records of the network SDK. */
#ifndef ORVANTA_FUNCDEFINE_H
#define ORVANTA_FUNCDEFINE_H

#include <stddef.h>
#include <stdint.h>

#include "AVParam.h"

#endif
