#pragma once
// The two messages of every delivery, read and written without a JSON tree:
// "deliver" (written by the relay, read by the client) and "deliver_resp"
// (written by the client, read by the relay). They cross the tunnel once per
// webhook, so they skip what the general path costs: the tree, the key
// look-ups without regard to case, the sorting of the keys and the copies.
//
// The writers produce exactly the bytes of the general path
// (`encodeTable` over `toJson`/`deliverResponseTable` with the envelope that
// `signMessage` adds): the keys in ascending byte order, the product's
// escaping, one line feed at the end.
//
// The readers take one pass over the text and accept only a plain,
// well-formed message: one JSON object of ASCII text, its known keys written
// in lower case and each at most once, each of the expected JSON type (or
// null), numbers of the integer fields as plain integers, string escapes other
// than surrogate pairs, nesting at most 32 deep. Everything else they leave
// to the general path (`parseMessageObject` and the parse* functions), which
// decides and explains: when a reader answers false, nothing is known about
// the message. When it answers true, the general path would have read the
// same values.
#include <cstdint>
#include <string>
#include <string_view>

#include "daemon/protocol.hpp"
#include "daemon/signing.hpp"

namespace quillfen::daemon::wire {

// Reads a "deliver" (its "type" exactly "deliver") into `out` and its
// envelope into `env`; false: read it the general way.
bool readDeliver(std::string_view raw, deliverPayload& out, Envelope& env);

// Reads a "deliver_resp" (its "type" exactly "deliver_resp") into `out` and
// its envelope into `env`; false: read it the general way.
bool readDeliverResponse(std::string_view raw, deliverResponse& out, Envelope& env);

// Appends the "deliver" for `m` ("type" is always "deliver"), with the
// envelope `sig` when given (a signed session), and the line feed.
void appendDeliver(std::string& out, const deliverPayload& m, const MessageSignature* sig);

// Appends the "deliver_resp" for `r`, with the envelope `sig` when given, and
// the line feed.
void appendDeliverResponse(std::string& out, const deliverResponse& r, const MessageSignature* sig);

}  // namespace quillfen::daemon::wire
