// Errors as values.
#include "exchange/error.h"
