#pragma once

#include "protocol/halcyxd/v1/types.pb.h"

namespace halcyx::types {

// The builders below fix which fields are set and which stay absent: the
// record's canonical hash, and so the MAC or signature over it, depends on
// exactly that, so every producer must go through them.

// SharedIdentityVisibility returns the record the identity publisher
// authenticates for the meeting. A setting that is on sets its fields to true;
// a setting that is off leaves them unset (never an explicit false), and
// `identifier` stays absent when all three are off. Sharing the attestation
// sets `share_attestation` and both attestation flags of `identifier`.
halcyxd::v1::IdentityVisibility SharedIdentityVisibility(bool share_attestation, bool show_email,
                                                         bool show_name);

// AttestationPostVisibility returns the record sent with the user's own
// attestation post: only `identifier`, with `show_email` and `show_name` set
// explicitly to the given values, false included.
halcyxd::v1::IdentityVisibility AttestationPostVisibility(bool show_email, bool show_name);

// VisibilityMatchesSettings tells whether a verification outcome that came
// with `record` applies to the current settings: the record shares the
// attestation, the share setting is on, and the record's e-mail and name
// choices (false when `identifier` is absent) equal the current ones.
bool VisibilityMatchesSettings(const halcyxd::v1::IdentityVisibility& record,
                               bool share_attestation, bool show_email, bool show_name);

}  // namespace halcyx::types
