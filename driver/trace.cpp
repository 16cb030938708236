/*
 * Holds the one trace level that every trace macro compares against.
 */
#include "driver/trace.h"

DWORD g_dwTraceLevel = TRACE_LEVEL_ERROR;
