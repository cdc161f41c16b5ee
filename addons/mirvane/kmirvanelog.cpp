/*
 * Defines the lcMirvane logging category, with debug messages off by default.
 */
#include "kmirvanelog.h"

Q_LOGGING_CATEGORY(lcMirvane, "mirvane", QtInfoMsg)
