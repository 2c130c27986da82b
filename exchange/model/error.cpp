// Errors as values.
#include "exchange/model/error.h"
