// Swaps on the Terra connector: placement, the order query by client order
// id or transaction hash, and the watcher that follows pending swaps until
// the chain has decided them. Every final swap reaches the wallet monitors
// exactly once, whoever learns of it first.
#include "exchange/codec/json_reader.h"
#include "exchange/codec/query.h"
#include "exchange/model/errors.h"
#include "exchange/model/log.h"
#include "exchange/net/http.h"
#include "exchange/terra/terra.h"

namespace exchange::terra {
namespace {

// The bridge's own refusal: a JSON object with an "error" text.
bool IsBridgeError(std::string_view text) {
  auto doc = ParseReply(text);
  return doc.ok() && doc->is_object() && doc->contains("error") && (*doc)["error"].is_string();
}

}  // namespace

// The bridge places a swap on a GET: it goes out once (never repeated by the
// HTTP client), and when its answer is lost the error wraps ErrOutcomeUnknown,
// upon which the base asks QueryOrderCall for the swap by its client order id.
Result<OrderResponsePtr> Terra::PlaceOrderCall(const OrderRequestPtr& request) {
  auto swap = BuildSwapQuery(Address(), *request);
  if (!swap.ok()) return swap.err();
  const std::string target = "/placeOrder?" + swap->query;
  Result<std::string> placed = Error();
  {
    std::lock_guard<std::mutex> bridge(bridgeLock_);
    placed = CallOnce(target);
  }
  if (!placed.ok()) {
    ErrorLogf("Terra(%v) place order fail with %v\n request:%v\n response:%v", String(),
              Masked(placed.err()), target, Masked(*placed));
    return Masked(placed.err());
  }
  return Conclude(request, swap->sent, target, *placed, true);
}

Result<OrderResponsePtr> Terra::QueryOrderCall(const Symbol&, const std::string& client_order_id,
                                               const std::string& order_id, bool) {
  if (client_order_id.empty() && order_id.empty()) return Error::New("order id is required");
  const std::string target = "/queryOrder?addr=" + QueryEscape(Address()) +
                             "&cid=" + QueryEscape(client_order_id) +
                             "&txhash=" + QueryEscape(order_id);
  Result<std::string> found = Error();
  {
    std::lock_guard<std::mutex> bridge(bridgeLock_);
    found = Call("GET", target);
  }
  if (!found.ok()) {
    ErrorLogf("Terra(%v) query order fail with %v\n request:%v\n response:%v", String(),
              Masked(found.err()), target, Masked(*found));
    // The bridge answers 404 with its JSON error for a swap it never
    // received; a bare 404 (a bridge without this call) proves nothing.
    if (found.err().Message() == "status code is 404" && IsBridgeError(*found)) {
      return Error::Wrap(ErrNotFound, "order " + client_order_id + order_id + " is not found");
    }
    return Masked(found.err());
  }
  auto doc = ParseReply(*found);
  OrderRequestPtr request =
      doc.ok() ? RequestOf(*doc, client_order_id, order_id) : OrderRequestPtr();
  if (!request) {
    Error err =
        doc.ok() ? Errorf("order %v%v has no request", client_order_id, order_id) : doc.err();
    ErrorLogf("Terra(%v) parse order fail with %v\n request:%v\n response:%v", String(), err,
              target, Masked(*found));
    return err;
  }
  auto swap = BuildSwapQuery(Address(), *request);
  Decimal sent = swap.ok() ? swap->sent : Dec(*doc, "quantity");
  return Conclude(request, sent, target, *found, false);
}

OrderRequestPtr Terra::RequestOf(const Json& answer, const std::string& client_order_id,
                                 const std::string& order_id) {
  if (auto cached = base().LoadOrderCache(client_order_id, order_id)) return cached->Request;
  std::string cid = Str(answer, "cid").empty() ? client_order_id : Str(answer, "cid");
  if (auto cached = base().LoadOrderCache(cid, "")) return cached->Request;
  // A swap this connector did not place (or has forgotten): the bridge's
  // copy of its order says what it was.
  auto request = std::make_shared<OrderRequest>();
  request->Symbol = ParseSymbol(Str(answer, "symbol"));
  request->Side = Str(answer, "side");
  request->ClientOrderID = cid;
  request->Price = Dec(answer, "price");
  if (request->Symbol.IsEmpty() || request->Side.empty() || !request->Price.IsPositive()) {
    return nullptr;
  }
  const bool buy = request->Side == "Buy";
  Decimal sent = Dec(answer, "quantity");
  if (buy) {
    request->Invest = sent;
  } else {
    request->Quantity = sent;
  }
  return request;
}

// A placement's answer that cannot be read leaves the swap's fate unknown:
// the bridge may have broadcast it. Such failures wrap ErrOutcomeUnknown, so
// the base asks for the swap instead of forgetting it.
Result<OrderResponsePtr> Terra::Conclude(const OrderRequestPtr& request, const Decimal& sent,
                                         const std::string& target, const std::string& text,
                                         bool placing) {
  auto fail = [&](Error err, bool unknown) -> Error {
    ErrorLogf(placing ? "Terra(%v) place order fail with %v\n request:%v\n response:%v"
                      : "Terra(%v) query order fail with %v\n request:%v\n response:%v",
              String(), err, target, Masked(text));
    return placing && unknown ? Error::Wrap(ErrOutcomeUnknown, err.Message()) : err;
  };
  auto doc = ParseReply(text);
  if (!doc.ok() || !doc->is_object()) {
    Error err = doc.ok() ? Errorf("json: swap answer is not an object: %v", text) : doc.err();
    ErrorLogf("Terra(%v) parse order fail with %v\n request:%v\n response:%v", String(),
              Masked(err), target, Masked(text));
    return placing ? Error::Wrap(ErrOutcomeUnknown, Masked(err).Message()) : Masked(err);
  }
  const Json& answer = *doc;
  SwapState state = StateOf(answer);
  // A refused placement made no swap; a swap the chain refused later ends
  // canceled.
  if (state == SwapState::kFailed && placing) {
    return fail(Errorf("code is %v", SwapCode(answer)), false);
  }
  if (Str(answer, "txhash").empty()) {
    return fail(Error::New("swap answer has no txhash"), true);
  }
  SwapFlows flows;
  if (state == SwapState::kDone) {
    auto summed = SumFlows(answer, Address());
    if (!summed.ok()) return fail(summed.err(), true);
    flows = std::move(summed).value();
  }
  auto response =
      std::make_shared<const OrderResponse>(SwapResponse(*request, sent, answer, state, flows));
  if (placing) {
    Infof("Terra(%v) place order success with\n request:%v\n response:%v", String(), target,
          ToJSON(*response));
  }
  Track(request, sent, response);
  return OrderResponsePtr(response);
}

// Monitors are told with no connector lock held: one may ask this connector
// again.
void Terra::Track(const OrderRequestPtr& request, const Decimal& sent,
                  const OrderResponsePtr& response) {
  const std::string& hash = response->OrderID;
  const bool pending = response->Status == OrderStatusPending;
  {
    std::lock_guard<std::mutex> guard(swapLock_);
    if (reported_.contains(hash)) return;
    if (pending) {
      if (pending_.contains(hash)) return;
    } else {
      reported_.insert(hash);
      pending_.erase(hash);
    }
  }
  std::string event(pending                                   ? OrderEventNew
                    : response->Status == OrderStatusCanceled ? OrderEventCanceled
                                                              : OrderEventDone);
  // Not every swap asked about is in the base's order cache (one placed
  // before a restart); the monitors only hear of those that are.
  (void)base().ReceiveOrder(event, response);
  if (!pending) return;
  // Watched only now, so the watcher's news cannot overtake "order_new".
  std::lock_guard<std::mutex> guard(swapLock_);
  if (!reported_.contains(hash)) pending_[hash] = Pending{request, sent};
}

void Terra::WatchRound() {
  std::map<std::string, Pending> pending;
  {
    std::lock_guard<std::mutex> guard(swapLock_);
    pending = pending_;
  }
  for (const auto& [hash, swap] : pending) {
    auto found = QueryOrderCall(swap.request->Symbol, swap.request->ClientOrderID, hash, true);
    if (!found.ok()) {
      Warnf("Terra(%v) watch swap %v fail with %v", String(), hash, found.err());
    }
  }
}

size_t Terra::PendingSwaps() const {
  std::lock_guard<std::mutex> guard(swapLock_);
  return pending_.size();
}

}  // namespace exchange::terra
