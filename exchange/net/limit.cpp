// LimitCaller is header-only; this file keeps the library target per folder.
#include "exchange/net/limit.h"
