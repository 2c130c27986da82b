// The shared error values that callers tell apart by identity (Error::Is).
//
// They are inline variables so that any translation unit that includes this
// header sees them initialised, even from its own static initialisers.
#pragma once

#include "exchange/model/error.h"

namespace exchange {

inline const Error ErrNotFound = Error::New("not found");
inline const Error ErrTemp = Error::New("temp error");
inline const Error ErrNotSupported = Error::New("not supported");

}  // namespace exchange
