// Query and form encoding (application/x-www-form-urlencoded), shared by the
// host's HTTP handlers, the connectors' signed request forms and the fakes.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace exchange {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// Escapes a name or value: unreserved characters stay, a blank is "+",
// everything else is "%XX".
std::string QueryEscape(std::string_view text);
void AppendQueryEscaped(std::string_view text, std::string& out);

// Decodes "+" and "%XX"; none when an escape is malformed.
std::optional<std::string> QueryUnescape(std::string_view text);

// The pairs of a query text in order, decoded. Pairs with a malformed escape
// or a ";" are skipped, as Go's url.ParseQuery drops them.
QueryPairs ParseQuery(std::string_view query);

// "a=1&b=x+y": pairs sorted by name (values of one name in their order),
// names and values escaped, joined by "&".
std::string EncodeQuery(QueryPairs pairs);

// The text as it was, but with the value of every "name=value" pair whose
// name `secret` accepts masked (logging::Mask): pairs start after the first
// "?" when the text has one, and end at "&". For queries, forms and URLs
// quoted in errors and log lines.
std::string MaskQueryValues(std::string text,
                            const std::function<bool(std::string_view name)>& secret);

}  // namespace exchange
