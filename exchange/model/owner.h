// Who a connector, keeper or wallet belongs to.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "exchange/model/error.h"
#include "exchange/model/json.h"

namespace exchange {

struct Owner {
  int64_t UserID = 0;
  int64_t OwnerID = 0;
  std::string OwnerType;

  // "ba-sp,0,0": owner type, owner ID, user ID.
  std::string String() const {
    return OwnerType + "," + std::to_string(OwnerID) + "," + std::to_string(UserID);
  }
  friend bool operator==(const Owner&, const Owner&) = default;
};

// {"user_id": .., "owner_id": .., "owner_type": ..}
void to_json(Json& j, const Owner& r);
Error FromJSON(std::string_view text, Owner& r);

}  // namespace exchange
