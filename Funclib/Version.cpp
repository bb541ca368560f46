/*
 * Supplies the library's name and version as one constant string.
 */
#include "Funclib/Version.h"

const char* FC_LibraryVersion(void) { return "Orvanta network SDK 0.1.0"; }
