// The live market page, compiled in from exchange/market_page.html.
#pragma once

namespace exchange {

extern const char kMarketPage[];

}  // namespace exchange
